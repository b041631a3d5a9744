"""qz7.query: filter and selection texts, printed rows, the statistics line, failures."""
import csv
import io
import re

import pytest

import qz7
import qz7reader

# id (int), val (decimal), name (text): 1,234 rows in 13 row groups of 100.
TABLE = b"".join(b"%d,%d.5,n%d\n" % (i, i, i % 7) for i in range(1234))
LINES = TABLE.decode().splitlines()
HEADERED = b"id,ts,price\n" + b"".join(b"%d,12:%02d,%d.25\n" % (i, i, i) for i in range(30))
STATS = re.compile(r"# matched ([\d,]+) rows \| scanned (\d+)/(\d+) row-groups \(skipped (\d+)\) \| "
                   r"read ([\d,]+)/([\d,]+) block bytes \((\d+)x less I/O than full decode\)\n")


@pytest.fixture
def table(container):
    return container("qcolumnar", TABLE, row_group=100)


@pytest.fixture
def headered(container):
    return container("qcolumnar", HEADERED)


def ids(rows):
    return [int(r[0]) for r in rows]


@pytest.mark.parametrize("limit,where,printed,tail", [
    (50, None, LINES[:50], "... (1,234 rows total; showing 50)"),
    (1234, None, LINES, None),
    (5, ["0:0:4"], LINES[:5], None),
    (0, ["0:0:2"], [], "... (3 rows total; showing 0)"),
    (-2, ["0:0:4"], LINES[:3], "... (5 rows total; showing -2)"),
    (-2, ["0:5000:6000"], [], "... (0 rows total; showing -2)"),
])
def test_printed_rows_follow_the_limit_as_a_slice(table, capsys, limit, where, printed, tail):
    rows, stats = qz7.query(table, where, None, None, limit)
    out, err = capsys.readouterr()
    # Standard output holds the rows alone; the truncation line goes before the statistics.
    assert out.splitlines() == printed
    assert err.splitlines()[:-1] == ([tail] if tail else []) and STATS.fullmatch(err.splitlines()[-1] + "\n")
    assert len(rows) == stats["matched"]  # the scan returns every match, whatever is printed


def test_statistics_line_counts_the_pushdown(table, capsys):
    _, stats = qz7.query(table, ["0:150:160"], None, "0")
    m = STATS.fullmatch(capsys.readouterr().err)
    assert m.groups()[:4] == ("11", "1", "13", "12")
    read, total = int(m[5].replace(",", "")), int(m[6].replace(",", ""))
    assert (read, total) == (stats["bytes_read"], stats["total_block_bytes"])
    assert int(m[7]) == round(total / read) and total > 1000 and m[6] == f"{total:,}"


def test_no_block_read_gives_the_whole_block_size_as_ratio(table, capsys):
    _, stats = qz7.query(table, ["0:5000:6000"], None, None)
    total = stats["total_block_bytes"]
    assert capsys.readouterr().err == (f"# matched 0 rows | scanned 0/13 row-groups (skipped 13) | "
                                       f"read 0/{total:,} block bytes ({total}x less I/O than full decode)\n")


@pytest.mark.parametrize("where,eq,select,expected", [
    (["0:0:10", "0:20:22"], None, None, [20, 21, 22]),   # the later range on a column wins
    (["0:0:10"], ["0:5"], None, [5]),                    # an equality beats a range on the column
    (["1:=:7.5"], None, None, [7]),                      # "=" as LO is an equality
    (None, ["1:7.5"], None, [7]),
    (["0:1:3", "2:0:9"], None, None, []),                # text cells never match a range
    (None, ["2:n3"], "0,0", [3, 10, 17]),
])
def test_filter_texts(table, capsys, where, eq, select, expected):
    rows, _ = qz7.query(table, where, eq, select, 3)
    assert ids(rows)[:3] == expected[:3] and len(rows) >= len(expected)
    if select:
        assert all(len(r) == 2 and r[0] == r[1] for r in rows)


def test_a_name_and_an_index_are_one_column(headered, capsys):
    rows, _ = qz7.query(headered, ["0:0:10", "id:3:4"], None, "id")
    assert rows == [("3",), ("4",)]


def test_equality_value_may_hold_colons(headered, capsys):
    rows, _ = qz7.query(headered, None, ["ts:12:07"], "id,ts")
    assert rows == [("7", "12:07")]


@pytest.mark.parametrize("eq,expected", [
    ("t:20", ["1", "2", "3", "5"]),      # a number compares with the cells that read as numbers
    ("t:20.00", ["1", "2", "3", "5"]),
    ("t:2e1", ["1", "2", "3", "5"]),
    ("t:-0.5", ["6"]),
    ("t:'20'", ["2", "3"]),              # a quoted value compares as text on a text column (with values)
    ('t:"20.0"', ["1"]),
    ("t:20.0", ["1", "2", "3", "5"]),
    ("t:warm", ["4"]),
    ("t:'warm'", ["4"]),
    ("t:nan", []),                       # a word stays a text
    ("w:4.5", ["1", "3"]),
    ("w:'4.5'", ["1", "3"]),             # ... and as its number on a number column, as DuckDB casts it
    ("w:'4.50'", ["1", "3"]),
])
def test_equality_values_compare_numbers_by_value(container, capsys, eq, expected):
    path = container("qcolumnar", b'id,t,w\n1,20.0,4.5\n2,"20",3\n3,20,4.50\n4,warm,1\n5,20.000,7\n6,-.5,2\n')
    rows, _ = qz7.query(path, None, [eq], "id")
    assert ids(rows) == [int(i) for i in expected]


@pytest.mark.parametrize("delim", [",", ";", "\t", "|"])
def test_printed_rows_are_csv_of_the_tables_dialect(container, capsys, delim):
    rows = [["id", "city", "note"], ["1", 'New York "NYC", NY', "a;b|c"], ["2", "Z\u00fcrich", ""],
            ["3", "tab\there", "x"], ["4", "", ""]]
    src = io.StringIO(newline="")
    csv.writer(src, delimiter=delim, lineterminator="\n").writerows(rows)
    path = container("qcolumnar", src.getvalue().encode(), delimiter=delim)
    qz7.query(path, None, None, "city,note")
    printed = list(csv.reader(io.StringIO(capsys.readouterr().out), delimiter=delim))
    assert printed == [r[1:] for r in rows[1:]]
    qz7.query(path, None, None, "note")
    assert list(csv.reader(io.StringIO(capsys.readouterr().out), delimiter=delim)) == [[r[2]] for r in rows[1:]]


def test_names_and_values_are_utf8_text(container, capsys):
    path = container("qcolumnar", "id,caf\u00e9,ville\n1,cr\u00e8me,Z\u00fcrich\n2,th\u00e9,Gen\u00e8ve\n".encode())
    rows, _ = qz7.query(path, None, ["ville:Z\u00fcrich"], "caf\u00e9,id")
    assert capsys.readouterr().out == "cr\u00e8me,1\n" and len(rows) == 1
    with pytest.raises(SystemExit) as e:
        qz7.query(path, None, None, "cafe")
    assert e.value.code == 2
    unknown = "unknown column/field 'cafe'; available: ['id', 'caf\u00e9', 'ville']"
    assert capsys.readouterr().err == f"error: {unknown!r}\n"


def test_empty_texts_count_as_absent(table, capsys):
    rows, _ = qz7.query(table, [], [], "", 1, extract="")
    out, err = capsys.readouterr()
    assert len(rows) == 1234 and out == "0,0.5,n0\n" and err.startswith("... (1,234 rows total; showing 1)\n")


RANGE = "COL:LO:HI (a column, its lowest and highest value)"
NUMBER = "is not a number (an integer or a decimal such as 2.5)"


@pytest.mark.parametrize("where,eq,message", [
    # wrong number of parts: before the scan
    (["0:1"], None, "--where '0:1' is not " + RANGE),
    (["0:1:2:3"], None, "--where '0:1:2:3' is not " + RANGE),
    (None, ["0"], "--eq '0' is not COL:VALUE (a column and the value it equals)"),
    # bounds the integer column cannot take
    (["0::100"], None, "bound '' of --where '0::100' " + NUMBER),
    (["0:x:9"], None, "bound 'x' of --where '0:x:9' " + NUMBER),
])
def test_malformed_texts_raise_value_error(table, capsys, where, eq, message):
    with pytest.raises(ValueError) as e:
        qz7.query(table, where, eq)
    assert str(e.value) == message and capsys.readouterr().out == ""


@pytest.mark.parametrize("kw,message", [
    ({"where": ["nope:1:2"]}, "\"unknown column/field 'nope'; available: ['id', 'ts', 'price']\""),
    ({"select": "id, ts"}, "\"unknown column/field ' ts'; available: ['id', 'ts', 'price']\""),
    ({"eq": ["-1:x"]}, "'column -1 is out of range; available: 0..2'"),
    ({"select": "id,3"}, "'column 3 is out of range; available: 0..2'"),
    ({"where": [f"{2**70}:1:2"]}, f"'column {2**70} is out of range; available: 0..2'"),
])
def test_unknown_columns_end_with_status_2(headered, capsys, kw, message):
    with pytest.raises(SystemExit) as e:
        qz7.query(headered, **kw)
    out, err = capsys.readouterr()
    assert e.value.code == 2 and out == "" and err == f"error: {message}\n"


def test_a_file_that_is_not_queryable_ends_with_status_2(container, capsys):
    path = container("vcf", b"##fileformat=VCFv4.1\n#CHROM\tPOS\n1\t5\n")
    with pytest.raises(SystemExit) as e:
        qz7.query(path)
    out, err = capsys.readouterr()
    assert e.value.code == 2 and out == ""
    assert err.startswith(f"error: {path!r} is not a queryable QZ-7 file; re-compress with")


def test_a_missing_file_propagates(tmp_path):
    with pytest.raises(FileNotFoundError):
        qz7.query(str(tmp_path / "missing.qz7"))


def test_cells_print_as_their_utf8_text_unquoted(container, capsys):
    path = container("qjson", '{"name": "Zoë", "note": "a, b"}\n{"name": "Ann", "note": null}\n'.encode())
    qz7.query(path, None, ["name:\"Zo\u00eb\""], None)
    assert capsys.readouterr().out == '"Zoë","a, b"\n'


class Answer(list):
    """Lists of rows and the stats of their scan, as a reader's _scan_batches gives them."""

    def __init__(self, lists, stats):
        super().__init__(lists)
        self.stats = stats


def test_the_reader_is_bound_when_query_runs(table, monkeypatch, capsys):
    class NoNames(qz7reader.QZ7Reader):
        def _scan_batches(self, where, select, records=False):
            batches = super()._scan_batches(where, select, records=records)
            return Answer([[(None,) + r[1:] for r in part] for part in batches], batches.stats)

    monkeypatch.setattr(qz7reader, "QZ7Reader", NoNames)
    qz7.query(table, ["0:1:2"], None, "0,2")
    assert capsys.readouterr().out == ",n1\n,n2\n"
