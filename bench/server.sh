#!/usr/bin/env bash
# Measures the reference transaction-server under load on loopback, beside the server
# floor (bench/server_floor.c: threads that only accept, read one line and close), and
# writes the raw figures into OUTDIR for bench/server_report.py:
#   loads.tsv    one row per load and round: its rate, the CPU of the server's threads
#                by kind, the store thread's own figures, and for a floor its attempts
#   probes.tsv   round connections commits bytes per_second fsync_median_us fsync_p90_us
#   idle.tsv     load round connections rss_before_kib rss_held_kib reopened
#   history.tsv  round history rows ratings wall_ms server_cpu_ms probes probe_max_us
#   quiet.tsv    round submits median_us max_us
#   server.env   the machine, the split of its CPUs, the --db files' file system
# The server and the floors run on the first CPUs this script may use, the generators
# (bench/load.c, one process per CPU left) on the others, so that a generator never takes
# the CPU of what it measures. A generator spends about four times the floor's CPU on a
# request (most of the loopback's work for a connection is done on the connecting side),
# so the server gets a quarter of the CPUs: N + 2 for N network loops, its store thread
# and its log writer; the N-thread floor runs on the same CPUs.
# Every round runs each load in turn against a server started anew, at 32 and at 256
# requests at a time, each request a new connection that waits for the server's close:
# the 1-thread and the N-thread floor; the server as of the baseline commit (bench/build
# --baseline: the one-loop server, today's); transaction-server --threads 1 and
# --threads N in memory; --threads N with --db, each followed by the commit probe
# (bench/commit_probe.c), which does one pwrite of that load's mean commit and an
# fdatasync, over and over, on the same file system; --db with one rating in five; and
# the in-memory load while IDLE more connections that send nothing are held open
# (bench/hold.c), by this server and by the baseline. A floor that did not keep its threads busy (its CPU over the wall time
# below 0.85 of its threads) was limited by the generators, not by itself: its load runs
# again, at most three times in all, and the attempts are recorded.
# History: one --db server is given HISTORY submits by one sender and as many submits by
# another as there are ratings; each round then takes one submit at a time on the quiet
# server, and RATINGS ratings of each sender at once while another client submits one
# transaction after another (load.c's probe).
#   bench/server.sh OUTDIR [QUICK]    QUICK=1: small counts, one round, the baseline
#                                     only if built already
#   SERVER_CPUS=K bench/server.sh ... gives the server K CPUs (default: a quarter)
# Needs cc, cmake, taskset and the server's build dependencies; uses loopback only: port
# 8100 on 127.0.0.1, sources from 127.0.0.2 up, and port 9000 on the sources; run it in a
# network namespace of its own. The --db files go to build-bench/db, which must be on
# ext4 or xfs (not tmpfs, which makes a sync free): otherwise the --db rows are left out
# and server.env says why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: bench/server.sh OUTDIR [QUICK]}
quick=${2:-0}
if ((quick)); then
  rounds=1 count=4000 db_count=2000 idle=500 history=4000 ratings=200 limit=30 attempts=1
  probe_commits=50
else
  rounds=5 count=100000 db_count=30000 idle=2000 history=50000 ratings=1000 limit=120 attempts=3
  probe_commits=500
fi
port=8100 quiet_count=200 loads_at_once="32 256"

# The CPUs this script may use, in order; the first ones for the server, the rest for
# the generators.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}')
ncpus=${#cpus[@]}
server_ncpus=${SERVER_CPUS:-$(((ncpus + 1) / 4 > 0 ? (ncpus + 1) / 4 : 1))}
((server_ncpus < ncpus)) || server_ncpus=$((ncpus > 1 ? ncpus - 1 : 1))
threads=$((server_ncpus > 2 ? server_ncpus - 2 : 1))
list() { local IFS=,; echo "$*"; }
server_cpus=$(list "${cpus[@]:0:server_ncpus}")
if ((ncpus > 1)); then
  generator_cpus=$(list "${cpus[@]:server_ncpus}")
  generators=$((ncpus - server_ncpus))
else
  generator_cpus=$server_cpus generators=1
fi

mkdir -p "$out"
if ((quick)); then
  "$root/bench/build"
else
  "$root/bench/build" --baseline
fi
server="$root/build-bench/server/transaction-server"
baseline="$root/build-bench-baseline/build/server/transaction-server"
# A quick run builds no baseline, but runs one that is there.
[[ -x $baseline ]] || baseline=
# A server of one loop knows no --threads: its rows run it without.
has_threads=0
"$server" --help 2>&1 | grep -q -- --threads && has_threads=1
((has_threads)) || threads=1

dbdir="$root/build-bench/db"
rm -rf "$dbdir"
mkdir -p "$dbdir"
read -r db_fstype db_source < <(df --output=fstype,source "$dbdir" | tail -1)
db_refused=
case $db_fstype in
  ext4 | xfs) ;;
  *) db_refused=yes ;;
esac

tmp=$(mktemp -d)
pid='' hold_pid='' floor=0
cleanup() {
  for p in $hold_pid $pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp" "$dbdir"
}
trap cleanup EXIT
cc -O2 -o "$tmp/load" "$root/bench/load.c"
cc -O2 -o "$tmp/hold" "$root/bench/hold.c"
cc -O2 -pthread -o "$tmp/server_floor" "$root/bench/server_floor.c"
cc -O2 -o "$tmp/commit_probe" "$root/bench/commit_probe.c"

fail() {
  echo "bench/server.sh: $*" >&2
  cat "$tmp"/load.* >&2 2>/dev/null || true
  tail -20 "$tmp/server.log" >&2 2>/dev/null || true
  exit 1
}

# Starts a server on the server's CPUs in the background and waits, at most 5 s, until
# it takes connections.
start() {
  taskset -c "$server_cpus" "$@" 2>"$tmp/server.log" &
  pid=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return
    fi
    sleep 0.05
  done
  fail "$1 did not start"
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}
hz=$(getconf CLK_TCK)
# The server's CPU time in all (user and kernel), and in the kernel alone, in ms.
cpu_ms() { awk -v hz="$hz" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$pid/stat"; }
kernel_ms() { awk -v hz="$hz" '{print int($15 * 1000 / hz)}' "/proc/$pid/stat"; }
status_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }
# The CPU time in ms of the server's threads by kind, "network store log", and the
# bytes that the store thread has written: a thread named "store" is the store thread,
# "log" the log writer, every other one the network. A server that does not name them
# (the baseline) starts its log writer and then its store thread before any other
# thread, so there they are the first by id after the main thread that have no name of
# their own. A floor's threads are all the network.
threads_cpu() {
  local t kind ticks net=0 store=0 log=0 wchar=0 unnamed=() comms
  comms=$(cat /proc/"$pid"/task/*/comm 2>/dev/null)
  if ((!floor)) && ! grep -qx store <<<"$comms"; then
    grep -qx log <<<"$comms" || unnamed+=(log)
    unnamed+=(store)
  fi
  for t in $(find /proc/"$pid"/task -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n); do
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/task/$t/stat" 2>/dev/null) || continue
    kind=$(cat "/proc/$pid/task/$t/comm")
    if ((t != pid)) && ((${#unnamed[@]})) && [[ $kind != net* && $kind != log ]]; then
      kind=${unnamed[0]}
      unnamed=("${unnamed[@]:1}")
    fi
    case $kind in
      store)
        store=$((store + ticks))
        wchar=$(awk '$1 == "wchar:" {print $2}' "/proc/$pid/task/$t/io")
        ;;
      log) log=$((log + ticks)) ;;
      *) net=$((net + ticks)) ;;
    esac
  done
  echo $((net * 1000 / hz)) $((store * 1000 / hz)) $((log * 1000 / hz)) "$wchar"
}
# The figure NAME from a line of figures ("name value name value ...").
figure() { awk -v name="$1" '{for (i = 1; i < NF; i += 2) if ($i == name) print $(i + 1)}' "$2"; }
# The store thread's line at the server's stop, as "batches requests submits work_ms
# mean p90"; zeros from a server that does not write it.
store_line() {
  sed -nE 's/.*store: ([0-9]+) batches, ([0-9]+) requests, ([0-9]+) submits, ([0-9]+) ms at work; requests a batch: mean ([0-9.]+), 90th percentile ([0-9]+).*/\1 \2 \3 \4 \5 \6/p' \
    "$tmp/server.log" | tail -1 | grep . || echo 0 0 0 0 0 0
}

# Runs TOTAL requests at AT_ONCE at a time from all generators, their ids from FIRST,
# each generator with its share; the rest of the arguments go to every generator. Sets
# wall_ms and requests.
generate() {
  local total=$1 at_once=$2 first=$3 each g began failed=0 pids=() gens=$generators
  shift 3
  ((gens <= at_once)) || gens=$at_once
  each=$((total / gens))
  began=$(date +%s%N)
  for ((g = 0; g < gens; g++)); do
    taskset -c "$generator_cpus" "$tmp/load" --port "$port" --count "$each" \
      --first-source $((2 + 2 * g)) --sources 2 \
      --concurrency $((at_once / gens + (g < at_once % gens))) \
      --first-id $((first + g * each)) --limit "$limit" "$@" >"$tmp/load.$g" &
    pids+=($!)
  done
  # Each by its pid: a generator that has already ended is still waited for, and the
  # server, also running in the background, is not.
  for g in "${pids[@]}"; do
    wait "$g" || failed=1
  done
  wall_ms=$((($(date +%s%N) - began) / 1000000))
  requests=$((each * gens))
  ((!failed)) || fail "a load did not complete"
}

# Runs COUNT requests at AT_ONCE at a time, one rating in RATE_EVERY (0: none), on the
# server running, and keeps its figures for record; the store line comes at the stop.
run_load() {
  local round=$1 at_once=$2 total=$3 rate_every=$4 cpu0 kernel0 before after
  cpu0=$(cpu_ms) kernel0=$(kernel_ms)
  read -r -a before < <(threads_cpu)
  generate "$total" "$at_once" $((round * total)) --rate-every "$rate_every"
  read -r -a after < <(threads_cpu)
  cpu=$(($(cpu_ms) - cpu0)) kernel=$(($(kernel_ms) - kernel0)) peak=$(status_kib VmHWM)
  by_kind="$((after[0] - before[0]))\t$((after[1] - before[1]))\t$((after[2] - before[2]))\t$((after[3] - before[3]))"
}
# The row of the load just run, for LOAD, ROUND, AT_ONCE and its ATTEMPTS, once the
# server has stopped.
record() {
  printf '%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%b\t%d\t%s\n' "$1" "$2" "$3" "$requests" "$wall_ms" \
    "$cpu" "$kernel" "$peak" "$by_kind" "$4" "$(store_line | tr ' ' '\t')" >>"$out/loads.tsv"
}

# Runs COUNT requests at AT_ONCE at a time, one rating in RATE_EVERY (0: none), against
# the server that the rest of the arguments start, and records the row for LOAD and
# ROUND. FLOOR_THREADS > 0: a floor of that many threads, whose load runs again while
# its CPU over the wall time stays below 0.85 of its threads.
measure() {
  local load=$1 round=$2 at_once=$3 total=$4 rate_every=$5 floor_threads=$6 try
  shift 6
  floor=$((floor_threads > 0))
  for ((try = 1; ; try++)); do
    start "$@"
    run_load "$round" "$at_once" "$total" "$rate_every"
    stop
    ((floor_threads == 0 || cpu * 100 >= 85 * floor_threads * wall_ms || try == attempts)) && break
    echo "  $load at $at_once: CPU $((cpu * 100 / wall_ms))% of $((floor_threads * 100))%, run again" >&2
  done
  record "$load" "$round" "$at_once" "$try"
}

# The commit probe for the --db load just recorded: the bytes that the store thread
# wrote over that load, over its batches.
measure_probe() {
  local round=$1 at_once=$2 bytes
  bytes=$(tail -1 "$out/loads.tsv" | awk -F'\t' '{print ($14 > 0 ? int($12 / $14) : 0)}')
  ((bytes > 0)) || bytes=4096
  taskset -c "$server_cpus" "$tmp/commit_probe" "$dbdir/probe" "$bytes" "$probe_commits" \
    >"$tmp/probe.out" || fail "the commit probe failed"
  printf '%d\t%d\t%d\t%d\t%s\t%d\t%d\n' "$round" "$at_once" "$(figure commits "$tmp/probe.out")" \
    "$bytes" "$(figure per_second "$tmp/probe.out")" "$(figure fsync_median_us "$tmp/probe.out")" \
    "$(figure fsync_p90_us "$tmp/probe.out")" >>"$out/probes.tsv"
}

# The in-memory load beside IDLE held connections, against the server that the rest of
# the arguments start, and what holding them cost the server's memory before the load;
# LOAD names the row.
measure_idle() {
  local load=$1 round=$2 before held
  shift 2
  floor=0
  start "$@"
  before=$(status_kib VmRSS)
  taskset -c "$generator_cpus" "$tmp/hold" "$port" "$idle" 250 >"$tmp/hold.out" 2>&1 &
  hold_pid=$!
  for _ in $(seq 600); do
    grep -qx ready "$tmp/hold.out" && break
    kill -0 "$hold_pid" 2>/dev/null || fail "the idle connections could not be held: $(cat "$tmp/hold.out")"
    sleep 0.05
  done
  grep -qx ready "$tmp/hold.out" || fail "the idle connections were not ready within 30 s"
  held=$(status_kib VmRSS)
  run_load "$round" 32 "$count" 0
  kill "$hold_pid"
  wait "$hold_pid" || fail "holding the idle connections failed: $(cat "$tmp/hold.out")"
  hold_pid=
  stop
  record "$load" "$round" 32 1
  printf '%s\t%d\t%d\t%d\t%d\t%d\n' "$load" "$round" "$idle" "$before" "$held" \
    "$(figure reopened "$tmp/hold.out")" >>"$out/idle.tsv"
}

# RATINGS ratings of the transactions from FIRST on, all at once, while another client
# submits one at a time; records the row for ROUND and HISTORY (the sender's name).
measure_ratings() {
  local round=$1 history=$2 rows=$3 first=$4 cpu0 began
  cpu0=$(cpu_ms)
  began=$(date +%s%N)
  taskset -c "$generator_cpus" "$tmp/load" --port "$port" --count "$ratings" --rate-every 1 \
    --sources 8 --concurrency "$ratings" --first-id "$first" --sender "$history" --limit "$limit" \
    --probe "$history$round." >"$tmp/load.ratings" || fail "the ratings did not complete"
  printf '%d\t%s\t%d\t%d\t%d\t%d\t%d\t%d\n' "$round" "$history" "$rows" "$ratings" \
    $((($(date +%s%N) - began) / 1000000)) $(($(cpu_ms) - cpu0)) \
    "$(figure probes "$tmp/load.ratings")" "$(figure probe_max_us "$tmp/load.ratings")" \
    >>"$out/history.tsv"
}

printf 'load\tround\tat_once\trequests\twall_ms\tcpu_ms\tkernel_ms\tpeak_kib\tnet_ms\tstore_ms\tlog_ms\tstore_wchar\tattempts\tbatches\tstore_requests\tsubmits\twork_ms\tbatch_mean\tbatch_p90\n' \
  >"$out/loads.tsv"
printf 'round\tat_once\tcommits\tbytes\tper_second\tfsync_median_us\tfsync_p90_us\n' >"$out/probes.tsv"
printf 'load\tround\tconnections\trss_before_kib\trss_held_kib\treopened\n' >"$out/idle.tsv"
printf 'round\thistory\trows\tratings\twall_ms\tserver_cpu_ms\tprobes\tprobe_max_us\n' >"$out/history.tsv"
printf 'round\tsubmits\tmedian_us\tmax_us\n' >"$out/quiet.tsv"
{
  echo "machine $ncpus CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r), $(date -u +%Y-%m-%d)"
  echo "cpus $ncpus"
  echo "threads $threads"
  echo "has_threads $has_threads"
  echo "server_cpus $server_cpus"
  echo "generator_cpus $generator_cpus"
  echo "generators $generators"
  echo "baseline $([[ -n $baseline ]] && cat "$root/build-bench-baseline/commit" || echo none)"
  echo "db_filesystem $db_fstype"
  echo "db_device $db_source"
  echo "db_refused ${db_refused:-no}"
  echo "rounds $rounds"
} >"$out/server.env"
# A server of N loops; one without --threads is run as it is.
loops() {
  if ((has_threads)); then
    echo "--threads $1"
  fi
}
began_all=$(date +%s)
for ((r = 0; r < rounds; r++)); do
  echo "server round $((r + 1))/$rounds" >&2
  for n in $loads_at_once; do
    measure floor1 "$r" "$n" "$count" 0 1 "$tmp/server_floor" "$port" 1
    measure floorN "$r" "$n" "$count" 0 "$threads" "$tmp/server_floor" "$port" "$threads"
    if [[ -n $baseline ]]; then
      measure today "$r" "$n" "$count" 0 0 "$baseline" --listen "127.0.0.1:$port"
    fi
    # shellcheck disable=SC2046 # loops gives words, or none
    measure threads1 "$r" "$n" "$count" 0 0 "$server" --listen "127.0.0.1:$port" $(loops 1)
    # shellcheck disable=SC2046
    measure threadsN "$r" "$n" "$count" 0 0 "$server" --listen "127.0.0.1:$port" $(loops "$threads")
    if [[ -z $db_refused ]]; then
      # shellcheck disable=SC2046
      measure db "$r" "$n" "$db_count" 0 0 "$server" --listen "127.0.0.1:$port" $(loops "$threads") \
        --db "$dbdir/db.$r.$n"
      measure_probe "$r" "$n"
      rm -f "$dbdir/db.$r.$n"*
    fi
  done
  if [[ -z $db_refused ]]; then
    # shellcheck disable=SC2046
    measure mixed "$r" 32 "$db_count" 5 0 "$server" --listen "127.0.0.1:$port" $(loops "$threads") \
      --db "$dbdir/mixed.$r"
    rm -f "$dbdir/mixed.$r"*
  fi
  # shellcheck disable=SC2046
  measure_idle idle "$r" "$server" --listen "127.0.0.1:$port" $(loops "$threads")
  if [[ -n $baseline ]]; then
    measure_idle idle_today "$r" "$baseline" --listen "127.0.0.1:$port"
  fi
done

echo "server: a sender with $history submits" >&2
# The long history's ids start at 0, the short one's at 1,000,000 and the quiet
# submits' at 2,000,000, so that no id is submitted twice.
# shellcheck disable=SC2046
start "$server" --listen "127.0.0.1:$port" $(loops "$threads") --db "$dbdir/history"
# From one generator, so that the counts are exact and every rating finds its submit.
for fill in "long $history 0" "short $ratings 1000000"; do
  read -r sender submits first <<<"$fill"
  taskset -c "$generator_cpus" "$tmp/load" --port "$port" --count "$submits" --concurrency 32 \
    --first-id "$first" --sender "$sender" --limit "$limit" >"$tmp/load.fill" ||
    fail "the $sender sender's submits did not complete"
done
for ((r = 0; r < rounds; r++)); do
  echo "server history round $((r + 1))/$rounds" >&2
  taskset -c "$generator_cpus" "$tmp/load" --port "$port" --count "$quiet_count" --concurrency 1 \
    --first-id $((2000000 + r * quiet_count)) --sender quiet --limit "$limit" \
    >"$tmp/load.quiet" || fail "the quiet submits did not complete"
  printf '%d\t%d\t%d\t%d\n' "$r" "$quiet_count" "$(figure latency_median_us "$tmp/load.quiet")" \
    "$(figure latency_max_us "$tmp/load.quiet")" >>"$out/quiet.tsv"
  measure_ratings "$r" short "$ratings" 1000000
  measure_ratings "$r" long "$history" 0
done
stop
echo "duration_s $(($(date +%s) - began_all))" >>"$out/server.env"
