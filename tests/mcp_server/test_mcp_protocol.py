"""The server as a client sees it: the protocol library's own client starts
`qz7-tool mcp_server.qz7_mcp`, lists the tools and calls each one, the real qz7 command
line doing the work."""
import re

from mcp_helpers import text_of

DESCRIPTIONS = {
    "qz7_compress":
        "Compress a file to QZ-7 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
        "    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,\n"
        "    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check.",
    "qz7_info":
        "Inspect a QZ-7 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
        "    row-groups), and integrity-trailer status. Use this before querying.",
    "qz7_query":
        "Run a SQL-ish query over a queryable (qcolumnar) QZ-7 archive, reading only the blocks the\n"
        "    query touches (zone-map pushdown). Example sql:\n"
        "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
        "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.",
    "qz7_verify_integrity":
        "Verify a QZ-7 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
        "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.",
}


def test_tool_list(server):
    async def work(session):
        return (await session.list_tools()).tools

    tools = server(work)
    assert [t.name for t in tools] == list(DESCRIPTIONS)
    assert {t.name: t.description for t in tools} == DESCRIPTIONS
    schemas = {t.name: (t.inputSchema["properties"], t.inputSchema.get("required")) for t in tools}

    def prop(kind, **default):
        return {"type": kind, **default}

    assert {name: ({k: {f: v for f, v in p.items() if f != "title"} for k, p in props.items()}, req)
            for name, (props, req) in schemas.items()} == {
        "qz7_compress": ({"input_path": prop("string"), "output_path": prop("string", default=""),
                          "domain": prop("string", default="auto"), "queryable": prop("boolean", default=False)},
                         ["input_path"]),
        "qz7_info": ({"qz7_path": prop("string")}, ["qz7_path"]),
        "qz7_query": ({"qz7_path": prop("string"), "sql": prop("string")}, ["qz7_path", "sql"]),
        "qz7_verify_integrity": ({"qz7_path": prop("string")}, ["qz7_path"]),
    }


def test_every_tool_on_a_real_table(server, tmp_path):
    (tmp_path / "data.csv").write_text("".join(f"{i},{i * 3},name{i % 7}\n" for i in range(3000)))
    (tmp_path / "sub").mkdir()

    async def work(session):
        calls = [
            ("qz7_compress", {"input_path": "data.csv"}),
            ("qz7_compress", {"input_path": "data.csv", "output_path": "q.qz7", "domain": "json", "queryable": True}),
            ("qz7_info", {"qz7_path": "q.qz7"}),
            ("qz7_query", {"qz7_path": "q.qz7", "sql": "SELECT c0,c1 WHERE c0 BETWEEN 10 AND 12"}),
            ("qz7_query", {"qz7_path": "q.qz7", "sql": "-h"}),
            ("qz7_verify_integrity", {"qz7_path": "data.qz7"}),
            ("qz7_info", {"qz7_path": "sub"}),
            ("qz7_compress", {"input_path": "nope.csv"}),
            ("qz7_compress", {"input_path": "data.csv", "output_path": "bad.qz7", "domain": "--help"}),
            ("qz7_info", {"qz7_path": "data.csv"}),
        ]
        return [text_of(await session.call_tool(name, args)) for name, args in calls]

    (plain, queryable, info, rows, dash_sql, verified, folder, missing, bad_domain, not_archive) = server(work)

    size = (tmp_path / "data.qz7").stat().st_size
    assert "LOSSLESS (byte-for-byte): True" in plain and plain.endswith(f"\noutput: data.qz7 ({size:,} bytes)")
    qsize = (tmp_path / "q.qz7").stat().st_size
    assert queryable.endswith(f"\noutput: q.qz7 ({qsize:,} bytes)")
    assert re.search(r"^codec       : qcolumnar", info, re.M) and re.search(r"^queryable   : yes", info, re.M)
    assert re.fullmatch(r"10,30\n11,33\n12,36\n\n# matched 3 \| .*", rows, re.S), rows
    assert "parse error near '-h'" in dash_sql and "usage:" not in dash_sql, dash_sql
    assert re.search(r"/data\.qz7: integrity OK  \(sha256 [0-9a-f]{16}…, byte-for-byte\)$", verified), verified
    assert folder == "error: file not found: sub" and missing == "error: input not found: nope.csv"
    assert "invalid choice: '--help'" in bad_domain and "output:" not in bad_domain
    assert not (tmp_path / "bad.qz7").exists()
    assert re.fullmatch(r"error: not a QZ-7 file: .*/data\.csv", not_archive), not_archive


def test_an_output_nobody_reads_is_refused_and_the_next_call_answered(server, tmp_path):
    """A FIFO that no one reads would hold the child, and with it the server, for good."""
    import anyio
    import os

    (tmp_path / "data.csv").write_text("".join(f"{i},{i * 7}\n" for i in range(500)))
    os.mkfifo(tmp_path / "fifo")

    async def work(session):
        texts = []
        for output in ("fifo", "/dev/stdout", "/dev/null", "data.qz7"):
            with anyio.fail_after(60):  # the server would wait on the FIFO for the child's 600 s
                texts.append(text_of(await session.call_tool("qz7_compress", {"input_path": "data.csv",
                                                                               "output_path": output})))
        return texts

    fifo, stdout, null, plain = server(work)
    assert [fifo, stdout, null] == [f"error: output is not a regular file: {name}"
                                    for name in ("fifo", "/dev/stdout", "/dev/null")]
    size = (tmp_path / "data.qz7").stat().st_size
    assert "LOSSLESS (byte-for-byte): True" in plain and plain.endswith(f"\noutput: data.qz7 ({size:,} bytes)")
