"""One long ticket in a ticket table archived queryable over the budget (its row groups
written as they are read), side by side with another module folder (today's main).

    python3 bench/long_record_bench.py [--cases 25:64M,25:128M,120:1G] [--runs 3] [--against DIR]

Each case is a table size in MB and a budget. For it, three generated ticket tables (six
tickets in ten with a body of several lines; tests/ticket_tables.py) are compressed with
`qz7 compress qcolumnar --quoted --keep-queryable --memory-budget B`: without a long
ticket, with one whose body is 500 lines of 1,000 bytes, and with one whose body is a
single-line cell of 500,000 bytes. Printed per table and module folder: the row groups
and rows a group (the compress report's), the archive's size, and the wall time of
`qz7 sql A "SELECT id WHERE id = 777"` (the median of --runs), each with its ratio to the
table without the long ticket, or the refusal line. The modules measured are those this
process imports (QZ7_MODULE_DIR first) and, with --against, another module folder's.
Goal: the table with the long ticket within 1.3 times the table without it in row groups,
size and lookup time; no table refused.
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
from ticket_tables import LONG, ticket, write_ticket_table  # noqa: E402

MB = 1 << 20
LOOKUP = "SELECT id WHERE id = 777"


def module_folder():
    """The folder of the modules this process imports (QZ7_MODULE_DIR first)."""
    if os.environ.get("QZ7_MODULE_DIR"):
        sys.path.insert(0, str(Path(os.environ["QZ7_MODULE_DIR"]).resolve()))
    import qz7_core

    return Path(qz7_core.__file__).resolve().parent


def write_table(path, size, long):
    """Tickets up to about size bytes, the one in their middle made by long when given."""
    per_ticket = len(b"".join(ticket(i) for i in range(1000))) / 1000
    write_ticket_table(path, int(size / per_ticket), long)


def run(modules, *args):
    env = {**os.environ, "PYTHONPATH": str(modules)}
    return subprocess.run([sys.executable, str(Path(modules) / "qz7"), *map(str, args)], capture_output=True,
                          text=True, env=env)


def ratio(value, base):
    return f"{value / base:.2f}x" if base else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", default="25:64M,25:128M,120:1G")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--against")
    a = ap.parse_args()
    folders = [("this", module_folder())] + ([("against", Path(a.against))] if a.against else [])
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for case in a.cases.split(","):
            size, budget = case.split(":")
            tables = {}
            for long in LONG:
                tables[long] = tmp / f"{long}.csv"
                write_table(tables[long], int(size) * MB, LONG[long])
            print(f"## {size} MB ticket table ({tables['none'].stat().st_size:,} bytes) at --memory-budget {budget}")
            for label, modules in folders:
                base = None
                for long, src in tables.items():
                    out = tmp / f"{long}-{label}.qz7"
                    r = run(modules, "compress", "qcolumnar", "--quoted", "--keep-queryable", "--memory-budget",
                            budget, src, out)
                    if r.returncode != 0:
                        print(f"{label:8} {long:7}: refused: {(r.stderr.strip().splitlines() or ['?'])[-1][:160]}")
                        continue
                    found = re.search(r"'row_groups': (\d+), 'row_group': (\d+)", r.stdout)
                    groups, per = (int(found.group(1)), int(found.group(2))) if found else (0, 0)
                    seconds = []
                    for _ in range(a.runs):
                        t0 = time.monotonic()
                        q = run(modules, "sql", out, LOOKUP)
                        seconds.append(time.monotonic() - t0)
                    answered = q.returncode == 0 and q.stdout.strip() == "777"
                    lookup = statistics.median(seconds)
                    size_out = out.stat().st_size
                    if long == "none":
                        base = (groups, size_out, lookup)
                    vs = (f" ({ratio(groups, base[0])}, {ratio(size_out, base[1])}, {ratio(lookup, base[2])})"
                          if base and long != "none" else "")
                    print(f"{label:8} {long:7}: {groups:,} row groups of {per:,} rows, {size_out:,} bytes, lookup "
                          f"{lookup:.2f} s{'' if answered else ' WRONG ANSWER'}{vs}")
                    out.unlink()
            for src in tables.values():
                src.unlink()


if __name__ == "__main__":
    main()
