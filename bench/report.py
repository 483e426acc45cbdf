"""Turns bench/run's raw timings and peaks into the Markdown table of docs/performance.md."""
import argparse
import json
import statistics
from pathlib import Path

p = argparse.ArgumentParser()
p.add_argument("--dir", type=Path, required=True)
p.add_argument("--rounds", type=int, required=True)
p.add_argument("--machine", required=True)
p.add_argument("--big", type=int, required=True)
p.add_argument("--mid", type=int, required=True)
p.add_argument("--field", type=int, required=True)
p.add_argument("--quick", type=int, required=True)
a = p.parse_args()

MIB = 1 << 20


def size(n):
    return f"{n // (1 << 30)} GiB" if n >= 1 << 30 else f"{n // MIB} MiB"


def times(row):
    """Each command's run times in seconds, in the order they were made."""
    out = {}
    for r in range(a.rounds):
        for result in json.loads((a.dir / f"{row}.{r}.json").read_text())["results"]:
            out.setdefault(result["command"], []).extend(result["times"])
    return out


def cpu(row):
    """Each command's mean CPU seconds (user and system, its children included)."""
    total, count = {}, {}
    for r in range(a.rounds):
        for result in json.loads((a.dir / f"{row}.{r}.json").read_text())["results"]:
            name = result["command"]
            total[name] = total.get(name, 0) + result["user"] + result["system"]
            count[name] = count.get(name, 0) + 1
    return {name: total[name] / count[name] for name in total}


def paired(t, x, y):
    """Median of the ratios x/y, run by run."""
    return statistics.median(p / q for p, q in zip(t[x], t[y]))


memory = {}
for line in (a.dir / "memory").read_text().split("\n"):
    if line.strip():
        key, kib = line.split()
        memory[key] = int(kib) / 1024


def verdict(ok):
    return "met" if ok else "**missed**"


ms = lambda s: f"{statistics.median(s) * 1000:.2f} ms"  # noqa: E731

rows = []
for row, what, target in [
    ("submit", "1. submit (piped answers, C)", 0.5),
    ("rate", "2. rating round trip (piped answers, R)", 0.5),
]:
    t = times(row)
    cn, cf = paired(t, "client", "nc"), paired(t, "client", "floor")
    rows.append(
        f"| {what} | {ms(t['client'])} | {ms(t['nc'])} | {cn:.2f}× | {ms(t['floor'])} | "
        f"{cf:.2f}× | ≤ {target}× nc: {verdict(cn <= target)} |"
    )
t = times("big")
cn = paired(t, "client", "nc")
rows.append(
    f"| 3. {size(a.big)} reply | {ms(t['client'])} | {ms(t['nc'])} | {cn:.2f}× | "
    f"sink {ms(t['sink'])} | {paired(t, 'client', 'sink'):.2f}× sink | ≤ 1.0× nc: {verdict(cn <= 1.0)} |"
)
t = times("field")
for what, suffix in [
    (f"4. {size(a.field)} sender field piped in, then C", ""),
    ("4b. the same, standard input from the file", "-from-file"),
]:
    c, n, f = "client" + suffix, "nc" + suffix, "floor" + suffix
    cn, cf = paired(t, c, n), paired(t, c, f)
    rows.append(
        f"| {what} | {ms(t[c])} | {ms(t[n])} | {cn:.2f}× | line floor {ms(t[f])} | {cf:.2f}× | "
        f"≤ 1.25× line floor: {verdict(cf <= 1.25)} |"
    )
submit_t = times("submit")
cs = paired(submit_t, "client", "static")
static_row = (
    f"| 1. submit (piped answers, C) | {ms(submit_t['client'])} | {ms(submit_t['static'])} | "
    f"{cs:.2f}× | ≤ 1.3×: {verdict(cs <= 1.3)} |"
)

field_limit = 1.05 * a.field / MIB + 4
mem = [
    (f"3. {size(a.mid)} reply", "mid", 2.5),
    (f"3. {size(a.big)} reply", "big", 2.5),
    (f"4. {size(a.field)} sender field", "field", field_limit),
    ("5. plain submit", "submit", 1.5),
]
mem_rows = []
for what, key, limit in mem:
    c, n = memory[f"{key}.client"], memory[f"{key}.nc"]
    mem_rows.append(
        f"| {what} | {c:.2f} MiB | {n:.2f} MiB | < {limit:.1f} MiB: {verdict(c < limit)} |"
    )
mem_rows.append(f"| 4. line floor, the same field | {memory['field.floor']:.2f} MiB | – | – |")
mem_rows.append(f"| 5. fully static client, plain submit | {memory['submit.static']:.2f} MiB | – | – |")
mem_rows.append(f"| floor (static, only exits) | {memory['submit.floor']:.2f} MiB | – | – |")

print("# Performance\n")
if a.quick:
    print("*Quick run, small sizes and one round: this shows that the benchmark works, not the figures.*\n")
print(f"Measured by `bench/run` on: {a.machine}.\n")
print(
    "Times are medians over all runs; each ratio is the median of run-by-run ratios, "
    "the runs of a row being made in rounds that take every command in turn. "
    "Every command runs under `sh -c`, the floor too.\n"
)
print("| row | client-local | nc | client / nc | floor | client / floor | target |")
print("|---|---|---|---|---|---|---|")
print("\n".join(rows))
print(
    "\nThe programs as the packages ship them (glibc linked dynamically, the C++ runtime "
    "linked in) against the same sources linked fully static, in the same rounds:\n"
)
print("| row | client-local | fully static | client / static | target |")
print("|---|---|---|---|---|")
print(static_row)
print("\nPeak resident memory (GNU time, median of three runs; the largest of the nc processes):\n")
print("| row | client-local | nc | target |")
print("|---|---|---|---|")
print("\n".join(mem_rows))

server = dict(line.split() for line in (a.dir / "server").read_text().split("\n") if line.strip())
server_cpu, wall, n = int(server["server_cpu_ms"]), int(server["row_wall_ms"]), int(server["transfers"])
busy = 100 * server_cpu / wall if wall else 0
print(
    f"\nIs the fake server the bottleneck of row 3? It used {server_cpu / n:.0f} ms of CPU per "
    f"{size(a.big)} reply, over {n} replies that took {wall / n:.0f} ms of wall time each "
    f"(bench/run's own work between runs included): it was busy {busy:.0f}% of the time, "
    + ("and waited on the receiver for the rest. " if busy < 90 else
       "close to saturated, so row 3 partly measures the server. ")
    + "The sink, a C program that only reads the reply, shows what server and loopback "
    "deliver to a receiver that does no work."
)

rate_t, big_t, field_t = times("rate"), times("big"), times("field")
big_cpu = cpu("big")
floor_vs_nc = paired(submit_t, "floor", "nc")
field_mib = a.field / MIB
spread = paired(field_t, "nc-spread", "nc")
print(f"""
## Where a target is missed, and why

All timing runs on one processor, the fake server's included. On this virtual machine a
wake-up of a process on another processor can cost more than the work it hands over,
and how often a pipeline pays for one depends on where the scheduler puts its
processes and on what else the machine runs. nc moves 16 KiB per call, and so can pay
for one at nearly every call: in this run its row-4 pipeline, spread over every
processor (the server still pinned), took {ms(field_t["nc-spread"])}, {spread:.2f}× its time on
one processor; while other work kept the machine busy, the same spread took 2 to 3 s
against about 0.5 s on one processor. On one processor each row is the sum of the work
its processes do, which is what the rows compare. The fake server keeps the first byte
of a request and discards the rest in the kernel (`MSG_TRUNC`), which cut its own CPU
time for a 256 MiB request from about 85 ms to about 38 ms.

**Rows 1 and 2.** Run as the rows name them, under `sh -c` with the answers piped in by
`printf`, every command pays for a shell, a pipe and a second process before it does
anything: the floor, a static C program that only exits, costs {floor_vs_nc:.2f}× nc's
submit here. A target of 0.5× nc is then below what any program can cost when run this
way. client-local sits at {paired(submit_t, "client", "floor"):.2f}× the floor for a submit
and {paired(rate_t, "client", "floor"):.2f}× for a rating round trip: its own work (a
dozen system calls for the dialogue, a connect, one write; for a rating also a listener,
an accept and a read) is what lies above the floor, with the start of a dynamically
linked program. The C library is linked dynamically, as Debian requires, and the C++
runtime is linked in, so that a start loads and relocates libc alone: a submit takes
{paired(submit_t, "client", "static"):.2f}× the time of the same sources linked fully static,
and its peak is {memory["submit.client"]:.2f} MiB against {memory["submit.static"]:.2f} MiB static
(a dynamically linked C program that only exits: {memory["submit.floor-dynamic"]:.2f} MiB). It uses
no iostreams and no locale, writes each prompt in one call and allocates nothing on
these paths beyond its 64 KiB input buffer and the message's room for one read.

**Row 3.** The reply passes through one 64 KiB buffer, one read and one write per
chunk; client-local used {big_cpu["client"] * 1000:.0f} ms of CPU per {size(a.big)} reply
against nc's {big_cpu["nc"] * 1000:.0f} ms ({big_cpu["client"] / big_cpu["nc"]:.2f}×); the sink,
which does nothing but read, shows what is left to the server and the loopback
({paired(big_t, "client", "sink"):.2f}× client / sink). Each write to standard output is
checked: a reader that has gone ends the program by SIGPIPE, and any other failure
stops the relay at once, with status 1 and the reason on standard error. (With the
processes spread over processors, larger read buffers were slower: 256 KiB and 1 MiB
reads fall out of the cache; 16 KiB reads cost more calls.)

**Rows 4 and 4b.** The request's first byte is the kind letter, known only once the last
question is answered, and nothing may be sent if the dialogue ends without an answer;
so the whole line must be read and held before the first byte leaves. nc streams: it
sends while it reads, so it is no measure here. The measure is the line floor
(bench/line_floor.c), a static C program that does only what such a submit needs: it
widens a pipe on standard input to 1 MiB, reads everything with 1 MiB reads into one
reserved range backed by transparent huge pages, and sends the line with one writev
that points into it. client-local takes {paired(field_t, "client", "floor"):.2f}× its time
piped and {paired(field_t, "client-from-file", "floor-from-file"):.2f}× from the file, and holds
the field once: its peak is {memory["field.client"]:.2f} MiB for the {field_mib:.0f} MiB field,
against the line floor's {memory["field.floor"]:.2f} MiB. What takes it there, each in the unit
it belongs to:

- The message (Buffer) grows by realloc up to 1 MiB, so a plain submit reserves
  nothing. Past that it moves, once, into a reserved range of 64 GiB of address space
  (only the pages written to are ever backed) marked for huge pages: it never moves
  again, and the first touch of each 2 MiB costs one fault instead of 512. Where the
  system refuses the range (a `ulimit -v`), half is tried, and so on down to twice
  what is needed; where even that is refused, realloc goes on serving. A range that is
  used up is remapped larger, as realloc does with a large block. Huge pages asked for
  on a block that realloc grows do not help: it grows a large block by mremap, which
  splits them.
- The range is placed so that each read lands at the same offset within its page as
  the bytes it comes from: the file's offset, or for a pipe fed in whole pages, the
  count read so far. The kernel's copy into an address one byte off that offset took
  1.7× as long on this processor (the line floor made to read one byte off, paired
  runs): the largest single cost there was, larger than the page faults.
- Once an answer outgrows one 64 KiB read (Input), a pipe on standard input is
  widened to 1 MiB and reads take up to 1 MiB, so 256 MiB come in 256 reads instead of
  4096; what the last read brings after the line feed stays buffered for the next
  prompts, the buffer widened to hold it.

Figures on this shared machine move by up to a factor of two between runs of
`bench/run`; the ratios pair runs made moments apart to see through that.
""")
