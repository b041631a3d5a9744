"""A changed bit in any column block fails every reader and command with the block
codec's error, never a changed answer; archives written before blocks carried the zstd
content checksum still read."""
import base64
import subprocess
import sys

import pytest

import qz7
import qz7_arrow
import qz7_sql
from damaged_blocks import CORRUPT_BLOCK, XZ, ZSTD, blocks_of, compress_table, damaged
from old_archives import OLD_ARCHIVES, OLD_TABLE
from qz7_rangereader import RangeReader
from qz7reader import QZ7Reader
from qz7remote import RemoteQZ7
from range_server import RangeServer

# id (integer), price (decimal), name and state (text) in three row groups: xz wins the
# blocks of the first three columns, zstd those of the constant state.
TABLE = b"".join(b"%d,%d.%02d,name-%d-%s,ok\n" % (i, 1000 + i * 7 % 501, i % 100, i % 37, b"x" * (i % 11))
                 for i in range(1500))
EVENTS = b"".join(b'{"id": %d, "kind": "k%d", "score": %d.5}\n' % (i, i % 7, i) for i in range(600))


def full_scan(path):
    """The rows of the archive at path, through every library reader (they must agree)."""
    answers = [QZ7Reader(str(path)).scan()[0], RangeReader(str(path)).scan()[0]]
    server = RangeServer()
    try:
        server.objects["/t.qz7"] = path.read_bytes()
        answers.append(RemoteQZ7(server.url("/t.qz7")).query({}, None)[0])
    finally:
        server.close()
    assert all(a == answers[0] for a in answers)
    return answers[0]


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """The archives of TABLE (blocks best of xz and zstd, and the zstd profile) and of
    EVENTS (the queryable NDJSON codec, zstd blocks)."""
    folder = tmp_path_factory.mktemp("archives")
    (folder / "t.csv").write_bytes(TABLE)
    (folder / "e.ndjson").write_bytes(EVENTS)
    qz7.compress("qjson", str(folder / "e.ndjson"), str(folder / "e.qz7"), preset=0, quiet=True,
                 keep_queryable=True, block_backend="zstd")
    made = {"auto": compress_table(folder / "t.csv", folder / "auto.qz7", row_group=500),
            "zstd": compress_table(folder / "t.csv", folder / "zstd.qz7", row_group=500, block_backend="zstd",
                                   backend=qz7.B_ZSTD),
            "ndjson": (folder / "e.qz7").read_bytes()}
    assert {tag for tag, _, _ in blocks_of(made["auto"])} == {XZ, ZSTD}
    return made


DAMAGES = {
    "xz_block": ("auto", XZ, "inside"),
    "zstd_block_best_of_both": ("auto", ZSTD, "inside"),
    "zstd_block_zstd_profile": ("zstd", ZSTD, "inside"),
    "zstd_checksum": ("zstd", ZSTD, "checksum"),
    "zstd_block_ndjson": ("ndjson", ZSTD, "inside"),
}


@pytest.fixture(params=DAMAGES.values(), ids=DAMAGES.keys())
def broken(request, archives, tmp_path):
    """(path of a damaged archive, the codec's error for its block)."""
    kind, tag, where = request.param
    path = tmp_path / "broken.qz7"
    path.write_bytes(damaged(archives[kind], tag, where))
    return path, CORRUPT_BLOCK[tag]


def scan_in_memory(path):
    return QZ7Reader(str(path)).scan()


def scan_by_seeking(path):
    return RangeReader(str(path)).scan()


def query_over_http(path):
    server = RangeServer()
    try:
        server.objects["/t.qz7"] = path.read_bytes()
        return RemoteQZ7(server.url("/t.qz7")).query({}, None)
    finally:
        server.close()


LIBRARY = {
    "QZ7Reader": scan_in_memory,
    "RangeReader": scan_by_seeking,
    "RemoteQZ7": query_over_http,
    "run_sql": lambda path: qz7_sql.run_sql(str(path), "SELECT *"),
    "to_arrow": lambda path: qz7_arrow.to_arrow(str(path)),
}


@pytest.mark.parametrize("call", LIBRARY.values(), ids=LIBRARY.keys())
def test_every_reader_refuses_a_damaged_block(broken, call):
    path, message = broken
    with pytest.raises(ValueError) as e:
        call(path)
    assert str(e.value) == message


COMMANDS = {
    "query": ["query", "{path}"],
    "query_filtered": ["query", "{path}", "--where", "0:0:100000", "--limit", "5"],
    "sql": ["sql", "{path}", "SELECT *"],
    "arrow": ["arrow", "{path}", "{out}"],
}


@pytest.mark.parametrize("args", COMMANDS.values(), ids=COMMANDS.keys())
def test_every_command_fails_on_a_damaged_block(modules, broken, tmp_path, args):
    path, message = broken
    # The error line says what the decoder's class name meant.
    line = {"corrupt qcolumnar block (LZMAError)": "error: corrupt qcolumnar block (the xz data is damaged)\n",
            "corrupt zstd block": "error: corrupt zstd block\n"}[message]
    out = tmp_path / "out.arrow"
    done = subprocess.run([sys.executable, str(modules / "qz7"), *[a.format(path=path, out=out) for a in args]],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0 and done.stderr.endswith(line), (done.returncode, done.stderr[-2000:])
    assert not out.exists()


@pytest.mark.parametrize("name", sorted(OLD_ARCHIVES))
def test_archives_written_before_the_checksum_still_read(tmp_path, name):
    path = tmp_path / name
    path.write_bytes(base64.b64decode(OLD_ARCHIVES[name]))
    assert {tag for tag, _, _ in blocks_of(path.read_bytes())} >= {ZSTD}
    rows = [line.split(",") for line in OLD_TABLE.decode().splitlines()]
    assert [list(r) for r in full_scan(path)] == rows
    qz7.decompress(str(path), str(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes() == OLD_TABLE
    assert qz7_sql.run_sql(str(path), "SELECT *")[0][0] == [tuple(r) for r in rows]


def test_undamaged_archives_read_back_whole(archives, tmp_path):
    rows = [line.split(",") for line in TABLE.decode().splitlines()]
    for kind in ("auto", "zstd"):
        (tmp_path / f"{kind}.qz7").write_bytes(archives[kind])
        assert [list(r) for r in full_scan(tmp_path / f"{kind}.qz7")] == rows
    (tmp_path / "e.qz7").write_bytes(archives["ndjson"])
    assert len(full_scan(tmp_path / "e.qz7")) == 600
