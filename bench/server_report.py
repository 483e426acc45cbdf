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
        return [
            {k: (int(v) if v.lstrip("-").isdigit() else v) for k, v in row.items()}
            for row in csv.DictReader(f, delimiter="\t")
        ]


loads = {}
for r in table("loads"):
    loads.setdefault(r["load"], []).append(r)
idle = table("idle")
history = {}
for r in table("history"):
    history.setdefault(r["history"], []).append(r)
quiet = table("quiet")
env = dict(line.split(" ", 1) for line in (a.dir / "server.env").read_text().splitlines())

# The targets, each in one place: the share of the server floor's rate, and the peak.
RATE_TARGETS = [
    ("memory", 0.53, "target"),
    ("memory", 0.6, "stretch"),
    ("db", 0.3, "target"),
]
PEAK_TARGET_MIB = 32
PEAK_LOADS = ("memory", "db", "mixed")


def median(rows, f):
    return statistics.median(f(r) for r in rows)


def per_second(load):
    return median(loads[load], lambda r: r["requests"] * 1000 / max(r["wall_ms"], 1))


def cpu_us(load):
    return median(loads[load], lambda r: r["server_cpu_ms"] * 1000 / r["requests"])


def kernel_share(load):
    return median(loads[load], lambda r: r["server_kernel_ms"] / max(r["server_cpu_ms"], 1))


def cpu_share(load):
    return median(loads[load], lambda r: r["server_cpu_ms"] / max(r["wall_ms"], 1))


def peak_mib(load):
    return max(r["server_peak_kib"] for r in loads[load]) / 1024


def ms(us):
    return f"{us / 1000:,.1f} ms"


rounds = len(loads["floor"])
held = idle[0]["connections"]
NAMES = {
    "floor": "the server floor (accepts, reads one line, closes)",
    "memory": "transaction-server, in memory, submits",
    "db": "transaction-server `--db` (SQLite file), submits",
    "mixed": "transaction-server `--db`, one rating in five",
    "idle": f"transaction-server, in memory, submits, beside {held:,} held connections that send nothing",
}
floor = per_second("floor")

print("## The server\n")
if a.quick:
    print("*Quick run: small counts and one round; its figures are not to be judged.*\n")
print(
    f"Measured by `bench/server.sh`: {rounds} round(s), medians over the rounds; "
    f"{env['generators']} generators of {env['per_generator']} requests under way each; "
    f"the `--db` files on {env['db_filesystem']}.\n"
)
print("**Loads**\n")
print("| load | requests | requests/s | ratio to the server floor | server CPU per request | of which in the kernel | server CPU busy | peak memory |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for load in ("floor", "memory", "db", "mixed", "idle"):
    rps = per_second(load)
    print(
        f"| {NAMES[load]} | {loads[load][0]['requests']:,} | {rps:,.0f} | {rps / floor:.2f}× | "
        f"{cpu_us(load):.1f} µs | {kernel_share(load) * 100:.0f}% | {cpu_share(load) * 100:.0f}% | "
        f"{peak_mib(load):.1f} MiB |"
    )

print("\n**Targets**\n")
print("| target | figure | met |")
print("|---|---:|---|")
for load, target, kind in RATE_TARGETS:
    ratio = per_second(load) / floor
    print(f"| {NAMES[load]}: at least {target}× the server floor ({kind}) | {ratio:.2f}× | {'yes' if ratio >= target else '**no**'} |")
peak = max(peak_mib(load) for load in PEAK_LOADS)
print(
    f"| peak memory of transaction-server under these loads below {PEAK_TARGET_MIB} MiB | {peak:.1f} MiB | "
    f"{'yes' if peak < PEAK_TARGET_MIB else '**no**'} |"
)

per_connection = median(idle, lambda r: (r["rss_held_kib"] - r["rss_before_kib"]) / r["connections"])
print(f"\n**Waiting connections**: the in-memory load beside {held:,} held connections that send nothing, against the same load without them\n")
print("| figure | without them | beside them |")
print("|---|---:|---:|")
print(f"| server memory (resident) taken by holding them, per connection, before the load | – | {per_connection:.2f} KiB |")
print(f"| server CPU per request of the load | {cpu_us('memory'):.1f} µs | {cpu_us('idle'):.1f} µs |")
print(f"| requests/s | {per_second('memory'):,.0f} | {per_second('idle'):,.0f} |")
print(f"| peak memory | {peak_mib('memory'):.1f} MiB | {peak_mib('idle'):.1f} MiB |")
print(
    "| held connections that the server closed for their silence and that were opened again, per round | – | "
    f"{median(idle, lambda r: r['reopened']):,.0f} |"
)

short, long_ = history["short"], history["long"]
ratings = long_[0]["ratings"]
print(
    f"\n**A sender's long history**: {ratings:,} ratings sent at once, all of one sender, while another client "
    "submits one transaction at a time, each once the one before it was acknowledged; the same `--db` "
    "server for every row\n"
)
print("| ratings at once | the sender's submits | all ratings done in | server CPU per rating | the other client's submits | their median wait | their longest wait |")
print("|---|---:|---:|---:|---:|---:|---:|")
print(
    f"| none (a quiet server) | – | – | – | {quiet[0]['submits']:,} | {ms(median(quiet, lambda r: r['median_us']))} | "
    f"{ms(median(quiet, lambda r: r['max_us']))} |"
)
for rows in (short, long_):
    print(
        f"| {ratings:,} | {rows[0]['rows']:,} | {median(rows, lambda r: r['wall_ms']):,.0f} ms | "
        f"{median(rows, lambda r: r['server_cpu_ms'] * 1000 / r['ratings']):,.0f} µs | "
        f"{median(rows, lambda r: r['probes']):,.0f} | – | {ms(median(rows, lambda r: r['probe_max_us']))} |"
    )
print(
    f"| long history / short history | {long_[0]['rows'] / short[0]['rows']:.0f}× | "
    f"{median(long_, lambda r: r['wall_ms']) / max(median(short, lambda r: r['wall_ms']), 1):.2f}× | "
    f"{median(long_, lambda r: r['server_cpu_ms']) / max(median(short, lambda r: r['server_cpu_ms']), 1):.2f}× | – | – | "
    f"{median(long_, lambda r: r['probe_max_us']) / max(median(short, lambda r: r['probe_max_us']), 1):.2f}× |"
)
