"""Delimited tables through codec_columnar: whatever goes in comes back byte for byte,
and a decoder built with the defaults reads every delimiter and quote mode."""
import lzma

import pytest
from hypothesis import given, settings, strategies as st

from codec_columnar import ColumnarDelimited
from fitted_xz import xz_compress

CSV_FILES = ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"]


def decode(streams):
    return ColumnarDelimited(",", False).decode(streams)


def encode_bytes(tmp_path, data, delimiter=",", quote_aware=False, max_lines=None):
    path = tmp_path / "table.csv"
    path.write_bytes(data)
    return ColumnarDelimited(delimiter, quote_aware).encode(str(path), max_lines)


def chunk_to_lines(chunk: bytes):
    """A chunk of whole lines as the streaming compressor hands it to encode_lines."""
    text = chunk.decode("latin-1")
    trailing = text.endswith("\n")
    lines = text.split("\n")
    return (lines[:-1] if trailing else lines), trailing


def line_chunks(data: bytes, per_chunk: int):
    """The source cut into chunks of whole lines, per_chunk lines each."""
    parts = data.split(b"\n")
    lines = [p + b"\n" for p in parts[:-1]] + ([parts[-1]] if parts[-1] else [])
    return [b"".join(lines[i:i + per_chunk]) for i in range(0, len(lines), per_chunk)]


# --- the real tables -------------------------------------------------------

@pytest.mark.parametrize("quote_aware", [False, True])
@pytest.mark.parametrize("name", CSV_FILES)
def test_corpus_table_round_trips(corpus, name, quote_aware):
    data = (corpus / "csv" / name).read_bytes()
    streams, stats, covered = ColumnarDelimited(",", quote_aware).encode(str(corpus / "csv" / name))
    assert covered == data
    assert decode(streams) == data
    assert stats["lines"] == data.count(b"\n") + (not data.endswith(b"\n"))
    assert stats["rows"] + stats["verbatim_lines"] == stats["lines"]


@pytest.mark.parametrize("name", ["birdstrikes.csv", "sp500-2000.csv"])
def test_corpus_streams_pack_smaller_than_the_whole_file(corpus, name):
    data = (corpus / "csv" / name).read_bytes()
    streams, _, _ = ColumnarDelimited(",", True).encode(str(corpus / "csv" / name))
    packed = sum(len(xz_compress(v, preset=6)) for v in streams.values())
    assert packed < 0.75 * len(xz_compress(data, preset=6))


@pytest.mark.parametrize("max_lines", [0, 1, 2, 777, -1, -9000, 10**12, -(10**12)])
def test_line_limit_encodes_exactly_the_leading_lines(corpus, max_lines):
    path = corpus / "csv" / "birdstrikes.csv"  # CR LF line ends
    data = path.read_bytes()
    streams, stats, covered = ColumnarDelimited(",", True).encode(str(path), max_lines)
    text = data.decode("latin-1")
    trailing = text.endswith("\n")
    kept = (text[:-1] if trailing else text).split("\n")[:max_lines]
    assert covered == ("\n".join(kept) + ("\n" if trailing else "")).encode("latin-1")
    assert stats["lines"] == len(kept)
    assert decode(streams) == covered


@pytest.mark.parametrize("name", CSV_FILES)
def test_corpus_table_round_trips_in_line_chunks(corpus, name):
    data = (corpus / "csv" / name).read_bytes()
    codec, decoder = ColumnarDelimited(",", True), ColumnarDelimited(",", False)
    out = []
    for chunk in line_chunks(data, 1500):
        streams, stats = codec.encode_lines(*chunk_to_lines(chunk))
        out.append(decoder.decode(streams))  # one decoder for every chunk
        assert out[-1] == chunk
    assert b"".join(out) == data


# --- shapes that must survive ------------------------------------------------

EDGE_CASES = {
    "empty": b"",
    "one newline": b"\n",
    "blank lines": b"\n\n\n",
    "no final newline": b"a,b\n1,2",
    "single cell": b"x",
    "crlf": b"a,b\r\n1,2\r\n3,4\r\n",
    "mixed line ends": b"a,b\r\n1,2\n3,4\r\n5,6",
    "stray cr": b"a\rb,c\r\r\n\r\n\r",
    "ragged rows": b"a,b,c\n1\n1,2,3,4,5\n,\n,,,\n",
    "header then numbers": b"id,price,when\n1,2.50,2020-01-02\n2,3.75,2020-01-03\n3,,2020-01-05\n",
    "quoted cells": b'name,x\n"a,b",1\n"say ""hi""",2\n"",3\n"x"\n',
    "unclosed quote": b'"abc,1\n2,3\n"',
    "text after closing quote": b'"a"b,1\n"a""\n',
    "quote inside cell": b'a"b,"c\nd""e,f"\n',
    "leading zeros and signs": b"n\n007\n-0\n-0.0\n+5\n-007.50\n00.00\n0\n-1\n",
    "exponents and odd points": b"v\n1e5\n1.5E-3\n.5\n5.\n-.5\n1e\n--1\n1.2.3\n",
    "huge integers": b"v\n123456789012345678901234567890\n9223372036854775808\n-9223372036854775809\n999999999999999999\n1000000000000000000\n",
    "deep decimals": b"v\n0.000000000000000001\n0.0000000000000000001\n123456789.123456789\n12.5\n12.50\n12\n",
    "trimmed decimals": b"v\n1.5\n2\n2.25\n3.0\n-0.125\n10\n",
    "padded integers": b"zip\n00501\n00544\n01001\n99950\n501\n0000000000000000000000000000000001\n",
    "dates": b"d\n2020-02-29\n2021-02-29\n0000-01-01\n9999-12-31\n2020-13-01\n2020/01/02\n2020-1-2\n1969-12-31\n",
    "timestamps": b"t\n2020-01-02T03:04:05Z\n2020-01-02 03:04:05\n2020-01-02 24:00:00\n2020-01-02T03:04:05.123Z\n1900-01-01T00:00:00Z\n",
    "fractional timestamps": b"t\n2020-01-02 03:04:05.123456\n2020-01-02 03:04:05.000001\n1950-06-30 23:59:59.999999\n2020-01-02 03:04:05.1234567\n",
    "zone offsets": b"t\n2020-01-02T03:04:05+01:00\n2020-01-02T03:04:05-00:00\n2020-01-02T03:04:05+00:00\n"
                    b"2020-01-02 03:04:05.123+0530\n2020-03-04 00:00:00+02\n2020-03-04 00:00:00+24:00\n",
    "affixes": b"price,pct,w,id\n$1.50,12%,3 kg,ID-007\n$2.25,7.5%,10 kg,ID-010\nN/A,,kg,ID-\n$-1,%,5kg,ID-8\n$,1e2%,0 kg,id-9\n",
    "float32 printed": b"p\n1455.219971\n0.100000\n-0.000000\n16777217.000000\n-1.500000\n3.141593\n1455.219971\n",
    "huge float": b"p\n340282346638528859811704183484516925440.000000\n1.000000\n2.000000\n",
    "odd bytes": b"\x00\xff,\x80\n\x1b[0m,\t\n\xa0,\x85\n",
    "low cardinality": b"k,v\n" + b"".join(b"%s,%d\n" % (b"abc"[i % 3:i % 3 + 1], i % 5) for i in range(300)),
    "repeated rows": b"a,b,c\n" + b"x,1,2.5\n" * 200,
}


@pytest.mark.parametrize("quote_aware", [False, True])
@pytest.mark.parametrize("delimiter", [",", "\t", ";", '"', "\x00"])
@pytest.mark.parametrize("case", list(EDGE_CASES))
def test_edge_case_round_trips_through_the_default_decoder(tmp_path, case, delimiter, quote_aware):
    data = EDGE_CASES[case]
    if delimiter != ",":
        data = data.replace(b",", delimiter.encode("latin-1"))
    streams, stats, covered = encode_bytes(tmp_path, data, delimiter, quote_aware)
    assert covered == data
    assert decode(streams) == data


def test_one_table_in_every_dialect_decodes_with_one_decoder(tmp_path):
    rows = [["id", "name", "when"], ["1", "a;b", "2020-01-01"], ["2", 'say "x"', "2020-01-02"]]
    decoder = ColumnarDelimited(",", False)
    for delim in [",", "\t", ";", "|"]:
        for quote_aware in [False, True]:
            text = "\r\n".join(delim.join(f'"{c}"' if delim in c or '"' in c else c for c in r) for r in rows)
            data = text.replace('"x"', '""x""').encode()
            streams, _, _ = encode_bytes(tmp_path, data, delim, quote_aware)
            assert decoder.decode(streams) == data


@pytest.mark.parametrize("lines,trailing", [([], False), ([], True), ([""], False), ([""], True),
                                            (["a,b", "1,2"], True), (["a\r", "é,\xff"], False)])
def test_encode_lines_covers_the_joined_lines(lines, trailing):
    streams, stats = ColumnarDelimited(",", False).encode_lines(lines, trailing)
    assert decode(streams) == ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")


def test_bad_arguments_are_refused(tmp_path):
    for delimiter in ["", ",,", "\u20ac", 5]:
        with pytest.raises(ValueError):
            ColumnarDelimited(delimiter, False)
    with pytest.raises(FileNotFoundError):
        ColumnarDelimited(",", False).encode(str(tmp_path / "missing.csv"))
    with pytest.raises(UnicodeEncodeError):
        ColumnarDelimited(",", False).encode_lines(["\u20ac"], True)
    with pytest.raises(TypeError):
        ColumnarDelimited(",", False).encode_lines([b"bytes"], True)


# --- generated tables ----------------------------------------------------

def cell_strategy(kind):
    return {
        "int": st.integers(-10**20, 10**20).map(str),
        "padded": st.integers(0, 99999).map(lambda v: f"{v:05d}"),
        "decimal": st.decimals(allow_nan=False, allow_infinity=False, places=3).map(str),
        "float": st.floats(allow_nan=False, allow_infinity=False, width=32).map(lambda v: f"{v:.6f}"),
        "repr": st.floats(allow_nan=True, allow_infinity=True).map(repr),
        "date": st.dates().map(lambda d: d.isoformat()),
        "stamp": st.datetimes().map(lambda d: d.isoformat(sep=" ")),
        "zoned": st.tuples(st.datetimes(), st.integers(-1439, 1439)).map(
            lambda t: t[0].isoformat() + f"{'+-'[t[1] < 0]}{abs(t[1]) // 60:02d}:{abs(t[1]) % 60:02d}"),
        "money": st.integers(-10**6, 10**6).map(lambda v: f"${v / 100:.2f}"),
        "percent": st.floats(0, 100, allow_nan=False).map(lambda v: f"{v}%"),
        "word": st.sampled_from(["red", "green", "blue", "", "NA", "0"]),
        "text": st.text(alphabet=st.characters(max_codepoint=255, blacklist_characters="\n"), max_size=12),
    }[kind]


@st.composite
def tables(draw):
    delimiter = draw(st.sampled_from([",", "\t", ";", "|"]))
    quote_aware = draw(st.booleans())
    kinds = draw(st.lists(st.sampled_from(["int", "padded", "decimal", "float", "repr", "date", "stamp",
                                           "zoned", "money", "percent", "word", "text"]), min_size=1, max_size=6))
    nrows = draw(st.integers(0, 40))
    lines = []
    for _ in range(nrows):
        cells = [draw(cell_strategy(k)) for k in kinds]
        cells = cells[:draw(st.integers(1, len(cells)))] if draw(st.integers(0, 9)) == 0 else cells
        # Quoted as a writer would; without quote awareness the quotes are content.
        if draw(st.booleans()):
            cells = ['"' + c.replace('"', '""') + '"' if (delimiter in c or '"' in c or draw(st.booleans()))
                     else c for c in cells]
        end = draw(st.sampled_from(["", "", "\r"]))
        lines.append(delimiter.join(cells) + end)
    text = "\n".join(lines) + draw(st.sampled_from(["", "\n"]))
    return text.encode("latin-1"), delimiter, quote_aware


@settings(max_examples=300, deadline=None)
@given(tables())
def test_generated_tables_round_trip(table):
    data, delimiter, quote_aware = table
    streams, _ = ColumnarDelimited(delimiter, quote_aware).encode_lines(*chunk_to_lines(data))
    assert decode(streams) == data


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=400), st.sampled_from([",", "\t", '"', "\r", "\x00", "\xff"]), st.booleans())
def test_any_bytes_round_trip(data, delimiter, quote_aware):
    streams, _ = ColumnarDelimited(delimiter, quote_aware).encode_lines(*chunk_to_lines(data))
    assert decode(streams) == data
