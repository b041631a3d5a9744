"""Damaged archives through every command line, in-process: bit flips, changed bytes,
zeroed runs and cuts of a queryable table (xz and zstd blocks), a queryable NDJSON
file, a log container, a framed stream, a bundle and a media container, each run
through the qz7 subcommands and the module command lines that read it.

    python3 bench/command_line_fuzz.py                  # 40 damaged copies of each archive
    python3 bench/command_line_fuzz.py --copies 200 --seed 7 --statuses

A command line must end a failure in one line on standard error and an exit status,
that line must say what went wrong in the user's terms, and a command that exits 0
must answer what it answers for the undamaged archive. Three kinds of failure are
listed by command, with the first damaged copy that showed them: every error that
escapes a command line (a traceback in a shell), every line on standard error that
names an exception class anywhere ("error: not a valid file (KeyError: 'meta')"), and
every wrong answer: exit 0 with standard output or written files that differ from the
undamaged archive's (info only for the queryable archives, whose schema it reads).
--statuses also lists the statuses and last error lines seen. The corpus Apache log
serves as log input.
"""
import argparse
import builtins
import collections
import contextlib
import io
import os
import random
import re
import shutil
import tempfile
from pathlib import Path

from common import CORPUS

import parquet_bridge
import qz7
import qz7_arrow
import qz7_bundle
import qz7_media
import qz7_sql
import qz7reader


# The exception classes of the interpreter, and any word shaped like an exception class
# (QZ7Error, LZMAError), or a module's "error" class (struct.error: "error: error: ..."),
# anywhere in a line.
PYTHON_ERRORS = {name for name, v in vars(builtins).items() if isinstance(v, type) and issubclass(v, BaseException)
                 and name not in ("Exception", "Warning")}
CLASS_WORD = re.compile(r"\b([A-Z][A-Za-z0-9]*(?:Error|Exception|Exit|Interrupt|Iteration))\b|\berror: error\b")


def bare_exception(line):
    """Whether a line names an exception class anywhere."""
    return bool(CLASS_WORD.search(line)) or any(re.search(r"\b%s\b" % n, line) for n in PYTHON_ERRORS)


def run(main, argv):
    """(status, standard error, escaped exception) of one command line."""
    out, err = io.StringIO(), io.StringIO()
    status, escaped = 0, None
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            result = main(argv)
            status = result if isinstance(result, int) else 0
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else 1
        except Exception as e:  # what a shell would show as a traceback
            escaped = e
    return status, err.getvalue(), escaped


def archives(tmp):
    csv = tmp / "t.csv"
    csv.write_bytes(b"id,name,price,when\n" + b"".join(
        b"%d,n%d,%d.%02d,2024-01-%02d\n" % (i, i % 17, i % 900, i % 100, i % 28 + 1) for i in range(3000)))
    made = {}
    for blocks, backend in (("auto", qz7.B_XZ), ("zstd", qz7.B_XZ), ("zstd", qz7.B_ZSTD)):
        name = f"qcolumnar-{blocks}" + ("-zstd-streams" if backend == qz7.B_ZSTD else "")
        made[name] = tmp / f"{name}.qz7"
        qz7.compress("qcolumnar", str(csv), str(made[name]), 0, row_group=500, quiet=True, keep_queryable=True,
                     block_backend=blocks, backend=backend)
    ndjson = tmp / "t.ndjson"
    ndjson.write_bytes(b"".join(b'{"id":%d,"k":"v%d","x":%d.5}\n' % (i, i % 7, i) for i in range(3000)))
    made["qjson"] = tmp / "qj.qz7"
    qz7.compress("qjson", str(ndjson), str(made["qjson"]), 0, row_group=500, quiet=True, keep_queryable=True)
    log = CORPUS / "logs" / "Apache_2k.log"
    made["log"] = tmp / "log.qz7"
    qz7.compress("log", str(log), str(made["log"]), 0, quiet=True)
    made["framed"] = tmp / "framed.qz7"
    with contextlib.redirect_stdout(io.StringIO()):
        qz7.compress_stream("log", str(log), str(made["framed"]), 0, 500)
    made["bundle"] = tmp / "bundle.qz7"
    qz7_bundle.create(str(made["bundle"]), [str(csv), str(log)], quiet=True)
    import numpy as np

    made["media"] = tmp / "m.qzv"
    qz7_media.build([np.full((16, 16, 3), i * 20, dtype=np.uint8) for i in range(6)], str(made["media"]))
    return made


def damaged(data, rng):
    b = bytearray(data)
    how = rng.choice(["flip", "byte", "cut", "zero"])
    if how == "cut":
        return bytes(b[:rng.randrange(len(b))])
    i = rng.randrange(len(b))
    if how == "flip":
        b[i] ^= 1 << rng.randrange(8)
    elif how == "byte":
        b[i] = rng.randrange(256)
    else:
        n = min(rng.randrange(1, 64), len(b) - i)
        b[i:i + n] = bytes(n)
    return bytes(b)


def answer(target, tmp, main_of, argv):
    """(status, standard output, the bytes of every file the command wrote) of one run."""
    for p in tmp.glob("out*"):
        shutil.rmtree(p) if p.is_dir() else p.unlink()
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        try:
            result = main_of(argv)
            status = result if isinstance(result, int) else 0
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else 1
        except Exception:
            status = -1
    files = {}
    for p in sorted(tmp.glob("out*")):
        files[p.name] = p.read_bytes() if p.is_file() else sorted(x.name for x in p.rglob("*"))
    # Temporary names the decoders print and the times they take differ from run to run.
    text = re.sub(r"/tmp[^ ]*|\btmp\w+\.\w+", "TMP", out.getvalue())
    text = re.sub(r"\(\d+\.\ds\)", "(T)", text)
    return status, text, files


def answers_checked(kind, label):
    return label not in ("qz7 info",) or kind.startswith(("qcolumnar", "qjson"))


def commands(kind, f, out):
    if kind == "media":
        return [("qz7 media " + op + (" " + rest[0] if op == "query" else ""), qz7.main, ["media", op, f, *rest])
                for op, rest in [("info", []), ("verify", []), ("get", ["1", out + ".png"]), ("query", ["motion", "0"]),
                                 ("query", ["time", "0.05", "1"]), ("query", ["similar", "2"]),
                                 ("clip", [out + ".c.qzv", "4,1"]), ("export", [out + ".gif", "0,5"]),
                                 ("redact", [out + ".r.qzv", "2"])]]
    found = [
        ("qz7 query", qz7.main, ["query", f]),
        ("qz7 query --where", qz7.main, ["query", f, "--where", "0:1:2000"]),
        ("qz7 query --eq --select", qz7.main, ["query", f, "--eq", "1:n3", "--select", "0,1"]),
        ("qz7 query --extract", qz7.main, ["query", f, "--where", "0:1:2000", "--extract", out + ".x.qz7"]),
        ("qz7 sql", qz7.main, ["sql", f, "SELECT * WHERE c0 > 5"]),
        ("qz7 sql --extract", qz7.main, ["sql", f, "SELECT * WHERE c0 > 5", "--extract", out + ".s.qz7"]),
        ("qz7 arrow", qz7.main, ["arrow", f, out + ".arrow"]),
        ("qz7 info", qz7.main, ["info", f]),
        ("qz7 integrity", qz7.main, ["integrity", f]),
        ("qz7 decompress", qz7.main, ["decompress", f, out + ".d"]),
        ("qz7-tool qz7reader", qz7reader.main, [f]),
        ("qz7-tool qz7_sql", qz7_sql.main, ["qz7_sql", f, "SELECT * WHERE c0 > 5"]),
        ("qz7-tool qz7_arrow", qz7_arrow.main, [f, "--out", out + ".arrow"]),
        ("qz7-tool parquet_bridge from", parquet_bridge.main, ["parquet_bridge", "from", f, out + ".csv"]),
    ]
    if kind == "bundle":
        found += [("qz7-tool qz7_bundle " + op, qz7_bundle.main, [op, f, *rest])
                  for op, rest in [("list", []), ("verify", []), ("extract", ["-C", out + ".x"])]]
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--copies", type=int, default=40, help="damaged copies of each archive (default 40)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--statuses", action="store_true", help="also list the statuses and error lines seen")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    escaped, bare, statuses, runs = collections.defaultdict(list), collections.defaultdict(list), collections.Counter(), 0
    wrong = collections.defaultdict(list)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        os.chdir(tmp)
        for kind, path in archives(tmp).items():
            data = path.read_bytes()
            target = tmp / f"damaged-{kind}"
            target.write_bytes(data)
            right = {label: answer(target, tmp, main_of, argv)
                     for label, main_of, argv in commands(kind.split("-")[0], str(target), str(tmp / "out"))}
            for copy in range(args.copies):
                target = tmp / f"damaged-{kind}"
                target.write_bytes(damaged(data, rng))
                for label, main_of, argv in commands(kind.split("-")[0], str(target), str(tmp / "out")):
                    if answers_checked(kind, label):
                        got = answer(target, tmp, main_of, argv)
                        if got[0] == 0 and got != right[label]:
                            wrong[label].append((kind, copy))
                    status, err, error = run(main_of, argv)
                    runs += 1
                    if error is not None:
                        escaped[(label, type(error).__name__, str(error)[:70])].append((kind, copy))
                    elif status:
                        lines = err.strip().splitlines()
                        statuses[(label, status, (lines[-1] if lines else "")[:80], len(lines))] += 1
                    for line in err.splitlines():
                        if bare_exception(line):
                            bare[(label, line[:90])].append((kind, copy))
                for p in tmp.glob("out*"):
                    shutil.rmtree(p) if p.is_dir() else p.unlink()
    print(f"{runs:,} runs; {sum(map(len, escaped.values())):,} escaped errors of {len(escaped)} kinds; "
          f"{sum(map(len, bare.values())):,} lines naming an exception class; "
          f"{sum(map(len, wrong.values())):,} wrong answers with exit 0")
    for label, where in sorted(wrong.items()):
        print(f"  wrong answer: {label:<32} x{len(where)} (first: {where[0][0]} copy {where[0][1]})")
    for (label, kind, text), where in sorted(escaped.items()):
        print(f"  {label:<32} {kind:<20} {text!r}  x{len(where)} (first: {where[0][0]} copy {where[0][1]})")
    for (label, line), where in sorted(bare.items()):
        print(f"  {label:<32} {line!r}  x{len(where)} (first: {where[0][0]} copy {where[0][1]})")
    if args.statuses:
        print("\nstatus, last error line, lines on standard error:")
        for (label, status, line, count), n in sorted(statuses.items()):
            print(f"  {label:<32} {status} {count} {line!r} x{n}")


if __name__ == "__main__":
    main()
