"""Turns bench/run's raw timings and peaks into the client's tables for docs/performance.md:
tables and this run's figures only, each target stated once, in its table."""
import argparse
import json
import statistics
from pathlib import Path

p = argparse.ArgumentParser()
p.add_argument("--dir", type=Path, required=True)
p.add_argument("--rounds", type=int, required=True)
p.add_argument("--runs", type=int, required=True)
p.add_argument("--machine", required=True)
p.add_argument("--cpu", required=True)
p.add_argument("--big", type=int, required=True)
p.add_argument("--mid", type=int, required=True)
p.add_argument("--field", type=int, required=True)
p.add_argument("--quick", type=int, required=True)
a = p.parse_args()

MIB = 1 << 20

# The targets, each in one place.
SUBMIT_TARGET = 1.3  # row 1: client / floor
RATING_TARGET = 1.4  # row 2: client / floor, the fake server's call back included
REPLY_TARGET = 1.0  # row 3: client / nc
FIELD_TARGET = 1.25  # rows 4 and 4b: client / line floor
STATIC_TARGET = 1.3  # shipped build / fully static
REPLY_PEAK_MIB = 2.5
SUBMIT_PEAK_MIB = 1.5
FIELD_PEAK_MIB = 1.05 * a.field / MIB + 4  # the field once, and a little


def size(n):
    return f"{n // (1 << 30)} GiB" if n >= 1 << 30 else f"{n // MIB} MiB"


def results(row):
    for r in range(a.rounds):
        yield from json.loads((a.dir / f"{row}.{r}.json").read_text())["results"]


def times(row):
    """Each command's run times in seconds, in the order they were made."""
    out = {}
    for result in results(row):
        out.setdefault(result["command"], []).extend(result["times"])
    return out


def cpu(row):
    """Each command's mean CPU seconds per run (user and system, its children included)."""
    total, count = {}, {}
    for result in results(row):
        name = result["command"]
        total[name] = total.get(name, 0) + result["user"] + result["system"]
        count[name] = count.get(name, 0) + 1
    return {name: total[name] / count[name] for name in total}


def paired(t, x, y):
    """Median of the ratios x/y, run by run."""
    return statistics.median(p / q for p, q in zip(t[x], t[y]))


def ms(s):
    return f"{statistics.median(s) * 1000:.2f} ms"


def verdict(ok):
    return "met" if ok else "**missed**"


memory = {}
for line in (a.dir / "memory").read_text().splitlines():
    if line.strip():
        key, kib = line.split()
        memory[key] = int(kib) / 1024
server = dict(line.split() for line in (a.dir / "server").read_text().splitlines() if line.strip())

submit, rate, big, field = times("submit"), times("rate"), times("big"), times("field")
big_cpu = cpu("big")

print("## The client\n")
if a.quick:
    print("*Quick run: small sizes and one round, to show that the benchmark works; its figures are not to be judged.*\n")
print(
    f"Measured by `bench/run` on: {a.machine}. Every command of these tables on cpu {a.cpu}, the fake "
    f"server too; {a.rounds} round(s) of {a.runs} runs of each command after one warm-up.\n"
)

print("**Time**\n")
print("| row | client-local | nc | client / nc | floor | client / floor | target |")
print("|---|---:|---:|---:|---:|---:|---|")
for what, t, target in [
    ("1. submit (piped answers, C)", submit, SUBMIT_TARGET),
    ("2. rating round trip (piped answers, R)", rate, RATING_TARGET),
]:
    cf = paired(t, "client", "floor")
    print(
        f"| {what} | {ms(t['client'])} | {ms(t['nc'])} | {paired(t, 'client', 'nc'):.2f}× | "
        f"{ms(t['floor'])} | {cf:.2f}× | client ≤ {target}× floor: {verdict(cf <= target)} |"
    )
cn = paired(big, "client", "nc")
print(
    f"| 3. {size(a.big)} reply | {ms(big['client'])} | {ms(big['nc'])} | {cn:.2f}× | "
    f"sink {ms(big['sink'])} | {paired(big, 'client', 'sink'):.2f}× sink | "
    f"client ≤ {REPLY_TARGET}× nc: {verdict(cn <= REPLY_TARGET)} |"
)
for what, suffix in [
    (f"4. {size(a.field)} sender field piped in, then C", ""),
    ("4b. the same, standard input from the file", "-from-file"),
]:
    c, n, f = "client" + suffix, "nc" + suffix, "floor" + suffix
    cf = paired(field, c, f)
    print(
        f"| {what} | {ms(field[c])} | {ms(field[n])} | {paired(field, c, n):.2f}× | "
        f"line floor {ms(field[f])} | {cf:.2f}× line floor | "
        f"client ≤ {FIELD_TARGET}× line floor: {verdict(cf <= FIELD_TARGET)} |"
    )

print("\n**Where the reads of row 4 land**: the line floor as it is, and made to read one byte off "
      "the page offset of the bytes it reads, in the same rounds\n")
print("| row | line floor | one byte off | one byte off / line floor |")
print("|---|---:|---:|---:|")
for what, suffix in [("4. piped in", ""), ("4b. from the file", "-from-file")]:
    f, off = "floor" + suffix, "floor-off" + suffix
    print(f"| {what} | {ms(field[f])} | {ms(field[off])} | {paired(field, off, f):.2f}× |")

cs = paired(submit, "client", "static")
print("\n**The shipped build against the same sources linked fully static**, in the same rounds\n")
print("| row | client-local | fully static | client / static | target |")
print("|---|---:|---:|---:|---|")
print(
    f"| 1. submit (piped answers, C) | {ms(submit['client'])} | {ms(submit['static'])} | {cs:.2f}× | "
    f"client ≤ {STATIC_TARGET}× static: {verdict(cs <= STATIC_TARGET)} |"
)

server_cpu, wall, transfers = int(server["server_cpu_ms"]), int(server["row_wall_ms"]), int(server["transfers"])
print(f"\n**CPU of row 3**, per {size(a.big)} reply\n")
print("| process | CPU per reply | wall time per reply | CPU / wall |")
print("|---|---:|---:|---:|")
for what, name in [
    ("client-local, under `sh -c`", "client"),
    ("nc, both of them, under `sh -c`", "nc"),
    ("the sink and the nc that sends the request, under `sh -c`", "sink"),
]:
    busy = big_cpu[name] / statistics.median(big[name])
    print(f"| {what} | {big_cpu[name] * 1000:.0f} ms | {ms(big[name])} | {100 * busy:.0f}% |")
print(
    f"| the fake server, over the whole row ({transfers} replies) | {server_cpu / transfers:.0f} ms | "
    f"{wall / transfers:.0f} ms | {100 * server_cpu / max(wall, 1):.0f}% |"
)

print("\n**Peak resident memory** (GNU time, median of three runs; for nc the larger of its two processes)\n")
print("| row | client-local | nc | target |")
print("|---|---:|---:|---|")
for what, key, limit in [
    (f"3. {size(a.mid)} reply", "mid", REPLY_PEAK_MIB),
    (f"3. {size(a.big)} reply", "big", REPLY_PEAK_MIB),
    (f"4. {size(a.field)} sender field", "field", FIELD_PEAK_MIB),
    ("5. plain submit", "submit", SUBMIT_PEAK_MIB),
]:
    c, n = memory[f"{key}.client"], memory[f"{key}.nc"]
    print(f"| {what} | {c:.2f} MiB | {n:.2f} MiB | < {limit:.1f} MiB: {verdict(c < limit)} |")
print(f"| 4. line floor, the same field | {memory['field.floor']:.2f} MiB | – | – |")
print(f"| 5. fully static client, plain submit | {memory['submit.static']:.2f} MiB | – | – |")
print(f"| floor (static, only exits) | {memory['submit.floor']:.2f} MiB | – | – |")
