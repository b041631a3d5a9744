"""The S3 error document and the CSV cell rule."""
import pytest

import s3_front

DECL = b'<?xml version="1.0" encoding="UTF-8"?>\n'


@pytest.mark.parametrize("code,message,inner", [
    ("AccessDenied", "signature mismatch", b"<Code>AccessDenied</Code><Message>signature mismatch</Message>"),
    ("InvalidArgument", "a < b & c", b"<Code>InvalidArgument</Code><Message>a &lt; b &amp; c</Message>"),
    ("X", "&amp; > 'q' \"dq\"", b"<Code>X</Code><Message>&amp;amp; &gt; 'q' \"dq\"</Message>"),
    ("A&B", "caf\xe9\x01", "<Code>A&amp;B</Code><Message>caf\xe9\x01</Message>".encode()),
])
def test_error_document(code, message, inner):
    assert s3_front._xml_error(code, message) == DECL + b"<Error>" + inner + b"</Error>"


def test_error_document_size():
    assert len(s3_front._xml_error("AccessDenied", "signature mismatch")) == 116


Q = '"'


@pytest.mark.parametrize("cell,value", [
    ("S1", "S1"), (Q + "S1" + Q, "S1"), (Q + "a" + Q + Q + "b" + Q, "a" + Q + "b"), (Q + "a,b" + Q, "a,b"),
    (Q + Q, ""), (Q, Q), (Q * 3, Q), (Q * 4, Q), (Q + "abc" + Q + Q, "abc" + Q), (Q + "abc", Q + "abc"),
    ("abc" + Q, "abc" + Q), (" " + Q + "a" + Q, " " + Q + "a" + Q), ("", ""), ("a" + Q + Q + "b", "a" + Q + Q + "b"),
    (Q + "\xe9\u20ac" + Q, "\xe9\u20ac"),
])
def test_csv_cell(cell, value):
    assert s3_front._csv_cell(cell) == value
