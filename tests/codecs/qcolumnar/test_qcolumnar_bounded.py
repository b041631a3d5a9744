"""The bounded encode of the queryable codecs (encode_bounded) and the decode a row group
at a time (decode_pieces): the streams of encode_streaming with the blocks written to a
file as they are made, fewer rows a group where lines are long, a table's groups set by
its ordinary rows whatever one long record holds, and a refusal before any block is
written when what the encode must hold to the end passes its limit."""
import pytest

import codec_qcolumnar
import codec_qjson
import qz7
from ticket_tables import LONG, ticket_table

LARGE = 1 << 40


def table(rows):
    lines = [b"id,name,note"]
    for i in range(rows):
        note = b'"a, ""quoted"" cell"' if i % 7 == 0 else b"n%d" % (i % 13)
        lines.append(b"%d,name%d,%s\r" % (i, i * 7919 % 1009, note) if i % 50 == 3 else b"%d,name%d,%s" % (i, i * 7919 % 1009, note))
        if i % 97 == 5:
            lines.append(b"a line that is no row")
        if i % 211 == 8:
            lines.append(b"")
    return b"\n".join(lines)


def records(rows):
    lines = []
    for i in range(rows):
        lines.append(b'{"id":%d,"user":{"name":"u%d"},"ok":%s}' % (i, i % 31, b"true" if i % 3 else b"false"))
        if i % 89 == 4:
            lines.append(b'{"other":1}')
    return b"\n".join(lines) + b"\n"


CODECS = [(codec_qcolumnar.QueryableColumnar, table), (codec_qjson.QueryableJSON, records)]
IDS = ["qcolumnar", "qjson"]


def decoded_in_pieces(codec_class, streams, blocks_path, length):
    pieces = []
    codec_class().decode_pieces({k: v for k, v in streams.items() if k != "blocks"}, str(blocks_path), 0, length,
                                pieces.append)
    return pieces


@pytest.mark.parametrize("codec_class,make", CODECS, ids=IDS)
def test_bounded_encode_writes_the_streams_of_encode_streaming(tmp_path, codec_class, make):
    src, spill = tmp_path / "in", tmp_path / "blocks"
    src.write_bytes(make(3000))
    expected, expected_stats, _ = codec_class(row_group=256).encode_streaming(str(src))
    streams, stats, length = codec_class(row_group=256).encode_bounded(str(src), str(spill), LARGE, LARGE, 4)
    assert streams["blocks"] == b"" and length == len(expected["blocks"])
    assert spill.read_bytes() == expected["blocks"]
    assert {**streams, "blocks": expected["blocks"]} == expected and stats == expected_stats
    pieces = decoded_in_pieces(codec_class, streams, spill, length)
    assert b"".join(pieces) == src.read_bytes()


@pytest.mark.parametrize("codec_class,make", CODECS, ids=IDS)
def test_long_lines_make_smaller_row_groups(tmp_path, codec_class, make):
    src, spill = tmp_path / "in", tmp_path / "blocks"
    data = make(2000)
    src.write_bytes(data)
    longest = max(map(len, data.split(b"\n")))
    group_bytes = 40 * (longest + 1)
    streams, stats, length = codec_class().encode_bounded(str(src), str(spill), group_bytes, LARGE, 2)
    assert stats["row_group"] == 40 and stats["row_groups"] == -(-stats["structured"] // 40)
    assert b"".join(decoded_in_pieces(codec_class, streams, spill, length)) == data
    # The whole decode of the same streams agrees.
    assert codec_class().decode({**streams, "blocks": spill.read_bytes()}) == data


@pytest.mark.parametrize("codec_class,make", CODECS, ids=IDS)
def test_what_is_held_to_the_end_passes_its_limit_before_any_block(tmp_path, codec_class, make):
    src, spill = tmp_path / "in", tmp_path / "blocks"
    # Sixty cell counts and as many record shapes, each on few lines: most lines are kept whole.
    src.write_bytes(b"".join(b"," * (i % 60) + b'{"k%d":%d}\n' % (i, i) for i in range(3000)))
    with pytest.raises(ValueError, match="more than the 4096 bytes"):
        codec_class().encode_bounded(str(src), str(spill), LARGE, 4096, 1)
    assert not spill.exists() or spill.read_bytes() == b""
    # Every row longer than the room of a group.
    src.write_bytes(make(200))
    with pytest.raises(ValueError, match="does not fit the room for a row group"):
        codec_class().encode_bounded(str(src), str(spill), 8, LARGE, 1)
    assert not spill.exists() or spill.read_bytes() == b""


# The room of a row group that the budgets of 64 MiB, 128 MiB and the default give the
# bounded encode, smallest first.
ROOMS = {"64M": 256 << 10, "128M": 1 << 20, "default": 8 << 20}
TICKETS = 10000


@pytest.fixture(scope="module")
def tickets(tmp_path_factory):
    """A ticket table without and with one long ticket (a body of 500 lines of 1,000
    bytes, or a single-line cell of 500,000 bytes) encoded at each room: its bytes, the
    stats, the streams and the file of their blocks, and the size of the archive they
    make."""
    folder = tmp_path_factory.mktemp("tickets")
    made = {}

    def encoded(long, budget):
        if (long, budget) not in made:
            src, spill = folder / f"{long}.csv", folder / f"{long}-{budget}.blocks"
            if not src.exists():
                src.write_bytes(ticket_table(TICKETS, LONG[long]))
            codec = codec_qcolumnar.QueryableColumnar(block_backend="zstd")
            streams, stats, length = codec.encode_bounded(str(src), str(spill), ROOMS[budget], LARGE, 2)
            whole = {**streams, "blocks": spill.read_bytes()}
            size = len(qz7.pack(whole, 0, qz7.B_XZ, ("blocks",))[0])
            made[long, budget] = {"data": src.read_bytes(), "stats": stats, "streams": streams, "blocks": spill,
                                  "length": length, "size": size}
        return made[long, budget]

    return encoded


@pytest.mark.parametrize("budget", ROOMS)
@pytest.mark.parametrize("long", ["record", "cell"])
def test_one_long_ticket_leaves_the_tables_row_groups_as_they_are(tickets, long, budget):
    alone, mixed = tickets("none", budget), tickets(long, budget)
    assert mixed["stats"]["row_groups"] <= 1.3 * alone["stats"]["row_groups"], (mixed["stats"], alone["stats"])
    assert mixed["size"] <= 1.3 * alone["size"], (mixed["size"], alone["size"])
    pieces = decoded_in_pieces(codec_qcolumnar.QueryableColumnar, mixed["streams"], mixed["blocks"], mixed["length"])
    assert b"".join(pieces) == mixed["data"]


@pytest.mark.parametrize("long", ["record", "cell"])
def test_a_larger_budget_never_gives_a_larger_archive(tickets, long):
    sizes = [tickets(long, budget)["size"] for budget in ROOMS]
    assert sizes == sorted(sizes, reverse=True), dict(zip(ROOMS, sizes))
