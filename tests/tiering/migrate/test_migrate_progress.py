"""A migration's progress line, drawn on a terminal, tells how far the whole run is:
each phase it names counts the bytes of every file, those not begun and those in
flight, so that it shows no more done than the files that have begun and no less than
those that have ended."""
import contextlib
import os
import pty
import random
import re
import subprocess
import sys

# "\r<label>  <done> of <total> (<p>%)  <rate>/s  <phase> <p>%, ...\x1b[K", and the line
# standard output gives for each file as it ends.
SIZE = rb"[\d.]+ [kMGT]?B"
DRAW = re.compile(rb"\r[^\r\x1b]+?  " + SIZE + rb" of " + SIZE + rb" \((\d+)%\)  " + SIZE +
                  rb"/s((?:  |, )[a-z]+ \d+%)*\x1b\[K")
PHASE = re.compile(rb"([a-z]+) (\d+)%")
ENDED = re.compile(rb"  \[(\d+)/(\d+)\] (\S+) +ok")


def log(lines, seed):
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    return b"".join(b"2024-05-01 10:%02d:%02d host-%d svc[%d]: %s %s id=%d\n" % (
        i // 60 % 60, i % 60, rng.randrange(9), rng.randrange(9999), rng.choice(words), rng.choice(words),
        rng.getrandbits(40)) for i in range(lines))


def on_terminal(argv, env):
    """(status, everything the run wrote) of a run whose standard output and error are
    one pseudo-terminal, in the order it wrote them."""
    master, slave = pty.openpty()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    chunks = []
    with contextlib.suppress(OSError):  # EIO once the run has closed its end
        while chunk := os.read(master, 1 << 20):
            chunks.append(chunk)
    os.close(master)
    return p.wait(timeout=60), b"".join(chunks)


def test_each_phase_counts_the_files_still_to_come(modules, tmp_path):
    # Two large logs first, then many small ones: once the large ones have ended, the
    # phases have the small ones still before them. Side by side they all fit the
    # default budget, so that they are handed out in order.
    src = tmp_path / "src"
    src.mkdir()
    for i in range(2):
        (src / f"a{i}.log").write_bytes(log(40000, seed=i))
    for i in range(16):
        (src / f"b{i:02d}.log").write_bytes(log(2500, seed=10 + i))
    order = sorted(p.name for p in src.iterdir())
    sizes = {name: (src / name).stat().st_size for name in order}
    total = sum(sizes.values())
    workers = 2
    env = {**os.environ, "QZ7_PROGRESS_MS": "5"}
    code, shown = on_terminal([sys.executable, modules / "qz7", "migrate", src, tmp_path / "dst",
                               "--workers", str(workers)], env)
    assert code == 0, shown[-2000:]

    ended, draws = [], 0
    events = sorted([(m.start(), m) for m in DRAW.finditer(shown)] + [(m.start(), m) for m in ENDED.finditer(shown)],
                    key=lambda e: e[0])
    for _, m in events:
        if m.re is ENDED:
            ended.append(m[3].decode())
            continue
        draws += 1
        # The files begun by now: those ended, and at most one for each worker of the
        # files after them in the order they are handed out.
        not_begun = [n for n in order if n not in ended][workers:]
        begun_share = 100 * (total - sum(sizes[n] for n in not_begun)) / total
        ended_share = 100 * sum(sizes[n] for n in ended) / total
        for name, percent in PHASE.findall(m[0].split(b")", 1)[1]):
            figure = (name.decode(), int(percent), len(ended))
            assert int(percent) <= begun_share, figure
            assert int(percent) >= int(ended_share) - 1, figure
    assert sorted(ended) == order and draws > 10
