"""The HTTP range reader against real local servers: opening (requests, ranges, the
directory walk and its failures), range-ignoring and misbehaving servers, headers,
redirects and URL rules, queries and their request counts, and the command line."""
import random
import ssl
import subprocess
import sys
import threading
import urllib.error

import pytest

import codec_qcolumnar
import codec_qjson
import qz7
import qz7reader
import qz7remote
from qz7_rangereader import RangeReader
from qz7remote import RemoteQZ7
from range_server import RangeServer
from damaged_blocks import stream_spans
from reader_containers import HEADERED, NDJSON, TABLE, bare_table, encode
from directory_record import record

PATH = "/t.qz7"


def pack(streams, codec_id=7, stored=("blocks",)):
    """A container of streams (xz preset 0 but for stored), with its directory's checksum
    record and a trailer."""
    body = qz7.MAGIC + bytes([codec_id]) + qz7.pack(streams, preset=0, stored=stored)[0]
    return body + record(body) + b"\x00" * 32 + qz7.INTEG_MAGIC


def noise(n, seed=7):
    return random.Random(seed).randbytes(n)


@pytest.fixture
def serve():
    """serve(data=None, mode="total", **kw) -> a RangeServer holding data at PATH."""
    servers = []

    def start(data=None, mode="total", **kw):
        s = RangeServer(mode, **kw)
        servers.append(s)
        if data is not None:
            s.objects[PATH] = data
        return s

    yield start
    for s in servers:
        s.close()


@pytest.fixture
def table(tmp_path):
    """(streams, container bytes, local path) of TABLE in row groups of 10."""
    streams, _ = encode(tmp_path, "qcolumnar", TABLE, row_group=10)
    data = pack(streams)
    path = tmp_path / "t.qz7"
    path.write_bytes(data)
    return streams, data, str(path)


def test_module_bindings():
    import codec_ssh
    assert qz7remote._HEADER_CHUNK == 65536
    assert (qz7remote.MAGIC, qz7remote.CODEC_ID, qz7remote.QZ7Error) == (qz7.MAGIC, qz7.CODEC_ID, qz7.QZ7Error)
    assert qz7remote._backend_decompress is qz7._backend_decompress
    assert qz7remote.decode_varint is codec_ssh.decode_varint
    assert qz7remote.QueryableColumnar is codec_qcolumnar.QueryableColumnar
    assert qz7remote.QueryableJSON is codec_qjson.QueryableJSON


@pytest.mark.parametrize("mode,size_known", [("total", True), ("star", False), ("bare", False)])
def test_a_small_object_opens_with_one_request(serve, table, mode, size_known):
    streams, data, _ = table
    s = serve(data, mode)
    r = RemoteQZ7(s.url(PATH))
    assert (r.http_requests, r.http_bytes, s.ranges()) == (1, len(data), [(0, 65535)])
    assert r._file_size == (len(data) if size_known else None)
    assert list(r._streams.items()) == [(k, v) for k, v in streams.items() if k != "blocks"]
    assert data[r._blocks_abs:r._blocks_abs + len(streams["blocks"])] == streams["blocks"]
    assert type(r._codec) is codec_qcolumnar.QueryableColumnar
    assert r._meta == r._codec._parse_meta(streams["meta"])
    assert (r.url, r.headers) == (s.url(PATH), {})
    assert r.schema == {"rows": 30, "structured": 30, "columns": 3, "row_groups": 3, "row_group": 10}


@pytest.mark.parametrize("extra", [100_000, 200_000])
def test_a_stream_past_the_first_chunk_costs_a_growth_request(serve, tmp_path, extra):
    streams, _ = encode(tmp_path, "qcolumnar", TABLE, row_group=10)
    streams["verbatim"] = noise(extra)
    data = pack(streams, stored=("blocks", "verbatim"))
    end = data.index(streams["verbatim"]) + extra
    s = serve(data)
    r = RemoteQZ7(s.url(PATH))
    assert s.ranges()[:2] == [(0, 65535), (65536, 65536 + max(end - 65536, 65536) - 1)]
    if end - 65536 < 65536:
        assert r.http_requests == 2
    else:
        # The growth stopped where the stream ends: the next entry needs one more.
        assert s.ranges()[2:] == [(end, end + 65535)]
    assert r._streams["verbatim"] == streams["verbatim"]


def test_the_blocks_payload_is_never_fetched(serve, tmp_path):
    rows = b"".join(b"%d,%s\n" % (i, noise(16, i).hex().encode()) for i in range(8000))
    streams, _ = encode(tmp_path, "qcolumnar", rows, row_group=1000, bloom=True)
    assert list(streams)[-2:] == ["blocks", "bloom"] and len(streams["blocks"]) > 100_000
    data = pack(streams)
    s = serve(data)
    r = RemoteQZ7(s.url(PATH))
    blocks_end = r._blocks_abs + len(streams["blocks"])
    assert data[r._blocks_abs:blocks_end] == streams["blocks"]
    assert s.ranges() == [(0, 65535), (blocks_end, blocks_end + 65535)]
    assert r._streams["bloom"] == streams["bloom"]
    assert r.http_bytes == 65536 + len(data) - blocks_end


def test_a_small_header_chunk_walks_in_steps_and_skips_the_blocks(serve, table):
    streams, data, path = table
    s = serve(data)
    r = RemoteQZ7(s.url(PATH), header_chunk=7)
    ranges = s.ranges()
    blocks_end = r._blocks_abs + len(streams["blocks"])
    assert ranges[0] == (0, 6) and len(ranges) > 5
    assert all(last - first + 1 >= 7 for first, last in ranges)
    assert not any(r._blocks_abs < first < blocks_end for first, _ in ranges)
    assert dict(r._streams) == dict(RangeReader(path)._streams)
    # After the walk, one request for what follows the directory: its checksum record and
    # the trailer, and one byte more to learn that the object ends there.
    assert ranges[-1] == (blocks_end, blocks_end + 12 + 36) and ranges[-2][1] < r._blocks_abs + 20
    assert r.http_bytes == sum(min(last + 1, len(data)) - first for first, last in ranges)


@pytest.mark.parametrize("chunk,error,message", [
    (1, qz7.QZ7Error, "{url}: not a QZ-7 file"), (3, qz7.QZ7Error, "{url}: not a QZ-7 file"),
    (4, IndexError, "index out of range"),
])
def test_magic_and_codec_id_come_from_the_first_reply(serve, table, chunk, error, message):
    s = serve(table[1])
    with pytest.raises(error) as e:
        RemoteQZ7(s.url(PATH), header_chunk=chunk)
    assert str(e.value) == message.format(url=s.url(PATH)) and len(s.requests) == 1


@pytest.mark.parametrize("data,message", [
    (qz7.MAGIC_STREAM + bytes([7, 1, 0]), "{url}: not a QZ-7 file"),
    (b"QZ7", "{url}: not a QZ-7 file"),
    (qz7.MAGIC + bytes([11, 0]), "{url}: codec 11 is not queryable (qcolumnar/qjson only)"),
    (qz7.MAGIC + bytes([12, 0]), "{url}: codec 12 is not queryable (qcolumnar/qjson only)"),
    (qz7.MAGIC + bytes([255, 0]) + b"x" * 100, "{url}: codec 255 is not queryable (qcolumnar/qjson only)"),
    (qz7.MAGIC + bytes([7]) + b"\x80" * 10 + b"\x01", "varint too long"),
    (pack({**bare_table(1, 0), **{f"s{i}": b"" for i in range(60)}}), "bad stream count"),
    (qz7.MAGIC + bytes([7, 1, 2, 0xFF, 0xFE, 2, 0]) + bytes(36), None),
    (pack({k: v for k, v in bare_table(1, 0).items() if k != "blocks"}),
     "not a queryable container (missing meta/index/blocks)"),
    (pack({k: v for k, v in bare_table(1, 0).items() if k != "index"}),
     "not a queryable container (missing meta/index/blocks)"),
    (qz7.MAGIC + bytes([7, 1, 4]) + b"meta\x00\x02xy" + bytes(36), "corrupt backend stream (LZMAError)"),
    # A length of 2^40: refused before anything is fetched for it.
    (qz7.MAGIC + bytes([7, 1, 4]) + b"meta\x02" + qz7.encode_varint(2**40) + bytes(36),
     "small streams exceed max_stream_bytes (268435456)"),
])
def test_refusals_cost_one_request(serve, data, message):
    s = serve(data)
    with pytest.raises(ValueError) as e:
        RemoteQZ7(s.url(PATH))
    assert len(s.requests) == 1
    if message is None:
        assert isinstance(e.value, UnicodeDecodeError)
    else:
        assert str(e.value) == message.format(url=s.url(PATH))


def test_sixty_four_streams_are_accepted(serve):
    streams = {**bare_table(1, 0), **{f"s{i}": b"" for i in range(59)}}
    r = RemoteQZ7(serve(pack(streams)).url(PATH))
    assert len(r._streams) == 63 and r.http_requests == 1


@pytest.mark.parametrize("mode,past_end,requests,error,message", [
    ("total", "416", 1, qz7.QZ7Error, "truncated container"),
    ("star", "empty", 2, qz7.QZ7Error, "truncated container"),
    ("star", "416", 2, urllib.error.HTTPError, "HTTP Error 416: Requested Range Not Satisfiable"),
])
def test_a_cut_object(serve, table, mode, past_end, requests, error, message):
    data = table[1]
    cut = data[:data.index(b"blocks") - 3]
    s = serve(cut, mode, past_end=past_end)
    with pytest.raises(error) as e:
        RemoteQZ7(s.url(PATH))
    assert str(e.value) == message and len(s.requests) == requests


def test_a_blocks_length_past_the_object_ends_the_walk_without_a_request(serve):
    streams = bare_table(1, 0)
    body = qz7.MAGIC + bytes([7]) + qz7.pack(streams, preset=0, stored=("blocks",))[0]
    # A blocks entry of 2^40 bytes followed by one more entry.
    at = body.index(b"blocks") + 7
    data = body[:5] + b"\x06" + body[6:at] + qz7.encode_varint(2**40) + b"\x04bomb\x02\x00" + bytes(36)
    s = serve(data)
    with pytest.raises(qz7.QZ7Error) as e:
        RemoteQZ7(s.url(PATH))
    assert str(e.value) == "damaged archive: stream body out of range"
    assert len(s.requests) == 1


def with_blocks_length(data, extra):
    """data with its blocks stream declared extra bytes longer than it is."""
    _, offset, length = stream_spans(data)["blocks"]
    head = offset - len(qz7.encode_varint(length))
    return data[:head] + qz7.encode_varint(length + extra) + data[offset:]


@pytest.mark.parametrize("extra", [2**20, 2**62])
@pytest.mark.parametrize("bloom", [False, True], ids=["blocks_last", "bloom_after_blocks"])
@pytest.mark.parametrize("mode", ["total", "ignore"])
def test_a_blocks_stream_past_the_object_is_refused_as_the_seek_reader_refuses_it(serve, tmp_path, extra, bloom,
                                                                                    mode):
    streams, _ = encode(tmp_path, "qcolumnar", TABLE, row_group=10, bloom=bloom)
    data = with_blocks_length(pack(streams), extra)
    (tmp_path / "t.qz7").write_bytes(data)
    with pytest.raises(qz7.QZ7Error) as seek:
        RangeReader(str(tmp_path / "t.qz7"))
    s = serve(data, mode)
    with pytest.raises(qz7.QZ7Error) as remote:
        RemoteQZ7(s.url(PATH)).query({}, None)
    assert str(remote.value) == str(seek.value) == "damaged archive: stream body out of range"


def test_small_streams_are_capped(serve, tmp_path):
    streams, _ = encode(tmp_path, "qcolumnar", TABLE, row_group=10)
    streams["verbatim"] = bytes(50_000)
    s = serve(pack(streams))
    with pytest.raises(qz7.QZ7Error) as e:
        RemoteQZ7(s.url(PATH), max_stream_bytes=20_000)
    assert str(e.value) == "xz output exceeds decode ceiling"
    assert e.value.__notes__ == ["damaged archive: the xz stream of 'verbatim' decodes to more than an archive may hold"]
    with pytest.raises(qz7.QZ7Error, match=r"^small streams exceed max_stream_bytes \(100\)$"):
        RemoteQZ7(s.url(PATH), max_stream_bytes=100)
    assert RemoteQZ7(s.url(PATH))._streams["verbatim"] == bytes(50_000)


def test_a_server_ignoring_ranges(serve, table):
    streams, data, _ = table
    s = serve(data, "ignore")
    r = RemoteQZ7(s.url(PATH))
    assert (r.http_requests, r.http_bytes, r._file_size) == (1, len(data), len(data))
    with pytest.raises(qz7.QZ7Error) as e:
        r.query({0: (0, 5)})
    assert str(e.value) == f"{s.url(PATH)}: the server ignored the range request (status 200)"
    assert (r.http_requests, r.http_bytes, len(s.requests)) == (1, len(data), 2)
    # A whole object is read only up to the small-stream ceiling.
    with pytest.raises(qz7.QZ7Error) as e:
        RemoteQZ7(s.url(PATH), max_stream_bytes=len(data) - 1)
    assert str(e.value) == f"{s.url(PATH)}: reply of more than {len(data) - 1} bytes to a range request"


@pytest.mark.parametrize("mode,message", [
    ("short", "{url}: block read returned {n1} bytes for a range of {n}"),
    ("shifted", "{url}: range reply does not start at byte {at} (Content-Range: bytes {at1}-{end}/{size})"),
])
def test_block_reads_must_be_exact(serve, table, mode, message):
    streams, data, _ = table
    s = serve(data, mode)
    r = RemoteQZ7(s.url(PATH))
    entry = r._codec._parse_index(r._streams["index"], r._meta)[0]
    at = r._blocks_abs + entry[0]
    with pytest.raises(qz7.QZ7Error) as e:
        r.query({0: (0, 0)}, [0])
    assert str(e.value) == message.format(url=s.url(PATH), n=entry[1], n1=entry[1] - 1, at=at, at1=at + 1,
                                          end=at + entry[1] - 1, size=len(data))


def test_caller_headers_go_with_every_request(serve, table):
    s = serve(table[1])
    given = {"X-Token": "a", "x-token": "b", "range": "bytes=0-0", "RANGE": "x", "Accept": ""}
    r = RemoteQZ7(s.url(PATH), headers=given)
    given["X-Late"] = "1"
    assert r.headers == {"X-Token": "a", "x-token": "b", "range": "bytes=0-0", "RANGE": "x", "Accept": ""}
    r.query(select=[0])
    assert len(s.requests) == 4
    for _, h in s.requests:
        assert h.get_all("X-Token") == ["b"] and len(h.get_all("Range")) == 1 and h.get_all("Accept") == [""]
        assert "X-Late" not in h
    assert s.ranges()[0] == (0, 65535)
    for bad in ({"X-Evil": "a\r\nInjected: 1"}, {"Bad Name": "1"}, {"X-A": "\x00"}):
        with pytest.raises(ValueError, match="^Invalid header"):
            RemoteQZ7(s.url(PATH), headers=bad)
    assert len(s.requests) == 4


def test_http_failures_pass_through_and_count_nothing(serve, table):
    streams, data, _ = table
    s = serve(data)
    with pytest.raises(urllib.error.HTTPError) as e:
        RemoteQZ7(s.url("/missing"))
    assert (e.value.code, str(e.value)) == (404, "HTTP Error 404: Not Found")
    r = RemoteQZ7(s.url(PATH))
    del s.objects[PATH]
    with pytest.raises(urllib.error.HTTPError, match="^HTTP Error 404: Not Found$"):
        r.query()
    with pytest.raises(urllib.error.HTTPError):
        r._fetch(0, 10)
    assert (r.http_requests, r.http_bytes) == (1, len(data))
    port = s.httpd.server_port
    s.close()
    with pytest.raises(urllib.error.URLError) as e:
        RemoteQZ7(f"http://127.0.0.1:{port}{PATH}")
    assert isinstance(e.value.reason, ConnectionRefusedError)


def test_fetch_is_one_range_get(serve, table):
    data = table[1]
    s = serve(data)
    r = RemoteQZ7(s.url(PATH))
    assert r._fetch(10, 5) == data[10:15] and r._fetch(len(data) - 3, 100) == data[-3:]
    assert s.ranges()[1:] == [(10, 14), (len(data) - 3, len(data) + 96)]
    assert (r.http_requests, r.http_bytes) == (3, len(data) + 8)
    for start, length in ((0, 0), (-1, 5)):
        with pytest.raises(ValueError):
            r._fetch(start, length)
    assert r._parse_header(data[:100], 50) == (r._streams, r._blocks_abs)


def test_redirects_are_followed_and_credentials_stay_at_their_origin(serve, table):
    data = table[1]
    s, other = serve(data), serve(data)
    s.redirects["/a"] = (302, "/b")
    s.redirects["/b"] = (301, PATH)
    s.redirects["/away"] = (307, other.url(PATH))
    secret = {"Authorization": "Bearer t0k", "Cookie": "c=1", "X-Other": "1"}
    r = RemoteQZ7(s.url("/a"), headers=secret)
    assert [p for p, _ in s.requests] == ["/a", "/b", PATH] and r.http_requests == 1
    assert all(h["Authorization"] == "Bearer t0k" and h["Range"] == "bytes=0-65535" for _, h in s.requests)
    RemoteQZ7(s.url("/away"), headers=secret)
    (_, h), = other.requests
    assert "Authorization" not in h and "Cookie" not in h and h["X-Other"] == "1"
    userinfo = s.url("/away").replace("http://", "http://user:pw@")
    RemoteQZ7(userinfo)
    assert s.requests[-1][1]["Authorization"].startswith("Basic ") and "Authorization" not in other.requests[-1][1]


def test_redirect_limits_and_refusals(serve, table):
    s = serve(table[1])
    for i in range(11):
        s.redirects[f"/r{i}"] = (302, f"/r{i + 1}")
    s.redirects["/r11"] = (302, PATH)
    # Ten redirects are followed, an eleventh is refused.
    assert RemoteQZ7(s.url("/r2")).http_requests == 1
    with pytest.raises(urllib.error.HTTPError) as e:
        RemoteQZ7(s.url("/r1"))
    assert e.value.code == 302 and "infinite loop" in str(e.value)
    s.redirects["/file"] = (302, "file:///etc/passwd")
    with pytest.raises(qz7.QZ7Error) as e:
        RemoteQZ7(s.url("/file"))
    assert str(e.value) == (f"{s.url('/file')}: redirect to file:///etc/passwd refused "
                            "(only http and https, never from https to http)")


@pytest.mark.parametrize("origin,current,location,target,credentials", [
    ("http://h/a", "http://h/a", "/b?x=1", "http://h/b?x=1", True),
    ("http://h/a", "http://h/a", "https://h/b", "https://h/b", False),
    ("http://h/a", "http://h/a", "http://h:8080/b", "http://h:8080/b", False),
    ("http://h:80/a", "http://h/a", "http://H/b", "http://H/b", True),
    ("http://u:p@h/a", "http://u:p@h/a", "http://other/x", "http://other/x", False),
    ("http://u:p@h/a", "http://other/x", "http://h/y", "http://h/y", True),
    ("https://h/a", "https://h/a", "http://h/b", None, None),
    ("http://h/a", "https://h/a", "http://h/b", None, None),
    ("http://h/a", "http://h/a", "ftp://h/b", None, None),
    ("http://h/a", "http://h/a", "data:,x", None, None),
])
def test_redirect_hops(origin, current, location, target, credentials):
    if target is None:
        with pytest.raises(qz7.QZ7Error, match="refused"):
            qz7remote._redirect_hop(origin, current, location)
    else:
        assert qz7remote._redirect_hop(origin, current, location) == (target, credentials)


@pytest.mark.parametrize("url,message", [
    ("file:///etc/passwd", "only http and https URLs can be read"),
    ("FILE:///etc/passwd", "only http and https URLs can be read"),
    ("ftp://127.0.0.1/x.qz7", "only http and https URLs can be read"),
    ("data:,QZ7", "only http and https URLs can be read"), ("127.0.0.1/x.qz7", "only http and https URLs can be read"),
    ("gopher://127.0.0.1/x", "only http and https URLs can be read"), ("", "only http and https URLs can be read"),
    ("http://", "not a valid URL"), ("https://exa mple.com/x", "not a valid URL"),
])
def test_only_http_and_https_urls(url, message):
    with pytest.raises(qz7.QZ7Error) as e:
        RemoteQZ7(url)
    assert str(e.value) == f"{url}: {message}"


def test_messages_hide_userinfo_and_query(serve):
    s = serve()
    s.objects[PATH + "?X-Signature=s3cr3t"] = b"not a container"
    url = s.url(PATH + "?X-Signature=s3cr3t").replace("http://", "http://user:pw@")
    with pytest.raises(qz7.QZ7Error) as e:
        RemoteQZ7(url)
    assert str(e.value) == s.url(PATH) + "?\u2026: not a QZ-7 file"


def test_tls_certificates_are_verified(serve, table, tmp_path):
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=127.0.0.1", "-days", "1"], check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    s = serve(table[1], ssl_context=ctx)
    with pytest.raises(urllib.error.URLError) as e:
        RemoteQZ7(s.url(PATH, "https"))
    assert "certificate" in str(e.value)


QUERIES = [
    (None, None), ({0: (15, 22)}, [0, 2]), ({0: (None, 4)}, None), ({1: ("=", 1012.25)}, [2, 0, 2]),
    ({2: ("=", "t3")}, [0]), ({0: (100, None)}, [0]), ({0: (5, 25), 1: (1010, 1020)}, []),
]


@pytest.mark.parametrize("predicates,select", QUERIES)
def test_queries_fetch_exactly_the_blocks_they_need(serve, table, predicates, select):
    streams, data, path = table
    s = serve(data)
    r = RemoteQZ7(s.url(PATH))
    rows, stats = r.query(predicates, select)
    local_rows, local = RangeReader(path).scan(predicates, select)
    assert rows == local_rows
    assert list(stats) == ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read",
                           "total_block_bytes", "matched", "http_bytes_fetched", "http_requests", "file_bytes"]
    keys = ("groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read", "matched")
    assert {k: stats[k] for k in keys} == {k: local[k] for k in keys}
    assert (stats["http_requests"], stats["http_bytes_fetched"]) == (stats["blocks_read"], stats["bytes_read"])
    assert (stats["total_block_bytes"], stats["file_bytes"]) == (0, len(data))
    assert len(s.requests) == 1 + stats["blocks_read"] and "blocks" not in r._streams


def test_successive_queries_count_their_own_requests(serve, table):
    data = table[1]
    r = RemoteQZ7(serve(data).url(PATH))
    _, a = r.query({0: (0, 9)}, [0])
    _, b = r.query(None, [1, 2])
    assert (a["http_requests"], b["http_requests"]) == (1, 6)
    assert r.http_requests == 1 + 1 + 6 and r.http_bytes == len(data) + a["bytes_read"] + b["bytes_read"]
    rows, pruned = r.query({0: (1000, 2000)})
    assert rows == [] and (pruned["http_requests"], pruned["http_bytes_fetched"], pruned["blocks_read"]) == (0, 0, 0)
    with pytest.raises(TypeError):
        r.query(None, ["id"])
    with pytest.raises(TypeError):
        r.query({"0": (1, 2)})


def test_concurrent_queries_lose_no_count(serve, table):
    data = table[1]
    r = RemoteQZ7(serve(data).url(PATH))
    totals, lock = [], threading.Lock()

    def work():
        for _ in range(5):
            _, st = r.query(None, [0, 1])
            with lock:
                totals.append((st["blocks_read"], st["bytes_read"]))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert r.http_requests == 1 + sum(n for n, _ in totals)
    assert r.http_bytes == len(data) + sum(b for _, b in totals)


def test_an_ndjson_archive(serve, tmp_path):
    streams, _ = encode(tmp_path, "qjson", NDJSON, row_group=10)
    data = pack(streams, codec_id=qz7.CODEC_ID["qjson"])
    (tmp_path / "j.qz7").write_bytes(data)
    r = RemoteQZ7(serve(data).url(PATH))
    assert type(r._codec) is codec_qjson.QueryableJSON and "delim" not in r._meta
    for predicates, select in [(None, None), ({0: (3, 12)}, [1, 0]), ({2: (20.0, None)}, [2])]:
        rows, stats = r.query(predicates, select)
        assert rows == RangeReader(str(tmp_path / "j.qz7")).scan(predicates, select)[0]
        assert stats["http_requests"] == stats["blocks_read"]


@pytest.mark.parametrize("name,kind,args,queries", [
    ("csv/zipcodes.csv", "qcolumnar", ["--row-group", "1000", "--bloom"],
     [({0: (60000, 61000)}, [0, 3]), ({4: ("=", "VT")}, [0, 3, 4]), ({1: (40.5, 40.6), 2: (-74.5, -73.0)}, None)]),
    ("json/earthquakes.ndjson", "qjson", ["--row-group", "200"],
     [(None, [0]), ({1: ("=", 2)}, None)]),
])
def test_real_archives_answer_as_the_seek_reader(serve, corpus, tmp_path, name, kind, args, queries):
    out = tmp_path / "a.qz7"
    qz7.main(["compress", kind, str(corpus / name), str(out), "--keep-queryable", "--preset", "0", *args])
    r = RemoteQZ7(serve(out.read_bytes()).url(PATH))
    local = RangeReader(str(out))
    # Both count the data rows (the header line apart), as the local schema does.
    assert r.schema["rows"] == qz7reader.QZ7Reader(str(out)).schema["rows"] == local._meta["nlines"] - (kind == "qcolumnar")
    for predicates, select in queries:
        rows, stats = r.query(predicates, select)
        assert rows == local.scan(predicates, select)[0] and rows
        assert (stats["http_requests"], stats["http_bytes_fetched"]) == (stats["blocks_read"], stats["bytes_read"])


def test_command_line(serve, table, capsys):
    streams, data, _ = table
    s = serve(data)
    with pytest.raises(SystemExit) as e:
        qz7remote.main([])
    out = capsys.readouterr().out
    assert e.value.code == 2 and not s.requests
    assert out.startswith("qz7remote -- query a queryable .qz7 sitting in ANY HTTP/S3 bucket with ZERO\n"
                          "deployed infrastructure: no gateway, no decode server, just ranged GETs.\n")
    assert 20 <= out.count("\n") <= 30 and "Authorization" in out and "RFC 7233" in out

    assert qz7remote.main([s.url(PATH)]) == 0
    lines = capsys.readouterr().out.splitlines()
    summary = f"... 30 matched; fetched {len(streams['blocks']):,} B over 9 range-GETs (file: {len(data):,} B)"
    assert lines[0] == "schema: {'rows': 30, 'structured': 30, 'columns': 3, 'row_groups': 3, 'row_group': 10}"
    assert lines[1:11] == [f"('{i}', '{1000 + i}.25', 't{i % 7}')" for i in range(10)]
    assert lines[11:] == [summary]

    for text in ("{}", "null", "[]", "0"):
        assert qz7remote.main([s.url(PATH), text, "ignored"]) == 0
        assert capsys.readouterr().out.endswith(summary + "\n")
    assert qz7remote.main([s.url(PATH), '{"0": [27, null]}']) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:4] == ["('27', '1027.25', 't6')", "('28', '1028.25', 't0')", "('29', '1029.25', 't1')"]
    assert lines[4].startswith("... 3 matched; fetched ") and lines[4].endswith(
        f" B over 3 range-GETs (file: {len(data):,} B)")


def test_command_line_reprs_cells_and_unknown_sizes(serve, tmp_path, capsys):
    data = b"1,it's\n2,\"q\"\n3,a\\b\tc\xe9\x85\n4,x\n"
    streams, _ = encode(tmp_path, "qcolumnar", data, row_group=10)
    s = serve(pack(streams), "bare")
    assert qz7remote.main([s.url(PATH)]) == 0
    lines = capsys.readouterr().out.splitlines()
    # Cells come back as their CSV values: the quoted q without its quotes.
    assert lines[1:5] == ["('1', \"it's\")", "('2', 'q')", "('3', 'a\\\\b\\tc\xe9\\x85')", "('4', 'x')"]
    assert lines[5] == f"... 4 matched; fetched {len(streams['blocks'])} B over 2 range-GETs (file: ? B)"


@pytest.mark.parametrize("predicates,error_line", [
    ("{bad json", "error: invalid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ('["x"]', "error: PREDICATES must be a JSON object of column index to predicate"),
    ('{"a": [1, 2]}', "error: a PREDICATES key (a column index) is not a whole number: 'a'"),
    ('{"0": 5}', 'error: the predicate of column 0 is 5, not an array [lo, hi] or ["=", value]'),
    ('{"1": null}', 'error: the predicate of column 1 is null, not an array [lo, hi] or ["=", value]'),
])
def test_command_line_failures(serve, table, modules, predicates, error_line):
    s = serve(table[1])
    p = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7remote", s.url(PATH), predicates],
                       capture_output=True, text=True)
    assert (p.returncode, p.stdout, p.stderr) == (1, "", error_line + "\n")
    assert len(s.requests) == 1


def test_command_line_open_failure(serve, modules):
    s = serve(b"plain text, no archive")
    p = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7remote", s.url(PATH)],
                       capture_output=True, text=True)
    assert (p.returncode, p.stderr) == (1, f"error: {s.url(PATH)}: not a QZ-7 file\n")



def dates_ndjson(odd=None, at=0, verbatim=True):
    """40 records of a date field in row groups of 10; with odd, the record at row at
    holds that value, with a key of its own when verbatim (a record kept verbatim)."""
    out = b""
    for i in range(40):
        value = odd if odd and i == at else b'"2024-01-%02d"' % (i % 28 + 1)
        out += b'{"d": %s, "x": 1}\n' % value if odd and i == at and verbatim else b'{"d": %s}\n' % value
    return out


@pytest.mark.parametrize("data,answer,blocks", [
    (dates_ndjson(), ("DATE", "%Y-%m-%d"), 4),
    # The format is the first value's in the order of the file, verbatim records in their places.
    (dates_ndjson(b'"24-01-02"', 0), ("DATE", "%y-%m-%d"), 4),
    (dates_ndjson(b'"24-01-02"', 35), ("DATE", "%Y-%m-%d"), 4),
    # A value that rules out every type stops the reading: in a record kept verbatim, before any block.
    (dates_ndjson(b'"x"', 35), None, 0),
    (dates_ndjson(b'"x"', 0, verbatim=False), None, 1),
], ids=["dates", "first-format-verbatim", "later-format-verbatim", "text-verbatim", "text-first"])
def test_the_type_of_a_date_field_reads_each_block_once(serve, tmp_path, data, answer, blocks):
    streams, _ = encode(tmp_path, "qjson", data, row_group=10)
    r = RemoteQZ7(serve(pack(streams, codec_id=qz7.CODEC_ID["qjson"])).url(PATH))
    r.coltype(0)
    before = r.http_requests
    assert r._temporal_column(0) == answer
    assert r.http_requests - before == blocks


def test_a_table_s_names_are_fetched_once(serve, tmp_path):
    """Its header's names cost one range request per block of the first row group, once:
    naming the columns again or resolving a name fetches nothing, and a query counts only
    its own blocks."""
    streams, _ = encode(tmp_path, "qcolumnar", HEADERED, row_group=10)
    r = RemoteQZ7(serve(pack(streams)).url(PATH))
    opened = r.http_requests
    assert r.column_names() == ["id", "ts", "price"] and r.http_requests == opened + 3
    assert r.column_names() == ["id", "ts", "price"] and r.resolve("price") == 2 and r.http_requests == opened + 3
    _, stats = r.query({r.resolve("id"): (0, None)}, None)
    assert stats["http_requests"] == stats["blocks_read"] == 12 and r.http_requests == opened + 3 + 12


@pytest.mark.parametrize("recorded", [False, True], ids=["written-before", "types-recorded"])
def test_a_query_counts_the_blocks_read_to_learn_what_it_needs(serve, table, recorded):
    """Whether column 2 is of truth values is learnt from its first block, which the next
    query's figures count, unless the archive records its columns' types (after the last
    index entry), which answers without a block."""
    streams = dict(table[0])
    at = streams["index"].rfind(b"types")
    if not recorded and at >= 0:
        streams["index"] = streams["index"][:at]
    r = RemoteQZ7(serve(pack(streams)).url(PATH))
    assert r._boolean_column(2) is False
    rows, stats = r.query({0: (0, 5)}, [0])
    assert [row[0] for row in rows] == [str(i) for i in range(6)]
    assert stats["blocks_read"] == (1 if recorded else 2)
