"""Tiering runs that write one table's ledger at once take turns: every record is there,
once, and each line chains to the one before it."""
import hashlib
import json
import os
import subprocess
import sys

import delta_qz7

# Waits for the file argv[2], then appends the records {"writer": argv[3], "n": 0..99}
# to the ledger of the table argv[1], one call each.
WRITER = """\
import os, sys, time
import delta_qz7
while not os.path.exists(sys.argv[2]):
    time.sleep(0.001)
for n in range(100):
    delta_qz7._append_ledger(sys.argv[1], [{"writer": sys.argv[3], "n": n}])
"""


def test_writers_at_once_keep_every_record_on_one_chain(modules, tmp_path):
    table, go = tmp_path / "table", tmp_path / "go"
    table.mkdir()
    writers = [subprocess.Popen([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(modules)!r})\n" + WRITER,
                                 str(table), str(go), str(w)], env=dict(os.environ, TMPDIR=str(tmp_path / "_tmp")))
               for w in range(4)]
    go.touch()
    assert [w.wait(timeout=120) for w in writers] == [0] * 4
    prev, seen = "", []
    for line in open(delta_qz7._ledger_path(str(table)), encoding="utf-8").read().splitlines():
        rec = json.loads(line)
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        prev = chain
        seen.append((int(rec["writer"]), rec["n"]))
    assert sorted(seen) == [(w, n) for w in range(4) for n in range(100)]
    go.unlink()
