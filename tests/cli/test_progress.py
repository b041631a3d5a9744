"""Long commands show a progress line on standard error when it is a terminal (run
here on a pseudo-terminal), and print exactly what they always did when it is not."""
import contextlib
import fcntl
import hashlib
import http.server
import os
import pty
import random
import re
import select
import struct
import subprocess
import sys
import termios
import threading

import pytest

import qz7
from busy_machine import busy_machine

CLEAR = b"\r\x1b[K"
SIZE = rb"[\d.]+ [kMGT]?B"
# "\r<label>  <done> of <total> (<p>%)  <rate>/s" and, while phases of the work run,
# "  <phase> <p>%, <phase> <p>%" (the latest phase first, each as far as it is), then an
# erase to the end of the line.
PHASE = rb"[a-z]+ \d+%"
DRAW = re.compile(rb"\r([^\r\x1b]+?)  (" + SIZE + rb")(?: of (" + SIZE + rb") \((\d+)%\))?  (" + SIZE +
                  rb")/s(?:  (" + PHASE + rb"(?:, " + PHASE + rb")*))?\x1b\[K")
# The seconds the report measured: the only figure that differs between two runs.
TIME = re.compile(rb"\(\d+\.\ds")


def log_lines(n, seed=1):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    return b"".join(b"2024-05-01 10:%02d:%02d host-%d svc[%d]: %s %s id=%d\n" % (
        i // 60 % 60, i % 60, rng.randrange(9), rng.randrange(9999), rng.choice(words).encode(),
        rng.choice(words).encode(), rng.getrandbits(40)) for i in range(n))


def terminal_output(master):
    """What the child writes to the pseudo-terminal whose master end is master, piece by
    piece as it comes, until the child closes its end. Read as fast as the terminal is
    written: a full terminal holds the drawing back."""
    waiting = select.poll()
    waiting.register(master, select.POLLIN)
    while True:
        assert waiting.poll(120_000), "no output for two minutes"
        try:
            chunk = os.read(master, 1 << 20)
        except OSError:  # the child closed its end
            return
        if not chunk:
            return
        yield chunk


def on_terminal(argv, cwd, stdout_too=False):
    """(status, standard output, what the terminal showed) of a run whose standard error
    (and, with stdout_too, standard output) is a pseudo-terminal."""
    master, slave = pty.openpty()
    # A terminal wide enough for every phase the line names.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 240, 0, 0))
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stderr=slave,
                         stdout=slave if stdout_too else subprocess.PIPE)
    os.close(slave)
    chunks, out = [], []
    if not stdout_too:
        reader = threading.Thread(target=lambda: out.append(p.stdout.read()))
        reader.start()
    chunks.extend(terminal_output(master))
    shown = b"".join(chunks)
    os.close(master)
    code = p.wait(timeout=120)
    if not stdout_too:
        reader.join()
    return code, (out[0] if out else b""), shown


class Watched:
    """A run whose standard error is a pseudo-terminal, its progress lines read on a
    thread of their own as they come, so that the test can wait for what the line shows
    (an input fed only once the line has shown what came before) instead of for time."""

    def __init__(self, argv, cwd, stdin=subprocess.DEVNULL):
        self.argv, self.cwd, self.stdin = argv, cwd, stdin
        self.drawn = []  # (label, done, total, percent, phases) of each line drawn
        self.most = 0.0  # the largest figure drawn, in bytes
        self.changed = threading.Condition()

    def start(self):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 240, 0, 0))
        self.p = subprocess.Popen(self.argv, cwd=self.cwd, stdin=self.stdin, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        self.out = []
        self.threads = [threading.Thread(target=lambda: self.out.append(self.p.stdout.read())),
                        threading.Thread(target=self._read, args=(master,))]
        for t in self.threads:
            t.start()
        return self

    def _read(self, master):
        pending = b""
        for chunk in terminal_output(master):
            pending += chunk
            with self.changed:
                for m in DRAW.finditer(pending):
                    self.drawn.append((m.group(1).decode(), m.group(2).decode(), m.group(3) and m.group(3).decode(),
                                       m.group(4) and int(m.group(4)), m.group(6)))
                    self.most = max(self.most, bytes_of(m.group(2).decode()))
                self.changed.notify_all()
            cut = pending.rfind(b"\x1b[K")
            if cut >= 0:
                pending = pending[cut + 3:]
        os.close(master)

    def shown(self, test, timeout=60):
        """Whether the line came to show what test(largest figure drawn) accepts within
        timeout seconds (a bound for a run that never shows it, not a measure)."""
        with self.changed:
            return self.changed.wait_for(lambda: test(self.most), timeout=timeout)

    def finish(self):
        """(status, standard output) once the run has ended."""
        code = self.p.wait(timeout=300)
        for t in self.threads:
            t.join()
        return code, self.out[0] if self.out else b""


def byte_size(n):
    """The figure the line shows for n bytes: B, then kB, MB, GB (powers of 1000) with one
    decimal."""
    if n < 1000:
        return f"{int(n)} B"
    value, units = n / 1000, ["kB", "MB", "GB", "TB"]
    unit = 0
    while value >= 999.95 and unit + 1 < len(units):
        value, unit = value / 1000, unit + 1
    return f"{value:.1f} {units[unit]}"


def bytes_of(figure):
    number, unit = figure.split(" ")
    return float(number) * {"B": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}[unit]


def without_terminal(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=300)
    return r.returncode, r.stdout, r.stderr


def draws(shown):
    """The progress lines drawn, in order, and what is left once they are taken out."""
    lines = [(m.group(1).decode(), m.group(2).decode(), m.group(3) and m.group(3).decode(),
              m.group(4) and int(m.group(4))) for m in DRAW.finditer(shown)]
    return lines, DRAW.sub(b"", shown).replace(CLEAR, b"")


def same_report(a, b):
    """Equal but for the seconds measured and the name of a temporary file reported."""
    def norm(x):
        return re.sub(rb"\.\w{6}\.rawtmp", b".rawtmp", TIME.sub(b"(T", x))
    return norm(a) == norm(b)


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    """big.log (1.5 MB), and big.raw.qz7: 24 MB of log in a RAW container (xz, made by
    the xz command on every core), long enough to decompress for a while."""
    folder = tmp_path_factory.mktemp("progress")
    (folder / "big.log").write_bytes(log_lines(22500))
    data = log_lines(15000, seed=2) * 24
    payload = subprocess.run(["xz", "-0", "-T0", "-c"], input=data, capture_output=True, check=True).stdout
    digest = hashlib.sha256(data).digest()
    (folder / "big.raw.qz7").write_bytes(b"QZ7\x02\xff\x00" + payload + digest + b"\xa1\x53\x36\x01")
    return folder


COMMANDS = [
    # (words after qz7, the label of the line, the file whose size the line shows, the
    # phases it may name)
    (["compress", "log", "big.log", "{out}/a.qz7", "--preset", "6"], "compressing big.log", "big.log",
     {"compressing", "verifying"}),
    (["compress", "log", "big.log", "{out}/b.qz7", "--preset", "6", "--stream", "--chunk-lines", "5000"],
     "compressing big.log", "big.log", {"compressing"}),
    (["decompress", "big.raw.qz7", "{out}/big.log"], "decompressing big.raw.qz7", "big.raw.qz7",
     {"unpacking", "verifying"}),
]


def size_text(n):
    return f"{n / 1e6:.1f} MB"


@pytest.mark.parametrize("words, label, measured, phases", COMMANDS, ids=["compress", "compress_stream", "decompress"])
def test_a_long_command_draws_its_progress_and_clears_it(modules, big_log, tmp_path, monkeypatch, words, label,
                                                         measured, phases):
    monkeypatch.setenv("QZ7_PROGRESS_MS", "5")
    (tmp_path / "t").mkdir()
    (tmp_path / "p").mkdir()
    argv = [sys.executable, str(modules / "qz7")]
    code, out, shown = on_terminal(argv + [w.format(out=tmp_path / "t") for w in words], big_log)
    lines, rest = draws(shown)
    assert code == 0 and rest == b"", shown[-400:]
    assert lines and shown.endswith(CLEAR)
    total = size_text((big_log / measured).stat().st_size)
    assert {(lab, tot) for lab, _, tot, _ in lines} == {(label, total)}
    percents = [p for *_, p in lines]
    assert percents == sorted(percents) and 0 <= percents[0] and percents[-1] <= 100
    named = set().union(*phase_frames(shown))
    assert named and named <= phases, named
    # The same command without a terminal prints what it always did, and no progress.
    plain = without_terminal(argv + [w.format(out=tmp_path / "p") for w in words], big_log)
    assert plain[0] == 0 and plain[2] == b"" and same_report(plain[1], out.replace(b"/t/", b"/p/"))
    assert sorted(p.name for p in (tmp_path / "t").iterdir()) == sorted(p.name for p in (tmp_path / "p").iterdir())


@pytest.fixture(scope="module")
def piped(tmp_path_factory):
    """in.log (12 MB, past the head that the plan of its chunks reads within 64 MiB) and
    in.qz7, its archive, to be fed through a pipe."""
    folder = tmp_path_factory.mktemp("piped")
    (folder / "in.log").write_bytes(log_lines(190000, seed=7))
    qz7.main(["compress", "log", str(folder / "in.log"), str(folder / "in.qz7"), "--preset", "0"])
    return folder


PIPED = [
    # (words after qz7, the label of the line, what the pipe carries)
    (["compress", "auto", "/dev/stdin", "{out}/out.qz7", "--preset", "0"], "compressing stdin", "in.log"),
    (["compress", "auto", "/dev/stdin", "{out}/out.qz7", "--preset", "0", "--stream"], "compressing stdin", "in.log"),
    (["compress", "log", "/dev/stdin", "{out}/out.qz7", "--preset", "0"], "compressing stdin", "in.log"),
    # (within 64 MiB: chunks planned from the first MiB, compressed as they come while the
    # pipe is fed)
    (["compress", "log", "/dev/stdin", "{out}/out.qz7", "--preset", "0", "--stream", "--memory-budget", "64M"],
     "compressing stdin", "in.log"),
    (["decompress", "/dev/stdin", "{out}/out.log"], "decompressing stdin", "in.qz7"),
]


@pytest.mark.parametrize("words, label, fed", PIPED, ids=["compress_auto", "compress_auto_stream", "compress",
                                                          "compress_stream", "decompress"])
def test_a_piped_input_shows_its_bytes_as_they_come(modules, piped, tmp_path, monkeypatch, words, label, fed):
    """An input of unknown size: the line shows the bytes read so far and their rate (no
    share of a total nobody knows), through every phase, and ends at the input's size;
    until the input has ended it names no share of the work on it either (the choice's
    share, of a slice of known size, aside). The pipe is fed an eighth at a time, each once
    the line has shown every byte fed before it: a line that does not follow the input
    never gets the rest."""
    monkeypatch.setenv("QZ7_PROGRESS_MS", "10")
    data = (piped / fed).read_bytes()
    run = Watched([sys.executable, str(modules / "qz7"), *[w.format(out=tmp_path) for w in words]], tmp_path,
                  stdin=subprocess.PIPE).start()
    stuck, piece = None, len(data) // 8 + 1
    with contextlib.suppress(BrokenPipeError):  # a run that ended early says why below
        for start in range(0, len(data), piece):
            run.p.stdin.write(data[start:start + piece])
            run.p.stdin.flush()
            sent = min(len(data), start + piece)
            if not run.shown(lambda most: most >= bytes_of(byte_size(sent))):
                stuck = sent
                run.p.kill()
                break
        with run.changed:
            before_the_end = list(run.drawn)
        run.p.stdin.close()
    code, _ = run.finish()
    assert stuck is None, (stuck, run.drawn[-3:])
    assert code == 0
    named = {item.split(b" ")[0] for *_, listed in before_the_end if listed for item in listed.split(b", ")}
    assert named <= {b"choosing"}, named
    assert {(lab, total, share) for lab, _, total, share, _ in run.drawn} == {(label, None, None)}
    figures = [bytes_of(done) for _, done, *_ in run.drawn]
    assert figures == sorted(figures) and figures[-1] == bytes_of(byte_size(len(data))), figures
    if words[0] == "compress":
        qz7.decompress(str(tmp_path / "out.qz7"), str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == data
    else:
        assert (tmp_path / "out.log").read_bytes() == (piped / "in.log").read_bytes()


def test_printed_lines_clear_the_progress_line_first(modules, big_log, tmp_path, monkeypatch):
    """Standard output on the same terminal: every printed line starts on a line of its
    own, never after a drawn progress line (drawn every 5 ms, so that draws meet the
    printed lines)."""
    monkeypatch.setenv("QZ7_PROGRESS_MS", "5")
    argv = [sys.executable, str(modules / "qz7"), "compress", "auto", "big.log", str(tmp_path / "c.qz7"), "--preset",
            "6"]
    code, _, shown = on_terminal(argv, big_log, stdout_too=True)
    assert code == 0
    lines, rest = draws(shown)
    assert lines and rest.startswith(b"[auto] selected codec: ")
    for m in DRAW.finditer(shown):
        after = shown[m.end():m.end() + len(CLEAR)]
        assert after == CLEAR or DRAW.match(shown, m.end()), shown[m.start():m.end() + 40]


class Trickle(http.server.BaseHTTPRequestHandler):
    """Serves BODY with its length, a MiB at a time (the pieces the client reads): while
    a run is WATCHED, each piece but the first only once the run's line has grown since
    the piece before it was sent, so that a line that does not follow the download never
    gets the rest of it."""

    BODY = b""
    WATCHED = None
    stuck = None

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.BODY)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        step = 1 << 20
        for i in range(0, len(self.BODY), step):
            if i and self.WATCHED and not self.WATCHED.shown(lambda most: most > before):
                Trickle.stuck = i
                return
            before = self.WATCHED.most if self.WATCHED else 0
            self.wfile.write(self.BODY[i:i + step])
            self.wfile.flush()

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("words", [[], ["log", "--buffer"]], ids=["streamed", "downloaded_first"])
def test_a_fetch_shows_the_bytes_downloaded(modules, tmp_path, words):
    Trickle.BODY = log_lines(60000, seed=3)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/data.log"

    def argv(out):
        return [sys.executable, str(modules / "qz7"), "fetch", url, str(tmp_path / out), *words, "--preset", "0"]

    try:
        Trickle.stuck, Trickle.WATCHED = None, Watched(argv("f.qz7"), tmp_path)
        code, out = Trickle.WATCHED.start().finish()
        lines = Trickle.WATCHED.drawn
        assert Trickle.stuck is None, (Trickle.stuck, lines[-3:])
        assert code == 0
        assert {(lab, tot) for lab, _, tot, *_ in lines} == {("fetching data.log", size_text(len(Trickle.BODY)))}
        figures = [bytes_of(done) for _, done, *_ in lines]
        percents = [p for _, _, _, p, _ in lines]
        assert figures == sorted(figures) and percents == sorted(percents) and percents[0] < 100
        Trickle.WATCHED = None
        plain = without_terminal(argv("g.qz7"), tmp_path)
        assert plain[0] == 0 and plain[2] == b"" and same_report(plain[1], out.replace(b"f.qz7", b"g.qz7"))
    finally:
        Trickle.WATCHED = None
        server.shutdown()
        server.server_close()


def test_a_migration_shows_the_bytes_of_all_files(modules, tmp_path, monkeypatch):
    monkeypatch.setenv("QZ7_PROGRESS_MS", "5")
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    sizes = 0
    for i, name in enumerate(["a.log", "b.log", "sub/c.log"]):
        (src / name).write_bytes(log_lines(10000, seed=i))
        sizes += (src / name).stat().st_size
    argv = [sys.executable, str(modules / "qz7"), "migrate", str(src), str(tmp_path / "dst"), "--workers", "2"]
    code, out, shown = on_terminal(argv, tmp_path)
    lines, rest = draws(shown)
    assert code == 0 and rest == b"", shown[-400:]
    assert {(lab, tot) for lab, _, tot, _ in lines} == {("migrating", size_text(sizes))}
    assert lines and shown.endswith(CLEAR)
    percents = [p for *_, p in lines]
    assert percents == sorted(percents)
    named = set().union(*phase_frames(shown))
    assert named and named <= {"choosing", "compressing", "verifying"}, named
    assert b"=== migration summary ===" in out


def csv_lines(n, seed=4):
    rng = random.Random(seed)
    cities = ["Oslo", "Lima", "Pune", "Kyiv", "Baku", "Doha", "Nice", "Graz"]
    return b"id,city,amount,ts\n" + b"".join(b"%d,%s,%d.%02d,2024-05-%02d %02d:%02d\n" % (
        i, rng.choice(cities).encode(), rng.randrange(99999), rng.randrange(100), 1 + i % 28, i % 24,
        rng.randrange(60)) for i in range(n))


def phase_frames(shown):
    """For each progress line drawn, {phase: percent done} of the phases it names."""
    frames = []
    for m in DRAW.finditer(shown):
        named = {}
        for item in (m.group(6) or b"").decode().split(", "):
            if item:
                name, percent = item.split(" ")
                named[name] = int(percent.rstrip("%"))
        frames.append(named)
    return frames


def test_compress_auto_names_each_phase_with_the_bytes_it_has_done(modules, tmp_path, monkeypatch):
    """The line says which phases run (reading, choosing, compressing, verifying, in the
    order the work takes them) and how far each is. Drawn every 2 ms, as often as the
    machine lets the meter: whichever draws there are, each names only phases of the work,
    a phase first named in a draw comes after those named before it, and no figure goes
    back; the draws name at least two phases."""
    monkeypatch.setenv("QZ7_PROGRESS_MS", "2")
    (tmp_path / "t.csv").write_bytes(csv_lines(40000))
    argv = [sys.executable, str(modules / "qz7"), "compress", "auto", "t.csv", "t.qz7"]
    code, _, shown = on_terminal(argv, tmp_path)
    lines, rest = draws(shown)
    assert code == 0 and rest == b"", shown[-400:]
    percents = [p for *_, p in lines]
    assert percents == sorted(percents), percents
    frames = phase_frames(shown)
    order = ["reading", "choosing", "compressing", "verifying"]
    assert set().union(*frames) <= set(order), frames
    first = {p: next(i for i, f in enumerate(frames) if p in f) for p in order if any(p in f for f in frames)}
    assert len(first) >= 2, frames
    assert [first[p] for p in order if p in first] == sorted(first.values()), frames
    for phase in order:
        figures = [f[phase] for f in frames if phase in f]
        assert figures == sorted(figures) and all(0 <= f <= 100 for f in figures), (phase, figures)


def test_a_framed_compression_moves_within_its_chunks(modules, tmp_path, monkeypatch):
    """Two chunks of about 1.3 MB, each compressed twice at xz preset 6 (a second or more
    each): the line's figure moves within the chunks, with the rate, and its total is the
    input's size. A figure that moved only as chunks are written would show no more than
    three shares (none, one chunk, both); this one shows the work as it goes."""
    monkeypatch.setenv("QZ7_PROGRESS_MS", "20")
    (tmp_path / "in.log").write_bytes(log_lines(40000, seed=5))
    argv = [sys.executable, str(modules / "qz7"), "compress", "log", "in.log", "out.qz7", "--stream",
            "--chunk-lines", "20000", "--preset", "6"]
    code, _, shown = on_terminal(argv, tmp_path, stdout_too=True)
    assert code == 0
    drawn = list(DRAW.finditer(shown))
    assert {m.group(3).decode() for m in drawn} == {size_text((tmp_path / "in.log").stat().st_size)}
    percents = [int(m.group(4)) for m in drawn]
    assert percents == sorted(percents) and len(set(percents) - {0, 50, 100}) >= 2, percents


def test_the_memory_line_comes_before_the_work(modules, tmp_path, monkeypatch):
    """An input over the budget: the line that says which way it goes, and why, is
    printed before the work starts, and the progress line shows the rate; so too with
    the meter drawing every 2 ms on a machine whose other programs keep every core busy,
    where its thread may well run before the command has printed anything."""
    monkeypatch.setenv("QZ7_PROGRESS_MS", "2")
    (tmp_path / "in.log").write_bytes(log_lines(90000, seed=6))
    argv = [sys.executable, str(modules / "qz7"), "compress", "log", "in.log", "out.qz7", "--preset", "0",
            "--memory-budget", "80M"]
    with busy_machine(per_core=2):
        code, _, everything = on_terminal(argv, tmp_path, stdout_too=True)
    assert code == 0, everything[-400:]
    first_draw = DRAW.search(everything)
    assert first_draw, everything[-400:]
    assert everything.find(b"[memory] in.log (") < first_draw.start()
    assert b"[log/stream] in.log" in everything[first_draw.start():]


def lines_drawn(argv, cwd):
    """(status, [line]) of a run whose standard error is a pseudo-terminal: each progress
    line drawn, without its rate."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 240, 0, 0))
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    drawn, pending = [], b""
    for chunk in terminal_output(master):
        pending += chunk
        for m in DRAW.finditer(pending):
            drawn.append((m.group(1), m.group(2), m.group(3), m.group(4), m.group(6)))
        cut = pending.rfind(b"\x1b[K")
        if cut >= 0:
            pending = pending[cut + 3:]
    os.close(master)
    return p.wait(timeout=120), drawn


@pytest.fixture(scope="module")
def large_table(corpus, tmp_path_factory):
    """table.csv, a public table repeated (8 MB), and rows.qz7, a queryable archive of a
    table of random rows (5 MB) in row groups of 4,000 rows."""
    folder = tmp_path_factory.mktemp("large_table")
    head, _, body = (corpus / "csv/birdstrikes.csv").read_bytes().partition(b"\n")
    (folder / "table.csv").write_bytes(head + b"\n" + body * 7)
    rng = random.Random(11)
    rows = b"".join(b"%d,%x,%d.%02d,%s\n" % (i, rng.getrandbits(96), rng.randrange(10**9), rng.randrange(100),
                                              rng.choice([b"Oslo", b"Lima", b"Pune", b"Kyiv"])) for i in range(100000))
    (folder / "rows.csv").write_bytes(b"id,key,amount,city\n" + rows)
    qz7.main(["compress", "qcolumnar", str(folder / "rows.csv"), str(folder / "rows.qz7"), "--preset", "0",
              "--keep-queryable", "--row-group", "4000"])
    return folder


RUNS = [
    # (words after qz7, phases the line must name). The table over a budget of 100 MiB
    # takes the framed path, several chunks in flight; the queryable archive over 64 MiB
    # is decoded a row group at a time.
    (["compress", "auto", "table.csv", "{out}/table.qz7", "--memory-budget", "100M"], {"choosing", "compressing"}),
    (["decompress", "rows.qz7", "{out}/rows.csv", "--memory-budget", "64M"], {"decoding"}),
]


@pytest.mark.parametrize("words, phases", RUNS, ids=["compress_auto", "decompress_queryable"])
def test_the_line_follows_the_work_through_every_phase(modules, large_table, tmp_path, monkeypatch, words,
                                                       phases):
    """The line names the phases the work goes through, and each advances: it is drawn
    at two shares at least, never going back. (How many draws stand still says only how
    the machine shared its time between the work and the meter.)"""
    monkeypatch.setenv("QZ7_PROGRESS_MS", "20")
    argv = [sys.executable, str(modules / "qz7"), *[w.format(out=tmp_path) for w in words]]
    code, drawn = lines_drawn(argv, large_table)
    assert code == 0
    shown = {}  # phase -> the shares it was drawn at, in order
    for *_, listed in drawn:
        for item in listed.split(b", ") if listed else ():
            name, share = item.decode().split(" ")
            shown.setdefault(name, []).append(int(share.rstrip("%")))
    assert phases <= set(shown), shown
    for phase in phases:
        assert shown[phase] == sorted(shown[phase]) and len(set(shown[phase])) >= 2, (phase, shown[phase])