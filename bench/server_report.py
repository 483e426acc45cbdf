"""Turns bench/server.sh's figures into the server's tables for docs/performance.md: tables
and this run's figures only, each target stated once, in its table."""
import argparse
import csv
import statistics
from pathlib import Path

p = argparse.ArgumentParser()
p.add_argument("--dir", type=Path, required=True)
p.add_argument("--quick", type=int, default=0)
a = p.parse_args()


def table(name):
    """The rows of OUTDIR/NAME.tsv, numbers as numbers."""
    with open(a.dir / f"{name}.tsv", newline="") as f:
        rows = []
        for row in csv.DictReader(f, delimiter="\t"):
            for k, v in row.items():
                try:
                    row[k] = int(v)
                except ValueError:
                    try:
                        row[k] = float(v)
                    except ValueError:
                        pass
            rows.append(row)
        return rows


env = dict(line.split(" ", 1) for line in (a.dir / "server.env").read_text().splitlines())
THREADS = int(env["threads"])
# Rows by (load, connections at a time), in round order.
loads = {}
for r in table("loads"):
    loads.setdefault((r["load"], r["at_once"]), []).append(r)
probes = {}
for r in table("probes"):
    probes.setdefault(r["at_once"], []).append(r)
idle = table("idle")
history = {}
for r in table("history"):
    history.setdefault(r["history"], []).append(r)
quiet = table("quiet")
AT_ONCE = sorted({k[1] for k in loads if k[0] == "floor1"})

# The targets, each in one place.
NET_CPU_TARGET = 0.8  # the N-thread floor's CPU per request over the network threads'
STORE_CPU_TARGET = 0.5  # the store thread's CPU per submit over today's
RATE_TARGET = 0.8  # N loops' rate over the smaller of the N-thread floor and the store's ceiling
TODAY_TARGET = 1.0  # --threads 1's rate over today's
IDLE_TARGET = 0.10  # the store thread's idle share between commits, --db at 256
PROBE_TARGET = 0.9  # --db commits per second over the commit probe's
DB_TARGET_AT = 256
PEAK_TARGET_MIB = 32  # transaction-server's peak under the loads of the first tables
PEAK_LOADS = ("today", "threads1", "threadsN", "db", "mixed")
FLOOR_BUSY = 0.85  # a floor below this share of its threads' CPU was held by the generators
# Today's store thread CPU per submit in memory, as a fixed reference: transaction-server
# as of commit 027c02c (one network loop), 100,000 submits at 32 and at 256 at a time,
# five runs each, from 10 generators on CPUs 5-14 with the server on CPUs 0-4, 15 CPUs,
# measured on 2027-01-02: the median of the ten runs (13.3 µs at 32, 12.7 µs at 256).
TODAY_STORE_US = 13.0


def median(values):
    values = list(values)
    return statistics.median(values) if values else float("nan")


def rows(load, n):
    return loads.get((load, n), [])


def have(load, n=None):
    return any(rows(load, m) for m in ([n] if n else AT_ONCE))


def rate(r):
    return r["requests"] * 1000 / max(r["wall_ms"], 1)


def us(r, field):
    return r[field] * 1000 / max(r["requests"], 1)


def store_us(r):
    """The store thread's CPU per submit or rating, in µs."""
    return r["store_ms"] * 1000 / max(r["store_requests"] or r["requests"], 1)


def busy(r):
    return r["cpu_ms"] / max(r["wall_ms"], 1)


def med(load, n, f):
    return median(f(r) for r in rows(load, n))


def paired(load, base, n, f):
    """The median over the rounds of load's figure over base's in the same round."""
    by_round = {r["round"]: r for r in rows(base, n)}
    return median(f(r) / f(by_round[r["round"]]) for r in rows(load, n) if r["round"] in by_round and f(by_round[r["round"]]))


def low_floors(load, n):
    threads = 1 if load == "floor1" else THREADS
    return sum(busy(r) < FLOOR_BUSY * threads for r in rows(load, n))


def met(ok):
    return "yes" if ok else "**no**"


def num(x, digits=0):
    return f"{x:,.{digits}f}"


rounds = int(env["rounds"])
server_cpus = env["server_cpus"].split(",")
NAMES = {
    "floor1": "the server floor, 1 thread",
    "floorN": f"the server floor, {THREADS} threads",
    "today": f"transaction-server as of {env['baseline']} (today's, one loop)",
    "threads1": "transaction-server `--threads 1`",
    "threadsN": f"transaction-server `--threads {THREADS}`",
}

took = int(env.get("duration_s", "0"))
print("## The server\n")
if a.quick:
    print("*Quick run: small counts and one round; its figures are not to be judged.*\n")
print(
    f"Measured by `bench/server.sh` on: {env['machine']}; {rounds} round(s), medians over the rounds, "
    f"ratios paired within a round; the run took {took // 60} min {took % 60} s. "
    f"The server and the floors on CPUs {env['server_cpus']} ({len(server_cpus)} CPUs: {THREADS} network "
    f"loop(s), the store thread, the log writer), {env['generators']} generators (`bench/load.c`) on "
    f"CPUs {env['generator_cpus']}."
)
if env["db_refused"] != "no":
    print(
        f"The `--db` rows are left out: their files would be on {env['db_filesystem']} ({env['db_device']}), "
        "not on ext4 or xfs on a disk; on tmpfs, for one, a sync costs nothing, and the rows would measure no disk."
    )
else:
    print(f"The `--db` files on {env['db_filesystem']} ({env['db_device']}).")
if env["has_threads"] != "1":
    print("\nThis server has no `--threads`: its rows are the one loop it has.")

print("\n**In memory**, submits; CPU per request is user + system time over the requests\n")
print(
    f"| load | at once | requests | requests/s | / {THREADS}-thread floor | CPU per request | network threads | "
    "store thread, per submit | log writer | CPU busy | peak memory |"
)
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for n in AT_ONCE:
    for load in ("floor1", "floorN", "today", "threads1", "threadsN"):
        if not have(load, n):
            continue
        floor = load.startswith("floor")

        def per(f):
            return "–" if floor else f"{med(load, n, f):.1f} µs"

        print(
            f"| {NAMES[load]} | {n} | {rows(load, n)[0]['requests']:,} | {num(med(load, n, rate))} | "
            f"{paired(load, 'floorN', n, rate):.2f}× | {med(load, n, lambda r: us(r, 'cpu_ms')):.1f} µs | "
            f"{per(lambda r: us(r, 'net_ms'))} | {per(store_us)} | {per(lambda r: us(r, 'log_ms'))} | "
            f"{med(load, n, busy) * 100:.0f}% | {max(r['peak_kib'] for r in rows(load, n)) / 1024:.1f} MiB |"
        )

print(
    f"\n**The floors' own CPU**: CPU time over the wall time, against the {FLOOR_BUSY}× of their threads "
    "below which a round's load ran again (at most three times); rounds still below it after that\n"
)
print("| floor | at once | CPU busy, median | lowest | rounds run again | rounds still below |")
print("|---|---:|---:|---:|---:|---:|")
for n in AT_ONCE:
    for load in ("floor1", "floorN"):
        rs = rows(load, n)
        print(
            f"| {NAMES[load]} | {n} | {med(load, n, busy) * 100:.0f}% | {min(busy(r) for r in rs) * 100:.0f}% | "
            f"{sum(r['attempts'] > 1 for r in rs)} of {len(rs)} | {low_floors(load, n)} |"
        )

db_at = [n for n in AT_ONCE if have("db", n)]
if db_at:
    print(
        "\n**`--db`**, submits: the store thread's figures from its line at the stop, over the load's wall time; "
        "the commit probe (`bench/commit_probe.c`) in the same round, right after its load\n"
    )
    print(
        "| at once | requests/s | store thread CPU per submit | commits/s | requests a batch: mean | 90th percentile | "
        "store thread idle between commits | bytes a commit | probe commits/s | commits / probe's | "
        "probe fsync: median | 90th |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in db_at:
        pr = {r["round"]: r for r in probes.get(n, [])}
        if not all(r["batches"] for r in rows("db", n)):
            print(f"| {n} | {num(med('db', n, rate))} | {med('db', n, store_us):.1f} µs | – | – | – | – | – | "
                  f"{num(median(r['per_second'] for r in pr.values()))} | – | "
                  f"{median(r['fsync_median_us'] for r in pr.values()) / 1000:.2f} ms | "
                  f"{median(r['fsync_p90_us'] for r in pr.values()) / 1000:.2f} ms |")
            continue

        def commits(r):
            return r["batches"] * 1000 / max(r["wall_ms"], 1)

        print(
            f"| {n} | {num(med('db', n, rate))} | {med('db', n, store_us):.1f} µs | {num(med('db', n, commits))} | "
            f"{med('db', n, lambda r: r['batch_mean']):.1f} | {med('db', n, lambda r: r['batch_p90']):.0f} | "
            f"{med('db', n, lambda r: 1 - r['work_ms'] / max(r['wall_ms'], 1)) * 100:.0f}% | "
            f"{num(median(r['bytes'] for r in pr.values()))} | {num(median(r['per_second'] for r in pr.values()))} | "
            f"{median(commits(r) / pr[r['round']]['per_second'] for r in rows('db', n) if r['round'] in pr):.2f}× | "
            f"{median(r['fsync_median_us'] for r in pr.values()) / 1000:.2f} ms | "
            f"{median(r['fsync_p90_us'] for r in pr.values()) / 1000:.2f} ms |"
        )
    if have("mixed", 32):
        print(
            f"\nWith one rating in five, 32 at a time: {num(med('mixed', 32, rate))} requests/s, "
            f"{med('mixed', 32, lambda r: us(r, 'cpu_ms')):.1f} µs of CPU per request, "
            f"store thread {med('mixed', 32, store_us):.1f} µs per request."
        )

print(f"\n**Targets**, as ratios within this run, on {env['cpus']} CPUs\n")
print("| row | target | figure | met |")
print("|---|---|---:|---|")


def floor_note(n):
    low = low_floors("floorN", n)
    return f", below {FLOOR_BUSY}× its threads' CPU in {low} of {rounds} rounds" if low else ""


for n in AT_ONCE:
    if not have("threadsN", n):
        continue
    ratio = med("floorN", n, lambda r: us(r, "cpu_ms")) / med("threadsN", n, lambda r: us(r, "net_ms"))
    print(
        f"| network threads' CPU per request, in memory, {n} at a time | the {THREADS}-thread floor's "
        f"≥ {NET_CPU_TARGET}× theirs | {ratio:.2f}× | {met(ratio >= NET_CPU_TARGET)} |"
    )
for n in AT_ONCE:
    if not have("threadsN", n):
        continue
    mine = med("threadsN", n, store_us)
    today = med("today", n, store_us) if have("today", n) else None
    paired_text = f"; today's in this run {today:.1f} µs, {mine / today:.2f}×" if today else ""
    print(
        f"| store thread's CPU per submit, in memory, {n} at a time | ≤ {STORE_CPU_TARGET}× today's "
        f"{TODAY_STORE_US} µs | {mine:.1f} µs, {mine / TODAY_STORE_US:.2f}×{paired_text} | "
        f"{met(mine <= STORE_CPU_TARGET * TODAY_STORE_US)} |"
    )
for n in AT_ONCE:
    if not have("threadsN", n):
        continue
    floor = med("floorN", n, rate)
    ceiling = 1e6 / med("threadsN", n, store_us)
    bound = min(floor, ceiling)
    mine = med("threadsN", n, rate)
    print(
        f"| `--threads {THREADS}`, in memory, {n} at a time, requests/s | ≥ {RATE_TARGET}× the smaller of the "
        f"{THREADS}-thread floor ({num(floor)}{floor_note(n)}) and the store thread's ceiling ({num(ceiling)}) | "
        f"{num(mine)}, {mine / bound:.2f}× | {met(mine >= RATE_TARGET * bound)} |"
    )
for n in AT_ONCE:
    if not (have("threads1", n) and have("today", n)):
        continue
    ratio = paired("threads1", "today", n, rate)
    print(
        f"| `--threads 1`, in memory, {n} at a time, requests/s | ≥ {TODAY_TARGET}× today's, paired | "
        f"{ratio:.2f}× | {met(ratio >= TODAY_TARGET)} |"
    )
if have("db", DB_TARGET_AT) and not all(r["batches"] for r in rows("db", DB_TARGET_AT)):
    print(f"| `--db`, {DB_TARGET_AT} at a time | store thread idle ≤ {IDLE_TARGET * 100:.0f}% between commits | "
          "– (this server writes no store line at its stop) | – |")
elif have("db", DB_TARGET_AT):
    n = DB_TARGET_AT
    pr = {r["round"]: r for r in probes[n]}
    idle_share = med("db", n, lambda r: 1 - r["work_ms"] / max(r["wall_ms"], 1))
    ratio = median(
        r["batches"] * 1000 / max(r["wall_ms"], 1) / pr[r["round"]]["per_second"] for r in rows("db", n) if r["round"] in pr
    )
    print(
        f"| `--db`, {n} at a time | store thread idle ≤ {IDLE_TARGET * 100:.0f}% between commits, commits/s ≥ "
        f"{PROBE_TARGET}× the probe's | idle {idle_share * 100:.0f}%, {ratio:.2f}×; probe fsync median "
        f"{median(r['fsync_median_us'] for r in pr.values()) / 1000:.2f} ms | "
        f"{met(idle_share <= IDLE_TARGET and ratio >= PROBE_TARGET)} |"
    )

peak = max(r["peak_kib"] for load in PEAK_LOADS for n in AT_ONCE for r in rows(load, n)) / 1024
print(
    f"| peak memory of transaction-server under these loads | below {PEAK_TARGET_MIB} MiB | {peak:.1f} MiB | "
    f"{met(peak < PEAK_TARGET_MIB)} |"
)

idle_by = {}
for r in idle:
    idle_by.setdefault(r["load"], []).append(r)
held = idle[0]["connections"]
today_idle = "idle_today" in idle_by


def per_connection(load):
    return median((r["rss_held_kib"] - r["rss_before_kib"]) / r["connections"] for r in idle_by[load])


print(
    f"\n**Waiting connections**: `--threads {THREADS}`, in memory, 32 at a time, beside {held:,} held connections "
    "that send nothing, against the same load without them"
    + (", and today's server beside as many, in the same rounds" if today_idle else "")
    + "\n"
)
print("| figure | without them | beside them |" + (" today's, beside them |" if today_idle else ""))
print("|---|---:|---:|" + ("---:|" if today_idle else ""))


def idle_row(name, without, beside, today):
    print(f"| {name} | {without} | {beside} |" + (f" {today} |" if today_idle else ""))


idle_row(
    "server memory (resident) taken by holding them, per connection, before the load",
    "–",
    f"{per_connection('idle'):.2f} KiB",
    today_idle and f"{per_connection('idle_today'):.2f} KiB",
)
idle_row(
    "server CPU per request of the load",
    f"{med('threadsN', 32, lambda r: us(r, 'cpu_ms')):.1f} µs",
    f"{med('idle', 32, lambda r: us(r, 'cpu_ms')):.1f} µs",
    today_idle and f"{med('idle_today', 32, lambda r: us(r, 'cpu_ms')):.1f} µs",
)
idle_row(
    "requests/s",
    num(med("threadsN", 32, rate)),
    num(med("idle", 32, rate)),
    today_idle and num(med("idle_today", 32, rate)),
)
idle_row(
    "peak memory",
    f"{max(r['peak_kib'] for r in rows('threadsN', 32)) / 1024:.1f} MiB",
    f"{max(r['peak_kib'] for r in rows('idle', 32)) / 1024:.1f} MiB",
    today_idle and f"{max(r['peak_kib'] for r in rows('idle_today', 32)) / 1024:.1f} MiB",
)
idle_row(
    "held connections that the server closed for their silence and that were opened again, per round",
    "–",
    f"{median(r['reopened'] for r in idle_by['idle']):,.0f}",
    today_idle and f"{median(r['reopened'] for r in idle_by['idle_today']):,.0f}",
)

short, long_ = history["short"], history["long"]
ratings = long_[0]["ratings"]


def ms(value_us):
    return f"{value_us / 1000:,.1f} ms"


def hmed(rs, f):
    return median(f(r) for r in rs)


print(
    f"\n**A sender's long history**: `--threads {THREADS}` `--db`, {ratings:,} ratings sent at once, all of one sender, "
    "while another client submits one transaction at a time, each once the one before it was acknowledged; the "
    "same server for every row\n"
)
print("| ratings at once | the sender's submits | all ratings done in | server CPU per rating | the other client's submits | their median wait | their longest wait |")
print("|---|---:|---:|---:|---:|---:|---:|")
print(
    f"| none (a quiet server) | – | – | – | {quiet[0]['submits']:,} | {ms(hmed(quiet, lambda r: r['median_us']))} | "
    f"{ms(hmed(quiet, lambda r: r['max_us']))} |"
)
for rs in (short, long_):
    print(
        f"| {ratings:,} | {rs[0]['rows']:,} | {hmed(rs, lambda r: r['wall_ms']):,.0f} ms | "
        f"{hmed(rs, lambda r: r['server_cpu_ms'] * 1000 / r['ratings']):,.0f} µs | "
        f"{hmed(rs, lambda r: r['probes']):,.0f} | – | {ms(hmed(rs, lambda r: r['probe_max_us']))} |"
    )
print(
    f"| long history / short history | {long_[0]['rows'] / short[0]['rows']:.0f}× | "
    f"{hmed(long_, lambda r: r['wall_ms']) / max(hmed(short, lambda r: r['wall_ms']), 1):.2f}× | "
    f"{hmed(long_, lambda r: r['server_cpu_ms']) / max(hmed(short, lambda r: r['server_cpu_ms']), 1):.2f}× | – | – | "
    f"{hmed(long_, lambda r: r['probe_max_us']) / max(hmed(short, lambda r: r['probe_max_us']), 1):.2f}× |"
)
