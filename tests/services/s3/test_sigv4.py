"""SigV4 verification: the published test-suite vectors under a fixed clock, requests
signed by botocore, the refusals in check order, and hostile Authorization texts."""
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import s3_front
from s3_helpers import EMPTY_SHA256, amz_date, authorization

AK, SK = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
SUITE_DATE = "20150830T123600Z"
HOST = "example.amazonaws.com"
STS_TOKEN = ("AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflf"
             "KD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd"
             "8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iS"
             "IlTJabIQwj2ICCR/oLxBA==")

# (name, method, path, query, extra headers, signed headers, published signature)
VECTORS = [
    ("get-vanilla", "GET", "/", "", {}, "host;x-amz-date",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
    ("get-unreserved", "GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", "", {},
     "host;x-amz-date", "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"),
    ("get-vanilla-query-order-key-case", "GET", "/", "Param2=value2&Param1=value1", {}, "host;x-amz-date",
     "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"),
    ("get-vanilla-query-order-value", "GET", "/", "Param1=value2&Param1=value1", {}, "host;x-amz-date",
     "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"),
    ("get-vanilla-utf8-query", "GET", "/", "%E1%88%B4=bar", {}, "host;x-amz-date",
     "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"),
    ("get-header-value-order", "GET", "/", "", {"my-header1": "value4,value1,value3,value2"},
     "host;my-header1;x-amz-date", "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"),
    ("get-header-key-duplicate", "GET", "/", "", {"my-header1": "value2,value2,value1"},
     "host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"),
    ("get-header-value-trim", "GET", "/", "", {"my-header1": " value1", "my-header2": '"a   b   c"'},
     "host;my-header1;my-header2;x-amz-date", "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"),
    ("post-x-www-form-urlencoded", "POST", "/", "",
     {"content-type": "application/x-www-form-urlencoded",
      "x-amz-content-sha256": hashlib.sha256(b"Param1=value1").hexdigest()},
     "content-type;host;x-amz-date", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"),
    ("post-sts-header-before", "POST", "/", "", {"x-amz-security-token": STS_TOKEN},
     "host;x-amz-date;x-amz-security-token", "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"),
    ("post-sts-header-after", "POST", "/", "", {"x-amz-security-token": STS_TOKEN}, "host;x-amz-date",
     "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"),
]

# Run under a clock frozen at the vectors' time: (case, secret, x-amz-date) -> verdict.
FIXED_CLOCK_SCRIPT = r"""
import json, sys
import s3_front
cases = json.loads(sys.stdin.read())
out = []
for method, path, query, headers, signed, sig, secret, date in cases:
    # The suite signs the digest of the empty body; it reaches the verifier as the
    # (unsigned) payload header.
    h = {"host": "example.amazonaws.com", "x-amz-date": date,
         "x-amz-content-sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", **headers}
    h["authorization"] = ("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                          f"SignedHeaders={signed}, Signature={sig}")
    out.append(s3_front.SigV4Verifier("AKIDEXAMPLE", secret).verify(method, path, query, h))
print(json.dumps(out))
"""


def under_fixed_clock(cases):
    env = dict(os.environ, TZ="UTC")
    r = subprocess.run(["faketime", "-f", "@2015-08-30 12:36:00 x0", sys.executable, "-c", FIXED_CLOCK_SCRIPT],
                       input=json.dumps(cases), capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    return [tuple(v) for v in json.loads(r.stdout)]


def test_published_vectors_and_the_clock_window():
    cases = [[m, p, q, h, s, sig, SK, SUITE_DATE] for _, m, p, q, h, s, sig in VECTORS]
    cases.append(["GET", "/", "", {}, "host;x-amz-date", VECTORS[0][6], "wrong secret", SUITE_DATE])
    # The window is +-900 s of the server clock, both ways; the signature does not
    # cover the date here, so the date check alone decides.
    for date in ["20150830T122100Z", "20150830T125100Z", "20150830T122059Z", "20150830T125101Z"]:
        cases.append(["GET", "/", "", {}, "host;x-amz-date", VECTORS[0][6], SK, date])
    got = under_fixed_clock(cases)
    assert got[:len(VECTORS)] == [(True, "ok")] * len(VECTORS)
    assert got[len(VECTORS)] == (False, "signature mismatch")
    assert got[len(VECTORS) + 1:] == [(False, "signature mismatch")] * 2 + \
        [(False, "request time too far from server time")] * 2


def signed_headers(method="GET", path="/qz7/a.parquet", query="", secret="SK", key="AK", signed=None, **extra):
    """A request signed now, as a standard client signs it; extra headers join it
    (underscores in names become dashes)."""
    h = {"host": "127.0.0.1:9000", "x-amz-date": amz_date(), "x-amz-content-sha256": EMPTY_SHA256}
    h.update({k.replace("_", "-"): v for k, v in extra.items()})
    signed = signed or sorted(h)
    h["authorization"] = authorization(method, path, query, h, signed, key, secret)
    return h


def verify(headers, method="GET", path="/qz7/a.parquet", query=""):
    return s3_front.SigV4Verifier("AK", "SK").verify(method, path, query, headers)


def test_botocore_signed_requests_verify():
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    creds = Credentials("AK", "SK")
    requests = [
        ("GET", "http://127.0.0.1:9000/qz7?list-type=2&prefix=a%2Fb&max-keys=5", b""),
        ("HEAD", "http://127.0.0.1:9000/qz7/a%20b%C3%A9.parquet", b""),
        ("POST", "http://127.0.0.1:9000/qz7/t.parquet?select", b'{"limit": 3}'),
        ("GET", "http://localhost:9000/qz7/x.csv?versionId=1&a=&b", b""),
    ]
    for method, url, body in requests:
        req = AWSRequest(method=method, url=url, data=body)
        S3SigV4Auth(creds, "s3", "eu-west-3").add_auth(req)
        target = url.split("9000", 1)[1]
        path, _, query = target.partition("?")
        headers = {k.lower(): v for k, v in req.headers.items()}
        headers["host"] = url.split("/")[2]
        assert verify(headers, method, path, query) == (True, "ok"), url
        wrong = s3_front.SigV4Verifier("AK", "sk").verify(method, path, query, headers)
        assert wrong == (False, "signature mismatch")


def test_accepted_forms():
    h = signed_headers()
    auth = h["authorization"]
    scheme, rest = auth.split(" ", 1)
    fields = rest.split(", ")
    variants = [
        scheme + " " + ",".join(reversed(fields)),                 # any order, no space after the comma
        scheme + " " + ", ".join(fields) + ",",                    # trailing comma
        scheme + " " + ", ".join(fields + ["Extra=1", "Signature=" + fields[2].split("=")[1]]),
        scheme + " Signature=0000, " + ", ".join(fields),          # a repeated field: the last counts
    ]
    for v in variants:
        assert verify({**h, "authorization": v}) == (True, "ok"), v
    # Scope date, region and service are the client's.
    h2 = {"host": "h", "x-amz-date": amz_date()}
    h2["authorization"] = authorization("GET", "/b/k", "", h2, ["host", "x-amz-date"], "AK", "SK",
                                        scope=("19991231", "mars-north-1", "custom"))
    assert verify(h2, path="/b/k") == (True, "ok")
    # White space: trimmed, inner runs folded; an empty signed value; no payload header.
    h3 = {"host": "h", "x-amz-date": amz_date(), "x-note": " \t a  \t b\u3000c\xa0 ", "x-empty": ""}
    h3["authorization"] = authorization("GET", "/b/k", "", h3, ["host", "x-amz-date", "x-note", "x-empty"], "AK", "SK")
    assert verify(h3, path="/b/k") == (True, "ok")


def test_path_and_query_are_signed_as_sent():
    h = signed_headers(path="/qz7/a%2fb", query="b=2&a=1&a=0&&c")
    assert verify(h, path="/qz7/a%2fb", query="b=2&a=1&a=0&&c") == (True, "ok")
    assert verify(h, path="/qz7/a%2Fb", query="b=2&a=1&a=0&&c") == (False, "signature mismatch")
    assert s3_front._canonical_query("b=2&a=1&a=0&&c") == "a=0&a=1&b=2&c="
    assert s3_front._canonical_query("prefix=a%2fb") == "prefix=a%2fb"
    assert s3_front._canonical_query("") == ""


def replace_field(h, name, value):
    scheme, rest = h["authorization"].split(" ", 1)
    fields = [f if not f.startswith(name + "=") else f"{name}={value}" for f in rest.split(", ")]
    return {**h, "authorization": scheme + " " + ", ".join(fields)}


def cred(h, **parts):
    credential = [f for f in h["authorization"].split(" ", 1)[1].split(", ") if f.startswith("Credential=")][0]
    key, date, region, service, term = credential.split("=", 1)[1].split("/")
    values = dict(key=key, date=date, region=region, service=service, term=term) | parts
    return replace_field(h, "Credential", "/".join(values[k] for k in ["key", "date", "region", "service", "term"]))


def base():
    return signed_headers()


REFUSALS = [
    ("no header", lambda h: {k: v for k, v in h.items() if k != "authorization"}, "missing SigV4 Authorization header"),
    ("bare scheme", lambda h: {**h, "authorization": "AWS4-HMAC-SHA256"}, "missing SigV4 Authorization header"),
    ("lower-case scheme", lambda h: {**h, "authorization": h["authorization"].lower()},
     "missing SigV4 Authorization header"),
    ("other scheme", lambda h: {**h, "authorization": "AWS AK:abc"}, "missing SigV4 Authorization header"),
    ("no Signature", lambda h: {**h, "authorization": h["authorization"].rsplit(", ", 1)[0]},
     "malformed Authorization header"),
    ("spaced Signature", lambda h: {**h, "authorization": h["authorization"].replace("Signature=", "Signature = ")},
     "malformed Authorization header"),
    ("four scope parts", lambda h: replace_field(h, "Credential", "AK/20990101/us-east-1/aws4_request"),
     "malformed Authorization header"),
    ("key with a slash", lambda h: cred(h, key="A/K"), "malformed Authorization header"),
    ("terminator", lambda h: cred(h, term="aws4_requesT"), "unknown access key"),
    ("other key", lambda h: cred(h, key="AK2"), "unknown access key"),
    ("non-ASCII key", lambda h: cred(h, key="AK\xe9"), "unknown access key"),
    ("unknown key before a bad date", lambda h: cred({**h, "x-amz-date": "x"}, key="BK"), "unknown access key"),
    ("no date", lambda h: {k: v for k, v in h.items() if k != "x-amz-date"}, "missing or malformed x-amz-date"),
    ("extended date", lambda h: {**h, "x-amz-date": "2015-08-30T12:36:00Z"}, "missing or malformed x-amz-date"),
    ("second 60", lambda h: {**h, "x-amz-date": "20150830T123660Z"}, "missing or malformed x-amz-date"),
    ("30 February", lambda h: {**h, "x-amz-date": "20240230T000000Z"}, "missing or malformed x-amz-date"),
    ("year 0", lambda h: {**h, "x-amz-date": "00000101T000000Z"}, "missing or malformed x-amz-date"),
    ("hour 24", lambda h: {**h, "x-amz-date": "20240101T240000Z"}, "missing or malformed x-amz-date"),
    ("lower-case t", lambda h: {**h, "x-amz-date": h["x-amz-date"].replace("T", "t")},
     "missing or malformed x-amz-date"),
    ("old time", lambda h: {**h, "x-amz-date": amz_date(time.time() - 1000)}, "request time too far from server time"),
    ("future time", lambda h: {**h, "x-amz-date": amz_date(time.time() + 1000)},
     "request time too far from server time"),
    ("upper-case name", lambda h: replace_field(h, "SignedHeaders", "Host;x-amz-date"),
     "signed header 'Host' absent from request"),
    ("space after ;", lambda h: replace_field(h, "SignedHeaders", "host; x-amz-date"),
     "signed header ' x-amz-date' absent from request"),
    ("quote in name", lambda h: replace_field(h, "SignedHeaders", "host;it's"),
     "signed header \"it's\" absent from request"),
    ("host unsigned", lambda h: replace_field(h, "SignedHeaders", "x-amz-date"), "host and x-amz-date must be signed"),
    ("date unsigned", lambda h: replace_field(h, "SignedHeaders", "host;x-amz-content-sha256"),
     "host and x-amz-date must be signed"),
    ("wrong secret", lambda h: signed_headers(secret="sk"), "signature mismatch"),
    ("upper-case hex", lambda h: replace_field(h, "Signature", h["authorization"].rsplit("=", 1)[1].upper()),
     "signature mismatch"),
    ("non-ASCII signature", lambda h: replace_field(h, "Signature", "\xe9" * 64), "signature mismatch"),
    ("changed payload hash", lambda h: {**h, "x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, "signature mismatch"),
]


@pytest.mark.parametrize("change,reason", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_in_check_order(change, reason):
    assert verify(change(base())) == (False, reason)


def test_configured_key_outside_ascii_is_never_accepted():
    h = signed_headers(key="AK\xe9")
    assert s3_front.SigV4Verifier("AK\xe9", "SK").verify("GET", "/qz7/a.parquet", "", h) == \
        (False, "unknown access key")


@settings(max_examples=300, deadline=None)
@given(st.text(), st.text(alphabet="AWS4-HMAC-SHA256 ,=/;CredntialSgHdrsu\t\xa0\u2028\ud800"))
def test_any_authorization_text_is_a_refusal(text, tail):
    for value in [text, "AWS4-HMAC-SHA256 " + tail, "AWS4-HMAC-SHA256 Credential=AK/x/y/z/aws4_request," + tail]:
        ok, reason = verify({"authorization": value, "x-amz-date": amz_date(), "host": "h"})
        assert ok is False and isinstance(reason, str)


@settings(max_examples=60, deadline=None)
@given(st.binary(max_size=80), st.text(max_size=40), st.text(max_size=20), st.text(max_size=20))
def test_hmac_and_signature_match_the_standard_library(key, msg, secret, scope):
    assert s3_front._hmac(key, msg) == hmac.new(key, msg.encode("utf-8", "surrogatepass"), hashlib.sha256).digest()
    from s3_helpers import signature
    if not any("\ud800" <= c <= "\udfff" for c in secret + scope + msg):
        assert s3_front._sigv4_signature(secret, scope, "r", "s", msg) == signature(secret, scope, "r", "s", msg)
