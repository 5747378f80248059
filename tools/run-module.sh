#!/usr/bin/env bash
# Installs what is missing, builds the module and runs it: loads the library,
# calls Load and Open, and prints the module-information document it sends.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${NK_OUT:-$root/out}/module
tools/install-deps.sh
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNK_BUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target networkstorage smoke_host
"$out/smoke_host" "$out/libnetworkstorage.so"
