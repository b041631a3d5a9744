"""Shared helpers of the benchmark scripts: the real data files, baselines, timing."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
from generated_corpus import corpus_view  # noqa: E402

# The files the tests read, as they read them: the repository's corpus/ (or the folder
# QZ7_CORPUS names) with the generated stand-ins of the files it may not hold, copied
# into a folder of this run.
_VIEW = tempfile.mkdtemp(prefix="qz7-bench-corpus-")
atexit.register(shutil.rmtree, _VIEW, ignore_errors=True)
CORPUS = corpus_view(os.environ.get("QZ7_CORPUS") or REPO / "corpus", _VIEW)


def corpus_files(*patterns):
    """Corpus files matching the glob patterns (relative to the corpus folder)."""
    out = []
    for pattern in patterns:
        out.extend(sorted(CORPUS.glob(pattern)))
    return out


def tool_size(data: bytes, *cmd):
    """Size of data compressed by an external command reading stdin, or None if absent."""
    if shutil.which(cmd[0]) is None:
        return None
    return len(subprocess.run(cmd, input=data, capture_output=True, check=True).stdout)


def baselines(data: bytes):
    """Sizes with the reference compressors: xz -9, xz -9e, zstd -19, brotli -q 11, bzip2 -9."""
    return {
        "xz -9": tool_size(data, "xz", "-9", "-c", "-T1"),
        "xz -9e": tool_size(data, "xz", "-9e", "-c", "-T1"),
        "zstd -19": tool_size(data, "zstd", "-19", "-c", "-q"),
        "brotli -q 11": tool_size(data, "brotli", "-q", "11", "-c"),
        "bzip2 -9": tool_size(data, "bzip2", "-9", "-c"),
    }


def container_size(domain, path, workdir, preset=9, **options):
    """Size of the container qz7.compress writes for path (quiet; options as compress takes them)."""
    import qz7

    out = Path(workdir) / f"{Path(path).name}.{domain}.qz7"
    qz7.compress(domain, str(path), str(out), preset, quiet=True, **options)
    return out.stat().st_size


def ndjson_parquet_size(path, workdir):
    """Size of DuckDB's Parquet (zstd) of an NDJSON file read with read_json_auto, or None
    when duckdb is not installed."""
    try:
        import duckdb
    except ImportError:
        return None
    out = Path(workdir) / f"{Path(path).name}.parquet"
    con = duckdb.connect()
    try:
        con.execute(f"COPY (SELECT * FROM read_json_auto('{path}', format='newline_delimited')) TO '{out}' "
                    "(FORMAT PARQUET, COMPRESSION ZSTD)")
    finally:
        con.close()
    return out.stat().st_size


def best_time(func, repeat=3):
    """The fastest of repeat runs of func(), in seconds, and its last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = func()
        best = min(best, time.perf_counter() - t)
    return best, result


def mbps(nbytes, seconds):
    return nbytes / 1e6 / seconds if seconds > 0 else float("inf")


def size_line(label, size, original):
    if size is None:
        return f"  {label:<14} (not installed)"
    ratio = size / original if original else float("nan")
    return f"  {label:<14} {size:>12,} bytes  ratio {ratio:.4f}"


def qz7_launcher(name="qz7"):
    """The qz7 command line (or another start script, such as qz7-tool): the start script
    beside the loaded modules, else the one on PATH."""
    import qz7

    beside = Path(qz7.__file__).resolve().parent / name
    return [sys.executable, str(beside)] if beside.exists() else [shutil.which(name)]


def env_with_threads(threads):
    """The environment with QZ7_THREADS set to threads, or without it when threads is empty."""
    env = dict(os.environ)
    env.pop("QZ7_THREADS", None)
    if threads:
        env["QZ7_THREADS"] = threads
    return env


def rss_mb(pid):
    """The resident set of a process, in MB."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def cpu_seconds(pid):
    """User and system time the process has used."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_cloud_service(root, *options, env=(), address_space=None, embedded=False):
    """qz7-cloud serve over root on a free port with options, as a child process with
    env added to its environment and at most address_space bytes mapped (ulimit -v) when
    given; embedded, a program that calls qz7_cloud.main([...]) instead, keeping its own
    allocator settings: (process, base URL)."""
    import resource
    import threading

    import qz7_cloud

    modules = Path(qz7_cloud.__file__).resolve().parent
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(modules), os.environ.get("PYTHONPATH", "")]))
    environment.update(env)
    limit = (lambda: resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))) if address_space else None
    program = [sys.executable, "-c", "import sys, qz7_cloud; qz7_cloud.main(sys.argv[1:])"] if embedded else \
        [sys.executable, str(modules / "qz7-cloud")]
    proc = subprocess.Popen([*program, "serve", str(root), "--port", "0", *options],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment, text=True,
                            preexec_fn=limit)
    banner = proc.stdout.readline()
    url = banner.split(" at ", 1)[1].split(" ", 1)[0]
    # What the service prints later is read and dropped: a full pipe would stop it.
    threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
    return proc, url
