#!/usr/bin/env bash
# Measures the reference transaction-server under load on loopback, beside the server
# floor (a single-threaded C server that only accepts, reads one line and closes), and
# writes the raw figures into OUTDIR for bench/server_report.py:
#   loads.tsv    load round requests wall_ms server_cpu_ms server_kernel_ms server_peak_kib
#   idle.tsv     round connections rss_before_kib rss_held_kib reopened
#   history.tsv  round history rows ratings wall_ms server_cpu_ms probes probe_max_us
#   quiet.tsv    round submits median_us max_us
#   server.env   the file system of the --db files; how many generators, and requests each
# Loads, each against a server started anew, every round running each in turn: the floor
# and the server in memory take submits; --db takes submits into a SQLite file; mixed is
# --db with one rating in five; idle is the in-memory load while IDLE more connections
# that send nothing are held open (bench/hold.c). Each load is 32 requests at a time from
# 4 generators (bench/load.c), each request a new connection that waits for the server's
# close.
# History: one --db server is given HISTORY submits by one sender and as many submits by
# another as there are ratings; each round then takes one submit at a time on the quiet
# server, and RATINGS ratings of each sender at once while another client submits one
# transaction after another (load.c's probe).
#   bench/server.sh OUTDIR [QUICK]    QUICK=1: small counts and one round
# Needs cc, cmake and the server's build dependencies; uses loopback only: port 8100 on
# 127.0.0.1, from 127.0.0.2 to 127.0.0.10, and port 9000 on 127.0.0.2 to 127.0.0.9.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: bench/server.sh OUTDIR [QUICK]}
quick=${2:-0}
if ((quick)); then
  rounds=1 count=2000 db_count=2000 idle=500 history=4000 ratings=200 limit=20
else
  rounds=5 count=100000 db_count=40000 idle=2000 history=50000 ratings=1000 limit=120
fi
generators=4 per_generator=8 port=8100 quiet_count=200

mkdir -p "$out"
"$root/bench/build"
server="$root/build-bench/server/transaction-server"
tmp=$(mktemp -d)
pid= hold_pid=
cleanup() {
  for p in $hold_pid $pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
cc -O2 -o "$tmp/load" "$root/bench/load.c"
cc -O2 -o "$tmp/hold" "$root/bench/hold.c"
cc -O2 -o "$tmp/server_floor" "$root/bench/server_floor.c"

fail() {
  echo "bench/server.sh: $*" >&2
  cat "$tmp"/load.* "$tmp/server.log" >&2 2>/dev/null || true
  exit 1
}

# Starts a server in the background and waits, at most 5 s, until it takes connections.
start() {
  "$@" 2>"$tmp/server.log" &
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
# The server's CPU time in all (user and kernel), and in the kernel alone, in ms.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$pid/stat"; }
kernel_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int($15 * 1000 / hz)}' "/proc/$pid/stat"; }
status_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }
# The figure NAME from a line of load's figures ("name value name value ...").
figure() { awk -v name="$1" '{for (i = 1; i < NF; i += 2) if ($i == name) print $(i + 1)}' "$2"; }

# Runs TOTAL requests from all generators at once, their ids from FIRST, each generator
# with its share; the rest of the arguments go to every generator. Sets wall_ms.
generate() {
  local total=$1 first=$2 each=$(($1 / generators)) g began failed=0 pids=()
  shift 2
  began=$(date +%s%N)
  for ((g = 0; g < generators; g++)); do
    "$tmp/load" --port "$port" --count "$each" --first-source $((2 + 2 * g)) --sources 2 \
      --concurrency "$per_generator" --first-id $((first + g * each)) --limit "$limit" "$@" \
      >"$tmp/load.$g" &
    pids+=($!)
  done
  # Each by its pid: a generator that has already ended is still waited for, and the
  # server, also running in the background, is not.
  for g in "${pids[@]}"; do
    wait "$g" || failed=1
  done
  wall_ms=$((($(date +%s%N) - began) / 1000000))
  ((!failed)) || fail "a load did not complete"
}

# Runs COUNT requests, one rating in RATE_EVERY (0: none), and records the row for LOAD
# and ROUND.
measure() {
  local load=$1 round=$2 total=$3 rate_every=$4 cpu0 kernel0
  cpu0=$(cpu_ms)
  kernel0=$(kernel_ms)
  generate "$total" $((round * total)) --rate-every "$rate_every"
  printf '%s\t%d\t%d\t%d\t%d\t%d\t%d\n' "$load" "$round" $((total / generators * generators)) \
    "$wall_ms" $(($(cpu_ms) - cpu0)) $(($(kernel_ms) - kernel0)) "$(status_kib VmHWM)" \
    >>"$out/loads.tsv"
}

# The in-memory load beside IDLE held connections, and what holding them cost the
# server's memory before the load began.
measure_idle() {
  local round=$1 before held
  before=$(status_kib VmRSS)
  "$tmp/hold" "$port" "$idle" 10 >"$tmp/hold.out" 2>&1 &
  hold_pid=$!
  for _ in $(seq 600); do
    grep -qx ready "$tmp/hold.out" && break
    kill -0 "$hold_pid" 2>/dev/null || fail "the idle connections could not be held: $(cat "$tmp/hold.out")"
    sleep 0.05
  done
  grep -qx ready "$tmp/hold.out" || fail "the idle connections were not ready within 30 s"
  held=$(status_kib VmRSS)
  measure idle "$round" "$count" 0
  kill "$hold_pid"
  wait "$hold_pid" || fail "holding the idle connections failed: $(cat "$tmp/hold.out")"
  hold_pid=
  printf '%d\t%d\t%d\t%d\t%d\n' "$round" "$idle" "$before" "$held" \
    "$(figure reopened "$tmp/hold.out")" >>"$out/idle.tsv"
}

# RATINGS ratings of the transactions from FIRST on, all at once, while another client
# submits one at a time; records the row for ROUND and HISTORY (the sender's name).
measure_ratings() {
  local round=$1 history=$2 rows=$3 first=$4 cpu0 began
  cpu0=$(cpu_ms)
  began=$(date +%s%N)
  "$tmp/load" --port "$port" --count "$ratings" --rate-every 1 --sources 8 \
    --concurrency "$ratings" --first-id "$first" --sender "$history" --limit "$limit" \
    --probe "$history$round." >"$tmp/load.ratings" || fail "the ratings did not complete"
  printf '%d\t%s\t%d\t%d\t%d\t%d\t%d\t%d\n' "$round" "$history" "$rows" "$ratings" \
    $((($(date +%s%N) - began) / 1000000)) $(($(cpu_ms) - cpu0)) \
    "$(figure probes "$tmp/load.ratings")" "$(figure probe_max_us "$tmp/load.ratings")" \
    >>"$out/history.tsv"
}

printf 'load\tround\trequests\twall_ms\tserver_cpu_ms\tserver_kernel_ms\tserver_peak_kib\n' \
  >"$out/loads.tsv"
printf 'round\tconnections\trss_before_kib\trss_held_kib\treopened\n' >"$out/idle.tsv"
printf 'round\thistory\trows\tratings\twall_ms\tserver_cpu_ms\tprobes\tprobe_max_us\n' >"$out/history.tsv"
printf 'round\tsubmits\tmedian_us\tmax_us\n' >"$out/quiet.tsv"
{
  echo "db_filesystem $(df --output=fstype "$tmp" | tail -1)"
  echo "generators $generators"
  echo "per_generator $per_generator"
} >"$out/server.env"
for ((r = 0; r < rounds; r++)); do
  echo "server round $((r + 1))/$rounds" >&2
  start "$tmp/server_floor" "$port"
  measure floor "$r" "$count" 0
  stop
  start "$server" --listen "127.0.0.1:$port"
  measure memory "$r" "$count" 0
  stop
  start "$server" --listen "127.0.0.1:$port" --db "$tmp/db.$r"
  measure db "$r" "$db_count" 0
  stop
  start "$server" --listen "127.0.0.1:$port" --db "$tmp/mixed.$r"
  measure mixed "$r" "$db_count" 5
  stop
  start "$server" --listen "127.0.0.1:$port"
  measure_idle "$r"
  stop
done

echo "server: a sender with $history submits" >&2
# The long history's ids start at 0, the short one's at 1,000,000 and the quiet
# submits' at 2,000,000, so that no id is submitted twice.
start "$server" --listen "127.0.0.1:$port" --db "$tmp/history"
generate "$history" 0 --sender long
generate "$ratings" 1000000 --sender short
for ((r = 0; r < rounds; r++)); do
  echo "server history round $((r + 1))/$rounds" >&2
  "$tmp/load" --port "$port" --count "$quiet_count" --concurrency 1 \
    --first-id $((2000000 + r * quiet_count)) --sender quiet --limit "$limit" \
    >"$tmp/load.quiet" || fail "the quiet submits did not complete"
  printf '%d\t%d\t%d\t%d\n' "$r" "$quiet_count" "$(figure latency_median_us "$tmp/load.quiet")" \
    "$(figure latency_max_us "$tmp/load.quiet")" >>"$out/quiet.tsv"
  measure_ratings "$r" short "$ratings" 1000000
  measure_ratings "$r" long "$history" 0
done
stop
