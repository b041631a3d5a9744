"""A download resumed as browsers and download tools resume it (a Range from where it
stopped, with If-Range naming the version it holds) after the object changed: every
HTTP object service sends the new version whole (200), never the new version's bytes
from that offset, which joined to the old start make a file of neither version. Only
an If-Range that names the version served gets the range: its entity tag compared
strongly (a weak or unquoted tag never matches), or a date that is exactly its
Last-Modified, a second or more in the past."""
import email.utils
import hashlib
import http.client
import shutil
import time

import iceberg_front
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import qz7_cloud
import s3_front

# Where the resumed download goes on from.
OFFSET = 100


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


def plain_version(n):
    return hashlib.sha256(b"%d" % n).digest() * (40 + 10 * n)


def csv_version(n):
    return b"id,city,amount\n" + b"".join(b"%d,Oslo %d,%d.5\n" % (i, n, i * n) for i in range(200 + 50 * n))


def tier_table(root, stage, n):
    """root/t.parquet.qz7 (and its sidecar): the cold tier's archive of version n of a table."""
    stage.mkdir()
    rows = 200 + 50 * n
    pq.write_table(pa.table({"id": range(rows), "v": [f"version {n}"] * rows}), stage / "t.parquet")
    assert iceberg_front.tier_dir_to_qz7(str(stage))["files"] == 1
    for f in stage.iterdir():
        shutil.move(str(f), root / f.name)


def digest(body):
    return hashlib.md5(body).hexdigest()


def request(url, method, target, headers=None, body=None):
    host, port = url.removeprefix("http://").rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


class Service:
    """One service serving one object (a plain file or a table) under target, and how
    the object is replaced by its version n."""

    def __init__(self, kind, what, tmp_path):
        self.kind, self.what, self.tmp_path = kind, what, tmp_path
        root = tmp_path / "root"
        root.mkdir()
        if kind == "cloud service":
            self.server = qz7_cloud.CloudService(str(root))
            self.target = "/qz7/f.bin" if what == "plain file" else "/qz7/t.csv"
        else:
            make = iceberg_front.ColdTierGateway if kind == "cold-tier gateway" else s3_front.S3Gateway
            self.server = make(str(root), cache_dir=str(tmp_path / "cache"))
            prefix = "" if kind == "cold-tier gateway" else "/qz7"
            self.target = prefix + ("/f.bin" if what == "plain file" else "/t.parquet")
        self.root = root
        self.url = self.server.start()

    def place(self, n):
        if self.kind == "cloud service":
            data = plain_version(n) if self.what == "plain file" else csv_version(n)
            assert request(self.url, "PUT", self.target, body=data)[0] == 200
        elif self.what == "plain file":
            (self.root / "f.bin").write_bytes(plain_version(n))
        else:
            tier_table(self.root, self.tmp_path / f"stage{n}", n)

    def get(self, headers=None):
        return request(self.url, "GET", self.target, headers)


@pytest.fixture(params=[(kind, what) for kind in ("cold-tier gateway", "S3 gateway", "cloud service")
                        for what in ("plain file", "table")], ids=lambda p: f"{p[0]}, {p[1]}")
def service(request, tmp_path):
    s = Service(*request.param, tmp_path)
    yield s
    s.server.stop()


def test_a_resumed_download_gets_the_range_only_of_the_version_it_holds(service):
    service.place(1)
    status, headers, before = service.get()
    assert status == 200 and len(before) > OFFSET
    old_etag = headers["etag"]
    service.place(2)
    status, headers, now = service.get()
    assert status == 200 and now != before and headers["etag"] != old_etag
    etag, modified = headers["etag"], headers["last-modified"]
    if service.what == "table" and service.kind != "cloud service":
        assert pq.read_table(pa.BufferReader(now))["v"][0].as_py() == "version 2"
    # A date is a validator of its version only once its second is over.
    second = email.utils.parsedate_to_datetime(modified).timestamp()
    while time.time() < second + 1.05:
        time.sleep(0.05)

    def date(shift):
        return email.utils.formatdate(second + shift, usegmt=True)

    cases = {
        "the ETag of the version before": (old_etag, False),
        "the ETag now": (etag, True),
        "the ETag now, weak": ("W/" + etag, False),
        "the ETag now, unquoted": (etag.strip('"'), False),
        "the Last-Modified now": (modified, True),
        "a second before the Last-Modified": (date(-1), False),
        "a second after the Last-Modified": (date(1), False),
        "no validator": ("bogus", False),
    }
    answers, expected = {}, {}
    for case, (validator, names_it) in cases.items():
        status, headers, body = service.get({"Range": f"bytes={OFFSET}-", "If-Range": validator})
        answers[case] = (status, headers.get("content-range"), headers["etag"], digest(body))
        expected[case] = (206, f"bytes {OFFSET}-{len(now) - 1}/{len(now)}", etag, digest(now[OFFSET:])) \
            if names_it else (200, None, etag, digest(now))
    assert answers == expected


def test_reads_are_conditional_as_rfc_9110_says(service):
    service.place(1)
    status, headers, body = service.get()
    assert status == 200
    etag, modified = headers["etag"], headers["last-modified"]
    second = email.utils.parsedate_to_datetime(modified).timestamp()
    before = email.utils.formatdate(second - 1, usegmt=True)
    other = '"0123456789abcdef0123456789abcdef"'
    cases = {
        "If-Match: the ETag": ({"If-Match": etag}, 200),
        "If-Match: the ETag, weak": ({"If-Match": "W/" + etag}, 412),
        "If-Match: another": ({"If-Match": other}, 412),
        "If-Match: any": ({"If-Match": "*"}, 200),
        "If-Unmodified-Since: its date": ({"If-Unmodified-Since": modified}, 200),
        "If-Unmodified-Since: a second before": ({"If-Unmodified-Since": before}, 412),
        "If-None-Match: the ETag": ({"If-None-Match": etag}, 304),
        "If-None-Match: the ETag, weak": ({"If-None-Match": "W/" + etag}, 304),
        "If-None-Match: another": ({"If-None-Match": other}, 200),
        "If-Modified-Since: its date": ({"If-Modified-Since": modified}, 304),
        "If-Modified-Since: a second before": ({"If-Modified-Since": before}, 200),
        # If-Match is evaluated first; If-None-Match, when sent, stands for the date.
        "If-Match another, If-None-Match the ETag": ({"If-Match": other, "If-None-Match": etag}, 412),
        "If-None-Match another, If-Modified-Since its date": ({"If-None-Match": other, "If-Modified-Since": modified},
                                                              200),
    }
    answers, expected = {}, {}
    for case, (conditions, status) in cases.items():
        got_status, headers, got = service.get(conditions)
        answers[case] = (got_status, digest(got) if got_status == 200 else len(got) if got_status == 304 else None)
        expected[case] = (status, digest(body) if status == 200 else 0 if status == 304 else None)
    assert answers == expected
