"""Cell splitting, number forms, column typing and zone maps, against the interpreter
(str.split, float(), int(), struct) on hard cases, generated text and the real tables."""
import struct

import pytest
from hypothesis import given, settings, strategies as st

import codec_qcolumnar as q
import qcolumnar_reference as ref

QC = q.QueryableColumnar


def split(line, delim=",", quote_aware=False):
    return QC(delim, quote_aware=quote_aware)._split(line)


# Q stands for a double quote.
@pytest.mark.parametrize("line,naive,aware", [
    ("a,Qb,cQ,d", ["a", "Qb", "cQ", "d"], ["a", "Qb,cQ", "d"]),
    ("a,QxQQyQ,b", ["a", "QxQQyQ", "b"], ["a", "QxQQyQ", "b"]),
    ("a,bQc,d", ["a", "bQc", "d"], ["a", "bQc", "d"]),
    ("a,Qb,c", ["a", "Qb", "c"], ["a", "Qb,c"]),
    ("QabQcd,e", ["QabQcd", "e"], ["QabQcd", "e"]),
    (" Qa,bQ", [" Qa", "bQ"], [" Qa", "bQ"]),
    ("QQ", ["QQ"], ["QQ"]),
    ("QaQQ", ["QaQQ"], ["QaQQ"]),
    (",Qa,bQ", ["", "Qa", "bQ"], ["", "Qa,bQ"]),
    ("a,,b,", ["a", "", "b", ""], ["a", "", "b", ""]),
    ("", [""], [""]),
])
def test_split_table(line, naive, aware):
    def unq(cells):
        return [c.replace("Q", '"') for c in cells]
    line = line.replace("Q", '"')
    assert split(line) == unq(naive) and split(line, quote_aware=True) == unq(aware)


@pytest.mark.parametrize("line,naive,aware", [
    ('x||"a||b"||y', ["x", '"a', 'b"', "y"], ["x", '"a||b"', "y"]),
    ("a|||b", ["a", "|b"], ["a", "|b"]),
])
def test_split_with_a_two_character_delimiter(line, naive, aware):
    assert split(line, "||") == naive and split(line, "||", True) == aware


def test_a_delimiter_that_begins_with_a_quote_opens_a_field_instead():
    assert split('"x,y"z', '"x') == ["", ',y"z']
    assert split('"x,y"z', '"x', True) == ['"x,y"z']


@pytest.mark.parametrize("quote_aware", [False, True])
def test_empty_delimiter_is_refused(quote_aware):
    with pytest.raises(ValueError, match="empty separator"):
        split("abc", "", quote_aware)
    with pytest.raises(ValueError, match="empty separator"):
        q._split_quote_aware("abc", "")


LINE_TEXT = st.text(alphabet='ab",|\t\xe9\u0100\U0001f600', max_size=30)
DELIMS = st.sampled_from([",", "|", "||", '",', "\t", "\u0100", "ab"])


@settings(max_examples=400, deadline=None)
@given(LINE_TEXT, DELIMS)
def test_split_matches_str_split_and_the_quote_rules(line, delim):
    assert split(line, delim) == line.split(delim)
    aware = q._split_quote_aware(line, delim)
    assert aware == ref.split_quote_aware(line, delim) == split(line, delim, True)
    assert delim.join(aware) == line


@pytest.mark.parametrize("v,out", [('"a""b"', 'a""b'), ('""', ""), ('"', '"'), ("x", "x"), ('"a', '"a'),
                                   ('"\u0100"', "\u0100")])
def test_unquote(v, out):
    assert q._unquote(v) == out


HARD_FLOATS = [
    "0", "-0", "1", "007", "1.", ".5", "-.5e-3", "1_000.000_1", "1e1_0", "1E+5", "inf", "-Infinity", "nAn", "-nan",
    "+nan", " 7", "7 ", "\t\n\v\f\r7\xa0\x85", '"3.5"', '" 3.5 "', "1e400", "-1e400", "1e-400", "-1e-400",
    "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623157e308",
    "1.7976931348623158e308", "1.7976931348623159e308", "0.1", "9007199254740993", "123456789012345678901234567890",
    "0." + "0" * 400 + "1", "1" * 500, "2.2250738585072011e-308", "8.98846567431158e307",
    # not numbers
    "", " ", "+", "-", ".", "e5", "1e", "1e+", "1_", "_1", "1__0", "1._5", "1_.5", "1e_5", "+_1", "0x10", "1,5",
    "--5", "in", "infinit", "nan(1)", "1\x00", "1\x1c", "\x1f1", "\xb2", "1\xb3", "\u0661", "1 2", '"', '""', "'1'",
]


@pytest.mark.parametrize("text", HARD_FLOATS)
def test_as_float_matches_float(text):
    try:
        expected = ref.as_float(text)
    except ValueError:
        with pytest.raises(ValueError):
            q._as_float(text)
        return
    assert ref.float_bits(q._as_float(text)) == ref.float_bits(expected)


def test_nan_bytes_carry_the_written_sign():
    assert struct.pack("<d", q._as_float("nan")) == bytes.fromhex("000000000000f87f")
    assert struct.pack("<d", q._as_float("-NaN")) == bytes.fromhex("000000000000f8ff")


def test_as_float_refuses_what_is_not_a_str():
    with pytest.raises(TypeError):
        q._as_float(3.5)
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        q._as_float('"x"')


NUMBERISH = st.text(alphabet="0123456789._eE+-infatyNIA \xa0\"", max_size=24)


@settings(max_examples=1500, deadline=None)
@given(st.one_of(NUMBERISH, st.floats().map(repr), st.integers().map(str),
                 st.decimals(allow_nan=False).map(str)))
def test_as_float_matches_float_on_generated_text(text):
    test_as_float_matches_float(text)


@pytest.mark.parametrize("v,ok", [
    ("0", True), ("-0", True), ("7", True), ("-123", True), ("9223372036854775807", True),
    ("-9223372036854775808", True), ("9223372036854775808", False), ("-9223372036854775809", False),
    ("", False), ("-", False), ("--1", False), ("+1", False), (" 1", False), ("1 ", False), ("00", False),
    ("-00", False), ("007", False), ("1_000", False), ("1.0", False), ("\xb9", False), ("1\xb2", False),
    ("\u0661", False), ("1" * 30, False),
])
def test_is_canonical_int(v, ok):
    assert q._is_canonical_int(v) is ok == ref.is_canonical_int(v)


@pytest.mark.parametrize("cells,coltype", [
    (["1", "-2", "0", "-0", "123"], q.T_INT),
    (["1", "007"], q.T_DEC),
    (["10", "2.5"], q.T_DEC),
    (["1e3", "inf", "-Infinity", "nan"], q.T_DEC),
    ([" 7", "7 "], q.T_DEC),
    (["42\r"], q.T_DEC),
    (["1_000", "+5"], q.T_DEC),
    (['"5"'], q.T_DEC),
    (["1", ""], q.T_TEXT),
    ([], q.T_TEXT),
    (["0x10", "1,5", "1__0", "--5"], q.T_TEXT),
    (["\xb2"], q.T_TEXT),
    (["1\xb3"], q.T_TEXT),
    (["9223372036854775808"], q.T_DEC),
    (["1", "\u0100"], q.T_TEXT),
])
def test_col_type(cells, coltype):
    assert q._col_type(cells) == coltype == ref.col_type(cells)


@pytest.mark.parametrize("coltype,cells,hexbytes", [
    (q.T_INT, ["-3", "10"], "0514"),
    (q.T_INT, ["300", "-1"], "01d804"),
    (q.T_INT, ["0"], "0000"),
    (q.T_INT, ["-0", "5"], "000a"),
    (q.T_INT, ["-9223372036854775808", "9223372036854775807"], "ffffffffffffffffff01" + "feffffffffffffffff01"),
    (q.T_DEC, ["1.5", "2"], "000000000000f83f" + "0000000000000040"),
    (q.T_DEC, ["nan", "1"], "000000000000f87f" * 2),
    (q.T_DEC, ["1", "nan", "2"], "000000000000f03f" + "0000000000000040"),
    (q.T_DEC, ["-0.0", "0"], "0000000000000080" * 2),
    (q.T_DEC, ["0", "-0.0"], "00" * 16),
    (q.T_TEXT, ["x", "y"], ""),
    (7, ["x"], ""),
])
def test_zone_maps_append_in_place(coltype, cells, hexbytes):
    index = bytearray(b"\xaa")
    before = id(index)
    assert q._encode_zonemap(coltype, cells, index) is None
    assert id(index) == before and index.hex() == "aa" + hexbytes


def test_zone_map_errors_and_unbounded_integers():
    for coltype in (q.T_INT, q.T_DEC):
        with pytest.raises(ValueError):
            q._encode_zonemap(coltype, [], bytearray())
    with pytest.raises(ValueError):
        q._encode_zonemap(q.T_INT, ["1.5"], bytearray())
    with pytest.raises(ValueError):
        q._encode_zonemap(q.T_DEC, ["x"], bytearray())
    index = bytearray()
    q._encode_zonemap(q.T_INT, [" +1_0 ", str(10**30), str(-10**25)], index)
    assert bytes(index) == ref.zonemap(q.T_INT, [str(-10**25), str(10**30)])


def corpus_tables(corpus):
    return sorted((corpus / "csv").glob("*.csv"))


def test_corpus_cells_split_type_and_zone_like_the_interpreter(corpus):
    for path in corpus_tables(corpus):
        lines = path.read_bytes().decode("latin-1").split("\n")
        codec = QC(",")
        aware = QC(",", quote_aware=True)
        rows = []
        for line in lines:
            cells = codec._split(line)
            assert cells == line.split(","), path.name
            assert aware._split(line) == ref.split_quote_aware(line, ","), path.name
            rows.append(aware._split(line))
        ncols = max(set(map(len, rows)), key=[len(r) for r in rows].count)
        body = [r for r in rows[1:] if len(r) == ncols]  # the header row would make every column text
        for c in range(ncols):
            column = [r[c] for r in body]
            coltype = q._col_type(column)
            assert coltype == ref.col_type(column), (path.name, c)
            for start in range(0, len(column), 1000):
                block = column[start:start + 1000]
                index = bytearray()
                q._encode_zonemap(coltype, block, index)
                assert bytes(index) == ref.zonemap(coltype, block), (path.name, c, start)
