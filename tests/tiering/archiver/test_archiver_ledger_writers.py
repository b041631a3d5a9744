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


def test_a_record_a_crash_cut_short_is_cut_off_by_the_next_writer(tmp_path):
    """The run whose record a crash cut short was never told it was written: the cursor
    stays where the whole lines put it, and the next record chains to the last whole line."""
    import sql_archiver

    for n in (1, 2):
        sql_archiver._append_ledger(str(tmp_path), {"table": "t", "watermark": "id", "action": "archived",
                                                    "wm_high": n})
    path = tmp_path / LEDGER
    path.write_bytes(path.read_bytes()[:-20])
    assert sql_archiver.last_watermark(str(tmp_path), "t", "id") == 1
    sql_archiver._append_ledger(str(tmp_path), {"table": "t", "watermark": "id", "action": "archived", "wm_high": 3})
    prev, highs = "", []
    for line in path.read_text().splitlines():
        rec = json.loads(line)
        chain = rec.pop("chain")
        assert chain == hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest()
        prev = chain
        highs.append(rec["wm_high"])
    assert highs == [1, 3] and sql_archiver.last_watermark(str(tmp_path), "t", "id") == 3
