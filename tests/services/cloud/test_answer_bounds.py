"""Answers are bounded before the scan: a select or a statement whose projection lists
more entries than allowed, or whose answer would hold too many cells because columns
repeat, is refused with 400, and the service (a child process) stays within 100 MB of
what it held before; projections within the bounds, repeats included, are answered."""
import json
import os
import re
import signal
import subprocess
import sys

import pytest

from s3_helpers import first_reply, post_json as post, raw_request, request_bytes

ROWS = 500
TABLE = "a,b,c\n" + "".join(f"{i},name {i},{i * 7 % 100}\n" for i in range(ROWS))
MiB = 1 << 20
FAR = "bad request: the projection lists 30000 columns; at most 4096 are allowed"
WIDE = ("bad request: the answer would hold up to 501 rows of 4000 cells; at most 1048576 cells are allowed "
        "when columns repeat")


def memory(pid, field):
    """A memory figure of a process in bytes (VmRSS, VmHWM)."""
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(rf"^{field}:\s+(\d+) kB$", status, re.M)[1]) * 1024


@pytest.fixture(scope="module")
def service(modules, tmp_path_factory):
    """The cloud service's command line without credentials, holding the table t."""
    root = tmp_path_factory.mktemp("cloud") / "root"
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_CLOUD_")}
    p = subprocess.Popen([sys.executable, str(modules / "qz7-cloud"), "serve", str(root), "--port", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        url = re.search(r" at (http://127\.0\.0\.1:\d+) ", p.stdout.readline())[1]
        reply = raw_request(url, request_bytes("PUT", "/qz7/t", [("Content-Length", str(len(TABLE)))],
                                               TABLE.encode()))
        assert first_reply(reply)[0][0] == 200
        yield p.pid, url
    finally:
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=30)


@pytest.mark.parametrize("target,body,status,expect", [
    # 30,000 copies of one column (a 90 KB body).
    ("/qz7/t?select", {"select": ["a"] * 30000}, 400, {"error": FAR}),
    ("/qz7/t?select", {"select": [0] * 30000, "limit": 1}, 400, {"error": FAR}),
    # Within the entry cap, but every row 4,000 times over.
    ("/qz7/t?select", {"select": ["b"] * 4000}, 400, {"error": WIDE}),
    ("/sql", {"sql": "SELECT " + ", ".join(["b"] * 30000) + " FROM t"}, 400,
     {"error": FAR.removeprefix("bad request: ")}),
    ("/sql", {"sql": "SELECT " + ", ".join(["b"] * 4000) + " FROM t"}, 400,
     {"error": WIDE.removeprefix("bad request: ")}),
    # Repeats within the bounds are answered.
    ("/qz7/t?select", {"where": {"a": [0, 1]}, "select": ["a", "b", "a"] * 600}, 200,
     {"row_count": 2, "rows": [["0", "name 0", "0"] * 600, ["1", "name 1", "1"] * 600]}),
    ("/sql", {"sql": "SELECT a, a, c FROM t WHERE a = 3"}, 200, {"rows": [["3", "3", "21"]]}),
    ("/sql", {"sql": "SELECT " + ", ".join(["c"] * 2000) + " FROM t LIMIT 500"}, 200, {"row_count": 500}),
])
def test_answers_are_bounded_before_the_scan(service, target, body, status, expect):
    pid, url = service
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what the service holds now
    start = memory(pid, "VmRSS")
    code, doc = post(url, target, body)
    grown = memory(pid, "VmHWM") - start
    print(f"{target} {len(json.dumps(body))} B: {code}, peak {grown / MiB:.1f} MiB above the start")
    assert grown < 100 * MiB
    assert code == status and {k: doc[k] for k in expect} == expect
