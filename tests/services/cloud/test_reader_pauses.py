"""A reader that pauses costs no more decoding than one read. A GET decoded straight
into its reply (no decoded copy finds room under the bound) gives its share of the
memory budget back when its client takes nothing for a while; the rest of its object
then goes into a copy of that reader's own, so the object is decoded once however
often the reader pauses."""
import json
import os
import socket
import time
import urllib.request
from http.client import HTTPConnection

from cloud_tables import log_bytes, raw_object

MiB = 1 << 20


def host_port(url):
    host, port = url.rsplit("/", 1)[-1].rsplit(":", 1)
    return host, int(port)


def stats(url):
    with urllib.request.urlopen(url + "/_qz7/stats") as r:
        return json.loads(r.read())


def cpu_seconds(pid):
    """The CPU time (user and system) the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_get(url, key, receive_buffer=64 * 1024):
    """A GET of key on a socket whose small receive buffer keeps the service from
    pushing much more than the client takes; (socket, the reply's head)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(host_port(url))
    s.settimeout(120)
    s.sendall(f"GET /qz7/{key} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    head, rest = got.split(b"\r\n\r\n", 1)
    return s, head, rest


def take(s, have, n):
    """have, then what the socket gives until there are n bytes (fewer at its end)."""
    parts, size = [have], len(have)
    while size < n:
        chunk = s.recv(min(1 << 20, n - size))
        if not chunk:
            break
        parts.append(chunk)
        size += len(chunk)
    return b"".join(parts)


def first_byte(url, key):
    """A GET of the first byte of key, answered once the service admits its decode."""
    c = HTTPConnection(*host_port(url), timeout=120)
    c.request("GET", f"/qz7/{key}", headers={"Range": "bytes=0-0"})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def test_a_reader_that_pauses_twelve_times_costs_one_decode(server, tmp_path):
    """A 25 MiB object read 2 MiB at a time with 12 pauses, while another reader holds a
    copy that fills the decoded copies' 1 MiB bound (so that the object is decoded
    straight into its reply): each pause lasts until the service has given the memory of
    the reader's decode back (a read of the object's first byte, which a 48 MiB
    budget admits only then, is answered). The service spends at most twice the CPU time
    of one plain GET of the object with the same 12 first-byte reads beside it, and
    every byte is right."""
    root = tmp_path / "root"
    data = log_bytes(25 * MiB)
    raw_object(str(root), "big.log", data)
    raw_object(str(root), "held.log", log_bytes(8 * MiB, salt=1))
    p, url = server(env={"QZ7_CLOUD_CACHE_BYTES": "1M", "QZ7_MEMORY_BUDGET": "48M", "QZ7_CLOUD_READER_IDLE": "0.2"})
    holder, _, _ = open_get(url, "held.log")  # holds its copy, past the bound: no room for another
    try:
        before = cpu_seconds(p.pid)
        s, head, rest = open_get(url, "big.log", receive_buffer=4 << 20)
        plain = take(s, rest, len(data))
        s.close()
        assert [first_byte(url, "big.log") for _ in range(12)] == [(206, data[:1])] * 12
        plain_seconds = cpu_seconds(p.pid) - before
        assert head.startswith(b"HTTP/1.1 200") and plain == data

        before = cpu_seconds(p.pid)
        s, head, got = open_get(url, "big.log")
        for n in range(1, 13):
            got = take(s, got, n * 2 * MiB)
            assert first_byte(url, "big.log") == (206, data[:1])
            if n == 6:
                paused = stats(url)
        got = take(s, got, len(data))
        s.close()
        paused_seconds = cpu_seconds(p.pid) - before
        assert head.startswith(b"HTTP/1.1 200") and got == data
        assert paused_seconds <= 2 * plain_seconds, \
            f"{paused_seconds:.2f} CPU seconds with 12 pauses, {plain_seconds:.2f} without"
        # The rest of the object waited in a copy of the reader's own, counted while it
        # lived and apart from the shared copies (the other reader's alone).
        assert paused["decoded_reader_copies"] == 1 and 0 < paused["decoded_reader_copy_bytes"] < len(data)
        assert paused["decoded_copy_bytes"] == 8 * MiB
        deadline = time.monotonic() + 10
        while stats(url)["decoded_reader_copies"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert stats(url)["decoded_reader_copy_bytes"] == 0
    finally:
        holder.close()
