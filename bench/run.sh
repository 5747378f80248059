#!/bin/bash
# Builds the module in Release with its benchmarks and prints one table of the
# figures that matter: a program run through the channel against a bare
# posix_spawn (pair by pair) and the peak memory of a large output, ReadLine
# throughput and its growth with the output's size, the cost of a log line,
# the module's CPU per refresh with 8 to 1,024 volumes and its growth per
# volume, the programs each operation runs, a publish with the real helper
# scripts against its program runs, and one-line script operations against a
# bare spawn.
#
#   bash bench/run.sh            # Markdown table on standard output
#
# Environment: NK_BENCH_BUILD (build directory, default build-bench),
# NK_BENCH_REPETITIONS (runs of each Google Benchmark, the median is shown;
# default 3), NK_BENCH_JOBS (parallel build jobs, default all processors),
# NK_BENCH_ROOT (where the real scripts' temporary roots are made; default
# $NK_BENCH_BUILD/roots). Those roots must lie on ext4, as a server's /etc
# does (the scripts' syncs cost what they cost there, not what tmpfs makes
# of them): on another filesystem, as root, an ext4 image on a loop device is
# mounted there for the run; otherwise the run stops. The raw results stay in
# $NK_BENCH_BUILD/bench-results/. On a shared machine, pin it to a few CPUs
# (taskset -c 11-14 bash bench/run.sh): the figures that count are ratios
# measured side by side.
set -eu
cd "$(dirname "$0")/.."
SOURCE=$PWD
BUILD=${NK_BENCH_BUILD:-$SOURCE/build-bench}
REPETITIONS=${NK_BENCH_REPETITIONS:-3}
JOBS=${NK_BENCH_JOBS:-$(nproc)}
RESULTS=$BUILD/bench-results

cmake -S "$SOURCE" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DNK_BUILD_BENCHMARKS=ON \
  -DNK_BUILD_HOST=ON -DNK_SANITIZE= >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
targets=(foundation_bench sysconfig_bench operations_bench publish_bench)
[[ -f $SOURCE/nkhost/bench/process_run_bench.cpp ]] && targets+=(nkhost_bench)
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}" >"$BUILD.build.log" 2>&1 ||
  { tail -40 "$BUILD.build.log"; exit 1; }

rm -rf -- "$RESULTS"
mkdir -p -- "$RESULTS"

# The temporary roots of the real scripts, on ext4.
ROOTS=${NK_BENCH_ROOT:-$BUILD/roots}
mkdir -p -- "$ROOTS"
if [[ $(stat -f -c %T "$ROOTS") != ext2/ext3 ]]; then
  if (($(id -u) != 0)); then
    echo "run.sh: $ROOTS is not on ext4 and only root can mount an ext4 image there" >&2
    exit 1
  fi
  truncate -s 1G "$BUILD/roots.img"
  mkfs.ext4 -q -F "$BUILD/roots.img"
  mount -o loop "$BUILD/roots.img" "$ROOTS"
  trap 'umount "$ROOTS" && rm -f "$BUILD/roots.img"' EXIT
  echo "run.sh: the temporary roots lie on an ext4 image on a loop device ($BUILD/roots.img)" >&2
fi
export NK_BENCH_ROOT=$ROOTS
for bench in foundation_bench sysconfig_bench operations_bench; do
  echo "running $bench ..." >&2
  "$BUILD/bench/$bench" --benchmark_repetitions="$REPETITIONS" --benchmark_report_aggregates_only=true \
    --benchmark_out="$RESULTS/$bench.json" --benchmark_out_format=json >"$RESULTS/$bench.txt" 2>&1 ||
    { cat "$RESULTS/$bench.txt" >&2; exit 1; }
done
if [[ -x $BUILD/nkhost/bench/nkhost_bench ]]; then
  echo "running nkhost_bench ..." >&2
  "$BUILD/nkhost/bench/nkhost_bench" >"$RESULTS/nkhost_bench.txt" 2>&1
fi
echo "running publish_bench ..." >&2
"$BUILD/bench/publish_bench" >"$RESULTS/publish_bench.txt" 2>&1 ||
  { cat "$RESULTS/publish_bench.txt" >&2; exit 1; }

python3 - "$RESULTS" <<'PY'
import json, os, platform, re, subprocess, sys
results = sys.argv[1]
bench = {}
for name in ("foundation_bench", "sysconfig_bench", "operations_bench"):
    with open(os.path.join(results, name + ".json")) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") == "median":
            bench[b.get("run_name", b["name"])] = b
context = data["context"]

def get(name, key="real_time"):
    b = bench.get(name)
    if b is None:
        return None
    value = b[key]
    if key in ("real_time", "cpu_time"):
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        value *= scale  # milliseconds
    return value

def fmt(value, unit):
    if value is None:
        return "n/a"
    if abs(value) >= 100 or value == int(value):
        text = "{:,.0f}".format(value)
    elif abs(value) >= 10:
        text = "%.1f" % value
    else:
        text = "%.3g" % value
    return ("%s %s" % (text, unit)).strip()

rows = []
def row(what, figure, note=""):
    rows.append((what, figure, note))

# A program run through the channel and the reference host against posix_spawn.
nkhost = os.path.join(results, "nkhost_bench.txt")
if os.path.exists(nkhost):
    number = r"\s+([\d.]+)"
    for line in open(nkhost):
        m = re.match(r"(/bin/true|/bin/cat 100 MB)\s+(\d+)" + number * 2 + r"\s+([\d.]+)x\s+([\d.]+)x"
                     + number + r"\s+([\d.]+)x\s+([\d.]+)x", line)
        if m:
            row("program run through the channel and nkhost, %s" % m.group(1),
                "%s ms (bare posix_spawn %s ms)" % (m.group(4), m.group(3)),
                "%sx pair by pair (host alone %sx), median of %s runs"
                % (m.group(6), m.group(9), m.group(2)))
        m = re.match(r"/bin/cat 100 MB" + number * 2 + r"\s+([\d.]+)x" + number + r"\s+([\d.]+)x",
                     line)
        if m:
            row("peak memory, one run printing 100 MB through the module and nkhost",
                "%s MiB with TakeOutput (bare %s MiB)" % (m.group(4), m.group(1)),
                "%sx; with GetOutput (a copy) %s MiB, %sx" % (m.group(5), m.group(2), m.group(3)))
t = get("BM_ProgramRun/real_time")
row("program run through the channel, in-process test host", fmt(t * 1e3 if t else None, "us"),
    "start, one line of output, end")

# ReadLine throughput and its growth with the output's size.
per_line = {}
for n in (100000, 1000000, 10000000):
    t = get("BM_ReadLineScaling/%d/iterations:3" % n)
    if t is not None:
        per_line[n] = t * 1e6 / n
        row("ReadLine, %s lines of 64 bytes" % format(n, ","), fmt(t, "ms"),
            "%.0f ns per line" % per_line[n])
if 100000 in per_line and 10000000 in per_line:
    row("ReadLine growth, 10,000,000 vs 100,000 lines", "%.2fx per line" %
        (per_line[10000000] / per_line[100000]), "1.00x is linear")
for n in (100000, 1000000):
    b = bench.get("BM_GetOutput/%d" % n)
    if b:
        row("GetOutput, %s lines" % format(n, ","), fmt(b["bytes_per_second"] / 1e6, "MB/s"))

# Log cost.
t = get("BM_LogLine")
row("log line sent to the host", fmt(t * 1e6 if t else None, "ns"),
    "%s allocations in the module" % fmt(get("BM_LogLineModuleAllocations", "allocs/line"), ""))

# Module CPU per refresh.
per_volume = {}
for volumes in (8, 64, 256, 1024):
    quiet = "BM_Refresh/volumes:%d/report:0/real_time" % volumes
    report = "BM_Refresh/volumes:%d/report:1/real_time" % volumes
    q, r = get(quiet, "module_cpu_us"), get(report, "module_cpu_us")
    if q:
        per_volume[volumes] = q / volumes
    row("refresh, %s volumes, nothing changed" % format(volumes, ","),
        fmt(q / 1e3 if q else None, "ms CPU"),
        "%s programs, %s wall" % (fmt(get(quiet, "programs"), ""), fmt(get(quiet), "ms")))
    row("refresh, %s volumes, with the status report" % format(volumes, ","),
        fmt(r / 1e3 if r else None, "ms CPU"),
        "%s programs, %s wall" % (fmt(get(report, "programs"), ""), fmt(get(report), "ms")))
if 8 in per_volume and 1024 in per_volume:
    row("refresh CPU per volume, 1,024 vs 8 volumes", "%.2fx" % (per_volume[1024] / per_volume[8]),
        "%.1f us vs %.1f us per volume; 1.00x is linear" % (per_volume[1024], per_volume[8]))
for n in (64, 256):
    t = get("BM_RefreshSystemState/%d" % n, "cpu_time")
    row("system snapshot alone, %d mounts, shares, exports, targets" % n, fmt(t, "ms CPU"))

# Programs per operation.
names = ["repartition into 4 volumes", "publish as Samba", "publish as NFS", "publish as iSCSI"]
for i, name in enumerate(names):
    key = "BM_Operation/operation:%d/iterations:5/real_time" % i
    row("%s (with its refreshes)" % name, fmt(get(key, "programs"), "programs"),
        "%s wall, simulated host" % fmt(get(key), "ms"))

# Publishes with the real helper scripts, one-line script operations and
# readings of unchanged files.
publish = os.path.join(results, "publish_bench.txt")
publish_ratios = {}
reading_ratios = {}
shell_ratio = None
roots = real_programs = stand_ins = ""
for line in open(publish):
    m = re.match(r"(\S+) \((\S+)\)\. Columns:", line)
    if m:
        roots = "%s (%s)" % (m.group(1), m.group(2))
    if line.startswith("Programs run for real"):
        real_programs = line.split(":", 1)[1].strip().rstrip(";")
    if line.startswith("Stand-ins"):
        stand_ins = line.split(":", 1)[1].strip().rstrip(";")
    m = re.match(r"(.{52})\s*(\d+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)"
                 r"\s+([\d.]+)x\s+([\d.]+)x\s+([\d.]+)$", line)
    if m:
        name = m.group(1).strip()
        publish_ratios[name] = float(m.group(9))
        row("%s, real scripts" % name, "%s programs, %s ms wall" % (m.group(2), m.group(3)),
            "%sx its programs' own cost (%s ms: a bare spawn of %s ms for each script and stand-in, "
            "%s real programs %s ms, validators %s ms); %sx a bare spawn per program; module CPU %s ms"
            % (m.group(9), m.group(8), m.group(4), m.group(5), m.group(6), m.group(7), m.group(10),
               m.group(11)))
        continue
    m = re.match(r"(.{52})\s*(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)x$", line)
    if m:
        name = m.group(1).strip()
        if name.startswith("reading "):
            reading_ratios[name[len("reading "):]] = float(m.group(5))
            what = "reading of an unchanged file, %s" % name[len("reading "):]
        elif name.startswith("reference "):
            shell_ratio = float(m.group(5))
            what = "a shell with nothing to do, %s" % name[len("reference "):]
        else:
            what = "one-line operation %s" % name
        row(what, "%s ms (bare spawn %s ms)" % (m.group(3), m.group(4)),
            "%sx pair by pair, %s pairs" % (m.group(5), m.group(2)))
if roots:
    row("temporary roots of the real scripts", roots, "")
if real_programs:
    row("the module's programs run for real in the publishes (first round of each)",
        real_programs, "timed alone after each round for the budget")
if stand_ins:
    row("the module's programs answered by a stand-in (a spawn of /bin/true each)", stand_ins,
        "they would change this machine; counted at a bare spawn")

# The goals, each met or not.
def met(ok):
    return "met" if ok else "not met"
for name, ratio in publish_ratios.items():
    row("goal: %s within 1.5x its programs' own cost" % name, "%.2fx" % ratio, met(ratio <= 1.5))
for name, ratio in reading_ratios.items():
    note = met(ratio <= 1.0)
    if shell_ratio:
        note += "; %.2fx the start of /bin/sh with nothing to do" % (ratio / shell_ratio)
    row("goal: reading %s within one bare spawn" % name, "%.2fx" % ratio, note)
if os.path.exists(nkhost):
    for line in open(nkhost):
        m = re.match(r"(/bin/true|/bin/cat 100 MB)\s+(\d+)\s+[\d.]+\s+[\d.]+\s+[\d.]+x\s+([\d.]+)x", line)
        if m:
            row("goal: a program run through the module and nkhost, %s, within 1.05x" % m.group(1),
                "%sx" % m.group(3), met(float(m.group(3)) <= 1.05))

cpu = platform.processor() or "?"
try:
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
except OSError:
    pass
cpus = sorted(os.sched_getaffinity(0))
load = open("/proc/loadavg").read().split()[:3]
print("Release build, %s, %d CPUs, %s; medians of %s runs; run on %d of the CPUs (%s), "
      "load average %s at the end of the run." % (
          cpu, context.get("num_cpus", 0), context.get("date", "")[:10],
          os.environ.get("NK_BENCH_REPETITIONS", "3"), len(cpus),
          ",".join(str(c) for c in cpus), " ".join(load)))
print()
print("| measure | figure | note |")
print("|---|---|---|")
for what, figure, note in rows:
    print("| %s | %s | %s |" % (what, figure, note))
PY
