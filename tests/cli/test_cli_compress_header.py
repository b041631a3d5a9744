"""compress --header / --no-header: the table's header decision given explicitly, in
memory and with --stream, recorded in the archive and followed by its readers."""
import pytest

import qz7
import qz7reader

NUMBERS = b"1,2\n3,4\n5,6\n"   # a SQL engine reads the first line as data
WORDS = b"id,name\n1,a\n2,b\n"  # ... and this one as names


@pytest.mark.parametrize("data,option,header", [
    (NUMBERS, [], False),
    (NUMBERS, ["--header"], True),
    (WORDS, [], True),
    (WORDS, ["--no-header"], False),
    (WORDS, ["--header"], True),
], ids=["numbers", "numbers_with_header", "words", "words_without_header", "words_with_header"])
@pytest.mark.parametrize("stream", [[], ["--stream"]], ids=["in_memory", "stream"])
def test_the_header_options_decide(tmp_path, capsys, data, option, header, stream):
    src, out = tmp_path / "t.csv", tmp_path / "t.qz7"
    src.write_bytes(data)
    assert qz7.main(["compress", "qcolumnar", str(src), str(out), "--preset", "0", "--keep-queryable",
                     *stream, *option]) is None
    reader = qz7reader.QZ7Reader(str(out))
    first = [c.decode() for c in data.splitlines()[0].split(b",")]
    assert reader._meta["header"] == header
    assert reader.column_names() == (first if header else None)
    rows = reader.scan()[0]
    assert rows[0] == tuple(data.splitlines()[1 if header else 0].decode().split(","))
    assert reader.schema["rows"] == len(rows) == len(data.splitlines()) - header
    qz7.decompress(str(out), str(tmp_path / "back.csv"))
    assert (tmp_path / "back.csv").read_bytes() == data


def test_the_header_options_exclude_each_other(capsys):
    with pytest.raises(SystemExit) as e:
        qz7.main(["compress", "qcolumnar", "a.csv", "a.qz7", "--header", "--no-header"])
    assert e.value.code == 2 and "not allowed with argument" in capsys.readouterr().err
