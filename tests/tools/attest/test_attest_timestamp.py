"""The RFC 3161 request and its round trip through a local authority."""
import hashlib
import os
import subprocess
import urllib.error

import pytest

import qz7_attest
from attest_checks import verify_token

PREFIX = bytes.fromhex("30390201013031300d060960864801650304020105000420")
SUFFIX = bytes.fromhex("0101ff")
DIGEST = hashlib.sha256(b"attested table").hexdigest()


@pytest.fixture
def out(tmp_path):
    """An empty folder for tokens."""
    (tmp_path / "out").mkdir()
    return tmp_path / "out"


def test_request_of_zero_digest():
    req = qz7_attest._build_tsq(bytes(32))
    assert req == PREFIX + bytes(32) + SUFFIX and len(req) == 59 and req[:2] == b"\x30\x39"


@pytest.mark.parametrize("length", [0, 31, 33, 64])
def test_request_needs_exactly_32_bytes(length):
    with pytest.raises(AssertionError):
        qz7_attest._build_tsq(bytes(length))


def test_request_equals_openssl_ts_query(tmp_path):
    for digest in (DIGEST, hashlib.sha256(b"").hexdigest(), "ff" * 32):
        subprocess.run(["openssl", "ts", "-query", "-digest", digest, "-sha256", "-cert", "-no_nonce",
                        "-out", str(tmp_path / "q.tsq")], check=True, capture_output=True)
        assert qz7_attest._build_tsq(bytes.fromhex(digest)) == (tmp_path / "q.tsq").read_bytes()


def test_round_trip_through_the_local_authority(authority, pki, out):
    token = out / "t.tsr"
    granted, size = qz7_attest.rfc3161_timestamp(DIGEST, str(token), authority.url)
    assert granted is True and size == token.stat().st_size > 200
    check = verify_token(pki, DIGEST, token)
    assert check.returncode == 0 and "Verification: OK" in check.stdout
    [(method, path, headers, body)] = authority.requests
    assert (method, path, body) == ("POST", "/tsr", qz7_attest._build_tsq(bytes.fromhex(DIGEST)))
    assert headers["Content-Type"] == "application/timestamp-query"


def test_the_default_authority_is_read_at_each_call(authority, monkeypatch, out):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    token = out / "t.tsr"
    token.write_bytes(b"an older token")
    assert qz7_attest.rfc3161_timestamp(root_hash_hex=DIGEST.upper(), out_path=str(token))[0] is True
    assert authority.requests[0][3] == qz7_attest._build_tsq(bytes.fromhex(DIGEST))
    assert verify_token(authority.pki, DIGEST, token).returncode == 0


@pytest.mark.parametrize("mode, size", [("garbage", 300), ("200-bytes", 200), ("modified", None),
                                        ("other-digest", None)])
def test_a_reply_that_fails_the_sanity_test_is_saved(authority, out, mode, size):
    authority.mode = mode
    token = out / "t.tsr"
    digest = bytes(range(32)).hex()
    granted, got = qz7_attest.rfc3161_timestamp(digest, str(token), authority.url)
    assert granted is False and got == token.stat().st_size
    assert size is None or got == size


@pytest.mark.parametrize("mode, error, text", [
    ("500", urllib.error.HTTPError, "HTTP Error 500: Internal Server Error"),
    ("302", urllib.error.HTTPError, "HTTP Error 302: Found"),
    ("huge", ValueError, "time-stamp reply larger than 1 MiB"),
])
def test_bad_answers_write_no_file(authority, out, mode, error, text):
    authority.mode = mode
    (out / "t.tsr").write_bytes(b"an older token")
    with pytest.raises(error, match=text):
        qz7_attest.rfc3161_timestamp(DIGEST, str(out / "t.tsr"), authority.url)
    assert os.listdir(out) == ["t.tsr"] and (out / "t.tsr").read_bytes() == b"an older token"
    assert [r[1] for r in authority.requests] == ["/tsr"]  # a redirect is not followed


@pytest.mark.parametrize("digest, tsa, error", [
    ("xyz", None, ValueError),
    (DIGEST[:-1], None, ValueError),
    (DIGEST[:-2], None, AssertionError),
    (DIGEST, "ftp://127.0.0.1/tsr", ValueError),
    (DIGEST, "file:///etc/passwd", ValueError),
])
def test_bad_arguments_send_nothing(authority, out, digest, tsa, error):
    with pytest.raises(error):
        qz7_attest.rfc3161_timestamp(digest, str(out / "t.tsr"), tsa or authority.url)
    assert authority.requests == [] and os.listdir(out) == []


def test_an_unreachable_authority(authority, out):
    url = authority.url
    authority.close()
    with pytest.raises(urllib.error.URLError):
        qz7_attest.rfc3161_timestamp(DIGEST, str(out / "t.tsr"), url)
    assert os.listdir(out) == []


def test_https_certificates_are_checked(tls_authority, pki, out, monkeypatch):
    with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
        qz7_attest.rfc3161_timestamp(DIGEST, str(out / "t.tsr"), tls_authority.url)
    assert tls_authority.requests == [] and os.listdir(out) == []
    monkeypatch.setenv("SSL_CERT_FILE", str(pki / "ca.crt"))
    assert qz7_attest.rfc3161_timestamp(DIGEST, str(out / "t.tsr"), tls_authority.url)[0] is True


def test_a_token_that_cannot_be_written(authority, out):
    with pytest.raises(FileNotFoundError):
        qz7_attest.rfc3161_timestamp(DIGEST, str(out / "no" / "t.tsr"), authority.url)
    assert len(authority.requests) == 1
