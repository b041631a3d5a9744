"""A download resumed as browsers and download tools resume it (a Range from where it
stopped, with If-Range naming the version it holds) after the object changed: every
HTTP object service sends the new version whole (200), never the new version's bytes
from that offset, which joined to the old start make a file of neither version. Only
an If-Range that names the version served gets the range: its entity tag compared
strongly (a weak or unquoted tag never matches), or a date that is exactly its
Last-Modified, a second or more in the past. Conditional reads are answered as RFC 9110
orders them, a date in any of its three forms; several ranges in one Range get the
whole object."""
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


DAY_NAMES = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def http_dates(second):
    """A UTC second as the three forms of an HTTP date: IMF-fixdate, RFC 850 (a year of
    two digits) and asctime."""
    t = time.gmtime(second)
    rfc850 = (f"{DAY_NAMES[t.tm_wday]}, {t.tm_mday:02d}-{MONTHS[t.tm_mon - 1]}-{t.tm_year % 100:02d} "
              f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d} GMT")
    return {"IMF-fixdate": email.utils.formatdate(second, usegmt=True), "RFC 850": rfc850,
            "asctime": time.asctime(t)}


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

    cases = {
        "the ETag of the version before": (old_etag, False),
        "the ETag now": (etag, True),
        "the ETag now, weak": ("W/" + etag, False),
        "the ETag now, unquoted": (etag.strip('"'), False),
        "the Last-Modified now": (modified, True),
        "no validator": ("bogus", False),
    }
    for form, date in http_dates(second).items():
        cases[f"the Last-Modified now, {form}"] = (date, True)
    for shift, when in ((-1, "a second before"), (1, "a second after")):
        for form, date in http_dates(second + shift).items():
            cases[f"{when} the Last-Modified, {form}"] = (date, False)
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
    other = '"0123456789abcdef0123456789abcdef"'
    # Two-digit years: 1994 (2094 is more than 50 years ahead), and ten years from now.
    in_1994, ahead = "Sunday, 06-Nov-94 08:49:37 GMT", http_dates(second + 10 * 365 * 86400)["RFC 850"]
    # An IMF-fixdate of the right second whose day's name is wrong is no date.
    wrong_day = http_dates(second + 86400)["IMF-fixdate"][:5] + modified[5:]
    cases = {
        "If-Match: the ETag": ({"If-Match": etag}, 200),
        "If-Match: the ETag, weak": ({"If-Match": "W/" + etag}, 412),
        "If-Match: another": ({"If-Match": other}, 412),
        "If-Match: any": ({"If-Match": "*"}, 200),
        "If-None-Match: the ETag": ({"If-None-Match": etag}, 304),
        "If-None-Match: the ETag, weak": ({"If-None-Match": "W/" + etag}, 304),
        "If-None-Match: another": ({"If-None-Match": other}, 200),
        "If-Unmodified-Since: 1994, RFC 850": ({"If-Unmodified-Since": in_1994}, 412),
        "If-Modified-Since: 1994, RFC 850": ({"If-Modified-Since": in_1994}, 200),
        "If-Unmodified-Since: ten years ahead, RFC 850": ({"If-Unmodified-Since": ahead}, 200),
        "If-Modified-Since: ten years ahead, RFC 850": ({"If-Modified-Since": ahead}, 304),
        # A date that is none is ignored.
        "If-Unmodified-Since: no date": ({"If-Unmodified-Since": "yesterday"}, 200),
        "If-Unmodified-Since: the wrong day's name": ({"If-Unmodified-Since": wrong_day}, 200),
        "If-Modified-Since: the wrong day's name": ({"If-Modified-Since": wrong_day}, 200),
        # If-Match is evaluated first; If-None-Match, when sent, stands for the date.
        "If-Match another, If-None-Match the ETag": ({"If-Match": other, "If-None-Match": etag}, 412),
        "If-None-Match another, If-Modified-Since its date": ({"If-None-Match": other, "If-Modified-Since": modified},
                                                              200),
    }
    for form, date in http_dates(second).items():
        cases[f"If-Unmodified-Since: its date, {form}"] = ({"If-Unmodified-Since": date}, 200)
        cases[f"If-Modified-Since: its date, {form}"] = ({"If-Modified-Since": date}, 304)
    for form, date in http_dates(second - 1).items():
        cases[f"If-Unmodified-Since: a second before, {form}"] = ({"If-Unmodified-Since": date}, 412)
        cases[f"If-Modified-Since: a second before, {form}"] = ({"If-Modified-Since": date}, 200)
    answers, expected = {}, {}
    for case, (conditions, status) in cases.items():
        got_status, headers, got = service.get(conditions)
        answers[case] = (got_status, digest(got) if got_status == 200 else len(got) if got_status == 304 else None)
        expected[case] = (status, digest(body) if status == 200 else 0 if status == 304 else None)
    assert answers == expected


def test_several_ranges_get_the_whole_object(service):
    service.place(1)
    status, _, whole = service.get()
    assert status == 200
    total = len(whole)
    cases = {
        "two ranges": ("bytes=0-9,20-29", (200, None, digest(whole))),
        "two ranges, blanks between": ("bytes=0-9 , 20-29", (200, None, digest(whole))),
        "a suffix and a range": ("bytes=-5,0-0", (200, None, digest(whole))),
        "one of them beyond the end": (f"bytes=0-9,{total}-", (200, None, digest(whole))),
        "one range and an empty element": ("bytes=0-9,", (206, f"bytes 0-9/{total}", digest(whole[:10]))),
        "one range malformed": ("bytes=0-9,x-3", (400, None, None)),
        "every range beyond the end": (f"bytes={total}-,{total + 10}-", (416, f"bytes */{total}", None)),
    }
    answers, expected = {}, {}
    for case, (value, (status, content_range, body)) in cases.items():
        got_status, headers, got = service.get({"Range": value})
        answers[case] = (got_status, headers.get("content-range"), digest(got) if body else None)
        expected[case] = (status, content_range, body)
    assert answers == expected
