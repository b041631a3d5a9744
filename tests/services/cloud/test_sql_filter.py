"""Pushdown compilation and the exact row filter."""
import math

import pytest

import qz7_cloud
from qz7_cloud import _compile_pushdown, _exact_ok, _num


def resolve(col):
    return {"a": 0, "b": 1}[col] if col in ("a", "b") else int(col)


@pytest.mark.parametrize(
    "conditions, predicate",
    [
        ([("a", ">=", 10), ("a", "<=", 20)], {0: (10, 20)}),
        ([("a", ">", 10)], {0: (10, None)}),
        ([("a", "<", 10)], {0: (None, 10)}),
        ([("a", "=", 5)], {0: ("=", 5)}),
        ([("a", ">=", 3), ("a", "<=", 3)], {0: ("=", 3)}),
        ([("a", ">", 3), ("a", "<", 3)], {0: ("=", 3)}),
        ([("a", ">=", 10), ("a", ">=", 20)], {0: (20, None)}),
        ([("a", "<=", 10), ("a", "<=", 5.5)], {0: (None, 5.5)}),
        ([("a", "=", 5), ("a", "=", 7)], {0: (7, 5)}),
        ([("a", ">=", 5), ("a", "<=", 5.0)], {0: ("=", 5)}),
        ([("a", ">=", "m"), ("a", ">=", "c")], {0: ("c", None)}),
        ([("a", "=", "x"), ("a", ">=", "y")], {0: ("y", "x")}),
        ([("a", ">=", "b"), ("a", ">=", 5)], {0: (5, None)}),
        ([("a", ">=", 2**53 + 1), ("a", ">=", 2.0**53)], {0: (2**53 + 1, None)}),
        ([("a", "=", "5"), ("a", "<=", 5)], {0: ("5", 5)}),
        ([("a", ">=", 2), ("0", "<=", 9)], {0: (2, 9)}),
    ],
)
def test_pushdown(conditions, predicate):
    got = _compile_pushdown(conditions, resolve)
    assert got == predicate
    assert [type(v) for p in got.values() for v in p] == [type(v) for p in predicate.values() for v in p]


def test_pushdown_keeps_first_appearance_order_and_resolver_errors():
    got = _compile_pushdown([("b", "<", "k"), ("a", ">", 5), ("b", ">", "a")], resolve)
    assert list(got.items()) == [(1, ("a", "k")), (0, (5, None))]
    with pytest.raises(KeyError):
        _compile_pushdown([("a", "=", 1), ("zz", "=", 1)], lambda c: {"a": 0}[c])


@pytest.mark.parametrize(
    "cell, op, val, expected",
    [
        *[(c, "=", 5, True) for c in ["5", "05", "5.0", "5e0", " 5", '"5"', "+5", "\xa05\x85"]],
        ("5_0", "=", 50, True),
        *[(c, "=", 5, False) for c in ["five", "", "5 5", '""5""', "0x5"]],
        ("5", "=", "5", True),
        ('"5"', "=", "5", True),
        ("05", "=", "5", False),
        ("5.0", "=", "5", False),
        ('"say ""hi"""', "=", 'say "hi"', True),
        ("n", ">=", "m", True),
        ("M", ">=", "m", False),
        ("abc", ">", "ab", True),
        ("ab", "<", "abc", True),
        ("5", ">", 5, False),
        ("5.5", ">", 5, True),
        ("inf", ">", 5, True),
        ("-Infinity", "<", -1e308, True),
        # NaN is above every number
        *[("nan", op, 5, op.startswith(">")) for op in ["=", "<", "<=", ">", ">="]],
        ("NaN", "=", math.nan, True),
        ("-nan", "<", math.inf, False),
        ("7", "<>", 5, False),
        ("7", "!=", 5, False),
        # exact integers (no rounding through doubles)
        ("9007199254740992", "=", 2**53 + 1, False),
        ("9007199254740993", "=", 2**53 + 1, True),
        ("9007199254740993", ">", 2**53, True),
        ("9007199254740993.0", "=", 2**53 + 1, False),
        ("9007199254740993.0", "=", 2**53, True),
        ("1" + "0" * 400, "=", 10**400, True),
        ("1e308", "<", 10**400, True),
        ("inf", ">", 10**400, True),
        ("5", "=", 5.0, True),
        ("5.000000000000001", ">", 5, True),
        # texts meet cells as their UTF-8 bytes (cells are Latin-1 texts of those bytes)
        ("Ã©", "=", "é", True),
        ("é", "=", "é", False),
        ("\xe2\x98\x83", ">", "é", True),
        # values that are no numbers compare as their text
        ("True", "=", True, True),
        ("None", "=", None, True),
        # a blank cell (empty, or a quoted empty) is NULL: no comparison holds
        *[(cell, op, "", False) for cell in ["", '""'] for op in ["=", "<=", ">="]],
        ("", "<", "a", False),
        ('""', "<=", 5, False),
    ],
)
def test_exact_ok(cell, op, val, expected):
    assert _exact_ok(cell, op, val) is expected


@pytest.mark.parametrize(
    "value, expected",
    [(1, True), (1.5, True), (math.nan, True), (True, False), (False, False), ("1", False), (None, False)],
)
def test_num(value, expected):
    assert _num(value) is expected

    class Big(int):
        pass

    assert _num(Big(3)) is True
