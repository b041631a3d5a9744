"""The cloud service's request frame on the wire: body framing, 100-continue after
the signature, connections that close when a body is left unread, the dispatcher's
table, aws-chunked uploads with their checksums and chunk signatures, and fuzzed
requests that must get a reply or a closed connection."""
import base64
import datetime
import hashlib
import socket
import zlib

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qz7_cloud
from s3_helpers import amz_date, authorization, first_reply, host_port, raw_request, request_bytes, signature

AK, SK = "AKIDFRAME", "frame-secret"
# How long a client here waits for an upload's answer: longer than the service may take
# by its own rules (it compresses for up to its staging wait, 20 s, then stores the
# upload staged), on a machine loaded by other work.
ANSWER_WAIT = 300
EMPTY = hashlib.sha256(b"").hexdigest()
MiB = 1048576


def signed_headers(method, target, extra=(), payload=None, host="127.0.0.1"):
    """Headers of a request signed with the test key pair (host, x-amz-date, the
    payload hash when given, and extra), Authorization last."""
    raw_path, _, raw_query = target.partition("?")
    h = {"host": host, "x-amz-date": amz_date()}
    if payload is not None:
        h["x-amz-content-sha256"] = payload
    h.update({k.lower(): v for k, v in extra})
    signed = sorted(h)
    auth = authorization(method, raw_path, raw_query, h, signed, AK, SK)
    return [(k, v) for k, v in h.items()] + [("Authorization", auth)]


def talk(url, data, head=False):
    return first_reply(raw_request(url, data), head=head)


@pytest.fixture
def signed(service):
    return service(access_key=AK, secret_key=SK)


@pytest.fixture
def open_service(service):
    return service()


def xml_error(code, message):
    return qz7_cloud._xml_error(code, message)


@pytest.mark.parametrize("headers,status,body", [
    ([("Content-Length", "abc")], 400, xml_error("InvalidArgument", "content-length")),
    ([("Content-Length", "-1")], 413, xml_error("EntityTooLarge", "body")),
    ([("Content-Length", "3"), ("Content-Length", "4")], 400, xml_error("InvalidArgument", "content-length")),
    ([("Transfer-Encoding", "chunked"), ("Content-Length", "3")], 400, xml_error("InvalidArgument", "content-length")),
    ([("Transfer-Encoding", "gzip")], 501, xml_error("NotImplemented", "Transfer-Encoding")),
])
def test_refused_framing_closes(open_service, headers, status, body):
    _, url = open_service
    data = request_bytes("PUT", "/qz7/k", headers, b"abc") + request_bytes("GET", "/qz7/k")
    (code, hs, got), rest = talk(url, data)
    assert (code, got) == (status, body)
    assert ("Connection", "close") in hs and rest == b""


def test_body_caps(open_service):
    svc, url = open_service
    (code, _, _), _ = talk(url, request_bytes("POST", "/sql", [("Content-Length", str(MiB + 1))]))
    assert code == 413
    (code, _, _), _ = talk(url, request_bytes("PUT", "/qz7/k", [("Content-Length", str(qz7_cloud._MAX_PUT_BODY + 1))]))
    assert code == 413
    assert svc.store.list_keys() == []


def test_chunked_upload_is_decoded(open_service, capsys):
    svc, url = open_service
    body = b"5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nx-t: 1\r\n\r\n"
    (code, _, _), _ = talk(url, request_bytes("PUT", "/qz7/c", [("Transfer-Encoding", "chunked")], body))
    assert code == 200 and svc.store.get("c") == b"hello, world"


def test_get_with_a_body_closes_the_connection(open_service):
    _, url = open_service
    data = request_bytes("GET", "/qz7/", [("Content-Length", "20")], b"GET /qz7/ HTTP/1.1\r\n")
    (code, hs, _), rest = talk(url, data)
    assert code == 200 and ("Connection", "close") in hs and rest == b""


def test_head_replies_keep_the_connection(open_service):
    _, url = open_service
    data = request_bytes("HEAD", "/other/k") + request_bytes("GET", "/other/k")
    (code, hs, body), rest = talk(url, data, head=True)
    doc = xml_error("NoSuchBucket", "other")
    assert code == 404 and body == b"" and dict(hs)["Content-Length"] == str(len(doc))
    (code2, _, body2), _ = first_reply(rest)
    assert code2 == 404 and body2 == doc


@pytest.mark.parametrize("method,target,status,body", [
    ("PUT", "/", 404, xml_error("NoSuchBucket", "")),
    ("GET", "/qz7/..%2Fx", 403, xml_error("AccessDenied", "invalid key")),
    ("GET", "/qz7/a%00b", 403, xml_error("AccessDenied", "invalid key")),
    ("POST", "/qz7/k", 405, xml_error("MethodNotAllowed", "POST")),
    ("GET", "/sql", 405, b'{"error": "POST /sql"}'),
    ("DELETE", "/qz7/missing", 204, b""),
    ("GET", "/qz7/missing", 404, xml_error("NoSuchKey", "missing")),
    ("GET", "/_qz7/ticker", 404, xml_error("NoSuchKey", "/_qz7/ticker")),
    ("GET", "/qz7?location", 200, b'<?xml version="1.0" encoding="UTF-8"?><LocationConstraint '
                                  b'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">us-east-1</LocationConstraint>'),
    ("GET", "/qz7/?max-keys=1.5", 400, xml_error("InvalidArgument", "max-keys")),
    ("GET", "/qz7/?list-type=3", 400, xml_error("InvalidArgument", "list-type")),
    ("GET", "/qz7/?max-keys=-1", 400, xml_error("InvalidArgument", "max-keys")),
    ("GET", "/qz7/?list-type=2&max-keys=-1", 400, xml_error("InvalidArgument", "max-keys")),
    ("GET", "/qz7/?list-type=2&continuation-token=%%%", 400, xml_error("InvalidArgument", "continuation-token")),
])
def test_dispatch(open_service, method, target, status, body):
    _, url = open_service
    (code, _, got), _ = talk(url, request_bytes(method, target))
    assert (code, got) == (status, body)


@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_the_root_lists_the_bucket(open_service, method):
    svc, url = open_service
    (code, hs, body), _ = talk(url, request_bytes(method, "/?x-id=ListBuckets"), head=method == "HEAD")
    created = datetime.datetime.fromtimestamp(int(svc.store.t0), datetime.timezone.utc)
    doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListAllMyBucketsResult '
           'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Buckets><Bucket><Name>qz7</Name><CreationDate>'
           f'{created:%Y-%m-%dT%H:%M:%S}.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>').encode()
    assert code == 200 and dict(hs)["Content-Length"] == str(len(doc))
    assert body == (doc if method == "GET" else b"")


def test_listing_document_lines(open_service, capsys):
    _, url = open_service
    (_, _, empty), _ = talk(url, request_bytes("GET", "/qz7?list-type=2"))
    assert empty.decode().split("\n") == [
        '<?xml version="1.0" encoding="UTF-8"?>', '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
        "<Name>qz7</Name>", "<Prefix></Prefix>", "<KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys>",
        "<IsTruncated>false</IsTruncated>", "</ListBucketResult>"]
    talk(url, request_bytes("PUT", "/qz7/k", [("Content-Length", "3")], b"abc"))
    (_, _, one), _ = talk(url, request_bytes("GET", "/qz7?list-type=2&max-keys=5"))
    lines = one.decode().split("\n")
    assert len(lines) == 8 and lines[4] == "<KeyCount>1</KeyCount><MaxKeys>5</MaxKeys>"
    assert lines[6].startswith("<Contents><Key>k</Key>")


def test_version_1_listing_document_lines(open_service, capsys):
    _, url = open_service
    for key in ["a/1", "a/2", "b"]:
        talk(url, request_bytes("PUT", "/qz7/" + key, [("Content-Length", "1")], b"x"))
    (_, _, first), _ = talk(url, request_bytes("GET", "/qz7?delimiter=/&max-keys=1"))
    assert first.decode().split("\n") == [
        '<?xml version="1.0" encoding="UTF-8"?>', '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
        "<Name>qz7</Name>", "<Prefix></Prefix>", "<Marker></Marker>", "<NextMarker>a/</NextMarker>",
        "<MaxKeys>1</MaxKeys>", "<Delimiter>/</Delimiter>", "<IsTruncated>true</IsTruncated>",
        "<CommonPrefixes><Prefix>a/</Prefix></CommonPrefixes>", "</ListBucketResult>"]
    (_, _, rest), _ = talk(url, request_bytes("GET", "/qz7?delimiter=/&marker=a/"))
    lines = rest.decode().split("\n")
    assert lines[4:8] == ["<Marker>a/</Marker>", "<MaxKeys>1000</MaxKeys>", "<Delimiter>/</Delimiter>",
                          "<IsTruncated>false</IsTruncated>"]
    assert [line[:24] for line in lines[8:]] == ["<Contents><Key>b</Key><L", "</ListBucketResult>"]
    # Without a delimiter a client goes on after the last key: no NextMarker.
    (_, _, keys), _ = talk(url, request_bytes("GET", "/qz7?max-keys=1&marker=a/1"))
    assert "<Key>a/2</Key>" in keys.decode() and "NextMarker" not in keys.decode()


@pytest.mark.parametrize("value", ["text/csv\r\n folded", "text/csv\r\n\tfolded", "text/\x00csv", "text/\x7fcsv"])
def test_content_type_that_cannot_be_sent_back_is_refused(open_service, value, capsys):
    svc, url = open_service
    put = request_bytes("PUT", "/qz7/k", [("Content-Type", value), ("Content-Length", "3")], b"abc")
    (code, _, body), _ = talk(url, put)
    assert (code, body) == (400, xml_error("InvalidArgument", "Content-Type"))
    assert svc.store.list_keys() == []


def test_stats_document(open_service, capsys):
    svc, url = open_service
    talk(url, request_bytes("PUT", "/qz7/a", [("Content-Length", "3")], b"abc"))
    talk(url, request_bytes("GET", "/qz7/a", [("Range", "bytes=1-")]))
    (code, hs, body), _ = talk(url, request_bytes("POST", "/_qz7/stats?x=1", [("Content-Length", "2")], b"{}"))
    import json
    doc = json.loads(body)
    assert code == 200 and dict(hs)["Content-Type"] == "application/json"
    assert list(doc) == ["puts", "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes", "bytes_served",
                         "sql_bytes_read", "sql_block_bytes", "sql_rows", "objects", "uptime_s", "pushdown_bytes_saved",
                         "decodes", "decoded_copy_hits", "decoded_copy_bytes", "decoded_copy_bound", "decoded_copies",
                         "decoded_copy_busy", "memory_budget", "work_admitted", "work_waited", "work_peak_bytes",
                         "work_abandoned", "etags_learnt", "memory_small_share", "staged_waiting",
                         "staged_compressed", "staged_superseded", "decoded_copy_taken_back",
                         "decoded_reader_copies", "decoded_reader_copy_bytes"]
    assert (doc["puts"], doc["gets"], doc["bytes_served"], doc["objects"]) == (1, 1, 2, 1)


def test_stats_refused_to_other_clients(open_service):
    _, url = open_service
    with socket.socket(socket.AF_INET6) as s:
        try:
            s.bind(("::1", 0))
        except OSError:
            pytest.skip("no IPv6 loopback")
    # 127.0.0.2 is loopback to the system but not to the ticker.
    reply = raw_request(url, request_bytes("GET", "/_qz7/stats"), source=("127.0.0.2", 0))
    (code, _, body), _ = first_reply(reply)
    assert code == 403 and body == xml_error("AccessDenied", "ticker is loopback-only")


# ---- signatures and payloads --------------------------------------------------------

def test_continue_only_after_the_signature(signed, capsys):
    svc, url = signed
    body = b"payload!"
    good = signed_headers("PUT", "/qz7/k", [("Expect", "100-continue"), ("Content-Length", str(len(body)))],
                          payload=hashlib.sha256(body).hexdigest())
    with socket.create_connection(host_port(url), timeout=10) as s:
        s.sendall(request_bytes("PUT", "/qz7/k", good, host=None))
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n")
        s.sendall(body)
        s.settimeout(ANSWER_WAIT)
        got = b""
        while b"x-qz7-ratio" not in got:
            got += s.recv(4096)
    assert b" 200 OK" in got and svc.store.get("k") == body
    bad = [(k, v.replace("Signature=", "Signature=0")) if k == "Authorization" else (k, v) for k, v in good]
    with socket.create_connection(host_port(url), timeout=10) as s:
        s.sendall(request_bytes("PUT", "/qz7/k2", bad, host=None))
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    (code, hs, _), rest = first_reply(reply)
    assert code == 403 and ("Connection", "close") in hs and b"100 Continue" not in reply


@pytest.mark.parametrize("claimed,ok", [
    (lambda b: hashlib.sha256(b).hexdigest(), True),
    (lambda b: hashlib.sha256(b).hexdigest().upper(), False),
    (lambda b: "", False),
    (lambda b: "UNSIGNED-PAYLOAD", True),
    (lambda b: None, True),
])
def test_payload_hash(signed, claimed, ok, capsys):
    svc, url = signed
    body = b"some bytes"
    h = signed_headers("PUT", "/qz7/p", [("Content-Length", str(len(body)))], payload=claimed(body))
    (code, _, got), _ = talk(url, request_bytes("PUT", "/qz7/p", h, body, host=None))
    if ok:
        assert code == 200 and svc.store.get("p") == body
    else:
        assert (code, got) == (403, xml_error("AccessDenied", "payload hash mismatch"))
        assert svc.store.list_keys() == []


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


def aws_chunks(data, sizes, trailer=None):
    out, pos = b"", 0
    for n in sizes:
        out += b"%x\r\n" % n + data[pos:pos + n] + b"\r\n"
        pos += n
    out += b"0\r\n"
    if trailer:
        out += trailer.encode() + b"\r\n"
    return out + b"\r\n"


@pytest.mark.parametrize("case,status,code", [
    ("good", 200, None),
    ("gzip", 200, None),
    ("large", 200, None),
    ("bad-checksum", 400, "BadDigest"),
    ("short-length", 400, "IncompleteBody"),
    ("cut", 400, "IncompleteBody"),
    ("garbage", 400, "IncompleteBody"),
])
def test_aws_chunked_unsigned_trailer(service, case, status, code, capsys):
    svc, url = service()
    data = b"0123456789" * 500
    sizes = [2000, 2000, 1000]
    if case == "large":  # chunks and their framing straddle the pieces the body is read in
        data = b"".join(b"%07d," % i for i in range(400000))
        sizes = [700001] * 4 + [len(data) - 4 * 700001]
    checksum = crc32_b64(data if case != "bad-checksum" else data + b"!")
    raw = aws_chunks(data, sizes, f"x-amz-checksum-crc32:{checksum}")
    declared = len(data) - (1 if case == "short-length" else 0)
    if case == "cut":
        raw = raw[:3000]
    if case == "garbage":
        raw = b"zz\r\n" + raw
    # The aws-chunked coding frames the upload; only the object's own coding is kept.
    encoding = "aws-chunked, gzip" if case == "gzip" else "aws-chunked"
    h = [("x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"), ("Content-Encoding", encoding),
         ("x-amz-decoded-content-length", str(declared)), ("x-amz-trailer", "x-amz-checksum-crc32"),
         ("Content-Length", str(len(raw)))]
    (got, _, body), _ = talk(url, request_bytes("PUT", "/qz7/a", h, raw))
    assert got == status
    if code:
        assert f"<Code>{code}</Code>".encode() in body and svc.store.list_keys() == []
    else:
        assert svc.store.get("a") == data
        (_, headers, _), _ = talk(url, request_bytes("HEAD", "/qz7/a"), head=True)
        assert dict(headers).get("Content-Encoding") == ("gzip" if case == "gzip" else None)


@pytest.mark.parametrize("sha,framed,trailer", [
    ("STREAMING-UNSIGNED-PAYLOAD-TRAILER", True, None),
    ("STREAMING-UNSIGNED-PAYLOAD-TRAILER", True, "x-amz-checksum-sha256:{sha256}"),
    ("UNSIGNED-PAYLOAD", False, None),
], ids=["framed without a trailer", "framed with another trailer", "plain body"])
def test_an_announced_trailer_that_never_comes_is_refused(service, sha, framed, trailer):
    svc, url = service()
    data = b"0123456789" * 500
    sha256 = base64.b64encode(hashlib.sha256(data).digest()).decode()
    raw = aws_chunks(data, [3000, 2000], trailer and trailer.format(sha256=sha256)) if framed else data
    h = [("x-amz-content-sha256", sha), ("x-amz-trailer", "x-amz-checksum-crc32"), ("Content-Length", str(len(raw)))]
    if framed:
        h += [("Content-Encoding", "aws-chunked"), ("x-amz-decoded-content-length", str(len(data)))]
    (got, _, body), _ = talk(url, request_bytes("PUT", "/qz7/a", h, raw))
    assert (got, body) == (400, xml_error("MalformedTrailerError", "the trailer announced in x-amz-trailer never "
                                                                   "came: x-amz-checksum-crc32"))
    assert svc.store.list_keys() == []


def signed_chunks(data, sizes, seed, date, scope, tamper=False):
    out, pos, prev = b"", 0, seed
    for n in list(sizes) + [0]:
        chunk = data[pos:pos + n]
        pos += n
        sts = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", date, scope, prev, EMPTY, hashlib.sha256(chunk).hexdigest()])
        sig = signature(SK, *scope.split("/")[:3], sts)
        if tamper and n == 0:
            sig = "0" * 64
        out += b"%x;chunk-signature=%s\r\n" % (n, sig.encode()) + chunk + b"\r\n"
        prev = sig
    return out


@pytest.mark.parametrize("tamper", [False, True])
def test_aws_chunked_signed(signed, tamper, capsys):
    svc, url = signed
    data = b"signed chunks " * 300
    extra = [("Content-Encoding", "aws-chunked"), ("x-amz-decoded-content-length", str(len(data)))]
    h = signed_headers("PUT", "/qz7/s", extra, payload="STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
    auth = dict(h)["Authorization"]
    seed = auth.rsplit("Signature=", 1)[1]
    scope = auth.split("Credential=")[1].split(",")[0].split("/", 1)[1]
    raw = signed_chunks(data, [1000, 1000, len(data) - 2000], seed, dict(h)["x-amz-date"], scope, tamper)
    (code, _, body), _ = talk(url, request_bytes("PUT", "/qz7/s", h + [("Content-Length", str(len(raw)))], raw,
                                                 host=None))
    if tamper:
        assert (code, body) == (403, xml_error("AccessDenied", "chunk signature mismatch"))
        assert svc.store.list_keys() == []
    else:
        assert code == 200 and svc.store.get("s") == data


def test_other_streaming_forms_are_not_implemented(service):
    _, url = service()
    h = [("x-amz-content-sha256", "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"), ("Content-Length", "5")]
    (code, _, body), _ = talk(url, request_bytes("PUT", "/qz7/x", h, b"0\r\n\r\n"))
    assert code == 501


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.binary(max_size=300), st.sampled_from(["raw", "chunked", "aws"]))
def test_fuzzed_requests_get_an_answer_or_a_close(open_service, junk, form):
    svc, url = open_service
    if form == "raw":
        data = junk
    elif form == "chunked":
        data = request_bytes("PUT", "/qz7/f", [("Transfer-Encoding", "chunked")], junk)
    else:
        data = request_bytes("PUT", "/qz7/f", [("x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"),
                                               ("x-amz-decoded-content-length", "3"),
                                               ("Content-Length", str(len(junk)))], junk)
    raw_request(url, data)  # returns once the service closes: no hang
    if form == "aws" and svc.store.list_keys():
        assert len(svc.store.get("f")) == 3  # the decoded data, never the framing
    (code, _, _), _ = talk(url, request_bytes("GET", "/qz7/"))
    assert code == 200
