#!/bin/bash
#
# rmfs.sh PARTITION - removes every filesystem (and other) signature from a
# partition of the storage module, so that a new volume starts blank.
#
# PARTITION must be a partition link of a slot disk,
# /dev/disk/by-slot/<slot>-part<volume>; any other path is refused. It lies
# under $NK_SYSTEM_ROOT (unset: /). The signatures are erased with
# "wipefs -a", whose report of what it erased goes to stdout; wipefs refuses a
# partition that is in use (mounted, for example). Exit code 0 on success;
# otherwise a message on stderr and a non-zero exit code.

set -u
export LC_ALL=C

# The helpers the scripts share lie beside this script's own file (links to
# the script or to its directory are followed), not where the caller is.
# Only a link to the script itself needs resolving (a program the less: the
# scripts run once per line of a rewritten file).
NK_SELF=${BASH_SOURCE[0]}
[[ $NK_SELF == */* ]] || NK_SELF=./$NK_SELF
if [[ -L $NK_SELF ]]; then NK_SELF=$(realpath -e -- "$NK_SELF") || exit 1; fi
# shellcheck source-path=SCRIPTDIR source=nk-common.sh
. "${NK_SELF%/*}/nk-common.sh" || exit 1

set_root

(($# == 1)) || die "usage: $PROG /dev/disk/by-slot/SLOT-partVOLUME"
part=$1
re='^/dev/disk/by-slot/[0-9]+-part[0-9]+$'
[[ $part =~ $re ]] || die "not a partition link of a slot disk: $part"
[[ -e $ROOT$part ]] || die "no such partition: $part"
command -v wipefs >/dev/null 2>&1 || die "wipefs is not installed"
wipefs -a -- "$ROOT$part" || die "wipefs failed on $part"
