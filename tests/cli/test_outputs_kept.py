"""An output the user opened (a shell's `>` or `>>`, a descriptor `exec 3>>f` made) is
theirs: a run that fails or is stopped leaves the file holding exactly the bytes it held
before, and sets the descriptor back to that point, so that the next write through it
follows them at once, with no hole. Everything runs through a real shell, as users run
it: a shell's `>>` opens without seeking, so the descriptor's offset is 0 until the
first write. The run takes back only its own bytes: when another program wrote to the
file or emptied it meanwhile, the file stays as it is and one line says which of the
run's bytes stay."""
import contextlib
import hashlib
import itertools
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import threading

import pytest

from preload_shims import PAUSE_AFTER_FIRST_WRITE, SIGNAL_AT_FIRST_WRITE, preloaded
from test_pipe_output import raw_container
from test_progress import log_lines

EARLIER = b"precious line\n"

# How the shell hands the file over: {run} is the command with its output {out} named.
FORMS = {
    "append": ("/dev/stdout", "printf 'precious line\\n' > kept.out; {run} >> kept.out; st=$?; echo next >> kept.out"),
    "group": ("/dev/stdout", "{{ printf 'precious line\\n'; {run}; st=$?; echo next; }} > kept.out"),
    "fd3": ("/dev/fd/3", "printf 'precious line\\n' > kept.out; exec 3>>kept.out; {run}; st=$?; echo next >&3"),
    # standard error on the same file
    "both": ("/dev/stdout",
             "printf 'precious line\\n' > kept.out; {run} >> kept.out 2>&1; st=$?; echo next >> kept.out"),
}

STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


@pytest.fixture(scope="module")
def work(modules, corpus, tmp_path_factory):
    """The inputs, in the folder the shell runs in, and the program's command line."""
    folder = tmp_path_factory.mktemp("kept")
    qz7_cmd = f"{shlex.quote(sys.executable)} {shlex.quote(str(modules / 'qz7'))}"
    data = log_lines(4000, seed=5)
    (folder / "in.log").write_bytes(data)
    (folder / "b.log").write_bytes(log_lines(500, seed=6))
    (folder / "t.csv").write_text("n,x,tag\n" + "".join(f"{i},{i * 7 % 1000 / 8},t{i % 13}\n" for i in range(3000)))
    (folder / "m.gif").write_bytes((corpus / "media/newtonscradle.gif").read_bytes())
    made = subprocess.run(f"{qz7_cmd} compress qcolumnar t.csv t.qz7 --preset 0", shell=True, cwd=folder,
                          capture_output=True, timeout=300)
    assert made.returncode == 0, made.stderr.decode()
    made = subprocess.run(f"{qz7_cmd} compress log in.log framed.qz7 --stream --chunk-lines 500 --preset 0",
                          shell=True, cwd=folder, capture_output=True, timeout=300)
    assert made.returncode == 0, made.stderr.decode()
    framed = bytearray((folder / "framed.qz7").read_bytes())
    at = len(framed) * 3 // 4  # inside a late frame: the frames before it are written first
    framed[at:at + 64] = bytes(b ^ 0x5A for b in framed[at:at + 64])
    (folder / "damaged_framed.qz7").write_bytes(framed)
    framed = bytearray((folder / "framed.qz7").read_bytes())
    framed[-36:-4] = hashlib.sha256(b"other").digest()  # every frame decodes; the digest differs
    (folder / "mismatched_framed.qz7").write_bytes(framed)
    (folder / "damaged_raw.qz7").write_bytes(raw_container(data, hashlib.sha256(b"other").digest()))
    env = preloaded(folder / "shim", "signal_at_first_write", SIGNAL_AT_FIRST_WRITE)
    return folder, qz7_cmd, env["LD_PRELOAD"]


def run_in_shell(work, form, argv, stop=None):
    """Runs `qz7 argv` (its output named by the form) as form hands kept.out over, after
    what the shell wrote there first and before its `echo next`; stop is (signal, when)
    sent at the program's first write to kept.out. The file's bytes and the program's
    exit status."""
    folder, qz7_cmd, shim = work
    out, script = FORMS[form]
    run = qz7_cmd + " " + " ".join(out if a == "OUT" else a for a in argv)
    if stop:
        sig, when = stop
        run = (f"LD_PRELOAD={shlex.quote(shim)} QZ7_TEST_SIGNAL_FILE=/kept.out QZ7_TEST_SIGNAL={int(sig)} "
               f"QZ7_TEST_SIGNAL_WHEN={when} {run}")
    (folder / "kept.out").unlink(missing_ok=True)
    done = subprocess.run(["bash", "-c", script.format(run=run) + "; exit $st"], cwd=folder,
                          stderr=subprocess.PIPE, timeout=300)
    return (folder / "kept.out").read_bytes(), done.returncode, done.stderr.decode()


@pytest.mark.parametrize("form, archive", itertools.product([f for f in FORMS if f != "both"],
                                                            ["damaged_framed.qz7", "damaged_raw.qz7"]))
def test_a_failed_decode_leaves_the_file_as_it_was_and_the_next_write_right_after(work, form, archive):
    kept, status, err = run_in_shell(work, form, ["decompress", archive, "OUT"])
    assert status == 2, err
    assert kept == EARLIER + b"next\n", (len(kept), err[-400:])


@pytest.mark.parametrize("archive", ["mismatched_framed.qz7", "damaged_raw.qz7"])
def test_a_decode_that_does_not_match_takes_back_its_bytes_and_leaves_its_report(work, archive):
    """Standard error on the same file (`>> f 2>&1`): the file gets the lines the run
    prints when standard error is apart, and not one byte of the decoded output."""
    _, status, report = run_in_shell(work, "append", ["decompress", archive, "OUT"])
    kept, status_both, _ = run_in_shell(work, "both", ["decompress", archive, "OUT"])
    assert status == status_both == 2 and "INTEGRITY CHECK FAILED" in report, report
    assert kept == EARLIER + report.encode() + b"next\n", (len(kept), report)


DECOMPRESS = ["decompress", "framed.qz7", "OUT"]
STOPS = [
    # (command, signal, when, form)
    (DECOMPRESS, signal.SIGINT, "before", "append"),
    (DECOMPRESS, signal.SIGINT, "after", "group"),
    (DECOMPRESS, signal.SIGTERM, "before", "fd3"),
    (DECOMPRESS, signal.SIGTERM, "after", "append"),
    (DECOMPRESS, signal.SIGHUP, "before", "group"),
    (DECOMPRESS, signal.SIGHUP, "after", "fd3"),
    (["compress", "log", "in.log", "OUT", "--stream", "--chunk-lines", "500", "--preset", "0"], signal.SIGTERM,
     "after", "append"),
    (["compress", "log", "in.log", "OUT", "--stream", "--chunk-lines", "500", "--preset", "0"], signal.SIGINT,
     "after", "fd3"),
    (["bundle", "OUT", "in.log", "b.log"], signal.SIGHUP, "after", "append"),
    (["bundle", "OUT", "in.log", "b.log"], signal.SIGTERM, "after", "group"),
    (["bundle", "OUT", "in.log", "b.log"], signal.SIGINT, "before", "fd3"),
    # Ctrl-C acted on at the last check before the output is kept, whatever the writer.
    (["arrow", "t.qz7", "OUT"], signal.SIGINT, "after", "append"),
    (["page", "t.csv", "OUT"], signal.SIGINT, "after", "group"),
    (["query", "t.qz7", "--where", "0:0:2000", "--extract", "OUT"], signal.SIGINT, "after", "fd3"),
    (["sql", "t.qz7", "'select * from t'", "--extract", "OUT"], signal.SIGINT, "after", "append"),
    (["media", "build", "m.gif", "OUT", "4"], signal.SIGINT, "after", "group"),
]


@pytest.mark.parametrize("argv, sig, when, form", STOPS,
                         ids=[f"{a[0]}-{s.name}-{w}-{f}" for a, s, w, f in STOPS])
def test_a_stopped_run_leaves_the_file_as_it_was_and_the_next_write_right_after(work, argv, sig, when, form):
    kept, status, err = run_in_shell(work, form, argv, (sig, when))
    assert status == STATUS[sig], err[-400:]
    assert kept == EARLIER + b"next\n", (len(kept), err[-400:])


# What another program appends to the file while the run waits after its first write.
OTHER = b"".join(b"another writer's line %03d\n" % i for i in range(300))
# What the file held before the run: more than the run writes after its first write, so
# that a cut back to where the run began would make the emptied file longer again.
BEFORE = b"".join(b"earlier line %06d\n" % i for i in range(25000))

CHANGES = {
    "append": lambda path: path.open("ab").write(OTHER),
    "truncate": lambda path: os.truncate(path, 0),  # a rotation (copytruncate)
}

DECODE = ["decompress", "damaged_framed.qz7", "/dev/stdout"]
STREAM = ["compress", "log", "/dev/stdin", "/dev/stdout", "--stream", "--chunk-lines", "100", "--preset", "0"]
BUNDLE = ["bundle", "/dev/stdout", "in.log", "b.log"]
NOTE = re.compile(r"^note: (\d+) bytes this run wrote stay in /dev/stdout from offset (\d+): "
                  r"another program changed the file during the run$", re.M)


@pytest.fixture(scope="module")
def pause_shim(work):
    return preloaded(work[0] / "shim", "pause_after_first_write", PAUSE_AFTER_FIRST_WRITE)["LD_PRELOAD"]


def run_with_change(modules, work, pause_shim, argv, change, stop=None):
    """Runs `qz7 argv` with standard output appended to all.log (a shell's `>>`), which
    holds BEFORE; a stream compression reads log lines (more than the head it plans from)
    through a pipe held open until the run went on. Right after the run's first write to
    all.log, while it waits, the file goes through change and the run gets the signal
    stop. The file's bytes then and at the end, the exit status and standard error."""
    folder, _, _ = work
    log = folder / "all.log"
    log.write_bytes(BEFORE)
    tell_r, tell_w = os.pipe()
    wait_r, wait_w = os.pipe()
    env = dict(os.environ, LD_PRELOAD=pause_shim, QZ7_TEST_PAUSE_FILE="/all.log", QZ7_TEST_PAUSE_TELL=str(tell_w),
               QZ7_TEST_PAUSE_WAIT=str(wait_r))
    with log.open("ab") as out:
        proc = subprocess.Popen([sys.executable, str(modules / "qz7"), *argv], cwd=folder, stdin=subprocess.PIPE,
                                stdout=out, stderr=subprocess.PIPE, env=env, pass_fds=(tell_w, wait_r),
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    os.close(tell_w)
    os.close(wait_r)
    feeder = threading.Thread(target=feed, args=(proc.stdin, log_lines(20000, seed=7) if argv is STREAM else b""))
    feeder.start()
    try:
        assert select.select([tell_r], [], [], 300)[0] and os.read(tell_r, 1) == b"\x01", "the run never wrote"
        at_pause = log.read_bytes()
        CHANGES[change](log)
        if stop:
            proc.send_signal(stop)
    finally:
        os.close(tell_r)
        os.close(wait_w)  # the run goes on
        feeder.join(300)
    err = proc.stderr.read()
    proc.wait(300)
    return at_pause, log.read_bytes(), proc.returncode, err.decode(errors="replace")


def feed(pipe, data):
    """Writes data to pipe, then closes it; a run that stopped reading ends it early."""
    with contextlib.suppress(BrokenPipeError):
        pipe.write(data)
    with contextlib.suppress(BrokenPipeError):
        pipe.close()


CASES = [
    # (command, stop signal, change, exit status)
    (DECODE, None, "append", 2),
    (DECODE, None, "truncate", 2),
    # Ctrl-C and SIGTERM unwind through a compression, which takes back as it unwinds.
    (STREAM, signal.SIGINT, "append", 130),
    (STREAM, signal.SIGTERM, "append", 143),
    # A bundle ends on SIGTERM and SIGHUP through its clean-up, as every command does.
    (BUNDLE, signal.SIGTERM, "append", 143),
    (BUNDLE, signal.SIGHUP, "append", 129),
]


@pytest.mark.parametrize("argv, stop, change, status", CASES,
                         ids=[f"{a[0]}-{s.name if s else 'fails'}-{c}" for a, s, c, _ in CASES])
def test_a_failed_or_stopped_run_takes_back_only_its_own_bytes(modules, work, pause_shim, argv, stop, change, status):
    at_pause, kept, code, err = run_with_change(modules, work, pause_shim, argv, change, stop)
    assert code == status, err[-600:]
    first = at_pause[len(BEFORE):]  # the run's first write
    assert at_pause == BEFORE + first and first, len(at_pause)
    if change == "append":
        # Every line of the other writer and of the file before the run stays, and every
        # byte of the run: its first write before the other's lines, the rest after them.
        head = BEFORE + first + OTHER
        assert (kept.count(b"another writer's line"), kept[:len(head)] == head) == (300, True), len(kept)
        rest, stay = kept[len(head):], (len(kept) - len(BEFORE) - len(OTHER), len(BEFORE))
    else:
        # The run's bytes written after the rotation, nothing more: no hole, nothing the
        # rotation took away back.
        assert (kept.count(b"\0"), len(kept) < len(BEFORE)) == (0, True), len(kept)
        rest, stay = kept, (len(kept), 0)
    if argv is DECODE:
        # The run's bytes are the decoded lines, in order.
        assert first + rest == (work[0] / "in.log").read_bytes()[:len(first + rest)]
    # One line says how many of the run's bytes stay and where they begin.
    assert [tuple(map(int, m)) for m in NOTE.findall(err)] == [stay], err[-600:]
