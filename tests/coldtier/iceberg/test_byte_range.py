"""parse_byte_range: the Range values every HTTP object service answers the same way."""
import pytest

import iceberg_front
from iceberg_front import RangeNotSatisfiable, parse_byte_range

BIG = "9" * 40  # far past 64 bits
SUFFIX = "suffix length must be positive"
R416 = RangeNotSatisfiable

CASES = [
    # (value, total, outcome): a pair, None, ValueError (optionally with its message), or R416
    (None, 1000, None),
    ("", 1000, None),
    ("items=0-5", 1000, None),
    ("Bytes=0-5", 1000, None),
    (" bytes=0-5", 1000, None),
    ("bytes=0-499", 1000, (0, 499)),
    ("bytes=0-0", 1000, (0, 0)),
    ("bytes=999-999", 1000, (999, 999)),
    ("bytes=500-", 1000, (500, 999)),
    ("bytes=500", 1000, (500, 999)),
    ("bytes=0-5000", 1000, (0, 999)),
    ("bytes=-200", 1000, (800, 999)),
    ("bytes=-1000", 1000, (0, 999)),
    ("bytes=-5000", 1000, (0, 999)),
    ("bytes=-0", 1000, (ValueError, SUFFIX)),
    ("bytes=--5", 1000, (ValueError, SUFFIX)),
    ("bytes=", 1000, ValueError),
    ("bytes=-", 1000, ValueError),
    ("bytes=abc-", 1000, ValueError),
    ("bytes=0-x", 1000, ValueError),
    ("bytes=-x", 1000, ValueError),
    ("bytes=0-1,5-9", 1000, ValueError),
    ("bytes=0-99, 200-299", 1000, ValueError),
    ("bytes= 0 - 5 ", 1000, (0, 5)),
    ("bytes=\t0\t-\t5\t", 1000, (0, 5)),
    ("bytes= -5", 1000, ValueError),
    ("bytes=+5-+9", 1000, (5, 9)),
    ("bytes=1000-", 1000, R416),
    ("bytes=1000-2000", 1000, R416),
    ("bytes=500-400", 1000, R416),
    ("bytes=5--3", 1000, R416),
    ("bytes=0-", 0, R416),
    ("bytes=-5", 0, R416),
    ("bytes=0-0", 0, R416),
    ("bytes=-0", 0, (ValueError, SUFFIX)),
    (None, 0, None),
    ("bytes=0-", 0, R416),
    # numbers past 64 bits: a start is outside, an end is clamped, a suffix takes everything
    (f"bytes={BIG}-", 1000, R416),
    (f"bytes=0-{BIG}", 1000, (0, 999)),
    (f"bytes=-{BIG}", 1000, (0, 999)),
    (f"bytes=5--{BIG}", 1000, R416),
    (f"bytes=--{BIG}", 1000, (ValueError, SUFFIX)),
    (f"bytes=-{BIG}", 0, R416),
    ("bytes=9223372036854775807-", 1000, R416),
    ("bytes=0-9223372036854775808", 1000, (0, 999)),
    ("bytes=-9223372036854775808", 1000, (0, 999)),
    ("bytes=0-5\ud800", 1000, ValueError),
    ("bytes=0-５", 1000, ValueError),
    ("bytes=1-2-3", 1000, ValueError),
]


@pytest.mark.parametrize("value,total,outcome", CASES)
def test_case_table(value, total, outcome):
    if outcome is R416:
        with pytest.raises(RangeNotSatisfiable) as info:
            parse_byte_range(value, total)
        assert info.value.args == ()
    elif outcome is ValueError or isinstance(outcome, tuple) and outcome[0] is ValueError:
        with pytest.raises(ValueError) as info:
            parse_byte_range(value, total)
        if isinstance(outcome, tuple):
            assert str(info.value) == outcome[1]
    else:
        assert parse_byte_range(value, total) == outcome


def test_the_two_errors_are_of_unrelated_kinds():
    assert RangeNotSatisfiable.__bases__ == (Exception,)
    assert RangeNotSatisfiable.__doc__ == "The range is syntactically valid but lies outside the entity (HTTP 416)."
    assert RangeNotSatisfiable.__module__ == "iceberg_front"
    with pytest.raises(RangeNotSatisfiable):
        try:
            parse_byte_range("bytes=2000-", 1000)
        except ValueError:
            pytest.fail("a value-error handler caught RangeNotSatisfiable")
    with pytest.raises(ValueError):
        try:
            parse_byte_range("bytes=x-", 1000)
        except RangeNotSatisfiable:
            pytest.fail("a RangeNotSatisfiable handler caught a value error")


def test_arguments_by_keyword_and_bad_kinds():
    assert parse_byte_range(rng="bytes=1-2", total=10) == (1, 2)
    with pytest.raises(TypeError):
        parse_byte_range(b"bytes=0-1", 10)
    with pytest.raises(ValueError):
        parse_byte_range("bytes=0-1", -1)


def test_module_surface():
    assert iceberg_front.QZ7_SUFFIX == ".qz7"
