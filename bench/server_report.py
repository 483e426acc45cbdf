"""Turns bench/server.sh's figures into the server section of docs/performance.md."""
import argparse
import statistics
from pathlib import Path

p = argparse.ArgumentParser()
p.add_argument("--dir", type=Path, required=True)
p.add_argument("--quick", type=int, default=0)
a = p.parse_args()

rows = {}
lines = (a.dir / "server.tsv").read_text().splitlines()
header = lines[0].split("\t")
for line in lines[1:]:
    r = dict(zip(header, line.split("\t")))
    rows.setdefault(r["load"], []).append({k: int(v) for k, v in r.items() if k not in ("load",)})
env = dict(line.split(" ", 1) for line in (a.dir / "server.env").read_text().splitlines())


def median(load, f):
    return statistics.median(f(r) for r in rows[load])


def per_second(load):
    return median(load, lambda r: r["requests"] * 1000 / max(r["wall_ms"], 1))


def cpu_us(load):
    return median(load, lambda r: r["server_cpu_ms"] * 1000 / r["requests"])


def cpu_share(load):
    return median(load, lambda r: r["server_cpu_ms"] / max(r["wall_ms"], 1))


def peak_mib(load):
    return max(r["server_peak_kib"] for r in rows[load]) / 1024


NAMES = {
    "floor": "the server floor (accepts, reads one line, closes)",
    "memory": "transaction-server, in memory, submits",
    "db": "transaction-server `--db` (SQLite file), submits",
    "mixed": "transaction-server `--db`, one rating in five",
}
TARGETS = {"memory": 0.6, "db": 0.3}
PEAK_TARGET_MIB = 32

floor = per_second("floor")
rounds = len(rows["floor"])
requests = {load: rows[load][0]["requests"] for load in rows}

print("## The server")
print()
print(
    f"The reference `transaction-server` under load on loopback, {rounds} round(s), each "
    "running every load in turn against a server started anew; medians over the rounds. "
    "Four generators (`bench/load.c`) keep 32 requests under way in all; each request is a "
    "new connection that sends one line and waits for the server to close it, so a submit "
    "counts only once it is stored. A rating is sent from one of eight loopback addresses "
    "and counts once its call back has brought the reply. Beside it, the server floor "
    "(`bench/server_floor.c`): a single-threaded C server that accepts, reads one line and "
    "closes, storing nothing. The `--db` file is on "
    f"{env.get('db_filesystem', 'an unknown file system')}."
)
if a.quick:
    print()
    print("*Quick run: small counts, figures not to be judged.*")
print()
print("| load | requests | requests/s | ratio to the server floor | server CPU per request | server CPU busy | peak memory |")
print("|---|---:|---:|---:|---:|---:|---:|")
for load in ("floor", "memory", "db", "mixed"):
    if load not in rows:
        continue
    rps = per_second(load)
    print(
        f"| {NAMES[load]} | {requests[load]:,} | {rps:,.0f} | {rps / floor:.2f}× | "
        f"{cpu_us(load):.1f} µs | {cpu_share(load) * 100:.0f}% | {peak_mib(load):.1f} MiB |"
    )
print()
print("| target | figure | met |")
print("|---|---:|---|")
misses = []
for load, target in TARGETS.items():
    ratio = per_second(load) / floor
    met = ratio >= target
    print(f"| {NAMES[load]}: at least {target}× the server floor | {ratio:.2f}× | {'yes' if met else 'no'} |")
    if not met:
        misses.append((load, ratio, target))
peak = max(peak_mib(load) for load in ("memory", "db", "mixed") if load in rows)
print(f"| peak memory of transaction-server under load below {PEAK_TARGET_MIB} MiB | {peak:.1f} MiB | {'yes' if peak < PEAK_TARGET_MIB else 'no'} |")
print()
print(
    "Server CPU busy is its CPU time (both threads) over the wall time of the load: under "
    "100% the server waits on its clients, on the loopback or, with `--db`, on the disk. "
    "The server floor does the least a server can do for these requests, so the ratio is "
    "the share of that rate the real server keeps while it also parses, logs every "
    "request, hands it to its store thread and, with `--db`, closes a submit's connection "
    "only once its transaction is synced to disk (submits that wait meanwhile share the "
    "next commit)."
)
WHY = {
    "memory": (
        "The floor makes three system calls per request on one thread (accept, read, close) "
        "and nothing else. transaction-server makes about ten: the accept, registering the "
        "new socket with epoll, the wait in epoll, the read, the close, the write of its log "
        "line, and, to hand the request to the store thread and its answer back, about three "
        "futex calls and one more epoll_ctl that wakes the loop. Most of its CPU time is "
        "spent in these calls, and it is what sets the rate"
    ),
    "db": (
        "Each commit waits for the WAL to be synced to disk before the connections of its "
        "submits are closed; with 32 requests under way at most 32 submits share one sync, "
        "and the time the server is not busy is that wait"
    ),
}
for load, ratio, target in misses:
    print()
    print(
        f"**Missed: {NAMES[load]}** reaches {ratio:.2f}× the floor against a target of "
        f"{target}× ({per_second(load):,.0f} against {floor:,.0f} requests/s). "
        f"{WHY[load]}: {cpu_us(load):.1f} µs of server CPU per request against the floor's "
        f"{cpu_us('floor'):.1f} µs ({cpu_us(load) / cpu_us('floor'):.1f}×), the server busy "
        f"{cpu_share(load) * 100:.0f}% of the time."
    )
if peak >= PEAK_TARGET_MIB:
    print()
    print(f"**Missed: peak memory** {peak:.1f} MiB against {PEAK_TARGET_MIB} MiB.")
