"""Every command that takes an input path, other than compress, given a stream: a pipe
on /dev/stdin, a shell's <(...) on /dev/fd/N, a named pipe. Each gives what it gives for
the same bytes in a regular file named the same way (a regular file on standard input,
on the same descriptor, at the same relative path), reading the stream once, with no
copy of it left in the temporary folder, and never waits for a second writer; or it is
refused before it writes anything, in one line with status 2."""
import os
import shlex
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import qz7

ROWS = b"id,name,score,city\n" + b"".join(
    b"%d,name%d,%d.%02d,%s\n" % (i, i % 13, i % 500, i % 100, (b"Oslo", b"Lima", b"Pune")[i % 3]) for i in range(3000))
LOG = b"".join(b"2024-05-01 10:%02d:%02d host%d sshd[%d]: Accepted password for user%d from 10.0.%d.%d port %d\n"
               % (i % 60, i % 60, i % 7, 1000 + i, i % 13, i % 255, i % 97, 20000 + i) for i in range(2500))
TIMEOUT = 60  # seconds: a command that opens a named pipe twice waits for ever


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """The inputs, as regular files: a table, a log, a queryable archive of the table, a
    plain archive of the log, a bundle of both, a Parquet file and its archive, a GIF."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    from PIL import Image

    folder = tmp_path_factory.mktemp("sources")
    (folder / "t.csv").write_bytes(ROWS)
    (folder / "a.log").write_bytes(LOG)
    qz7.compress("qcolumnar", str(folder / "t.csv"), str(folder / "t.qz7"), 0, row_group=500, quiet=True,
                 keep_queryable=True)
    qz7.compress("log", str(folder / "a.log"), str(folder / "a.qz7"), 0, quiet=True)
    import qz7_bundle

    cwd = os.getcwd()
    os.chdir(folder)
    try:
        qz7_bundle.create("b.qz7", ["t.csv", "a.log"], quiet=True)
    finally:
        os.chdir(cwd)
    pq.write_table(pa.table({"id": list(range(500)), "name": [f"n{i % 17}" for i in range(500)]}),
                   folder / "t.parquet")
    import parquet_bridge

    parquet_bridge.to_qz7(str(folder / "t.parquet"), str(folder / "p.qz7"))
    rng = np.random.default_rng(3)
    pics = [Image.fromarray(((np.add.outer(np.arange(16), np.arange(20))[:, :, None] * 3 + np.arange(3) * 40
                               + rng.integers(0, 40, (16, 20, 3))) % 256).astype(np.uint8)) for _ in range(4)]
    pics[0].save(folder / "v.gif", save_all=True, append_images=pics[1:], duration=100, loop=0)
    return folder


def stdout(cwd, r):
    return r.stdout


def lines_after_the_first(cwd, r):
    return r.stdout.split(b"\n")[1:]


def file(name):
    return lambda cwd, r: (cwd / name).read_bytes()


def folder(name):
    def read(cwd, r):
        base = cwd / name
        return {str(p.relative_to(base)): p.read_bytes() for p in sorted(base.rglob("*")) if p.is_file()}
    return read


def bundle_entries(name):
    def read(cwd, r):
        import qz7_bundle

        qz7_bundle.extract(str(cwd / name), str(cwd / "entries"), quiet=True)
        return folder("entries")(cwd, r)
    return read


def table_rows(cwd, r):
    import qz7_table

    return qz7_table.AppendableTable(str(cwd / "tbl")).scan(None, None)[0]


def media_frames(cwd, r):
    import qz7_media

    out = cwd / "out.qzv"
    return [qz7_media.get(out, i)[0].tobytes() for i in range(qz7_media.info(out)["frames"])]


def parquet_archive(cwd, r):
    import parquet_bridge

    parquet_bridge.from_qz7(str(cwd / "out.qz7"), str(cwd / "back.csv"), False)
    return (cwd / "back.csv").read_bytes()


QUERY = "SELECT id, city WHERE score > 250 AND score < 260"
IN = object()  # where the input's path goes

# (name, program, arguments, source, what its result is)
COMMANDS = [
    ("bundle", "qz7", ["bundle", "out.qz7", IN], "t.csv", bundle_entries("out.qz7")),
    ("qz7_bundle create", "qz7-tool", ["qz7_bundle", "create", "out.qz7", IN], "a.log", bundle_entries("out.qz7")),
    ("qz7_bundle list", "qz7-tool", ["qz7_bundle", "list", IN], "b.qz7", stdout),
    ("qz7_bundle extract", "qz7-tool", ["qz7_bundle", "extract", IN, "-C", "x"], "b.qz7", folder("x")),
    ("decompress a bundle", "qz7", ["decompress", IN, "x"], "b.qz7", folder("x")),
    ("decompress", "qz7", ["decompress", IN, "out.log"], "a.qz7", file("out.log")),
    ("info", "qz7", ["info", IN], "t.qz7", lines_after_the_first),
    ("integrity", "qz7", ["integrity", IN], "t.qz7", lines_after_the_first),
    ("query", "qz7", ["query", IN, "--where", "2:100:120", "--limit", "5000"], "t.qz7", stdout),
    ("sql", "qz7", ["sql", IN, QUERY], "t.qz7", stdout),
    ("qz7_sql", "qz7-tool", ["qz7_sql", IN, QUERY], "t.qz7", stdout),
    ("qz7reader", "qz7-tool", ["qz7reader", IN], "t.qz7", stdout),
    ("arrow", "qz7", ["arrow", IN, "out.arrow"], "t.qz7", file("out.arrow")),
    ("qz7_arrow", "qz7-tool", ["qz7_arrow", IN, "--to", "ipc", "--out", "out.arrow"], "t.qz7", file("out.arrow")),
    ("qz7_duckdb", "qz7-tool", ["qz7_duckdb", IN, "SELECT count(*), sum(score) FROM t"], "t.qz7", stdout),
    ("page", "qz7", ["page", IN, "out.html"], "t.csv", file("out.html")),
    ("qz7_page", "qz7-tool", ["qz7_page", IN, "out.html"], "t.csv", file("out.html")),
    ("table append", "qz7-tool", ["qz7_table", "tbl", "append", IN], "t.csv", table_rows),
    ("parquet to", "qz7-tool", ["parquet_bridge", "to", IN, "out.qz7"], "t.parquet", parquet_archive),
    ("parquet from", "qz7-tool", ["parquet_bridge", "from", IN, "out.csv"], "p.qz7", file("out.csv")),
    ("media build", "qz7", ["media", "build", IN, "out.qzv"], "v.gif", media_frames),
    ("media info", "qz7-tool", ["qz7_media", "info", IN], None, stdout),
    ("verify", "qz7", ["verify", "log", IN], "a.log", stdout),
    ("codec_log", "qz7-tool", ["codec_log", IN, "0"], "a.log", stdout),
]


class Runner:
    """Runs a command line on an input of one kind, in a folder of its own, with a
    temporary folder of its own."""

    def __init__(self, modules, base):
        self.modules, self.base, self.count = modules, base, 0

    def folder(self):
        self.count += 1
        cwd = self.base / f"run{self.count}"
        (cwd / "_tmp").mkdir(parents=True)
        return cwd

    def argv(self, program, args, path):
        return [sys.executable, str(self.modules / program), *(path if a is IN else a for a in args)]

    def run(self, kind, program, args, source):
        """(folder, completed run) of the command on source's bytes given as kind."""
        cwd = self.folder()
        env = dict(os.environ, TMPDIR=str(cwd / "_tmp"))
        data = source.read_bytes()
        common = dict(cwd=cwd, env=env, capture_output=True, timeout=TIMEOUT)
        if kind == "pipe":
            r = subprocess.run(self.argv(program, args, "/dev/stdin"), input=data, **common)
        elif kind == "stdin file":  # the control: a regular file on standard input
            with open(source, "rb") as f:
                r = subprocess.run(self.argv(program, args, "/dev/stdin"), stdin=f, **common)
        elif kind in ("<(...)", "descriptor file"):
            line = shlex.join(self.argv(program, args, "/dev/fd/7"))
            opened = f"<(cat {shlex.quote(str(source))})" if kind == "<(...)" else shlex.quote(str(source))
            r = subprocess.run(["bash", "-c", f"exec 7< {opened}; {line}"], stdin=subprocess.DEVNULL, **common)
        elif kind in ("named pipe", "file"):
            path = cwd / source.name
            if kind == "file":
                path.write_bytes(data)
                return cwd, subprocess.run(self.argv(program, args, source.name), stdin=subprocess.DEVNULL, **common)
            os.mkfifo(path)
            writer = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$2"', "sh", str(source), str(path)])
            try:
                r = subprocess.run(self.argv(program, args, source.name), stdin=subprocess.DEVNULL, **common)
            finally:
                writer.kill()
                writer.wait()
            path.unlink()
        else:
            raise AssertionError(kind)
        return cwd, r


@pytest.fixture
def runner(modules, tmp_path):
    return Runner(modules, tmp_path)


# Each kind of stream, and the regular file given the same way whose result it must give.
KINDS = [("pipe", "stdin file"), ("<(...)", "descriptor file"), ("named pipe", "file")]


@pytest.mark.parametrize("kind,control", KINDS, ids=[k for k, _ in KINDS])
@pytest.mark.parametrize("name,program,args,source,result", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_a_stream_gives_what_the_same_bytes_in_a_file_give(runner, sources, tmp_path, kind, control, name, program,
                                                         args, source, result):
    if source is None:  # a container the media build makes
        import qz7_media

        qz7_media.cli(["build", str(sources / "v.gif"), str(tmp_path / "v.qzv")])
        source = tmp_path / "v.qzv"
    else:
        source = sources / source
    cwd, control_run = runner.run(control, program, args, source)
    assert control_run.returncode == 0, control_run.stderr
    expected = result(cwd, control_run)
    cwd, r = runner.run(kind, program, args, source)
    assert (r.returncode, r.stderr) == (0, control_run.stderr)
    assert result(cwd, r) == expected
    assert list((cwd / "_tmp").iterdir()) == []  # the copy went with the run


# Commands that name their output after their input: a stream has no name to give.
UNNAMED_OUTPUTS = [
    ("qz7", ["page", IN], "t.csv"),
    ("qz7", ["arrow", IN], "t.qz7"),
    ("qz7-tool", ["qz7_arrow", IN, "--to", "feather"], "t.qz7"),
    ("qz7-tool", ["parquet_bridge", "to", IN], "t.parquet"),
    ("qz7-tool", ["parquet_bridge", "from", IN], "p.qz7"),
]


@pytest.mark.parametrize("kind", ["pipe", "<(...)", "named pipe"])
@pytest.mark.parametrize("program,args,source", UNNAMED_OUTPUTS, ids=[" ".join(a for a in c[1] if a is not IN) for c in UNNAMED_OUTPUTS])
def test_an_output_named_after_a_stream_is_refused_before_anything_is_written(runner, sources, kind, program, args,
                                                                            source):
    cwd, r = runner.run(kind, program, args, sources / source)
    assert r.returncode == 2
    assert r.stderr.startswith(b"error: name the output") and r.stderr.count(b"\n") == 1, r.stderr
    assert sorted(p.name for p in cwd.iterdir()) == ["_tmp"] and list((cwd / "_tmp").iterdir()) == []


def test_a_copy_that_a_killed_run_left_is_removed_by_the_next_run(modules, sources, tmp_path):
    # A run killed outright while it reads a pipe leaves its copy; the next run that
    # reads a stream removes it, and never the copy of a run that still reads.
    scratch = tmp_path / "_tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    bundle = (sources / "b.qz7").read_bytes()
    fifo = tmp_path / "p.qz7"
    os.mkfifo(fifo)
    argv = [sys.executable, str(modules / "qz7-tool"), "qz7_bundle", "list"]
    killed = subprocess.Popen([*argv, str(fifo)], env=env, cwd=tmp_path, stderr=subprocess.DEVNULL)
    reading = subprocess.Popen([*argv, "/dev/stdin"], env=env, cwd=tmp_path, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(fifo, "wb") as w:
        w.write(bundle[:5000])
        w.flush()
        reading.stdin.write(bundle[:5000])
        reading.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while len(list(scratch.iterdir())) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        left = sorted(p.name for p in scratch.iterdir())
        assert len(left) == 2, left
        killed.send_signal(signal.SIGKILL)
        killed.wait()
    r = subprocess.run([*argv, "/dev/stdin"], env=env, cwd=tmp_path, input=bundle, capture_output=True,
                       timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    still = sorted(p.name for p in scratch.iterdir())
    reading.stdin.write(bundle[5000:])
    reading.stdin.close()
    assert reading.wait(timeout=TIMEOUT) == 0
    assert len(still) == 1 and still[0] in left  # the live run's copy alone
    assert list(scratch.iterdir()) == []


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_stop_while_a_pipe_is_read_leaves_no_copy(modules, tmp_path, sig, status):
    scratch = tmp_path / "_tmp"
    scratch.mkdir()
    run = subprocess.Popen([sys.executable, str(modules / "qz7"), "decompress", "/dev/stdin", "out.log"],
                           env=dict(os.environ, TMPDIR=str(scratch)), cwd=tmp_path, stdin=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    run.stdin.write(b"QZ7" + b"\0" * 5000)
    run.stdin.flush()
    deadline = time.monotonic() + TIMEOUT
    while not list(scratch.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(scratch.iterdir())  # the copy, under way
    run.send_signal(sig)
    assert run.wait(timeout=TIMEOUT) == status
    run.stdin.close()
    assert list(scratch.iterdir()) == [] and sorted(p.name for p in tmp_path.iterdir()) == ["_tmp"]


@pytest.mark.parametrize("kind", ["pipe", "named pipe"])
def test_where_the_temporary_folder_refuses_locks_a_stream_is_read_through_a_copy_all_the_same(
        modules, sources, tmp_path, no_flock, kind):
    # NFS without its lock manager: the copy is made without a lock, and goes with the run.
    scratch = tmp_path / "_tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch), **no_flock)
    argv = [sys.executable, str(modules / "qz7-tool"), "qz7_bundle", "list"]
    expected = subprocess.run([*argv, str(sources / "b.qz7")], capture_output=True, timeout=TIMEOUT)
    if kind == "pipe":
        r = subprocess.run([*argv, "/dev/stdin"], env=env, input=(sources / "b.qz7").read_bytes(),
                           capture_output=True, timeout=TIMEOUT)
    else:
        os.mkfifo(tmp_path / "p.qz7")
        writer = subprocess.Popen(["sh", "-c", 'exec cat "$1" > "$2"', "sh", str(sources / "b.qz7"),
                                   str(tmp_path / "p.qz7")])
        try:
            r = subprocess.run([*argv, str(tmp_path / "p.qz7")], env=env, capture_output=True, timeout=TIMEOUT)
        finally:
            writer.kill()
            writer.wait()
    assert (r.returncode, r.stdout, r.stderr) == (0, expected.stdout, b"")
    assert list(scratch.iterdir()) == []


# Commands that take a folder, and the SQLite source of the database archiver.
NO_STREAM = [
    ("qz7", ["migrate", IN, "dst"], b"error: "),
    ("qz7-tool", ["qz7_doctor", "scan", IN], b"error: "),
    ("qz7-tool", ["qz7_watch", IN, "--once"], b"error: "),
    ("sql-archiver", ["archive", "--dsn", IN, "--table", "t", "--watermark", "ts", "--before", "2024", "--out", "arch"],
     b"error: a SQLite database is a file, not a stream (a pipe, a FIFO): "),
]


@pytest.mark.parametrize("kind", ["pipe", "named pipe"])
@pytest.mark.parametrize("program,args,said", NO_STREAM, ids=[c[1][0] for c in NO_STREAM])
def test_a_stream_where_a_folder_or_a_database_goes_is_refused(runner, sources, kind, program, args, said):
    cwd, r = runner.run(kind, program, args, sources / "a.log")
    assert r.returncode != 0
    assert r.stderr.startswith(said) and r.stderr.count(b"\n") == 1, r.stderr
    assert sorted(p.name for p in cwd.iterdir()) == ["_tmp"] and list((cwd / "_tmp").iterdir()) == []


@pytest.mark.parametrize("program,args", [
    ("qz7", ["migrate", "tree", "dst"]),
    ("qz7-tool", ["qz7_doctor", "scan", "tree"]),
    ("qz7-tool", ["qz7_watch", "tree", "--once", "--older-than", "1d"]),
], ids=["migrate", "doctor", "watch"])
def test_a_named_pipe_in_a_tree_is_never_opened(modules, sources, tmp_path, program, args):
    # No writer ever comes: a command that opened the pipe would wait for ever.
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.log").write_bytes(LOG)
    os.mkfifo(tree / "p.log")
    old = time.time() - 10 * 86400
    for p in tree.iterdir():
        os.utime(p, (old, old), follow_symlinks=False)
    r = subprocess.run([sys.executable, str(modules / program), *args], cwd=tmp_path, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    assert b"Traceback" not in r.stderr
    assert b"a.log" in r.stdout


def test_a_command_run_in_the_process_gives_standard_input_back_as_it_found_it(tmp_path, private_tmp):
    src, archive = tmp_path / "a.log", tmp_path / "a.qz7"
    src.write_bytes(b"2024-01-01 10:00:00 INFO started\n" * 50)
    assert qz7.main(["compress", "log", str(src), str(archive), "--preset", "0"]) in (0, None)
    read_end, write_end = os.pipe()
    os.write(write_end, archive.read_bytes())
    os.close(write_end)
    saved = os.dup(0)
    try:
        os.dup2(read_end, 0)
        before = os.fstat(0)
        assert qz7.main(["info", "/dev/stdin"]) in (0, None)
        after = os.fstat(0)
        assert (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)  # the pipe, not the copy
        assert os.read(0, 10) == b""
    finally:
        os.dup2(saved, 0)
        os.close(saved)
        os.close(read_end)
