"""Both gateways over the cold-tier store (the cold-tier gateway and the S3 gateway)
under an address-space limit, serving files larger than their memory cache can hold
beside the rest of the process: every whole read, range and HEAD is answered with the
file's bytes, twice over, whatever --max-cache-mb says, and the server's threads and
descriptors come back to their level."""
import hashlib
import http.client
import os
import resource
import shutil
import subprocess
import sys
import time

import pytest

# ulimit -v 600000: about 200 MiB beside what an idle gateway maps, less than the six
# files take together
LIMIT = 600_000 * 1024
SIZE = 56 << 20
FILES = 6


def sparse_files(root):
    """FILES files of SIZE bytes each, each its own (random pieces at its start, middle
    and end, holes between, so that they take little disk): name -> (MD5, bytes
    1000-1999)."""
    expected = {}
    for i in range(FILES):
        path = root / f"f{i}.bin"
        with open(path, "wb") as f:
            for at in (0, SIZE // 2, SIZE - 65536):
                f.seek(at)
                f.write(os.urandom(65536))
        digest = hashlib.md5()
        with open(path, "rb") as f:
            while piece := f.read(1 << 20):
                digest.update(piece)
        with open(path, "rb") as f:
            f.seek(1000)
            expected[path.name] = (digest.hexdigest(), f.read(1000))
    return expected


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def settled(pid, level, within=60):
    """The server's (threads, descriptors) once at or below level, or as they are
    after within seconds."""
    deadline = time.monotonic() + within
    while True:
        now = counts(pid)
        if (now[0] <= level[0] and now[1] <= level[1]) or time.monotonic() > deadline:
            return now
        time.sleep(0.5)


def ask(port, method, path, headers=None):
    """(status, headers, MD5 of the body, first 1000 bytes of it), the body read a
    piece at a time."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        digest, head = hashlib.md5(), b""
        while piece := r.read(1 << 20):
            digest.update(piece)
            head += piece[:1000 - len(head)]
        return r.status, dict(r.getheaders()), digest.hexdigest(), head
    finally:
        conn.close()


@pytest.mark.parametrize("program, prefix", [("iceberg_front", "/"), ("s3_front", "/qz7/")])
def test_large_files_are_served_within_an_address_space_limit(modules, tmp_path, program, prefix):
    root = tmp_path / "root"
    root.mkdir()
    expected = sparse_files(root)
    p = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), program, "serve", str(root), "--port", "0",
                          "--cache", str(tmp_path / "cache")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limited)
    try:
        banner = p.stdout.readline()
        assert "http://127.0.0.1:" in banner, banner + p.stderr.read()
        port = int(banner.split("http://127.0.0.1:")[1].split()[0].rstrip("/"))
        assert ask(port, "HEAD", prefix + "missing.bin")[0] == 404
        level = counts(p.pid)
        for _ in range(2):
            for name, (md5, piece) in expected.items():
                status, headers, got, _ = ask(port, "GET", prefix + name)
                assert (name, status, got) == (name, 200, md5)
                status, headers, _, got = ask(port, "GET", prefix + name, {"Range": "bytes=1000-1999"})
                assert (name, status, headers["Content-Range"], got) == \
                       (name, 206, f"bytes 1000-1999/{SIZE}", piece)
                status, headers, _, _ = ask(port, "HEAD", prefix + name)
                assert (name, status, int(headers["Content-Length"])) == (name, 200, SIZE)
        now = settled(p.pid, level)
        assert now[0] <= level[0] and now[1] <= level[1], (now, level)
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
        shutil.rmtree(root)
        shutil.rmtree(tmp_path / "cache", ignore_errors=True)
