"""A stop is prompt and leaves nothing behind: SIGTERM, SIGINT and SIGHUP end a bounded
compression within seconds (the RAW pass, which reads the input a piece at a time,
included), a table or NDJSON file in the middle of its encode at once, whatever codec
the automatic choice picks for it, and remove the temporary output; what a run stopped
by SIGKILL left is removed by the next run in that folder, named once, while a live
run's temporary file stays. A RAW compression to a pipe checks the bytes it writes as
it writes them. Every other command stopped by SIGTERM or SIGHUP mid-work leaves
nothing in $TMPDIR or its output folder either, and Ctrl-C ends a module's command line
with one line."""
import contextlib
import hashlib
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import qz7
import qz7_bundle
from busy_machine import busy_machine
from process_time import children_cpu_seconds, cpu_seconds
from request_tables import write_requests_records, write_requests_table

# Over its in-memory estimate at this budget: jsondoc (which does not stream) takes the
# bounded RAW path, at the highest xz preset whose coders fit (several seconds a MB of
# these random values).
SLOW_BUDGET = "300M"


def table(n, seed):
    rng = random.Random(seed)
    cities = ["Oslo", "Lima", "Pune", "Kyiv", "Baku", "Doha", "Nice", "Graz"]
    return b"id,city,amount,ts\n" + b"".join(b"%d,%s,%d.%02d,2024-05-%02d %02d:%02d:%02d\n" % (
        i, rng.choice(cities).encode(), rng.randrange(99999), rng.randrange(100), 1 + i % 28, i % 24,
        rng.randrange(60), rng.randrange(60)) for i in range(n))


def document(n, seed):
    """A JSON document of n records, one a line inside its array."""
    rows = table(n, seed).decode().splitlines()[1:]
    return ("[\n" + ",\n".join('{"id": %s, "city": "%s", "amount": %s, "ts": "%s"}' % tuple(r.split(","))
                                  for r in rows) + "\n]\n").encode()


@pytest.fixture(scope="module")
def slow_csv(tmp_path_factory):
    """A 12 MB table whose compression in memory on one thread takes seconds."""
    path = tmp_path_factory.mktemp("stops") / "slow.csv"
    path.write_bytes(table(300_000, seed=1))
    return path


@pytest.fixture(scope="module")
def slow_json(tmp_path_factory):
    """A JSON document of 24 MB whose bounded RAW compression takes many seconds."""
    path = tmp_path_factory.mktemp("stops") / "slow.json"
    path.write_bytes(document(300_000, seed=1))
    return path


def start(modules, *argv, cwd):
    # SIGINT back at its default, whatever the test runner was started with.
    return subprocess.Popen([sys.executable, str(modules / "qz7"), *map(str, argv)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


def wait_for_temporary(proc, folder, name):
    """Waits until the run writes its temporary output beside name, and a moment more,
    so that a signal lands in the middle of the work."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if any(t.startswith(f".qz7tmp-{name}.") for t in temporaries(folder)):
            time.sleep(1.0)
            assert proc.poll() is None, proc.communicate()
            return
        time.sleep(0.01)
    pytest.fail("the run never made its temporary output: " + proc.communicate()[1].decode())


PATHS = {
    # the bounded RAW pass: the input read, compressed and written a piece at a time
    "bounded_raw": (["compress", "jsondoc", "slow.json", "out.qz7", "--memory-budget", SLOW_BUDGET], {}),
    # in memory on one thread: the streams' pack and the RAW candidate on the caller's
    "in_memory": (["compress", "columnar", "slow.csv", "out.qz7"], {"QZ7_THREADS": "1"}),
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129)],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_signal_stops_a_compression_within_seconds_and_leaves_nothing(modules, slow_csv, slow_json, tmp_path,
                                                                        monkeypatch, sig, status, path):
    """The work done after the signal (the run's CPU time, not the clock of a machine
    that may be busy) is that of seconds, not of the rest of the compression."""
    argv, env = PATHS[path]
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    source = {"slow.csv": slow_csv, "slow.json": slow_json}[argv[2]]
    os.symlink(source, tmp_path / argv[2])
    proc = start(modules, *argv, cwd=tmp_path)
    if path == "bounded_raw":
        wait_for_temporary(proc, tmp_path, "out.qz7")
    else:
        time.sleep(3)  # the in-memory path writes nothing before its end
        assert proc.poll() is None
    ended_before, at_signal = children_cpu_seconds(), cpu_seconds(proc.pid)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=300)
    after_signal = children_cpu_seconds() - ended_before - at_signal
    assert proc.returncode == status and after_signal < 10, (proc.returncode, after_signal, err.decode())
    assert b"LOSSLESS" not in out
    assert b"Traceback" not in err and b"Exception ignored" not in err, err.decode()
    assert os.listdir(tmp_path) == [argv[2]]


@pytest.fixture(scope="module")
def requests_csv(tmp_path_factory):
    """A 30 MB table whose queryable compression in memory takes many processor seconds
    on every core, most of them in the table's own encode."""
    path = tmp_path_factory.mktemp("stops") / "requests.csv"
    write_requests_table(path, 30_000_000)
    return path


@pytest.fixture(scope="module")
def readings_csv(tmp_path_factory):
    """A 30 MB table of sensor readings, many short numbers a row: its columnar encode
    takes a processor-second or more on one thread, its pack many more."""
    rng = random.Random(11)
    path = tmp_path_factory.mktemp("stops") / "readings.csv"
    with open(path, "wb") as f:
        f.write(b"id,ts,site,kind," + b",".join(b"v%d" % i for i in range(28)) + b"\n")
        n = 0
        while f.tell() < 30_000_000:
            f.write(b"".join(b"%d,2024-05-%02d %02d:%02d:%02d,s%d,%s,%s\n" % (
                i, 1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60, rng.randrange(40),
                rng.choice((b"temp", b"hum", b"co2")),
                b",".join(b"%d.%d" % (rng.randrange(100), rng.randrange(10)) for _ in range(28)))
                for i in range(n, n + 5000)))
            n += 5000
    return path


@pytest.fixture(scope="module")
def requests_ndjson(tmp_path_factory):
    """The records of a 30 MB request log as NDJSON, which the automatic choice gives
    one of the JSON codecs."""
    path = tmp_path_factory.mktemp("stops") / "requests.ndjson"
    write_requests_records(path, 30_000_000)
    return path


INPUTS = {"requests.csv": "requests_csv", "readings.csv": "readings_csv", "requests.ndjson": "requests_ndjson"}

# command, input, signal, when: seconds after the start, or a share of the run's own
# length (a float: measured first, on the same loaded machine). Each codec the
# automatic choice picks for these inputs, every signal, at each stage of the work (the
# trials of the choice, the encode, the compression of the blocks or of the streams);
# and Ctrl-C at moments spread over the whole of a table's compression, named and
# chosen, each twice (at xz preset 0, so that the whole run is short): the read, the
# parse and plan of the table, the trials and the RAW pass beside them, the columns'
# encode, the pack of the streams, the check of the archive before it is written.
CTRL_C_SHARES = (0.05, 0.3, 0.55, 0.8)
CODEC_STOPS = [
    (("qcolumnar", "--keep-queryable"), "requests.csv", signal.SIGINT, 1),
    (("qcolumnar", "--keep-queryable"), "requests.csv", signal.SIGTERM, 2),
    (("qcolumnar", "--keep-queryable"), "requests.csv", signal.SIGHUP, 4),
    (("qcolumnar", "--keep-queryable"), "requests.csv", signal.SIGTERM, 1),
    (("columnar",), "readings.csv", signal.SIGINT, 1),
    (("columnar",), "readings.csv", signal.SIGTERM, 2),
    (("columnar",), "readings.csv", signal.SIGHUP, 4),
    (("auto",), "readings.csv", signal.SIGTERM, 1),
    (("auto",), "readings.csv", signal.SIGHUP, 2),
    (("auto",), "readings.csv", signal.SIGINT, 4),
    (("auto",), "requests.ndjson", signal.SIGHUP, 1),
    (("auto",), "requests.ndjson", signal.SIGINT, 2),
    (("auto",), "requests.ndjson", signal.SIGTERM, 4),
] + [((codec, "--preset", "0"), "readings.csv", signal.SIGINT, share)
     for codec in ("columnar", "auto") for share in CTRL_C_SHARES for _ in range(2)]


def stop_ids(rows):
    """command-input-signal-when, and the try of a row the table holds more than once."""
    ids = []
    for i, (command, name, sig, when) in enumerate(rows):
        at = f"{when}s" if isinstance(when, int) else f"{round(when * 100)}pc"
        ids.append(f"{command[0]}-{name}-{sig.name}-{at}")
        if rows.count(rows[i]) > 1:
            ids[-1] += f"-{rows[:i].count(rows[i]) + 1}"
    return ids


@pytest.fixture(scope="module")
def run_lengths():
    """The seconds a whole compression (command, input) takes on the loaded machine,
    once measured."""
    return {}


def compress_in(modules, work, tmp, command, name):
    # The threads as a user's shell leaves them.
    env = {k: v for k, v in os.environ.items() if k not in ("QZ7_ENCODE_WORKERS", "QZ7_THREADS")}
    return subprocess.Popen(tool_argv(modules, "compress", command[0], name, "out.qz7", *command[1:]),
                            cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={**env, "TMPDIR": str(tmp)},
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def run_length(modules, work, tmp, command, name, lengths):
    """The seconds the whole compression takes here, measured once."""
    if (command, name) not in lengths:
        began = time.monotonic()
        proc = compress_in(modules, work, tmp, command, name)
        _, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err.decode()
        lengths[command, name] = time.monotonic() - began
        os.unlink(work / "out.qz7")
    return lengths[command, name]


@pytest.mark.parametrize("command, name, sig, when", CODEC_STOPS, ids=stop_ids(CODEC_STOPS))
def test_a_compression_in_flight_stops_at_once_and_leaves_nothing(modules, request, tmp_path, run_lengths, command,
                                                                 name, sig, when):
    """The work done after the signal is that of a stop (under a processor-second, all
    threads counted), not of the encode, the blocks, the streams or the passes in
    flight, whatever codec does the work and wherever the signal lands, also on a machine
    whose other programs keep every core busy: the status of the signal, and neither the
    archive nor a temporary left."""
    work, tmp = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    tmp.mkdir()
    os.symlink(request.getfixturevalue(INPUTS[name]), work / name)
    # The moments of a share run on a machine kept busy (those in seconds would meet
    # the start of a slowed program, before it has its handlers).
    with busy_machine() if isinstance(when, float) else contextlib.nullcontext():
        for _ in range(3):
            after = when if isinstance(when, int) else when * run_length(modules, work, tmp, command, name, run_lengths)
            proc = compress_in(modules, work, tmp, command, name)
            time.sleep(after)
            if proc.poll() is None and not (work / "out.qz7").exists():
                break
            # Past the work (the archive written): the machine was quicker this time, and
            # the share is taken of what this run took at most.
            assert isinstance(when, float), proc.communicate()
            _, err = proc.communicate(timeout=600)
            assert proc.returncode == 0, err.decode()
            os.unlink(work / "out.qz7")
            run_lengths[command, name] = min(run_lengths[command, name], after) * 0.8
        else:
            pytest.fail(f"every run was over before {when:.0%} of its measured length")
        ended_before, at_signal = children_cpu_seconds(), cpu_seconds(proc.pid)
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=300)
        after_signal = children_cpu_seconds() - ended_before - at_signal
    assert proc.returncode == 128 + sig, (proc.returncode, err.decode())
    assert after_signal < 1.0, after_signal
    assert b"Traceback" not in err and b"Exception ignored" not in err, err.decode()
    assert os.listdir(tmp) == [] and os.listdir(work) == [name]


def test_what_a_killed_run_left_goes_with_the_next_run_but_a_live_runs_stays(modules, slow_json, tmp_path):
    small = tmp_path / "small.csv"
    small.write_bytes(table(2000, seed=2))
    killed = start(modules, "compress", "jsondoc", slow_json, "a.qz7", "--memory-budget", SLOW_BUDGET, cwd=tmp_path)
    wait_for_temporary(killed, tmp_path, "a.qz7")
    killed.kill()
    killed.communicate()
    [left] = temporaries(tmp_path)
    assert left.startswith(".qz7tmp-a.qz7.")
    # The next run in the folder removes it before its own work.
    live = start(modules, "compress", "jsondoc", slow_json, "b.qz7", "--memory-budget", SLOW_BUDGET, cwd=tmp_path)
    try:
        wait_for_temporary(live, tmp_path, "b.qz7")
        [live_tmp] = temporaries(tmp_path)
        assert live_tmp.startswith(".qz7tmp-b.qz7.")
        # Other runs, in the folder and on the same output, leave the live run's alone.
        for out in ["c.qz7", "b.qz7"]:
            r = subprocess.run([sys.executable, str(modules / "qz7"), "compress", "auto", "small.csv", out],
                               cwd=tmp_path, capture_output=True, text=True)
            assert r.returncode == 0 and r.stderr == "", r.stderr
            assert temporaries(tmp_path) == [live_tmp]
    finally:
        live.send_signal(signal.SIGHUP)
        _, err = live.communicate(timeout=120)
    assert live.returncode == 129
    assert err.decode().count(left) == 1 and err.count(b"\n") == 1, err
    assert temporaries(tmp_path) == []
    qz7.decompress(str(tmp_path / "b.qz7"), str(tmp_path / "back.csv"))
    assert (tmp_path / "back.csv").read_bytes() == small.read_bytes()


def test_a_raw_compression_to_a_pipe_checks_the_bytes_it_writes(modules, tmp_path):
    src = tmp_path / "in.json"
    src.write_bytes(document(100_000, seed=3))
    fifo = tmp_path / "out.pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    r = subprocess.run([sys.executable, str(modules / "qz7"), "compress", "jsondoc", str(src), str(fifo),
                        "--memory-budget", "100M", "--preset", "0"], capture_output=True, text=True, timeout=120)
    reader.join(timeout=60)
    assert r.returncode == 0, r.stderr
    # The report of an output that is a pipe goes to standard error.
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert lines[0].startswith("[memory] in.json ") and "RAW-LZMA fallback, bounded memory" in r.stderr
    assert lines[-1].startswith("  LOSSLESS (byte-for-byte): True   (") and \
        lines[-1].endswith("s, checked as it was written)"), lines[-1]
    archive = got[0]
    assert archive[:6] == b"QZ7\x02\xff\x00"
    assert qz7._backend_decompress(archive[6:-36], 0) == src.read_bytes()
    assert archive[-36:-4] == hashlib.sha256(src.read_bytes()).digest()


# ---- the temporaries of every command ---------------------------------------------------

@pytest.fixture(scope="module")
def stop_inputs(tmp_path_factory):
    """Inputs whose commands work on for seconds once they have made their first
    temporary: a 4 MB table, its queryable archive, and a bundle of one log that
    decodes to 40 MB (one line over and over: quick to bundle, and its entry takes
    longer to restore than a log of lines that differ)."""
    folder = tmp_path_factory.mktemp("stop_inputs")
    (folder / "t.csv").write_bytes(table(100_000, seed=4))
    qz7.main(["compress", "qcolumnar", str(folder / "t.csv"), str(folder / "t.qz7"), "--preset", "0"])
    (folder / "big.log").write_bytes(b"INFO the quick brown fox jumps over the lazy dog\n" * 800_000)
    qz7_bundle.create(str(folder / "b.qz7"), [str(folder / "big.log")], True)
    return folder


def tool_argv(modules, *argv):
    """The qz7 command line, or a module's (qz7-tool MODULE ...)."""
    if argv[0] == "qz7_bundle":
        return [sys.executable, str(modules / "qz7-tool"), *argv]
    return [sys.executable, str(modules / "qz7"), *argv]


def start_in(modules, argv, cwd, tmp, stdout=subprocess.DEVNULL, env=None):
    return subprocess.Popen(tool_argv(modules, *argv), cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                            env={**os.environ, "TMPDIR": str(tmp), **(env or {})},
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def own_temporary(names):
    """Whether names (of $TMPDIR) hold a temporary of the command's own work: the trial
    slice of the automatic choice that some make first is not one, nor the probe file
    with which the interpreter's tempfile first tries the folder."""
    return any(n.startswith((".qz7tmp.", "qz7-")) and not n.endswith(".qz7autosel") for n in names)


def hold_mid_work(proc, tmp, out=None):
    """Waits until the run has made its own temporary in tmp (and a file in its output
    folder out, when given) and stops it there (SIGSTOP), so that a signal sent now is
    taken while work remains."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and proc.poll() is None:
        if own_temporary(os.listdir(tmp)) and (out is None or (out.exists() and os.listdir(out))):
            proc.send_signal(signal.SIGSTOP)
            assert proc.poll() is None, "the run ended before it could be stopped"
            return
        time.sleep(0.001)
    pytest.fail("the run never made its temporary: " + proc.communicate()[1].decode())


# command: (argv, output folder or None); OUT is the folder the work runs in
COMMANDS = {
    "sql --extract": (["sql", "t.qz7", "SELECT * WHERE amount >= 0", "--extract", "x.qz7"], None),
    "query --extract": (["query", "t.qz7", "--where", "0:0:999999", "--extract", "x.qz7"], None),
    "arrow": (["arrow", "t.qz7", "/dev/stdout"], None),
    "page": (["page", "t.csv", "t.html"], None),
    "bundle": (["bundle", "out.qz7", "t.csv", "big.log"], None),
    "qz7_bundle extract": (["qz7_bundle", "extract", "b.qz7", "-C", "restored"], "restored"),
}
STOPS = [(command, sig, "locks") for command in COMMANDS for sig in (signal.SIGTERM, signal.SIGHUP)]
STOPS.append(("sql --extract", signal.SIGTERM, "no locks"))  # $TMPDIR on a file system that refuses them


@pytest.mark.parametrize("command, sig, locks", STOPS, ids=[f"{c}-{s.name}-{l}" for c, s, l in STOPS])
def test_a_stopped_command_leaves_nothing_in_tmpdir_or_its_output_folder(modules, stop_inputs, tmp_path, no_flock,
                                                                        command, sig, locks):
    argv, out = COMMANDS[command]
    work, tmp = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    tmp.mkdir()
    inputs = ["t.csv", "t.qz7", "big.log", "b.qz7"]
    for name in inputs:
        os.symlink(stop_inputs / name, work / name)
    # Standard output is a pipe read only once the signal is sent: an export to it waits
    # there, its temporary in hand, until then.
    proc = start_in(modules, argv, work, tmp, subprocess.PIPE, no_flock if locks == "no locks" else None)
    hold_mid_work(proc, tmp, out and work / out)
    proc.send_signal(sig)
    proc.send_signal(signal.SIGCONT)
    _, err = proc.communicate(timeout=300)
    assert proc.returncode == 128 + sig, err.decode()
    assert b"Traceback" not in err and b"Exception ignored" not in err, err.decode()
    assert os.listdir(tmp) == []
    assert sorted(os.listdir(work)) == sorted(inputs + ([out] if out else []))
    if out:
        assert os.listdir(work / out) == []


def test_ctrl_c_ends_a_modules_command_line_with_one_line(modules, stop_inputs, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    proc = start_in(modules, ["qz7_bundle", "extract", str(stop_inputs / "b.qz7"), "-C", "restored"], tmp_path, tmp)
    hold_mid_work(proc, tmp, tmp_path / "restored")
    proc.send_signal(signal.SIGINT)
    proc.send_signal(signal.SIGCONT)
    _, err = proc.communicate(timeout=300)
    assert (proc.returncode, err.decode()) == (130, "error: interrupted\n")
    assert os.listdir(tmp) == [] and os.listdir(tmp_path / "restored") == []
