"""The template catalogue of codec_ssh: reading the CSV, the rows taken and the codec's attributes."""
import csv

import pytest
from hypothesis import given, settings, strategies as st

import codec_ssh
from codec_ssh import LosslessSSH, load_templates


def write(tmp_path, data, name="templates.csv"):
    path = tmp_path / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


def texts(path):
    return [text for text, _ in load_templates(path)]


def reference_texts(path):
    """What the catalogue holds, read with the interpreter's csv module."""
    out = []
    with open(path, encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) < 2 or not row[0].startswith("E"):
                continue
            text = row[1].strip()
            if "\n" in text or any(ord(ch) > 0xFF for ch in text):
                continue
            out.append(text)
    return out


CSV_CASES = [
    ("header_row_starting_with_E_is_template_0", "EventId,EventTemplate\nE1,a <*>\n", ["EventTemplate", "a <*>"]),
    ("rows_not_starting_with_E_are_skipped", "\ufeffE0,bom\n e1,space\ne2,lower\n3,digit\nE4,kept\n", ["kept"]),
    ("one_cell_and_blank_rows_are_skipped", "E1\n\nE2,two\n", ["two"]),
    ("third_cell_is_ignored", "E1,a,b,c\n", ["a"]),
    ("first_cell_rest_is_not_read", "Ex,a\nE,b\n", ["a", "b"]),
    ("quoted_cell_loses_quotes_and_halves_doubled_ones", 'E1," say ""hi"" <*> "\n', ['say "hi" <*>']),
    ("text_after_closing_quote_is_appended", 'E1,"ab"cd\n', ["abcd"]),
    ("quote_inside_unquoted_cell_is_ordinary", 'E1,a"b"c\n', ['a"b"c']),
    ("comma_inside_quotes_belongs_to_cell", 'E1,"a, b",c\n', ["a, b"]),
    ("cells_are_stripped_of_unicode_space", "E1,\u2003\t a <*>\u00a0 \u3000\n", ["a <*>"]),
    ("zero_width_space_and_bom_are_not_stripped", "E1,\u200bx\nE2,x\ufeff\n", []),
    ("empty_and_white_cells_give_empty_template", "E1,\nE2,  \t\n", ["", ""]),
    ("crlf_and_cr_line_ends", "E1,a\r\nE2,b\rE3,c", ["a", "b", "c"]),
    ("duplicates_are_kept", "E1,same\nE2,same\n", ["same", "same"]),
    ("latin1_characters_are_kept", "E1,caf\u00e9 <*> \u00ff\n", ["caf\u00e9 <*> \u00ff"]),
    ("open_quote_at_end_of_file_ends_the_row", 'E1,"abc', ["abc"]),
    ("nul_is_an_ordinary_character", "E1,a\x00b\n", ["a\x00b"]),
]


@pytest.mark.parametrize("name,data,expected", CSV_CASES, ids=[c[0] for c in CSV_CASES])
def test_csv_rows_taken(tmp_path, name, data, expected):
    path = write(tmp_path, data)
    assert texts(path) == expected == reference_texts(path)


# Rows that could never match a Latin-1 message, or that would break the catalogue
# stream (which separates texts by line feeds), are left out; ids are positions
# among the rows kept.
SKIPPED = [
    ("line_feed_in_quoted_cell", 'E1,"multi\nline <*>"\nE2,closed <*>\n'),
    ("crlf_in_quoted_cell", 'E1,"multi\r\nline <*>"\nE2,closed <*>\n'),
    ("character_above_latin1", "E1,wait\u2026 <*>\nE2,closed <*>\n"),
    ("typographic_quote", "E1,\u201cquoted\u201d <*>\nE2,closed <*>\n"),
]


@pytest.mark.parametrize("name,data", SKIPPED, ids=[c[0] for c in SKIPPED])
def test_unusable_rows_are_skipped_and_ids_stay_dense(tmp_path, name, data):
    codec = LosslessSSH(str(write(tmp_path, data)))
    assert codec.template_strs == ["closed <*>"]
    assert codec.match_template("closed 5") == (0, ["5"])
    streams, stats = codec.encode_lines(["Dec 10 06:55:46 h sshd[1]: closed 5"], False)
    assert stats["templated"] == 1
    assert LosslessSSH().decode(streams) == b"Dec 10 06:55:46 h sshd[1]: closed 5"


def test_a_line_feed_at_the_end_of_a_cell_is_stripped_away(tmp_path):
    assert texts(write(tmp_path, 'E1,"tail <*>\n"\n')) == ["tail <*>"]


csv_text = st.lists(st.sampled_from(list('E,"\n\r \t') + ["e", "a", "<*>", "\u00a0", "\u2003", "\u00e9", "\u20ac",
                                                                "\ufeff", "\x00"]),
                   max_size=40).map("".join)


@settings(max_examples=200, deadline=None)
@given(csv_text)
def test_generated_csv_matches_the_csv_module(tmp_path_factory, data):
    path = write(tmp_path_factory.mktemp("csv"), data)
    assert texts(path) == reference_texts(path)


def test_catalogue_entries_are_text_and_compiled_template(tmp_path):
    entries = load_templates(write(tmp_path, "E1,a.b <*> (c)\n"))
    assert len(entries) == 1
    text, pattern = entries[0]
    assert isinstance(entries[0], tuple) and text == "a.b <*> (c)"
    assert pattern.pattern == r"^a\.b\ (.+?)\ \(c\)$"
    assert pattern.groups == 1
    assert pattern.match("a.b x (c)").groups() == ("x",)


@pytest.mark.parametrize("arg", ["str", "bytes", "pathlike"])
def test_path_forms(tmp_path, arg):
    path = write(tmp_path, "E1,x\n")
    given_path = {"str": str(path), "bytes": str(path).encode(), "pathlike": path}[arg]
    assert texts(given_path) == ["x"]


def test_missing_csv_fails_construction(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        LosslessSSH(str(tmp_path / "absent.csv"))
    assert e.value.filename == str(tmp_path / "absent.csv")


def test_invalid_utf8_fails_construction(tmp_path):
    with pytest.raises(UnicodeDecodeError):
        LosslessSSH(str(write(tmp_path, b"E1,ok\nE2,\xff\xfe bad\n")))


@pytest.mark.parametrize("arg", [None, ""])
def test_codec_without_csv_has_empty_catalogue(arg):
    codec = LosslessSSH(arg)
    assert codec.templates == [] and codec.template_strs == []
    assert codec.match_template("anything") == (None, None)


def test_constructor_sets_both_lists_in_file_order(tmp_path):
    codec = LosslessSSH(template_csv=str(write(tmp_path, "E1,b <*>\nE2,a\n")))
    assert codec.template_strs == ["b <*>", "a"]
    assert [t for t, _ in codec.templates] == codec.template_strs


def test_pinned_docstrings():
    assert load_templates.__doc__ == "Return list of (template_str, compiled_regex). <*> -> non-greedy group."
    assert LosslessSSH.match_template.__doc__ == "Return (template_index, [vars]) or (None, None)."


def test_module_binds_encode_varint_from_core():
    import qz7_core

    assert codec_ssh.encode_varint is qz7_core.encode_varint


def test_real_catalogue(corpus):
    path = corpus / "logs" / "OpenSSH_2k.log_templates.csv"
    assert texts(path) == reference_texts(path)
    assert texts(path)[0] == "EventTemplate"
