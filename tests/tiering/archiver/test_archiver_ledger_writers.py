"""Archive runs that write one ledger at once take turns: every record is there, once,
and each line chains to the one before it."""
import hashlib
import json
import os
import subprocess
import sys

LEDGER = ".sql_archiver_ledger.jsonl"

# Waits for the file argv[2], then appends the records {"writer": argv[3], "n": 0..199}
# to the ledger in the folder argv[1], one call each.
WRITER = """\
import os, sys, time
import sql_archiver
while not os.path.exists(sys.argv[2]):
    time.sleep(0.001)
for n in range(200):
    sql_archiver._append_ledger(sys.argv[1], {"writer": sys.argv[3], "n": n})
"""


def test_writers_at_once_keep_every_record_on_one_chain(modules, tmp_path):
    go = tmp_path / "go"
    writers = [subprocess.Popen([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(modules)!r})\n" + WRITER,
                                 str(tmp_path), str(go), str(w)], env=dict(os.environ, TMPDIR=str(tmp_path)))
               for w in range(6)]
    go.touch()
    assert [w.wait(timeout=120) for w in writers] == [0] * 6
    prev, seen = "", []
    for line in (tmp_path / LEDGER).read_text().splitlines():
        rec = json.loads(line)
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        prev = chain
        seen.append((int(rec["writer"]), rec["n"]))
    assert sorted(seen) == [(w, n) for w in range(6) for n in range(200)]
