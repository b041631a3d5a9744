"""Ticket tables whose records all span lines (a quoted body with line breaks in every
record): keeping them queryable, and a lookup on their archives, against the memory budget.

    python3 bench/span_records_bench.py [--sizes 50,150,300] [--budgets 256M,1G]
                                        [--lookup-budget 64M] [--against DIR]

For each size in MB a generated table is compressed with `qz7 compress qcolumnar --quoted
--keep-queryable --preset 0 --block-backend zstd` at each of --budgets (a child process;
its seconds, peak RSS and whether the archive was made and decodes byte for byte). Each
archive made is then asked `qz7 sql A "SELECT * WHERE status = 'open' AND id < 10"` and
`qz7 query A --eq id:100` at QZ7_MEMORY_BUDGET=--lookup-budget: peak RSS, the same less
the question on a three-row archive (the program at rest), and the rows matched against
DuckDB's count on the CSV, or the refusal line. The modules measured are those this
process imports (QZ7_MODULE_DIR first) and, with --against, another module folder's side
by side. Goal: every lookup within the budget beside the program at rest, answered as
DuckDB answers or refused before it passes it with the reason.
"""
import argparse
import hashlib
import os
import re
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
from memory_inputs import run_measured, sha256_of  # noqa: E402

MB = 1 << 20
HEADER = b"id,status,priority,body\n"
STATUSES = (b"open", b"closed", b"pending", b"resolved")
LOOKUPS = {"sql": ("sql", "SELECT * WHERE status = 'open' AND id < 10", "status = 'open' AND id < 10"),
           "query": ("query", "--eq", "id:100", "id = 100")}


def module_folder():
    """The folder of the modules this process imports (QZ7_MODULE_DIR first)."""
    if os.environ.get("QZ7_MODULE_DIR"):
        sys.path.insert(0, str(Path(os.environ["QZ7_MODULE_DIR"]).resolve()))
    import qz7_core

    return Path(qz7_core.__file__).resolve().parent


def tickets(path, size):
    """A ticket table of at least size bytes, every body three lines long (its line
    breaks CR LF in one record in five); its SHA-256."""
    digest = hashlib.sha256(HEADER)
    with open(path, "wb") as f:
        f.write(HEADER)
        first, written = 0, 0
        while written < size:
            rows = b"".join(b'%d,%s,%d,"Ticket %d reported:%sline two of %d with ""quotes""%sthird line %d"\n'
                            % (i, STATUSES[i * 31 % 4], i % 5, i, eol, i, eol, i * 7 % 1000)
                            for i in range(first, first + 20000) for eol in [b"\r\n" if i % 5 == 0 else b"\n"])
            f.write(rows)
            digest.update(rows)
            first, written = first + 20000, written + len(rows)
    return digest.hexdigest()


def qz7(modules, *args):
    return [sys.executable, str(Path(modules) / "qz7"), *map(str, args)]


def shape(r):
    """The rows and the lines kept whole, as the compress report counts them."""
    found = re.search(r"'structured': (\d+), 'verbatim': (\d+)", r.stdout)
    return f"{int(found.group(1)):,} rows, {int(found.group(2)):,} lines kept whole" if found else "?"


def matched(r):
    found = re.search(r"# matched ([\d,]+)", r.stdout + r.stderr)
    if r.returncode == 0 and found:
        return found.group(1)
    return "refused: " + (r.stderr.strip().splitlines() or ["?"])[-1][:160]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="50,150,300")
    ap.add_argument("--budgets", default="256M,1G")
    ap.add_argument("--lookup-budget", default="64M")
    ap.add_argument("--against")
    a = ap.parse_args()
    folders = [("this", module_folder())] + ([("against", Path(a.against))] if a.against else [])
    import duckdb

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        tiny_csv = tmp / "tiny.csv"
        tiny_csv.write_bytes(HEADER + b'1,open,1,"a\nb"\n2,closed,2,"c\nd"\n3,open,3,"e\nf"\n')
        for size in map(int, a.sizes.split(",")):
            csv = tmp / f"t{size}.csv"
            digest = tickets(csv, size * MB)
            want = {k: duckdb.sql(f"SELECT count(*) FROM read_csv('{csv}') WHERE {v[-1]}").fetchall()[0][0]
                    for k, v in LOOKUPS.items()}
            print(f"## {size} MB ticket table ({csv.stat().st_size:,} bytes), DuckDB: {want}")
            for label, modules in folders:
                tiny = tmp / f"tiny-{label}.qz7"
                run_measured(qz7(modules, "compress", "qcolumnar", "--quoted", "--keep-queryable", "--preset", "0",
                                 "--block-backend", "zstd", tiny_csv, tiny))
                for budget in a.budgets.split(","):
                    out = tmp / f"t{size}-{label}-{budget}.qz7"
                    t0 = time.monotonic()
                    r, peak = run_measured(qz7(modules, "compress", "qcolumnar", "--quoted", "--keep-queryable",
                                               "--preset", "0", "--block-backend", "zstd", "--memory-budget", budget,
                                               csv, out))
                    seconds = time.monotonic() - t0
                    if r.returncode != 0:
                        print(f"{label:8} compress at {budget:5}: refused after {seconds:.1f} s, peak "
                              f"{peak / MB:.0f} MiB: {r.stderr.strip().splitlines()[-1][:200]}")
                        continue
                    made = shape(r)
                    back = tmp / "back.csv"
                    _, back_peak = run_measured(qz7(modules, "decompress", "--memory-budget", budget, out, back))
                    same = back.exists() and sha256_of(back) == digest
                    back.unlink(missing_ok=True)
                    print(f"{label:8} compress at {budget:5}: {out.stat().st_size:,} bytes in {seconds:.1f} s, peak "
                          f"{peak / MB:.0f} MiB ({made}); decompress peak {back_peak / MB:.0f} MiB, byte for byte: "
                          f"{same}")
                    env = {**os.environ, "QZ7_MEMORY_BUDGET": a.lookup_budget}
                    for name, (command, *args, _) in LOOKUPS.items():
                        _, rest = run_measured(qz7(modules, command, tiny, *args), env)
                        r, peak = run_measured(qz7(modules, command, out, *args), env)
                        print(f"{label:8}   {command:5} at {a.lookup_budget}: peak {peak / MB:.0f} MiB, beyond the "
                              f"program at rest {(peak - rest) / MB:.0f} MiB; matched {matched(r)} "
                              f"(DuckDB {want[name]})")
                    out.unlink()
            csv.unlink()


if __name__ == "__main__":
    main()
