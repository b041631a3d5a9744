"""Predicate normalisation and the query: the worked cases, the mended ones, the
block-reading callback, and every result against brute force on the real tables."""
import math
import struct

import pytest

import codec_qcolumnar as q
import qcolumnar_reference as ref

QC = q.QueryableColumnar
INF = float("inf")
norm = QC._norm_predicates


@pytest.mark.parametrize("preds,coltypes,expected", [
    (None, [1], {}),
    ({}, [1], {}),
    ({0: ("=", 7)}, [1], {0: ("range", 7, 7)}),
    ({0: ("=", "7")}, [1], {0: ("range", 7, 7)}),
    ({0: ("=", 7.0)}, [1], {0: ("range", 7, 7)}),
    ({0: ("=", 7.9)}, [1], {0: ("range", 8, 7)}),
    ({0: ("=", "2.5")}, [2], {0: ("frange", 2.5, 2.5)}),
    ({0: ("=", 3)}, [2], {0: ("frange", 3.0, 3.0)}),
    ({0: ("=", 5)}, [0], {0: ("range", 5, 5)}),
    ({0: ("=", "5")}, [0], {0: ("eq_text", "5")}),
    ({0: ("=", "abc")}, [0], {0: ("eq_text", "abc")}),
    ({0: ["=", 1.5]}, [0], {0: ("range", 1.5, 1.5)}),
    ({0: ("=", True)}, [0], {0: ("eq_text", "True")}),
    ({0: (None, 10)}, [1], {0: ("range", -INF, 10)}),
    ({0: (3, None)}, [1], {0: ("range", 3, INF)}),
    ({0: (None, None)}, [1], {0: ("range", -INF, INF)}),
    ({0: (2.5, -2.5)}, [1], {0: ("range", 3, -3)}),
    ({0: (1, "2.5")}, [2], {0: ("frange", 1.0, 2.5)}),
    ({0: ("10", "20")}, [0], {0: ("range", 10, 20)}),
    ({0: (2.5, 10**30)}, [0], {0: ("range", 2.5, 10**30)}),
    ({1: (1, 2), 0: ("=", "x")}, [0, 7], {1: ("range", 1, 2), 0: ("eq_text", "x")}),
])
def test_norm_predicates(preds, coltypes, expected):
    got = norm(preds, coltypes)
    assert got == expected and list(got) == list(expected)
    assert all(type(a) is type(b) for k in got for a, b in zip(got[k], expected[k]))


def test_norm_predicates_keeps_nan_and_infinite_bounds_on_integer_columns():
    kind, lo, hi = norm({0: (-INF, float("nan"))}, [1])[0]
    assert kind == "range" and lo == -INF and math.isnan(hi)


@pytest.mark.parametrize("preds,coltypes,error", [
    ({1: (1, 2)}, [1], IndexError),
    ({-1: (1, 2)}, [1, 1], IndexError),
    ({"a": (1, 2)}, [1], TypeError),
    ({0: ("=", 1, 2)}, [1], ValueError),
    ({0: (1,)}, [1], ValueError),
    ({0: 5}, [1], TypeError),
    ({0: ("=", "2.5")}, [1], ValueError),
    ({0: ("=", "abc")}, [2], ValueError),
    ({0: ("=", '"2.5"')}, [2], ValueError),
    ({0: ("=", None)}, [1], TypeError),
    ({0: ("=", None)}, [2], TypeError),
    ([(0, (1, 2))], [1], AttributeError),
])
def test_norm_predicates_errors(preds, coltypes, error):
    with pytest.raises(error):
        norm(preds, coltypes)


def test_norm_predicates_is_static_and_leaves_its_arguments():
    preds, types = {0: [1, 2]}, [1]
    assert QC()._norm_predicates(preds, types) == {0: ("range", 1, 2)} and preds == {0: [1, 2]} and types == [1]


def encode(tmp_path, data, **kw):
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    return QC(**kw).encode(path)[0]


@pytest.fixture
def zoned(tmp_path):
    """Two groups: column 0 integers 10..20 and 21..31, column 1 text, column 2 decimals."""
    data = b"".join(b"%d,t%d,%d.5\n" % (10 + i, i, i) for i in range(22))
    return encode(tmp_path, data, row_group=11)


@pytest.mark.parametrize("pred,scanned", [((20, 30), 2), ((21, 30), 1), ((None, 9), 0), (("=", 10), 1),
                                           ((32, None), 0), ((None, None), 2), (("=", 15.5), 1)])
def test_integer_zones_prune_strictly(zoned, pred, scanned):
    rows, stats = QC().query(zoned, {0: pred}, [0])
    assert stats["groups_scanned"] == scanned and stats["groups_skipped"] == 2 - scanned
    assert stats["blocks_read"] == scanned and stats["total_groups"] == 2


def test_stats_and_projection_forms(zoned):
    rows, stats = QC().query(zoned, {2: (3, 4)}, [1, 0, 1])
    assert rows == [("t3", "13", "t3")]
    assert rows[0][0] is rows[0][2]
    assert list(stats) == ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read",
                           "total_block_bytes", "matched"]
    entries = QC()._parse_index(zoned["index"], QC._parse_meta(zoned["meta"]))
    assert stats["blocks_read"] == 3 and stats["matched"] == 1
    assert stats["bytes_read"] == sum(entries[i][1] for i in (0, 1, 2))
    assert stats["total_block_bytes"] == len(zoned["blocks"])
    rows, stats = QC().query(zoned, {0: ("=", 12)}, [])
    assert rows == [()] and stats["matched"] == 1
    rows, stats = QC().query(zoned, None, [])
    assert rows == [] and stats["blocks_read"] == 0 and stats["groups_scanned"] == 2
    assert QC().query(zoned)[0] == [(b"%d" % (10 + i)).decode() and (str(10 + i), f"t{i}", f"{i}.5")
                                    for i in range(22)]


@pytest.mark.parametrize("projection,preds", [([3], None), ([-1], None), ([0], {3: (1, 2)}), ([0], {-1: (1, 2)})])
def test_columns_outside_the_table_are_refused_before_any_block(zoned, projection, preds):
    calls = []
    with pytest.raises(IndexError):
        QC().query(zoned, preds, projection, read_block=lambda off, n: calls.append(off))
    assert calls == []


def test_cell_rules_of_the_row_tests(tmp_path):
    data = b"id,val\n1, 42\n2,42.0\n3,\"42\"\n4,x\n5,1.5\n6,\"1.5\"\n"
    s = encode(tmp_path, data)
    ids = lambda preds: [r[0] for r in QC().query(s, preds, [0])[0]]  # noqa: E731
    assert ids({1: (40, 50)}) == ["1", "2", "3"]   # a text column reads integers, then numbers
    assert ids({1: ("=", "1.5")}) == ["5", "6"]    # equality on text: the cell's value
    assert ids({1: ("=", '"1.5"')}) == []
    assert ids({1: ("=", "1.50")}) == []
    assert ids({1: ("=", 1.5)}) == ["5", "6"]      # equality with a number: by value
    assert ids({1: ("=", 42)}) == ["1", "2", "3"]
    headerless = encode(tmp_path, data.split(b"\n", 1)[1].replace(b"x", b"7"))
    assert QC._parse_meta(headerless["meta"])["coltypes"][0] == q.T_INT


def test_nan_never_matches_a_range(tmp_path):
    s = encode(tmp_path, b"nan\n1\n2\n5\n")
    assert QC().query(s, {0: (None, None)})[0] == [("1",), ("2",), ("5",)]
    assert QC().query(s, {0: (5, 10)})[0] == [("5",)]
    assert QC().query(s, {0: ("=", float("nan"))})[0] == []


def test_quoted_text_and_latin1_equality(tmp_path):
    data = "".join(f'"user{i:04d}",{i}\n' for i in range(200)).encode() + b"\xe9,1\n\xc3\xa9,2\na?,3\n"
    for bloom in (False, True):
        s = encode(tmp_path, data, row_group=100, bloom=bloom)
        assert QC().query(s, {0: ("=", "user0150")}, [1])[0] == [("150",)]
        assert QC().query(s, {0: ("=", '"user0150"')}, [1])[0] == []
        assert QC().query(s, {0: ("=", "\xe9")}, [1])[0] == [("1",)]
        assert QC().query(s, {0: ("=", "a\u0100")}, [1])[0] == []
    rows, stats = QC().query(s, {0: ("=", "user0050")}, [1])
    # Group 1's filter says no; group 2 (three rows) has no filter.
    assert rows == [("50",)] and (stats["groups_scanned"], stats["groups_skipped"]) == (2, 1)


def test_read_block_callback(zoned):
    calls = []

    def read_block(off, n):
        calls.append((off, n))
        return zoned["blocks"][off:off + n]

    no_blocks = {k: v for k, v in zoned.items() if k != "blocks"}
    rows, stats = QC().query(no_blocks, {0: (15, 25)}, [2], read_block=read_block)
    assert rows == QC().query(zoned, {0: (15, 25)}, [2])[0]
    entries = QC()._parse_index(zoned["index"], QC._parse_meta(zoned["meta"]))
    assert calls == [entries[i][:2] for i in (0, 2, 3, 5)] and stats["blocks_read"] == 4
    assert stats["total_block_bytes"] == 0
    with pytest.raises(ValueError, match="read_block returned 3 bytes"):
        QC().query(zoned, None, [0], read_block=lambda off, n: b"abc")
    with pytest.raises(ZeroDivisionError):
        QC().query(zoned, None, [0], read_block=lambda off, n: 1 / 0)
    with pytest.raises(ValueError, match="empty qcolumnar block"):
        QC().query(no_blocks, None, [0])
    assert QC().query(no_blocks, None, [])[0] == []


def test_pool_and_serial_queries_agree(tmp_path, monkeypatch):
    data = b"".join(b"%d,%d.25,k%d\n" % (i, i % 50, i % 9) for i in range(3000))
    s = encode(tmp_path, data, row_group=64)
    preds = {1: (10, 20), 2: ("=", "k3")}
    monkeypatch.setattr(q, "DECODE_WORKERS", 1)
    serial = QC().query(s, preds, [2, 0])
    monkeypatch.setattr(q, "DECODE_WORKERS", 8)
    assert QC().query(s, preds, [2, 0]) == serial and serial[1]["matched"] > 0


def test_broken_bloom_stream_fails_every_query(zoned):
    with pytest.raises(ValueError, match="truncated varint"):
        QC().query(dict(zoned, bloom=b"\x05"), None, [0])


def test_inconsistent_groups_fail_only_through_needed_columns(zoned):
    meta = QC._parse_meta(zoned["meta"])
    entries = QC()._parse_index(zoned["index"], meta)
    bad = q._block_compress(b"one\ntwo", 0)
    blocks = bytearray()
    index = bytearray()
    for i, (off, clen, zmin, zmax) in enumerate(entries):
        blk = bad if i == 1 else zoned["blocks"][off:off + clen]
        blocks += blk
        index += q.encode_varint(len(blk))
        if i % 3 == 0:
            index += q.encode_signed_varint(zmin) + q.encode_signed_varint(zmax)
        elif i % 3 == 2:
            index += struct.pack("<dd", zmin, zmax)
    broken = dict(zoned, blocks=bytes(blocks), index=bytes(index))
    assert len(QC().query(broken, None, [0, 2])[0]) == 22
    with pytest.raises(ValueError, match="inconsistent cell counts"):
        QC().query(broken, {1: ("=", "t1")}, [0])


def corpus_queries(rows, ncols, types):
    """A few predicates per table built from its own values."""
    out = []
    for c in range(ncols):
        values = [r[c] for r in rows]
        mid = values[len(values) // 2]
        out.append({c: ("=", mid)})
        out.append({c: ("=", "no such value" if types[c] == q.T_TEXT else 10**12 + 7)})
        nums = []
        for v in values:
            try:
                nums.append(ref.as_float(v))
            except ValueError:
                pass
        nums = sorted(x for x in nums if not math.isnan(x))
        if nums:
            lo, hi = nums[len(nums) // 3], nums[len(nums) // 2]
            out.append({c: (lo, hi)})
            out.append({c: (int(lo), None), (c + 1) % ncols: ("=", rows[0][(c + 1) % ncols])})
    return out


@pytest.mark.parametrize("headerless", [False, True])
def test_corpus_queries_equal_brute_force(corpus, tmp_path, headerless):
    for path in sorted((corpus / "csv").glob("*.csv")):
        data = path.read_bytes()
        if headerless:
            data = data.split(b"\n", 1)[1]
        streams = encode(tmp_path, data, row_group=1500, bloom=True, block_backend="zstd")
        meta = QC._parse_meta(streams["meta"])
        table = ref.value_rows(data, ",")
        for preds in corpus_queries(table, meta["ncols"], meta["coltypes"]):
            matchers = norm(preds, meta["coltypes"])
            projection = list(range(meta["ncols"] - 1, -1, -2))
            rows, stats = QC().query(streams, preds, projection)
            assert rows == ref.brute_force(table, matchers, projection, values=True), (path.name, preds)
            assert stats["matched"] == len(rows)
