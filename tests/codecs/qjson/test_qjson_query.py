"""Queries: pruning by zone maps, projections, the block-reading callback, the mended
row tests (a cell that is not a number never matches, fractional bounds round
inward) and every result against brute force."""
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_qcolumnar as qc
import codec_qjson as q
import qjson_reference as ref
from qjson_reference import qref as cref

QJ = q.QueryableJSON
SCAN_KEYS = ["groups_scanned", "total_groups", "groups_skipped", "blocks_read", "bytes_read", "total_block_bytes",
             "matched"]

# Columns: 0 n (int), 1 s (text: strings, a bare 5, null), 2 d (decimal: numbers and a
# quoted number), 3 a (arrays), 4 x (text: numbers, null, true, a string).
LINES = [b'{"n":%d,"s":%s,"d":%s,"a":[%d],"x":%s}' % (
    i, [b'"k%d"' % (i % 4), b"5", b'"5"', b"null"][i % 4], [b"%d.5" % i, b'"2.5"', b"-1e3"][i % 3], i,
    [b"%d" % (i * 3), b"null", b"true", b'"%d"' % i, b"7.5"][i % 5]) for i in range(40)]
DATA = b"\n".join(LINES) + b"\nnot json at all 12\n"


@pytest.fixture(scope="module")
def streams(tmp_path_factory):
    path = tmp_path_factory.mktemp("qj") / "q.ndjson"
    path.write_bytes(DATA)
    return QJ(10).encode(path)[0]


def cells(streams):
    """The structured rows, split (what a query sees)."""
    return [q.split_line(line.decode("latin-1"))[1] for line in LINES]


def brute_force(streams, predicates, projection):
    m = QJ._parse_meta(streams["meta"])
    matchers = qc.QueryableColumnar._norm_predicates(predicates, m["coltypes"])
    proj = range(m["ncols"]) if projection is None else projection
    if not proj and not matchers:
        return []  # no column is read, so no row comes out
    return [tuple(r[c] for c in proj) for r in cells(streams)
            if all(cref.accepts(mt, r[c]) for c, mt in matchers.items())]


def test_the_encoding_under_test(streams):
    m = QJ._parse_meta(streams["meta"])
    assert (m["coltypes"], m["nrg"]) == ([qc.T_INT, qc.T_TEXT, qc.T_DEC, qc.T_TEXT, qc.T_TEXT], 4)
    assert QJ().field_names(streams) == ["n", "s", "d", "a", "x"]


def test_no_predicates_returns_every_structured_row(streams):
    rows, stats = QJ().query(streams)
    assert rows == [tuple(c) for c in cells(streams)]
    # The verbatim line holds a value (12): a record no scan tests, counted last.
    assert list(stats) == SCAN_KEYS + ["not_searched"]
    assert stats == {"groups_scanned": 4, "total_groups": 4, "groups_skipped": 0, "blocks_read": 20,
                     "bytes_read": len(streams["blocks"]), "total_block_bytes": len(streams["blocks"]),
                     "matched": 40, "not_searched": 1}


@pytest.mark.parametrize("predicates,projection,scanned", [
    ({0: (None, 9)}, [0], 1),
    ({0: (9, 10)}, [0, 3], 2),            # zone bounds equal to a bound keep their group
    ({0: ("=", 25)}, None, 1),
    ({0: ("=", 7.9)}, [0], 1),           # fractional equality on integers: nothing
    ({0: (2.5, 4.5)}, [0], 1),           # fractional bounds round inward: 3..4
    ({0: (30, 10)}, [0], 0),
    ({0: (None, None)}, [0], 4),
    ({1: ("=", "5")}, [1, 0], 4),         # the bare 5 and the string "5"
    ({1: ("=", '"5"')}, [1], 4),          # only the quoted cell
    ({1: ("=", "k0")}, [1], 4),
    ({1: (4, 6)}, [0, 1], 4),             # a range on text: null and strings never match
    ({2: (2.5, 2.5)}, [2], 4),            # the quoted "2.5" reads as a number
    ({2: (None, 0)}, [0, 2], 4),
    ({4: (0, 30)}, [4], 4),               # null, true, an array, a string: no match, no error
    ({3: (0, 100)}, [3], 4),              # arrays never match a range
    ({4: (7, 8)}, [4], 4),
    ({0: (10, 19), 1: ("=", "k0")}, [3, 1, 3], 1),
    ({1: ("=", "k0")}, [], 4),
    ({}, [], 4),
])
def test_queries_match_brute_force(streams, predicates, projection, scanned):
    rows, stats = QJ().query(streams, predicates, projection)
    assert rows == brute_force(streams, predicates, projection)
    assert stats["groups_scanned"] == scanned and stats["groups_skipped"] == 4 - scanned
    assert stats["matched"] == len(rows)


def test_pruned_rows_and_mended_matches(streams):
    assert QJ().query(streams, {0: ("=", 7.9)}, [0])[0] == []
    assert QJ().query(streams, {0: (2.5, 4.5)}, [0])[0] == [("3",), ("4",)]
    assert QJ().query(streams, {1: ("=", "5")}, [1])[0] == [("5",), ('"5"',)] * 10
    rows = {r for (r,) in QJ().query(streams, {4: (0, 30)}, [4])[0]}
    assert rows == {"0", "15", "30", "7.5"} | {'"%d"' % i for i in range(3, 30, 5)}  # strings read as numbers
    rows, stats = QJ().query(streams, {}, [])
    assert rows == [] and stats["matched"] == 0 and stats["blocks_read"] == 0 and stats["groups_scanned"] == 4
    rows, _ = QJ().query(streams, {1: ("=", "k0")}, [])
    assert rows == [()] * 10


def test_read_block_sees_exact_ranges_in_order(streams):
    m = QJ._parse_meta(streams["meta"])
    entries = QJ()._parse_index(streams["index"], m)
    calls = []

    def read_block(off, clen):
        calls.append((off, clen))
        assert type(off) is int and type(clen) is int
        return streams["blocks"][off:off + clen]

    without_blocks = {k: v for k, v in streams.items() if k != "blocks"}
    rows, stats = QJ().query(without_blocks, {0: (20, None)}, [3, 1, 3], read_block)
    assert rows == brute_force(streams, {0: (20, None)}, [3, 1, 3])
    expected = [entries[g * 5 + c][:2] for g in (2, 3) for c in (0, 1, 3)]
    assert calls == expected
    assert stats["total_block_bytes"] == 0 and stats["blocks_read"] == 6
    assert stats["bytes_read"] == sum(clen for _, clen in expected)


def test_read_block_failures(streams):
    def boom(off, clen):
        raise KeyError("remote gone")

    with pytest.raises(KeyError, match="remote gone"):
        QJ().query(streams, None, [0], boom)
    with pytest.raises(ValueError, match="^qjson: read_block returned"):
        QJ().query(streams, None, [0], lambda off, clen: streams["blocks"][off:off + clen - 1])


@pytest.mark.parametrize("predicates,projection", [
    (None, [5]), (None, [-1]), ({5: (1, 2)}, None), ({-1: (1, 2)}, None), (None, [0, 2 ** 70]),
])
def test_columns_outside_the_table_fail_before_any_block_is_read(streams, predicates, projection):
    def never(off, clen):
        raise AssertionError("no block may be read")

    with pytest.raises(IndexError, match="^qjson: "):
        QJ().query(streams, predicates, projection, never)


def test_query_errors_of_the_stream_set(streams):
    with pytest.raises(KeyError, match="meta"):
        QJ().query({"index": streams["index"]})
    with pytest.raises(KeyError, match="index"):
        QJ().query({"meta": streams["meta"]})
    with pytest.raises(ValueError, match="empty qcolumnar block"):
        QJ().query({k: v for k, v in streams.items() if k != "blocks"}, None, [0])
    with pytest.raises(ValueError, match="could not convert|invalid literal"):
        QJ().query(streams, {0: ("=", "abc")})


def test_inconsistent_cells_of_needed_columns(streams):
    payloads = ref.payloads_of(streams)
    payloads[1] += b"\nx"
    broken = ref.rebuilt(streams, payloads)
    with pytest.raises(ValueError, match="^qjson: inconsistent cell counts within a row group$"):
        QJ().query(broken, None, [0, 1])
    assert len(QJ().query(broken, None, [0, 2])[0]) == 40  # cell counts of unneeded columns play no part


PREDICATE = st.one_of(
    st.tuples(st.just("="), st.one_of(st.integers(-5, 45), st.sampled_from(["5", '"5"', "k1", "null", "2.5"]))),
    st.tuples(st.one_of(st.none(), st.integers(-5, 45), st.floats(-5, 45)),
              st.one_of(st.none(), st.integers(-5, 45), st.floats(-5, 45))),
)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.dictionaries(st.integers(0, 4), PREDICATE, max_size=2),
       st.one_of(st.none(), st.lists(st.integers(0, 4), max_size=4)))
def test_generated_queries_match_brute_force(streams, predicates, projection):
    try:
        expected = brute_force(streams, predicates, projection)
    except ValueError:
        with pytest.raises(ValueError):
            QJ().query(streams, predicates, projection)
        return
    rows, stats = QJ().query(streams, predicates, projection)
    assert rows == expected and stats["matched"] == len(rows)
    assert stats["groups_scanned"] + stats["groups_skipped"] == 4
