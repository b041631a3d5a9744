"""qz7 compress of an input that can be read only once: a pipe on standard input
(/dev/stdin), a shell's <(...) (/dev/fd/N), a named pipe. Every codec and the automatic
choice archive every byte the input delivered, or fail with one error line and write
nothing; a regular file, named or on standard input, is read as before. The memory budget
holds from a pipe as from a file: the automatic choice and --stream plan from the bytes
read, and a --chunk-lines that cannot fit is refused as for a file."""
import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import qz7
from memory_inputs import program, run_measured, sha256_of, write_generated

MB = 1 << 20
# Seconds: a run that hangs on a named pipe fails instead of holding the suite.
WAIT, WAIT_LARGE = 60, 300


def log_line(i):
    return (b"2024-05-%02d %02d:%02d:%02d host%02d app[%d]: request %d from 10.0.%d.%d served in %d ms\n"
            % (1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 17, 1000 + i % 900, i, i % 256, (i * 3) % 256, i % 997))


def ssh_line(i):
    return (b"Dec %2d %02d:%02d:%02d LabSZ sshd[%d]: Failed password for invalid user u%d from 183.62.%d.%d port %d "
            b"ssh2\n" % (1 + i % 28, i % 24, i % 60, (i * 7) % 60, 20000 + i % 9000, i % 300, i % 256, (i * 3) % 256,
                         1024 + (i * 13) % 60000))


def csv_line(i):
    return b"%d,%d,name%d,%d.%02d,2024-%02d-%02d,%s\n" % (i, (i * 7919) % 100003, (i * 13) % 5000, i % 10000, i % 100,
                                                          1 + i % 12, 1 + i % 28, b"ok" if i % 9 else b"fail")


def ndjson_line(i):
    return (b'{"id":%d,"user":"u%d","ts":"2024-05-01T%02d:%02d:%02dZ","level":"%s","ms":%d,"path":"/api/v1/item/%d"}\n'
            % (i, i % 500, i % 24, i % 60, (i * 7) % 60, b"INFO" if i % 5 else b"WARN", i % 997, i % 1234))


def vcf_line(i):
    return b"1\t%d\trs%d\t%s\t%s\t%d\tPASS\tDP=%d;AF=0.%02d\tGT:DP\t0|1:%d\t1|1:%d\t0|0:%d\n" % (
        10000 + i * 37, 100000 + i, b"ACGT"[i % 4:i % 4 + 1], b"GTCA"[i % 4:i % 4 + 1], 20 + i % 60, i % 90, i % 100,
        i % 30, i % 31, i % 29)


def osm_line(i):
    return (b' <node id="%d" lat="47.%07d" lon="9.%07d" version="%d" timestamp="2013-08-03T%02d:%02d:00Z" uid="%d" '
            b'user="mapper%d"/>\n' % (100000 + i, (i * 7919) % 10_000_000, (i * 104729) % 10_000_000, 1 + i % 5,
                                      i % 24, i % 60, i % 400, i % 400))


def doc_line(i):
    return b'  {"id": %d, "name": "item %d", "tags": ["a%d", "b%d"], "price": %d.%02d},\n' % (
        i, i, i % 7, i % 11, i % 1000, i % 100)


# How each shape of input is made: its head, a line of it, its tail.
SHAPES = {
    "log": (b"", log_line, b""),
    "ssh": (b"", ssh_line, b""),
    "csv": (b"id,num,name,price,date,status\n", csv_line, b""),
    "ndjson": (b"", ndjson_line, b""),
    "vcf": (b"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n", vcf_line,
            b""),
    "osm": (b'<?xml version="1.0" encoding="UTF-8"?>\n<osm version="0.6" generator="test">\n', osm_line,
            b"</osm>\n"),
    "jsondoc": (b'{"items": [\n', doc_line, b'  {"id": -1}\n]}\n'),
}

# Every codec (with the options a user gives it) and the automatic choice, and the shape
# of input each is made for.
CODECS = {
    "ssh": (["ssh"], "ssh"),
    "json": (["json"], "ndjson"),
    "osm": (["osm"], "osm"),
    "log": (["log"], "log"),
    "columnar": (["columnar"], "csv"),
    "vcf": (["vcf"], "vcf"),
    "jsondoc": (["jsondoc"], "jsondoc"),
    "qcolumnar": (["qcolumnar", "--keep-queryable"], "csv"),
    "qjson": (["qjson", "--keep-queryable"], "ndjson"),
    "dicom": (["dicom"], "log"),
    "embed": (["embed"], "csv"),
    "qjson2": (["qjson2"], "ndjson"),
    "auto-log": (["auto"], "log"),
    "auto-csv": (["auto"], "csv"),
    "auto-ndjson": (["auto"], "ndjson"),
}


def test_the_table_names_every_codec():
    assert {argv[0] for argv, _ in CODECS.values()} == set(qz7.CODEC_ID) | {"auto"}


def write_shaped(path, shape, size):
    """A file of the shape of about size bytes, of whole lines."""
    head, line, tail = SHAPES[shape]
    with open(path, "wb") as f:
        f.write(head)
        written, i = len(head) + len(tail), 0
        while written < size:
            piece = b"".join(line(i + k) for k in range(1000))
            f.write(piece)
            written += len(piece)
            i += 1000
        f.write(tail)
    return path


_made = {}


def shaped(shape, size):
    """The input of this shape and size, made once for the session."""
    key = (shape, size)
    if key not in _made:
        folder = tempfile.mkdtemp(prefix="qz7-pipes-")
        _made[key] = write_shaped(Path(folder) / f"in.{shape}", shape, size)
    return _made[key]


@pytest.fixture(scope="module", autouse=True)
def remove_inputs():
    yield
    for path in _made.values():
        os.unlink(path)
        os.rmdir(os.path.dirname(path))
    _made.clear()


def run_from(how, modules, codec_args, src, out, options=(), env=None, measured=False, wait=WAIT):
    """qz7 compress CODEC INPUT OUT OPTIONS with the input delivered as `how` says: "pipe"
    (cat SRC | qz7 ... /dev/stdin), "substitution" (bash's <(cat SRC)), "fifo" (a named pipe
    cat writes to), "file" (SRC itself) or "stdin-file" (/dev/stdin, a regular file). The
    completed process, and with measured the peak RSS of the qz7 process in bytes."""
    head = program(modules, "qz7", "compress", *codec_args)
    tail = [str(out), *map(str, options)]
    env = {**os.environ, **(env or {})}
    stdin, feeder = subprocess.DEVNULL, None
    if how == "pipe":
        feeder = subprocess.Popen(["cat", "--", str(src)], stdout=subprocess.PIPE)
        argv, stdin = [*head, "/dev/stdin", *tail], feeder.stdout
    elif how == "substitution":
        argv = ["bash", "-c", 'src=$1; n=$2; shift 2; "${@:1:n}" <(cat -- "$src") "${@:n+1}"', "bash", str(src),
                str(len(head)), *head, *tail]
    elif how == "fifo":
        fifo = out.parent / "in.fifo"
        os.mkfifo(fifo)
        feeder = subprocess.Popen(["bash", "-c", 'cat -- "$1" > "$2"', "bash", str(src), str(fifo)])
        argv = [*head, str(fifo), *tail]
    elif how == "stdin-file":
        argv, stdin = [*head, "/dev/stdin", *tail], open(src, "rb")
    else:
        argv = [*head, str(src), *tail]
    try:
        if measured:
            return run_measured(argv, env, stdin=stdin, timeout=wait)
        return subprocess.run(argv, stdin=stdin, capture_output=True, env=env, timeout=wait)
    finally:
        if how == "stdin-file":
            stdin.close()
        if feeder:
            if feeder.stdout:
                feeder.stdout.close()
            try:
                feeder.wait(timeout=10)
            except subprocess.TimeoutExpired:  # a writer whose reader never came
                feeder.kill()
                feeder.wait()


def decoded(archive, tmp_path):
    back = tmp_path / "back"
    qz7.decompress(str(archive), str(back))
    return back


def archived_whole_or_refused(r, src, out, tmp_path):
    """The run archived every byte of src, or failed with one error line and wrote nothing."""
    err = r.stderr.decode() if isinstance(r.stderr, bytes) else r.stderr
    if r.returncode != 0:
        assert err.startswith("error: ") and err.count("\n") == 1, err
        assert not out.exists()
        return
    back = decoded(out, tmp_path)
    assert back.stat().st_size == src.stat().st_size and sha256_of(back) == sha256_of(src), \
        f"{back.stat().st_size:,} bytes back of {src.stat().st_size:,}"


SMALL = 100_000
# Every codec from each kind of input read once; a regular file, named and on standard
# input, for a few.
SMALL_RUNS = [(codec, how) for codec in CODECS for how in ("pipe", "substitution", "fifo")] + \
    [(codec, how) for codec in ("log", "qcolumnar", "auto-csv") for how in ("file", "stdin-file")]


@pytest.mark.parametrize("codec,how", SMALL_RUNS)
def test_every_codec_archives_every_byte_a_small_input_delivers(modules, tmp_path, codec, how):
    codec_args, shape = CODECS[codec]
    src = shaped(shape, SMALL)
    out = tmp_path / "o.qz7"
    r = run_from(how, modules, codec_args, src, out, ["--preset", "0"])
    assert r.returncode == 0, r.stdout + r.stderr
    archived_whole_or_refused(r, src, out, tmp_path)


@pytest.mark.parametrize("codec,how", [(codec, "pipe") for codec in CODECS] + [("log", "fifo"), ("auto-ndjson", "fifo")])
def test_every_codec_archives_every_byte_of_an_input_past_a_mebibyte(modules, tmp_path, codec, how):
    codec_args, shape = CODECS[codec]
    src = shaped(shape, 1_500_000)
    out = tmp_path / "o.qz7"
    r = run_from(how, modules, codec_args, src, out, ["--preset", "0"])
    assert r.returncode == 0, r.stdout + r.stderr
    archived_whole_or_refused(r, src, out, tmp_path)


# (The budget tests below take the automatic choice and --stream of 20 MB and more through a pipe.)
@pytest.mark.parametrize("codec,options,how", [("log", [], "pipe"), ("columnar", [], "substitution"),
                                               ("auto-log", [], "fifo")])
def test_a_large_input_through_a_pipe_is_archived_whole(modules, tmp_path, codec, options, how):
    codec_args, shape = CODECS[codec]
    src = shaped(shape, 20_000_000)
    out = tmp_path / "o.qz7"
    r = run_from(how, modules, codec_args, src, out, ["--preset", "0", *options], wait=WAIT_LARGE)
    assert r.returncode == 0, r.stdout + r.stderr
    archived_whole_or_refused(r, src, out, tmp_path)


def test_the_report_names_the_input_as_given_and_counts_every_byte(modules, tmp_path):
    src = shaped("log", SMALL)
    out = tmp_path / "o.qz7"
    r = run_from("pipe", modules, ["log"], src, out, ["--preset", "0"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0] == "[log] stdin"
    assert lines[1] == f"  original : {src.stat().st_size:>14,} bytes"


def test_a_stop_while_the_pipe_is_read_leaves_no_copy(modules, tmp_path):
    """A run stopped while it waits for a pipe's bytes removes its copy of what it read."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    argv = program(modules, "qz7", "compress", "log", "/dev/stdin", tmp_path / "o.qz7")
    run = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env={**os.environ, "TMPDIR": str(folder)})
    run.stdin.write(log_line(1) * 20000)
    run.stdin.flush()
    for _ in range(600):  # the copy appears once the program has started reading
        if any(p.name.endswith(".qz7spool") for p in folder.iterdir()):
            break
        time.sleep(0.05)
    assert any(p.name.endswith(".qz7spool") for p in folder.iterdir())
    run.terminate()
    run.communicate(timeout=WAIT_LARGE)
    assert run.returncode == 143
    assert list(folder.iterdir()) == [] and not (tmp_path / "o.qz7").exists()


def left_copy_file(folder):
    (folder / ".qz7tmp.999999.abcDEF.qz7spool").write_bytes(b"x" * 1000)


def left_copy_folder(folder):
    (folder / ".qz7tmp.999999.stream-abcDEF").mkdir()
    (folder / ".qz7tmp.999999.stream-abcDEF" / "stdin").write_bytes(b"x" * 1000)


def compress_from_a_pipe(modules, tmp_path, env):
    src = shaped("log", SMALL)
    out = tmp_path / "o.qz7"
    r = run_from("pipe", modules, ["log"], src, out, ["--preset", "0"], env=env)
    assert r.returncode == 0, r.stderr
    archived_whole_or_refused(r, src, out, tmp_path)


def bundle_list_from_a_pipe(modules, tmp_path, env):
    import qz7_bundle

    src = shaped("log", SMALL)
    qz7_bundle.create(str(tmp_path / "b.qz7"), [str(src)], quiet=True)
    r = subprocess.run(program(modules, "qz7-tool", "qz7_bundle", "list", "/dev/stdin"), capture_output=True,
                       input=(tmp_path / "b.qz7").read_bytes(), env={**os.environ, **env}, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    assert src.name.encode() in r.stdout


# Whichever command a run killed outright was reading a stream for, the next run that
# reads one, compress or any other, removes the copy it left.
@pytest.mark.parametrize("left", [left_copy_file, left_copy_folder], ids=["file", "folder"])
@pytest.mark.parametrize("run", [compress_from_a_pipe, bundle_list_from_a_pipe], ids=["compress", "bundle list"])
def test_a_copy_that_a_killed_run_left_is_removed_by_the_next(modules, tmp_path, left, run):
    folder = tmp_path / "tmp"
    folder.mkdir()
    left(folder)  # no process holds its lock
    run(modules, tmp_path, {"TMPDIR": str(folder)})
    assert list(folder.iterdir()) == []


def test_a_socket_on_standard_input_is_read_once_as_a_pipe_is(modules, tmp_path):
    src = shaped("log", SMALL)
    out = tmp_path / "o.qz7"
    ours, theirs = socket.socketpair()
    with ours, theirs:
        run = subprocess.Popen(program(modules, "qz7", "compress", "log", "/dev/stdin", out, "--preset", "0"),
                               stdin=theirs, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        theirs.close()
        feeder = threading.Thread(target=lambda: (ours.sendall(src.read_bytes()), ours.shutdown(socket.SHUT_WR)))
        feeder.start()
        stdout, stderr = run.communicate(timeout=WAIT)
        feeder.join()
    assert run.returncode == 0, stderr
    assert stdout.decode().splitlines()[0] == "[log] stdin"
    back = decoded(out, tmp_path)
    assert sha256_of(back) == sha256_of(src)


def test_where_locks_are_refused_the_copy_is_unlocked_and_removed(modules, tmp_path, no_flock):
    folder = tmp_path / "tmp"
    folder.mkdir()
    src = shaped("csv", SMALL)
    out = tmp_path / "o.qz7"
    r = run_from("pipe", modules, ["auto"], src, out, ["--preset", "0"], env={**no_flock, "TMPDIR": str(folder)})
    assert r.returncode == 0, r.stderr
    assert list(folder.iterdir()) == []
    archived_whole_or_refused(r, src, out, tmp_path)


# The memory budget from a pipe.


@pytest.fixture(scope="module")
def big_inputs(tmp_path_factory):
    """A 20 MB log and a 28 MB table, of the shapes of the budget tests of files (in
    memory each would take more than the larger budget below)."""
    folder = tmp_path_factory.mktemp("pipe_budget")
    write_generated(folder / "in.log", "log", 20 * MB)
    write_generated(folder / "in.csv", "csv", 28 * MB)
    return {"log": folder / "in.log", "csv": folder / "in.csv"}


@pytest.fixture(scope="module")
def at_rest(modules):
    """What the program holds at rest (its interpreter and modules)."""
    env = {k: v for k, v in os.environ.items() if k != "QZ7_MEMORY_BUDGET"}
    return run_measured(program(modules, "qz7", "--help"), env)[1]


# (codec, options) of each input: the automatic choice and the framed stream.
BUDGET_RUNS = [("log", ["auto"], []), ("log", ["log"], ["--stream"]), ("csv", ["auto"], []),
               ("csv", ["columnar"], ["--stream"])]


@pytest.mark.parametrize("budget", [64, 256])
@pytest.mark.parametrize("kind,codec_args,options", BUDGET_RUNS, ids=["log-auto", "log-stream", "csv-auto",
                                                                       "csv-stream"])
def test_a_pipe_keeps_the_budget_and_is_archived_whole(modules, big_inputs, at_rest, tmp_path, kind, codec_args,
                                                       options, budget):
    src, out = big_inputs[kind], tmp_path / "o.qz7"
    r, peak = run_from("pipe", modules, codec_args, src, out,
                       ["--preset", "0", "--memory-budget", f"{budget}M", *options], measured=True, wait=WAIT_LARGE)
    assert r.returncode == 0, r.stdout + r.stderr
    assert peak - at_rest <= budget * MB, f"{(peak - at_rest) / MB:.0f} MiB beyond the program at rest"
    archived_whole_or_refused(r, src, out, tmp_path)


def test_a_chunk_count_that_does_not_fit_is_refused_from_a_pipe_as_from_a_file(modules, big_inputs, tmp_path):
    out = tmp_path / "o.qz7"
    options = ["--stream", "--preset", "0", "--memory-budget", "64M", "--chunk-lines", "500000"]
    from_file = run_from("file", modules, ["log"], big_inputs["log"], out, options, wait=WAIT_LARGE)
    from_pipe = run_from("pipe", modules, ["log"], big_inputs["log"], out, options, wait=WAIT_LARGE)
    assert from_file.returncode == 4 and from_file.stderr.count(b"\n") == 1, from_file.stderr
    assert from_pipe.returncode == 4 and from_pipe.stdout == b"" and not out.exists()
    assert from_pipe.stderr == from_file.stderr.replace(b"in.log", b"stdin")


# --stream reads a stream as it comes: no copy of it anywhere.


def largest_scratch_while(folder, work):
    """Runs work() on a thread while folder is looked at every few milliseconds: (what
    work returned, the most bytes the files in folder held at once)."""
    done, result, most = threading.Event(), [], 0

    def run():
        try:
            result.append(work())
        finally:
            done.set()

    worker = threading.Thread(target=run)
    worker.start()
    while not done.wait(0.005):
        held = 0
        for p in folder.rglob("*"):
            try:
                held += p.stat().st_size if p.is_file() else 0
            except FileNotFoundError:  # removed meanwhile
                pass
        most = max(most, held)
    worker.join()
    return result[0], most


# The automatic choice reads the stream's head (the trial slice of 4 MiB and the MiB past
# it where its last line may end) into the temporary folder, beside the slice it cuts
# from it; then the codec it chose reads the rest as it comes.
AUTO_SCRATCH = 2 * (4 * MB + MB)


@pytest.mark.parametrize("codec,how,budget,most_scratch",
                         [("log", "pipe", 64, MB), ("log", "substitution", 64, MB), ("log", "pipe", None, MB),
                          ("auto", "pipe", 64, AUTO_SCRATCH)],
                         ids=["pipe-64M", "substitution-64M", "pipe-default-budget", "auto-pipe-64M"])
def test_stream_reads_a_pipe_as_it_comes_and_archives_what_the_file_gives(modules, big_inputs, at_rest, tmp_path,
                                                                           codec, how, budget, most_scratch):
    src, folder = big_inputs["log"], tmp_path / "tmp"
    folder.mkdir()
    options = ["--stream", "--preset", "0", *(["--memory-budget", f"{budget}M"] if budget else [])]
    from_file = run_from("file", modules, [codec], src, tmp_path / "f.qz7", options, wait=WAIT_LARGE)
    assert from_file.returncode == 0, from_file.stderr
    out = tmp_path / "o.qz7"
    (r, peak), scratch = largest_scratch_while(folder, lambda: run_from(
        how, modules, [codec], src, out, options, env={"TMPDIR": str(folder)}, measured=True, wait=WAIT_LARGE))
    assert r.returncode == 0, r.stdout + r.stderr
    assert scratch <= most_scratch, \
        f"{scratch:,} bytes in the temporary folder for a {src.stat().st_size:,}-byte input"
    assert list(folder.iterdir()) == []
    if budget:
        assert peak - at_rest <= budget * MB, f"{(peak - at_rest) / MB:.0f} MiB beyond the program at rest"
    assert out.read_bytes() == (tmp_path / "f.qz7").read_bytes()
    archived_whole_or_refused(r, src, out, tmp_path)


def test_stream_writes_frames_while_the_producer_waits(modules, big_inputs, tmp_path):
    """A producer that pauses after its first 10 MB: the frames of what it gave are
    written while it waits, and the archive holds every byte once it goes on."""
    src, folder = big_inputs["log"], tmp_path / "out"
    folder.mkdir()
    data = src.read_bytes()
    run = subprocess.Popen(program(modules, "qz7", "compress", "log", "--stream", "--preset", "0", "--memory-budget",
                                   "64M", "/dev/stdin", folder / "o.qz7"),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        run.stdin.write(data[:10 * MB])
        run.stdin.flush()
        written = 0
        for _ in range(1200):  # at most a minute: what it gave is in frames long before
            written = sum(p.stat().st_size for p in folder.iterdir())
            if written > 64 * 1024:
                break
            time.sleep(0.05)
        assert written > 64 * 1024, f"{written:,} bytes written of 10 MB given, while the producer waits"
        stdout, stderr = run.communicate(data[10 * MB:], timeout=WAIT_LARGE)
    finally:
        run.kill()
        run.wait()
    assert run.returncode == 0, stdout + stderr
    assert sha256_of(decoded(folder / "o.qz7", tmp_path)) == sha256_of(src)
