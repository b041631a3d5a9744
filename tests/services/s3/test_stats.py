"""The loopback-only statistics document and savings ticker."""
import http.client
import json
import os
import shutil
import time

import pyarrow as pa
import pytest

import s3_front
from s3_helpers import first_reply, host_port, raw_request, request_bytes

KEYS = ["objects_served", "bytes_served", "selects", "select_bytes_read", "select_block_bytes_total", "select_rows",
        "at_rest_bytes", "materialized_known_bytes", "pushdown_bytes_saved", "uptime_s"]


def get(url, target, method="GET", host="localhost"):
    conn = http.client.HTTPConnection(*host_port(url), timeout=30)
    conn.request(method, target, headers={"Host": host})
    r = conn.getresponse()
    return r.status, r.getheaders(), r.read()


@pytest.fixture
def served(gateway, root, tiered):
    tiered(pa.table({"n": list(range(100))}), "a", row_group=10)
    (root / "plain.parquet").write_bytes(b"p" * 10)
    (root / "sub").mkdir()
    (root / "sub" / "x.qz7").write_bytes(b"s" * 1000)
    (root / "dir.qz7").mkdir()
    g = gateway()
    return g, g.start()


def document(url, target="/_qz7/stats"):
    status, headers, body = get(url, target)
    assert status == 200 and dict(headers)["Content-Type"] == "application/json"
    doc = json.loads(body)
    assert body == json.dumps(doc).encode()
    return doc


def test_statistics(served, root):
    g, url = served
    archives = os.stat(root / "a.parquet.qz7").st_size + os.stat(root / "sub" / "x.qz7").st_size
    doc = document(url)
    assert list(doc) == KEYS
    assert doc == dict.fromkeys(KEYS, 0) | {"at_rest_bytes": archives, "uptime_s": doc["uptime_s"]}
    assert 0 <= doc["uptime_s"] <= time.time() - g.t0 + 1
    g._list_objects_xml("", 1000)
    sizes = [s for s, _, _ in g._sizes.values()]
    assert document(url)["materialized_known_bytes"] == sum(sizes) and len(sizes) == 3
    conn = http.client.HTTPConnection(*host_port(url), timeout=30)
    conn.request("POST", "/qz7/a.parquet?select", body=json.dumps({"where": {"n": [0, 9]}}))
    stats = json.loads(conn.getresponse().read())["stats"]
    conn.request("GET", "/qz7/plain.parquet", headers={"Range": "bytes=0-3"})
    conn.getresponse().read()
    doc = document(url + "", "/_qz7/stats?x=1")
    assert doc["selects"] == 1 and doc["select_rows"] == stats["matched"] == 10
    assert doc["select_bytes_read"] == stats["bytes_read"]
    assert doc["select_block_bytes_total"] == stats["total_block_bytes"]
    assert doc["pushdown_bytes_saved"] == stats["total_block_bytes"] - stats["bytes_read"] > 0
    assert (doc["objects_served"], doc["bytes_served"]) == (1, 4)
    (root / "plain.parquet").unlink()
    (root / "gone.qz7").symlink_to(root / "missing")
    later = document(url)
    assert later["materialized_known_bytes"] == doc["materialized_known_bytes"]
    assert later["at_rest_bytes"] == archives


@pytest.mark.parametrize("target,status,message", [
    ("/_qz7/stats/", 404, "/_qz7/stats/"), ("/_qz7/", 404, "/_qz7/"), ("/_qz7/STATS", 404, "/_qz7/STATS"),
    ("/_QZ7/stats", 404, "_QZ7"), ("/%5Fqz7/stats", 404, "_qz7"),
])
def test_other_paths(served, target, status, message):
    _, url = served
    got, headers, body = get(url, target)
    code = "NoSuchKey" if target.startswith("/_qz7/") else "NoSuchBucket"
    assert (got, body) == (status, s3_front._xml_error(code, message))


def test_head_and_ticker(served):
    _, url = served
    status, headers, body = get(url, "/_qz7/stats", "HEAD")
    assert (status, body) == (200, b"") and int(dict(headers)["Content-Length"]) > 100
    status, headers, body = get(url, "/_qz7/ticker")
    assert status == 200 and dict(headers)["Content-Type"] == "text/html; charset=utf-8"
    assert body == s3_front._TICKER_HTML
    page = body.decode()
    assert "<title>QZ-7 savings ticker</title>" in page and "<script src" not in page
    assert "QZ-7 gateway \u2014 live (refreshes every 2s; every number measured, none estimated)" in page


def test_only_loopback_peers(served, gateway):
    _, url = served
    for target in ["/_qz7/stats", "/_qz7/ticker", "/_qz7/other"]:
        (status, _, body), _ = first_reply(raw_request(url, request_bytes("GET", target), source=("127.0.0.2", 0)))
        assert (status, body) == (403, s3_front._xml_error("AccessDenied", "ticker is loopback-only"))
    v6 = gateway(host="::1")
    v6_url = v6.start()
    assert get(v6_url, "/_qz7/stats")[0] == 200


def test_ticker_in_a_browser(served):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    _, url = served
    get(url, "/qz7/a.parquet")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--lang=en-US"):
        options.add_argument(arg)
    driver = webdriver.Chrome(options=options, service=Service(executable_path=shutil.which("chromedriver")))
    try:
        driver.get(url + "/_qz7/ticker")
        deadline = time.time() + 20
        while driver.find_element("id", "served").text == "-":
            assert time.time() < deadline
            time.sleep(0.05)
        doc = document(url)
        shown = {i: driver.find_element("id", i).text for i in ["rest", "served", "sel", "saved", "rows", "up"]}
        assert shown["sel"] == "0" and shown["rows"] == "0" and shown["saved"] == "0 B"
        assert shown["served"] == driver.execute_script("return size(arguments[0])", doc["bytes_served"])
        assert shown["up"].endswith("s") and "m " in shown["up"]
        sizes = [driver.execute_script("return size(arguments[0])", n)
                 for n in [999, 1000, 1001, 1_500_000, 2_500_000_000]]
        assert sizes == ["999 B", "1000 B", "1.0 KB", "1.5 MB", "2.50 GB"]
        assert driver.execute_script("return [uptime(125), uptime(0)]") == ["2m 5s", "0m 0s"]
    finally:
        driver.quit()
