"""Request heads on every server built on the HTTP frame: a header line ends only at
CR LF (or LF); a CR anywhere else in a head is refused with 400 before any operation
sees the request, so one line the client sent is never read as two."""
from __future__ import annotations

import pytest

from frame_servers import ask, boto3_client

INJECTED = "text/plain\rX-Injected: yes"
CASES = {
    "a line of its own": ("X-Note", "plain", 200),
    "a bare CR splitting a line": ("X-Note", "plain\rX-Injected: yes", 400),
    "a bare CR at a line's end": ("X-Note", "plain\r", 400),
    "CR CR LF": ("X-Note", "plain\r\r", 400),
}


@pytest.mark.parametrize("name,value,status", CASES.values(), ids=CASES.keys())
def test_a_bare_cr_in_a_head_is_refused(server, name, value, status):
    got, body = ask(server.port, server.request_bytes(headers=[(name, value)]))
    assert got == status, body
    if status == 200:
        assert body == server.expected()
    # The server goes on serving.
    assert server.get() == server.expected()


@pytest.mark.parametrize("server", ["cloud service"], indirect=True)
def test_a_put_whose_content_type_holds_a_bare_cr_stores_nothing(server):
    data = b"id,x\n1,2\n"
    got, _ = ask(server.port, server.request_bytes("PUT", "note.csv", [("Content-Type", INJECTED)], data))
    assert got == 400
    s3 = boto3_client(server.url)
    assert [o["Key"] for o in s3.list_objects_v2(Bucket="qz7").get("Contents", [])] == ["object"]
    # The same PUT without the CR is stored, with its type.
    got, _ = ask(server.port, server.request_bytes("PUT", "note.csv", [("Content-Type", "text/plain")], data))
    assert got == 200
    stored = s3.get_object(Bucket="qz7", Key="note.csv")
    assert (stored["Body"].read(), stored["ContentType"]) == (data, "text/plain")
