#!/usr/bin/env bash
# Measures the reference transaction-server under load on loopback, beside the server
# floor (a single-threaded C server that only accepts, reads one line and closes), and
# writes the raw figures to OUTDIR/server.tsv for bench/server_report.py:
#   load  round  requests  wall_ms  server_cpu_ms  server_peak_kib
# Loads: the floor and the server in memory take submits; --db takes submits into a
# SQLite file; mixed is --db with one rating in five. Each load is 32 requests at a
# time from 4 generators, each request a new connection that waits for the server's
# close. Every round runs every load in turn, each against a server started anew.
#   bench/server.sh OUTDIR [QUICK]    QUICK=1: small counts and one round
# Needs cc, cmake and the server's build dependencies; uses loopback only: ports 8100
# and 9000 on 127.0.0.2 to 127.0.0.9.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: bench/server.sh OUTDIR [QUICK]}
quick=${2:-0}
if ((quick)); then
  rounds=1 count=2000 db_count=2000 limit=20
else
  rounds=5 count=100000 db_count=40000 limit=120
fi
generators=4 per_generator=8 port=8100

mkdir -p "$out"
"$root/bench/build"
server="$root/build-bench/server/transaction-server"
tmp=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
cc -O2 -o "$tmp/load" "$root/bench/load.c"
cc -O2 -o "$tmp/server_floor" "$root/bench/server_floor.c"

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
  echo "bench/server.sh: $1 did not start" >&2
  cat "$tmp/server.log" >&2
  exit 1
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$pid/stat"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }

# Runs COUNT requests, one rating in RATE_EVERY (0: none), from all generators at once,
# and records the row for LOAD and ROUND.
measure() {
  local load=$1 round=$2 total=$3 rate_every=$4
  local each=$((total / generators)) cpu0 began g failed=0
  cpu0=$(cpu_ms)
  began=$(date +%s%N)
  for ((g = 0; g < generators; g++)); do
    "$tmp/load" "$port" "$each" "$rate_every" $((2 + 2 * g)) 2 "$per_generator" \
      $((round * total + g * each)) "$limit" >"$tmp/load.$g" &
  done
  for ((g = 0; g < generators; g++)); do
    wait -n || failed=1
  done
  local wall_ms=$((($(date +%s%N) - began) / 1000000))
  if ((failed)); then
    echo "bench/server.sh: the $load load did not complete:" >&2
    cat "$tmp"/load.* "$tmp/server.log" >&2
    exit 1
  fi
  printf '%s\t%d\t%d\t%d\t%d\t%d\n' "$load" "$round" $((each * generators)) "$wall_ms" \
    $(($(cpu_ms) - cpu0)) "$(peak_kib)" >>"$out/server.tsv"
}

printf 'load\tround\trequests\twall_ms\tserver_cpu_ms\tserver_peak_kib\n' >"$out/server.tsv"
echo "db_filesystem $(df --output=fstype "$tmp" | tail -1)" >"$out/server.env"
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
done
