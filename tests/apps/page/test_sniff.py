"""Header sniffing and the number test."""
from __future__ import annotations

import pytest
from hypothesis import given, settings, strategies as st

import qz7_page


class Weird:
    def __float__(self):
        raise KeyError("not a number kind of error")


@pytest.mark.parametrize("value", [
    "1", " 5 ", "-0.5", ".5", "5.", "1e5", "1E-5", "+1_000", "1e1_0", "\u0663", "\u3000 7\u2028", "inf", "-Infinity",
    "nAn", "", "  ", "0x10", "1,000", "5%", "$5", "N/A", "1__0", "_1", "e5", "1e", "--1", "infinit", None, [], 5, 2.5,
    True, b"12", "\ufeff1",
])
def test_is_number_is_exactly_the_interpreters_float(value):
    try:
        float(value)
        want = True
    except (ValueError, TypeError):
        want = False
    assert qz7_page._is_number(value) is want


def test_is_number_passes_other_errors_on():
    with pytest.raises(KeyError):
        qz7_page._is_number(Weird())


@pytest.mark.parametrize("content,delim,labels", [
    (b"id,name,age\n1,a,2\n", ",", ["id", "name", "age"]),
    (b"id,name,age\n", ",", None),
    (b"id,name,age", ",", None),
    (b"", ",", None),
    (b"id,name\n\n", ",", ["id", "name"]),                    # a second line of only a line end counts
    (b"id,name\r\n1,2\r\n", ",", ["id", "name"]),
    (b"id,name\r1,2\r", ",", ["id", "name"]),
    (b"id,name\r", ",", None),                                  # a lone CR ends the only line
    (b"id,name\r\n", ",", None),
    (b"2024,sales\n1,2\n", ",", None),
    *[(f"x,{n}\n1,2\n".encode(), ",", None) for n in ["nan", "INF", "1e5", "-0.5", ".5", "1_000", " 7 "]],
    (b"x,0x10\n1,2\n", ",", ["x", "0x10"]),
    (b"name,,age\n1\n", ",", None),
    (b"a,b,\n1\n", ",", None),
    (b"a,  \n1\n", ",", None),
    (b" a , b \n1\n", ",", ["a", "b"]),
    (b"\xe3\x80\x80a\xe3\x80\x80,b\n1\n", ",", ["a", "b"]),   # U+3000 is white space
    (b"onefield\n1\n", ",", None),
    (b"a;b;c\n1\n", ",", None),
    (b"a;b;c\n1\n", ";", ["a", "b", "c"]),
    (b"a\tb\n1\t2\n", "\t", ["a", "b"]),
    (b"a::b::c\n1\n", "::", ["a", "b", "c"]),
    (b"\xef\xbb\xbfid,name\n1,2\n", ",", ["\ufeffid", "name"]),
    (b"caf\xe9,b\xff\n1\n", ",", ["caf\ufffd", "b\ufffd"]),
    (b'"last, first",age\n1\n', ",", ['"last', 'first"', "age"]),
    (b"a,a\n1\n", ",", ["a", "a"]),
])
def test_sniff_header(tmp_path, content, delim, labels):
    path = tmp_path / "t.csv"
    path.write_bytes(content)
    assert qz7_page._sniff_header(str(path), delim) == labels


def test_unreadable_paths_give_none(tmp_path):
    assert qz7_page._sniff_header(str(tmp_path / "missing.csv"), ",") is None
    assert qz7_page._sniff_header(str(tmp_path), ",") is None


@pytest.mark.parametrize("split", [0, 1, 2])
def test_a_line_end_across_read_slices(tmp_path, split):
    """A first line of about 1 MiB, its CR LF around the reader's slice boundary."""
    first = b"a," + b"x" * ((1 << 20) - 3 - 1 + split) + b"\r\n"
    path = tmp_path / "t.csv"
    path.write_bytes(first + b"1,2\n")
    labels = qz7_page._sniff_header(str(path), ",")
    assert labels is not None and labels[1] == "x" * ((1 << 20) - 4 + split)


def interpreter_sniff(path, delim):
    """The header rule on the first two lines as the interpreter's text reader gives them."""
    with open(path, encoding="utf-8", errors="replace", newline="") as f:
        first, second = f.readline(), f.readline()
    if not first or not second:
        return None
    fields = first.rstrip("\r\n").split(delim)
    if len(fields) < 2 or any(not f.strip() or qz7_page._is_number(f) for f in fields):
        return None
    return [f.strip() for f in fields]


@settings(max_examples=150, deadline=None)
@given(st.lists(st.sampled_from([b"a", b"1", b",", b" ", b"\r", b"\n", b"\xe9", b"\xe2\x80", b"e", b".", b"_",
                                 b"\xc2\x85", b"\xe3\x80\x80", b"inf"]), max_size=24))
def test_sniff_header_reads_lines_as_the_interpreter_does(tmp_path_factory, pieces):
    path = tmp_path_factory.mktemp("sniff") / "t.csv"
    path.write_bytes(b"".join(pieces))
    assert qz7_page._sniff_header(str(path), ",") == interpreter_sniff(path, ",")
