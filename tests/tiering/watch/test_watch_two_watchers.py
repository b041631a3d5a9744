"""Two watchers on one tree (a cron job beside a service, two hosts on one share): each
file is tiered by one of them and left to it by the other, without an error, and the
ledger they share holds every entry either wrote."""
import os
import random
import re
import subprocess
import sys

import qz7
import qz7_watch
from watch_helpers import ledger, put

ROUNDS = 3


def logs(root, count=40):
    """count logs of 20-60 KB, each different, made from a seed."""
    rng = random.Random(count)
    made = {}
    for i in range(count):
        lines, size = [], rng.randint(20000, 60000)
        while size > 0:
            lines.append(b"2024-03-%02d 09:%02d:%02d WARN pool %d queue %d latency %d us\n" % (
                rng.randint(1, 28), rng.randint(0, 59), rng.randint(0, 59), i, rng.randint(0, 999),
                rng.randint(0, 99999)))
            size -= len(lines[-1])
        made[f"f{i}.log"] = put(root / f"f{i}.log", b"".join(lines)).read_bytes()
    return made


def test_two_watchers_at_once_tier_every_file_once_and_record_every_step(modules, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path / "_tmp"))
    for round in range(ROUNDS):
        root = tmp_path / f"T{round}"
        made = logs(root)
        watchers = [subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "qz7_watch", str(root), "--once",
                                      "--delete-original", "--older-than", "0m"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True) for _ in range(2)]
        outs = [w.communicate(timeout=300) for w in watchers]
        # Both succeed, and a file the other took is no failure: no warning, no error.
        assert [w.returncode for w in watchers] == [0, 0], outs
        # (The re-check's decompress says what it decoded, and that its digest held.)
        lines = [line for out, err in outs for line in (out + err).splitlines()
                 if not re.match(r"\[\w+\] decompressed -> |  integrity: SHA-256 verified", line)]
        assert sorted(line.split()[1] for line in lines) == sorted(f"{name}:" for name in made)
        assert all(line.startswith("  tiered ") and line.endswith(", original deleted)") for line in lines), lines
        # Every archive holds its file, and the ledger has every entry.
        assert sorted(p.name for p in root.iterdir()) == sorted([qz7_watch.LEDGER] + [n + ".qz7" for n in made])
        for name, data in made.items():
            qz7.decompress(str(root / (name + ".qz7")), str(tmp_path / "back"), quiet=True)
            assert (tmp_path / "back").read_bytes() == data
        ops = [(op, detail.split(":")[0] if op == "delete-original" else None) for op, detail in ledger(root)]
        assert sorted(f for op, f in ops if op == "delete-original") == sorted(made)
        assert [op for op, _ in ops].count("tier") == len(made)
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_watch", str(root), "--verify-ledger",
                            "--deep"], env=env, capture_output=True, text=True)
        assert (r.returncode, r.stdout.splitlines()[-1]) == (0, "ledger: VERIFIED (chain intact)")


def test_a_file_another_pass_tiered_while_this_one_read_it_is_no_news(monkeypatch, capsys, tmp_path):
    # While this pass compresses app.log, another pass tiers it (its archive, its "tier"
    # entry, the original removed), and its archive is moved on before this pass looks:
    # the ledger says the bytes this pass read were tiered, so the file is not gone.
    root = tmp_path / "logs"
    src = put(root / "app.log", logs(tmp_path / "made", 1)["f0.log"])
    real, other = qz7.compress, []

    def compress(*a, **kw):
        done = real(*a, **kw)
        if not other:
            other.append(True)
            assert qz7_watch.Watcher(str(root), 0, delete_original=True).tier(str(src))
            (root / "app.log.qz7").rename(tmp_path / "app.log.qz7")
        return done
    monkeypatch.setattr(qz7, "compress", compress)
    assert qz7_watch.main([str(root), "--once", "--older-than", "0m", "--delete-original"]) == 0
    monkeypatch.undo()
    lines = [line for line in capsys.readouterr().out.splitlines() if "gone" in line or "!!" in line]
    assert lines == []
    assert sorted(p.name for p in root.iterdir()) == [qz7_watch.LEDGER]
    assert [op for op, _ in ledger(root)] == ["tier", "stage-original", "delete-original"]
