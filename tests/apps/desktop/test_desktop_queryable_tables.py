"""Asked for a queryable archive, every table the page takes gets one, and the same one
from every front end: compress auto --optimize query --keep-queryable, the migration
(which compresses with --optimize query) and the desktop's upload make one archive of a
table of one named column, of a table whose records span many lines and of NDJSON; it
answers as DuckDB reads the file and gives the file back byte for byte. A log, a JSON
document and VCF records keep their own codecs."""
from __future__ import annotations

import csv
import io
import json

import duckdb
import pytest

import qz7
import qz7_migrate
from command_line_status import run


def emails():
    """One column under the header "email": no delimiter parts its records."""
    return b"email\n" + b"".join(b"user%d@example.%s\n" % (i, (b"org", b"com", b"net")[i % 3]) for i in range(2000))


def tickets():
    """6,000 tickets, every 300th with a quoted body of 200 lines pasted from a log: the
    first lines of the file are mostly lines of a body, with no comma among them."""
    def body(i):
        return b"\n".join(b"2024-01-01 12:%02d:%02d INFO worker[%d] job %d done" % (k // 60 % 60, k % 60, k, i + k)
                          for k in range(200))

    rows = (b'%d,ticket %d,"%s"\n' % (i, i, body(i)) if i % 300 == 0 else b"%d,ticket %d,short body %d\n" % (i, i, i)
            for i in range(6000))
    return b"id,title,body\n" + b"".join(rows)


def records():
    return "".join(json.dumps({"id": i, "city": f"town{i % 7}", "note": f"note {i * 31 % 1000}"}) + "\n"
                   for i in range(3000)).encode()


# (file, what DuckDB reads it with, its questions) of each table.
TABLES = {
    "emails.csv": (emails(), "read_csv", ["SELECT email WHERE email = 'user0@example.org'",
                                          "SELECT email WHERE email = 'user7@example.com'",
                                          "SELECT email WHERE email = 'user1998@example.org'"]),
    "tickets.csv": (tickets(), "read_csv", ["SELECT id, title, body WHERE id = 300",
                                            "SELECT id, body WHERE id >= 5995",
                                            "SELECT id, title WHERE title = 'ticket 4321'"]),
    "records.ndjson": (records(), "read_json", ["SELECT id, city, note WHERE id = 0",
                                                "SELECT id, note WHERE city = 'town3' AND id < 100",
                                                "SELECT city WHERE id >= 2990"]),
}
LOG = b"".join(b"Jan  1 %02d:%02d:%02d host app[%d]: started job %d for user%d\n"
               % (i // 3600 % 24, i // 60 % 60, i % 60, i * 7919 % 30011, i * 104729 % 1000003, i * 31 % 977)
               for i in range(3000))
DOCUMENT = json.dumps({"service": "api", "records": [{"id": i, "ok": i % 2 == 0} for i in range(300)]},
                      indent=2).encode()
# The repository's VCF file is named by its place in the corpus.
OTHERS = {"app.log": (LOG, "log"), "config.json": (DOCUMENT, "jsondoc"),
          "calls.vcf": ("vcf/1KG_phase3_subset_chr22.vcf", "vcf")}


def archive_of_every_front_end(desktop, tmp_path, name, data):
    """The archives compress auto --optimize query --keep-queryable, the migration and the
    desktop's upload make of the file name holding data: (the command's, its output)."""
    src = tmp_path / name
    src.write_bytes(data)
    made = tmp_path / "made.qz7"
    assert run("compress", "auto", str(src), str(made), "--optimize", "query", "--keep-queryable") == 0
    migrated = tmp_path / "migrated.qz7"
    assert qz7_migrate._encode_one((str(src), str(migrated), "auto", "query"))["ok"] is True
    reply = desktop.post("/api/compress", data, headers=[("X-Filename", name)])
    assert reply.status == 200
    assert migrated.read_bytes() == made.read_bytes()
    assert open(reply.json["output"], "rb").read() == made.read_bytes()
    back = tmp_path / "back"
    qz7.decompress(str(made), str(back))
    assert back.read_bytes() == data
    return made, reply.json


@pytest.mark.parametrize("name", list(TABLES))
def test_every_table_is_archived_queryable_alike_by_every_front_end(desktop, cfg, tmp_path, capsys, name):
    data, reader, questions = TABLES[name]
    made, reply = archive_of_every_front_end(desktop, tmp_path, name, data)
    codec = "qjson" if name.endswith(".ndjson") else "qcolumnar"
    out, err = capsys.readouterr()
    assert out.startswith(f"[auto] selected codec: {codec}") and "note:" not in err
    assert (reply["codec"], reply["queryable"]) == (codec, True)
    assert qz7.qz7_codec_id(str(made)) == qz7.CODEC_ID[codec]
    for question in questions:
        assert run("sql", str(made), question) == 0
        answer = list(csv.reader(io.StringIO(capsys.readouterr().out)))
        select, where = question.split(" WHERE ")
        want = duckdb.sql(f"{select} FROM {reader}('{tmp_path / name}') WHERE {where}").fetchall()
        assert answer == [[str(v) for v in row] for row in want] != [], question


@pytest.mark.parametrize("name", list(OTHERS))
def test_a_log_a_json_document_and_vcf_records_keep_their_codecs(desktop, cfg, corpus, tmp_path, capsys, name):
    data, codec = OTHERS[name]
    data = (corpus / data).read_bytes() if isinstance(data, str) else data
    made, reply = archive_of_every_front_end(desktop, tmp_path, name, data)
    assert capsys.readouterr().out.startswith(f"[auto] selected codec: {codec}")
    assert (reply["codec"], reply["queryable"]) == (codec, False)


# Files whose records are not all rows of one table: a few ragged rows, a line before the
# header, a log whose messages hold the delimiter.
NOT_ROWS = {
    "ragged.csv": b"id,name,value\n" + b"".join((b"%d,n%d,%d,extra\n" if i % 47 == 3 else b"%d,n%d,%d\n")
                                                % (i, i % 13, i * 7) for i in range(3000)),
    "exported.csv": b"# exported 2026-03-01 by report-tool\nid,name,value\n" + b"".join(
        b"%d,n%d,%d\n" % (i, i % 5, i * 3) for i in range(300)),
    "app.log": b"".join(b"2024-05-02 09:14:%02d,%03d INFO [main] org.example.App: %s\n"
                        % (i % 60, i * 7 % 1000, (b"started, 3 tasks", b"stopped", b"a, b, c drained")[i % 3])
                        for i in range(2000)),
}


@pytest.mark.parametrize("name", list(NOT_ROWS))
def test_a_file_whose_records_are_not_rows_gets_the_plain_archive_from_every_front_end(desktop, cfg, tmp_path,
                                                                                       capsys, name):
    made, reply = archive_of_every_front_end(desktop, tmp_path, name, NOT_ROWS[name])
    capsys.readouterr()
    plain = tmp_path / "plain.qz7"
    assert run("compress", "auto", str(tmp_path / name), str(plain)) == 0
    assert made.read_bytes() == plain.read_bytes()
    assert reply["codec"] == capsys.readouterr().out.split()[3] and reply["queryable"] is False


def test_the_upload_of_a_table_with_records_that_are_not_rows_past_its_head_is_not_queryable(desktop, cfg):
    data = b"id,name\n" + b"".join(b"%d,n%d\n" % (i, i % 7) for i in range(600)) + b"600,n1,extra\n"
    reply = desktop.post("/api/compress", data, headers=[("X-Filename", "late.csv")])
    assert reply.status == 200 and (reply.json["codec"], reply.json["queryable"]) == ("qcolumnar", False)
