"""The Parquet bridge makes a table only of a table: an archive that holds a log, NDJSON
records stored without the queryable layout or a JSON document is refused by from_qz7
(both forms) and by "from", naming what it holds, before anything is written; a CSV
archive still converts."""
import json
import os

import pytest

import parquet_bridge as pb
import qz7

LOG = "".join(f"2024-01-01 10:{i // 60 % 60:02d}:{i % 60:02d} INFO worker {i % 7} started job {i * 37 % 999} in "
              f"{i * 13 % 500} ms\n" for i in range(3000)).encode()
NDJSON = "".join(json.dumps({"id": i, "n": i * 2}) + "\n" for i in range(30)).encode()
DOCUMENT = json.dumps({"a": [1, 2, 3], "items": [{"x": i, "y": f"v{i % 5}"} for i in range(200)]}, indent=1).encode()
REFUSAL = ", not a table: the Parquet bridge converts tables only (decompress it to get the file back)"


def compressed(folder, name, data, domain):
    (folder / name).write_bytes(data)
    path = str(folder / f"{name}.qz7")
    qz7.compress(domain, str(folder / name), path, 0, quiet=True)
    (folder / name).unlink()
    return path


@pytest.mark.parametrize("name,data,domain,codec,holds", [
    ("app.log", LOG, "log", 3, "lines of text (a log)"),
    ("short.log", LOG[:2000], "log", 255, "lines of text (a log)"),
    ("events.ndjson", NDJSON, "qjson", 255, "NDJSON records stored without the queryable layout"),
    ("doc.json", DOCUMENT, "jsondoc", 255, "a JSON document"),
], ids=["log", "log_stored_raw", "ndjson_stored_raw", "json_document"])
def test_an_archive_that_holds_no_table_is_refused_naming_what_it_holds(tmp_path, capsys, name, data, domain, codec,
                                                                        holds):
    path = compressed(tmp_path, name, data, domain)
    assert qz7.qz7_codec_id(path) == codec
    before = sorted(os.listdir(tmp_path))
    for call in (lambda: pb.from_qz7(path, as_table=True), lambda: pb.from_qz7(path),
                 lambda: pb.from_qz7(path, str(tmp_path / "out.csv"), as_table=True)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == path + " holds " + holds + REFUSAL
    capsys.readouterr()
    with pytest.raises(SystemExit) as e:
        pb.main(["parquet_bridge", "from", path, str(tmp_path / "out.csv")])
    assert (e.value.code, capsys.readouterr()) == (1, ("", f"error: {path} holds {holds}{REFUSAL}\n"))
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("data,queryable,codec", [
    (b"station,day,temp\n" + b"".join(b"s%d,2024-01-%02d,%d.5\n" % (i % 3, i % 28 + 1, i) for i in range(300)), True, 7),
    (b"a,b\n1,2\n", False, 255),  # small enough for a plain compressed copy
], ids=["queryable_table", "table_stored_raw"])
def test_a_csv_archive_still_converts(tmp_path, capsys, data, queryable, codec):
    (tmp_path / "t.csv").write_bytes(data)
    path = str(tmp_path / "t.qz7")
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), path, 0, keep_queryable=queryable, quiet=True)
    assert qz7.qz7_codec_id(path) == codec
    assert pb.main(["parquet_bridge", "from", path, str(tmp_path / "back.csv")]) == 0
    assert (tmp_path / "back.csv").read_bytes() == data
    table = pb.from_qz7(path, as_table=True)
    assert table.num_rows == data.count(b"\n") - (1 if codec == 7 else 0)
