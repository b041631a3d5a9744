"""Tables whose rows are not all alike, archived queryable at several budgets, side by
side with another module folder (today's main).

    python3 bench/long_record_bench.py [--size 40] [--budgets 64M,256M,default]
                                       [--shapes all] [--runs 3] [--against DIR]

The shapes (tests/long_row_tables.py, tests/ticket_tables.py), each a table of about
--size MB:
  log-0.1%, log-0.33%, log-1%, log-3%   an application log exported as CSV (rows of about
                                        180 bytes) in which that share of the rows carries
                                        a stack trace of 4 to 64 KiB (--long, on one line)
  ticket-1/256                          a ticket table with a 64 KiB body in 1 row of 256
  survey-names                          a survey export of 50 columns named by their
                                        question texts (a 5 KB header, rows of 101 bytes)
  header-cell                           the log table whose header holds a 64 KiB cell
each beside its plain form (the same rows without the long ones, or with names q1..q50).
Every table is compressed with `qz7 compress qcolumnar --quoted --keep-queryable
--memory-budget B` (the default budget: no option). Printed per shape, budget and module
folder: the row groups and rows a group (the compress report's), the archive's size and
the median wall time of `qz7 sql A "SELECT id WHERE id = N"` (N a row in the middle),
with three ratios: the size against the same table's archive at the default budget, the
row groups against the plain table's at the same budget, and the lookup against the same
table's at the default budget; or the refusal line.
Goals: size within 1.5x, row groups within 2x, lookup within 3x; no table refused.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
import long_row_tables as lrt  # noqa: E402
from ticket_tables import HEADER, ticket  # noqa: E402

MB = 1 << 20


def module_folder():
    """The folder of the modules this process imports (QZ7_MODULE_DIR first)."""
    if os.environ.get("QZ7_MODULE_DIR"):
        sys.path.insert(0, str(Path(os.environ["QZ7_MODULE_DIR"]).resolve()))
    import qz7_core

    return Path(qz7_core.__file__).resolve().parent


def log_rows(size, every, length):
    per_row = 180 + (length / every if every else 0)
    return int(size / per_row)


def write_tickets(path, size, every, length):
    """Tickets up to about size bytes, one in every with a single-line body of length bytes."""
    per_ticket = len(b"".join(ticket(i) for i in range(1000))) / 1000
    rows = int(size / (per_ticket + (length / every if every else 0)))
    with open(path, "wb") as f:
        f.write(HEADER)
        for first in range(0, rows, 20000):
            f.write(b"".join(b"%d,2024-01-01,open,1,user1,long one,%s\n" % (i, b"pasted log %d " % i * (length // 16))
                             if lrt.is_long(i, every) else ticket(i) for i in range(first, min(rows, first + 20000))))
    return rows


def shapes(size, length):
    """name -> (write(path, plain) -> rows)."""
    out = {}
    for share, every in (("0.1%", 1000), ("0.33%", 300), ("1%", 100), ("3%", 33)):
        out[f"log-{share}"] = lambda p, plain, e=every: (
            lrt.write_log_table(p, log_rows(size, e, length), 0 if plain else e, length), log_rows(size, e, length))[1]
    out["ticket-1/256"] = lambda p, plain: write_tickets(p, size, 0 if plain else 256, 65536)
    survey_rows = int(size / 101)
    out["survey-names"] = lambda p, plain: (lrt.write_survey_table(p, survey_rows, long_names=not plain), survey_rows)[1]
    log_plain = log_rows(size, 0, 0)
    out["header-cell"] = lambda p, plain: (
        lrt.write_log_table(p, log_plain) if plain else lrt.write_header_cell_table(p, log_plain), log_plain)[1]
    return out


def run(modules, *args):
    env = {**os.environ, "PYTHONPATH": str(modules)}
    return subprocess.run([sys.executable, str(Path(modules) / "qz7"), *map(str, args)], capture_output=True,
                          text=True, env=env)


def compress(modules, src, out, budget):
    opts = [] if budget == "default" else ["--memory-budget", budget]
    r = run(modules, "compress", "qcolumnar", "--quoted", "--keep-queryable", *opts, src, out)
    if r.returncode != 0:
        return None, (r.stderr.strip().splitlines() or ["?"])[-1][:200]
    found = re.search(r"'row_groups': (\d+), 'row_group': (\d+)", r.stdout)
    return (int(found.group(1)), int(found.group(2))) if found else (0, 0), None


def lookup(modules, archive, wanted, runs):
    seconds, ok = [], True
    for _ in range(runs):
        t0 = time.monotonic()
        q = run(modules, "sql", archive, f"SELECT id WHERE id = {wanted}")
        seconds.append(time.monotonic() - t0)
        ok = ok and q.returncode == 0 and q.stdout.strip() == str(wanted)
    return statistics.median(seconds), ok


def ratio(value, base):
    return f"{value / base:.2f}x" if base else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=float, default=40, help="MB a table")
    ap.add_argument("--long", type=int, default=16384, help="bytes of a long log message")
    ap.add_argument("--budgets", default="64M,256M,default")
    ap.add_argument("--shapes", default="all")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--against")
    a = ap.parse_args()
    folders = [("this", module_folder())] + ([("against", Path(a.against))] if a.against else [])
    budgets = a.budgets.split(",")
    if "default" in budgets:  # the baselines come first
        budgets = ["default"] + [b for b in budgets if b != "default"]
    table = shapes(a.size * 1e6, a.long)
    names = list(table) if a.shapes == "all" else a.shapes.split(",")
    print("| shape | budget | build | row groups (rows a group) | archive | lookup | size vs default | groups vs plain "
          "| lookup vs default |")
    print("|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for name in names:
            stem = name.replace("/", "-in-")
            src, plain = tmp / f"{stem}.csv", tmp / f"{stem}-plain.csv"
            rows = table[name](src, False)
            table[name](plain, True)
            for label, modules in folders:
                base = {}
                for budget in budgets:
                    plain_groups, _ = compress(modules, plain, tmp / "plain.qz7", budget)
                    out = tmp / f"{stem}-{budget}-{label}.qz7"
                    groups, refused = compress(modules, src, out, budget)
                    if refused:
                        print(f"| {name} | {budget} | {label} | refused: {refused} | | | | | |")
                        continue
                    seconds, ok = lookup(modules, out, rows // 2, a.runs)
                    size = out.stat().st_size
                    if budget == "default":
                        base = {"size": size, "lookup": seconds}
                    print(f"| {name} | {budget} | {label} | {groups[0]:,} ({groups[1]:,}) | {size:,} B | "
                          f"{seconds:.2f} s{'' if ok else ' WRONG'} | {ratio(size, base.get('size'))} | "
                          f"{ratio(groups[0], plain_groups[0] if plain_groups else 0)} | "
                          f"{ratio(seconds, base.get('lookup'))} |", flush=True)
                    out.unlink()
            src.unlink()
            plain.unlink()


if __name__ == "__main__":
    main()
