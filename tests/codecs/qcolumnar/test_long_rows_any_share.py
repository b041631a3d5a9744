"""The row groups of a table's bounded encode come from its ordinary rows whatever the
share of its long rows and whatever the length of its header: at the rooms of a 64 MiB,
a 256 MiB and the default budget, a log table in which 0.1 % to 3 % of the rows carry a
stack trace, a survey export named by its question texts and a table whose header holds
a 64 KiB cell take about the row groups of the same table without them, an archive about
the size of the default budget's, and rebuild byte for byte. Rows too long for a group
are kept whole as lines while the budget holds them, and a refusal names them as rows."""
import pytest

import codec_qcolumnar
import qz7
import long_row_tables as lrt

# The room of a row group and the room for lines kept whole that each budget gives the
# bounded encode (the program's 32 MiB counted).
ROOMS = {"64M": (256 << 10, 4 << 20), "256M": (4 << 20, 28 << 20), "default": (8 << 20, 124 << 20)}
LOG_ROWS = 5000
SURVEY_ROWS = 5000

# shape -> (write the table, write it without what is long)
SHAPES = {
    "log 0.1% of 64 KiB": (lambda p: lrt.write_log_table(p, LOG_ROWS, 1000, 65536), None),
    "log 0.33% of 16 KiB": (lambda p: lrt.write_log_table(p, LOG_ROWS, 300, 16384), None),
    "log 1% of 8 KiB, spanning lines": (lambda p: lrt.write_log_table(p, LOG_ROWS, 100, 8192, spanning=True), None),
    "log 3% of 4 KiB": (lambda p: lrt.write_log_table(p, LOG_ROWS, 33, 4096), None),
    "survey named by its questions": (lambda p: lrt.write_survey_table(p, SURVEY_ROWS),
                                      lambda p: lrt.write_survey_table(p, SURVEY_ROWS, long_names=False)),
    "header with a 64 KiB cell": (lambda p: lrt.write_header_cell_table(p, LOG_ROWS), None),
}


def plain_log(path):
    lrt.write_log_table(path, LOG_ROWS)


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """encoded(shape, budget): the table's bytes, the encode's stats, its archive's size
    and whether its streams rebuild it; shape "plain log" is the log table alone."""
    folder = tmp_path_factory.mktemp("shapes")
    made = {}

    def encode(shape, budget):
        if (shape, budget) in made:
            return made[shape, budget]
        src, spill = folder / f"{len(made)}.csv", folder / f"{len(made)}.blocks"
        if shape == "plain log":
            plain_log(src)
        elif shape.startswith("plain "):
            SHAPES[shape[len("plain "):]][1](src)
        else:
            SHAPES[shape][0](src)
        group, side = ROOMS[budget]
        codec = codec_qcolumnar.QueryableColumnar(block_backend="zstd", delimiter=",", quote_aware=True)
        streams, stats, length = codec.encode_bounded(str(src), str(spill), group, side, 2)
        whole = {**streams, "blocks": spill.read_bytes()}
        made[shape, budget] = {
            "stats": stats,
            "size": len(qz7.pack(whole, 0, qz7.B_XZ, ("blocks",))[0]),
            "rebuilt": codec.decode(whole) == src.read_bytes(),
        }
        src.unlink()
        spill.unlink()
        return made[shape, budget]

    return encode


@pytest.mark.parametrize("budget", ROOMS)
@pytest.mark.parametrize("shape", SHAPES)
def test_row_groups_come_from_the_ordinary_rows(encoded, shape, budget):
    table = encoded(shape, budget)
    plain = encoded("plain log" if SHAPES[shape][1] is None else f"plain {shape}", budget)
    assert table["rebuilt"]
    assert table["stats"]["row_groups"] <= 2 * plain["stats"]["row_groups"], (table["stats"], plain["stats"])
    assert table["size"] <= 1.5 * encoded(shape, "default")["size"]


def test_long_rows_past_the_room_for_lines_stay_in_groups_sized_by_what_they_hold(tmp_path):
    # Every long row fits a group but, together, not the room for lines kept whole: they
    # stay in groups, each of which holds what the room holds, instead of groups of as
    # few rows as the room holds of the longest.
    src, spill = tmp_path / "t.csv", tmp_path / "blocks"
    lrt.write_log_table(src, 12000, 100, 8192)
    codec = codec_qcolumnar.QueryableColumnar(block_backend="zstd")
    streams, stats, length = codec.encode_bounded(str(src), str(spill), 256 << 10, 256 << 10, 2)
    assert stats["verbatim"] == 0 and stats["row_group"] >= 4 * (256 << 10) // 8193, stats
    assert codec.decode({**streams, "blocks": spill.read_bytes()}) == src.read_bytes()


def test_rows_too_long_for_a_group_are_kept_whole_or_named_in_the_refusal(tmp_path):
    src, spill = tmp_path / "t.csv", tmp_path / "blocks"
    lrt.write_log_table(src, 3000, 300, 40000)  # ten rows of 40 KB, past a group of 32 KiB
    codec = codec_qcolumnar.QueryableColumnar(block_backend="zstd")
    streams, stats, length = codec.encode_bounded(str(src), str(spill), 32 << 10, 1 << 20, 1)
    assert stats["verbatim"] == 10 and stats["structured"] == 3001 - 10, stats
    assert codec.decode({**streams, "blocks": spill.read_bytes()}) == src.read_bytes()
    with pytest.raises(ValueError, match=r"^qcolumnar: 10 rows of the table, too long for the room of a row group "
                                         r"\(32768 bytes\), would take \d+ bytes kept whole as lines, more than the "
                                         r"\d+ bytes the budget leaves them; set a larger --memory-budget$"):
        codec.encode_bounded(str(src), str(spill), 32 << 10, 300 << 10, 1)


def test_a_record_spanning_lines_past_what_the_budget_holds_of_a_row_is_named_as_a_row(tmp_path):
    # At the rooms of a 64 MiB budget a record is held whole up to half the room for
    # lines kept whole: a longer one keeps its lines as they come, and where those do
    # not fit that room the refusal names the record as a row.
    src, spill = tmp_path / "t.csv", tmp_path / "blocks"
    group, side = ROOMS["64M"]
    codec = codec_qcolumnar.QueryableColumnar(block_backend="zstd", quote_aware=True)
    lrt.write_ticket_bodies(src, 2000, 2000, 3_000_000, "spanning")  # ticket 1000's body, from line 1002
    streams, stats, _ = codec.encode_bounded(str(src), str(spill), group, side, 1)
    assert stats["structured"] == 2000 and codec.decode({**streams, "blocks": spill.read_bytes()}) == src.read_bytes()
    lrt.write_ticket_bodies(src, 2000, 2000, 5_000_000, "spanning")
    with pytest.raises(ValueError, match=r"^qcolumnar: a row of the table \(the record of \d+ lines from line "
                                         r"1002\) takes \d+ bytes, more than the \d+ bytes the budget holds of one "
                                         r"row, and kept as its lines it and the lines that are no rows take "):
        codec.encode_bounded(str(src), str(spill), group, side, 1)
