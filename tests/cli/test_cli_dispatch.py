"""The qz7 command line in-process: grammar, normalisation and dispatch."""
import re
import sys
import types

import pytest

import qz7


class Recorder:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture
def lib(monkeypatch):
    """Replaces the library functions main calls with recorders."""
    names = ["compress", "compress_stream", "compress_queryable_streaming", "decompress", "verify", "bench",
             "_cli_fetch", "auto_select"]
    recs = {n: Recorder() for n in names}
    recs["auto_select"].result = ("columnar", "\t")
    recs["_cli_fetch"].result = 0
    for n, r in recs.items():
        monkeypatch.setattr(qz7, n, r, raising=False)
    return recs


def run(*argv):
    return qz7.main(list(argv))


def usage_error(capsys, *argv):
    with pytest.raises(SystemExit) as e:
        run(*argv)
    assert e.value.code == 2
    return capsys.readouterr().err


def test_compress_defaults(lib):
    assert run("compress", "log", "in", "out") is None
    assert lib["compress"].calls == [(("log", "in", "out", 9, None, None, ",", False, 0, None),
                                      {"bloom": False, "keep_queryable": False, "block_backend": "auto"})]


def test_compress_options_and_abbreviations(lib):
    run("compress", "qcolumnar", "in", "out", "--preset=3", "--max-l", "7", "--templates", "t.csv", "--quoted",
        "--backend", "zstd", "--row-group", "100", "--bloom", "--keep", "--block-b", "zstd")
    assert lib["compress"].calls == [(("qcolumnar", "in", "out", 3, "t.csv", 7, ",", True, 1, 100),
                                      {"bloom": True, "keep_queryable": True, "block_backend": "zstd"})]


@pytest.mark.filterwarnings("ignore:invalid escape sequence")
@pytest.mark.parametrize("typed,delim", [("\\t", "\t"), ("\\x7c", "|"), ("§", "\xc2\xa7"), (";", ";"), ("\\q", "\\q")])
def test_delimiter_escapes(lib, typed, delim):
    run("compress", "columnar", "in", "out", "--delim", typed)
    assert lib["compress"].calls[0][0][6] == delim


@pytest.mark.parametrize("command", [["compress", "columnar", "in", "out"], ["verify", "columnar", "in"],
                                     ["fetch", "http://h/x.csv", "out"]])
def test_a_malformed_delimiter_escape_is_a_usage_error(lib, capsys, command):
    with pytest.raises(SystemExit) as e:
        run(*command, "--delim", "\\")
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("error: malformed escape in --delim '\\\\': ") and err.count("\n") == 1
    assert lib["compress"].calls == lib["verify"].calls == lib["_cli_fetch"].calls == []


@pytest.mark.parametrize("domain,path", [("log", "compress_stream"), ("osm", "compress_stream"),
                                         ("qjson2", "compress_stream"), ("qcolumnar", "compress_queryable_streaming"),
                                         ("qjson", "compress_queryable_streaming")])
def test_stream_paths(lib, domain, path):
    run("compress", domain, "in", "out", "--stream", "--chunk-lines", "10", "--delim", ";", "--backend", "zstd",
        "--row-group", "5")
    expected = {"compress_stream": (domain, "in", "out", 9, 10, ";", False, 1),
                "compress_queryable_streaming": (domain, "in", "out", 9, ";", 1, 5)}[path]
    assert lib[path].calls == [(expected, {})] and lib["compress"].calls == []


@pytest.mark.parametrize("chosen,optimize,line,delim", [
    (("columnar", "\t"), "query", "[auto] selected codec: columnar  (delimiter='\\t')  [--optimize query]", "\t"),
    (("json", None), "size", "[auto] selected codec: json  [--optimize size]", ";"),
])
def test_auto_line_and_choice(lib, capsys, chosen, optimize, line, delim):
    lib["auto_select"].result = chosen
    run("compress", "auto", "in", "out", "--delim", ";", "--optimize", optimize)
    assert capsys.readouterr().out == line + "\n"
    assert lib["auto_select"].calls == [(("in", optimize), {})]
    args = lib["compress"].calls[0][0]
    assert (args[0], args[6]) == (chosen[0], delim)


def test_auto_then_stream_takes_the_path_of_the_chosen_domain(lib, tmp_path, capsys):
    """(With --stream the choice is made among the codecs that --stream takes, of the
    file itself.)"""
    table = tmp_path / "in.csv"
    table.write_bytes(b"a,b\n1,2\n3,4\n5,6\n")
    run("compress", "auto", str(table), "out", "--stream", "--optimize", "query")
    assert capsys.readouterr().out.startswith("[auto] selected codec: qcolumnar  (delimiter=',')")
    assert len(lib["compress_queryable_streaming"].calls) == 1


def test_container_errors_while_compressing_exit_4(lib, capsys):
    def boom(*a, **k):
        raise qz7.QZ7Error("corrupt backend stream (EOFError)")

    qz7.compress = boom
    with pytest.raises(SystemExit) as e:
        run("compress", "log", "in", "out")
    assert e.value.code == 4 and capsys.readouterr().err == "error: corrupt backend stream (EOFError)\n"


def test_other_errors_while_compressing_end_in_one_line(lib, capsys):
    def boom(*a, **k):
        raise ValueError("domain 'osm' does not support streaming")

    qz7.compress_stream = boom
    with pytest.raises(SystemExit) as e:
        run("compress", "osm", "in", "out", "--stream")
    assert (e.value.code, capsys.readouterr().err) == (1, "error: domain 'osm' does not support streaming\n")


def test_verify_and_bench_calls(lib):
    run("verify", "log", "in", "--max-lines", "5", "--delim", "\\t")
    run("bench", "columnar", "in", "--quoted")
    assert lib["verify"].calls == [(("log", "in", None, 9, 5, "\t", False), {})]
    assert lib["bench"].calls == [(("columnar", "in", None, 9, None, ",", True), {})]


def test_fetch_passes_its_status_and_decodes_its_delimiter(lib):
    lib["_cli_fetch"].result = 1
    assert run("fetch", "https://h/x.csv", "out", "--delim", "\\t", "--backend", "zstd", "--buffer") == 1
    assert lib["_cli_fetch"].calls == [(("https://h/x.csv", "out", "auto", 9, 500000, "\t", 1, True), {})]


@pytest.mark.parametrize("argv", [["verify", "log", "in"], ["fetch", "u", "o"], ["query", "f.qz7"],
                                  ["info", "f.qz7"]])
def test_commands_of_later_subsystems_fail_clearly(monkeypatch, capsys, argv):
    for name in ("verify", "_cli_fetch", "query", "_cli_info"):
        monkeypatch.delattr(qz7, name, raising=False)
    with pytest.raises(SystemExit) as e:
        run(*argv)
    assert e.value.code == 1
    assert capsys.readouterr().err.startswith(f"error: the '{argv[0]}' command is not available in this build yet")


@pytest.mark.parametrize("argv,message", [
    ([], "the following arguments are required: cmd"),
    (["compress", "auto", "in"], "the following arguments are required: output"),
    (["verify", "auto", "in"], "invalid choice: 'auto'"),
    (["compress", "log", "in", "out", "--preset", "x"], "invalid int value: 'x'"),
    (["compress", "log", "in", "out", "--b", "zstd"], "ambiguous option: --b could match"),
    (["compress", "log", "in", "out", "--nope"], "unrecognized arguments: --nope"),
    (["audit", "--json", "f"], "unrecognized arguments: --json"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
])
def test_usage_errors(lib, capsys, argv, message):
    assert message in usage_error(capsys, *argv)
    assert all(not r.calls for r in lib.values())


def test_version_and_help_exit_0(capsys):
    with pytest.raises(SystemExit) as e:
        run("--version", "compress")
    assert e.value.code == 0 and capsys.readouterr().out == "QZ-7 0.2.1\n"
    with pytest.raises(SystemExit) as e:
        run("media", "-h")
    assert e.value.code == 0 and "build|info|query|get|clip|export|redact|verify" in capsys.readouterr().out
    with pytest.raises(SystemExit):
        run("compress", "-h")
    assert "costs a few % of ratio" in capsys.readouterr().out


LISTED = {
    "compress": "compress a file into a verified .qz7 archive",
    "decompress": "rebuild the original file from a .qz7 archive, byte for byte",
    "verify": "encode a file with a codec and check it decodes to the same bytes (writes no file)",
    "bench": "encode a file with a codec, check it, and compare its size with gzip, bzip2, xz, zstd and brotli "
             "(writes no file)",
    "query": "predicate/projection pushdown on a queryable (qcolumnar) file",
    "sql": "SQL-ish SELECT ... WHERE over a queryable file (range-GET)",
    "info": "show codec, schema, row-groups and integrity status of a .qz7",
    "arrow": "export a queryable (qcolumnar/qjson) .qz7 to Apache Arrow / Feather",
    "integrity": "verify the embedded SHA-256 integrity trailer of a .qz7",
    "page": "build a quorvane-database .html from a source file or .qz7",
    "bundle": "bundle many files into one .qz7 (each verified independently)",
    "migrate": "bulk-compress a folder of files to QZ-7, verified",
    "quorvane-ai": 'build/query a tiny on-device "Quorvane AI" from a knowledge folder, packed in one verified .qz7m '
                   "(offline, generative)",
    "audit": "honest compressibility report for any file (classification, Shannon floor, QZ-7 edge, "
             "STRONG/CAPABILITY/PASS verdict)",
    "media": "queryable, verified media container: address any frame, query by time/motion/content, pull a clip out, "
             "prove integrity \u2014 no pixel re-encode",
    "fetch": "ingest from a URL straight to a verified .qz7 \u2014 for line-streamable data the raw plaintext is "
             "never written to disk",
    "condition-monitor": "label-free condition monitoring: a free degradation health index from the compression "
                         "residual for any multi-sensor asset (validated on NASA C-MAPSS)",
}


def test_top_level_help_lists_the_commands_in_order(monkeypatch, capsys):
    monkeypatch.setenv("COLUMNS", "1000")
    with pytest.raises(SystemExit):
        run("-h")
    out = capsys.readouterr().out
    assert out.splitlines()[0] == "usage: qz7 [-h] [--version] {" + ",".join(USAGE) + "} ..."
    assert "QZ-7 structure-aware lossless compression" in out
    listed = [line.split()[0] for line in out.splitlines() if line.startswith("    ")]
    assert listed == [*LISTED, "vundle", "ostrel"]
    for cmd, text in LISTED.items():
        assert f"    {cmd:<20}{text}\n" in out


DOMAINS = "{" + ",".join(qz7.CODEC_ID) + "}"
DOMAINS_AUTO = "{" + ",".join([*qz7.CODEC_ID, "auto"]) + "}"
COMMON = "[--templates TEMPLATES] [--preset PRESET] [--max-lines MAX_LINES] [--delim DELIM] [--quoted] [--backend {xz,zstd}]"
USAGE = {
    "compress": f"{COMMON} [--optimize {{size,query}}] [--stream] [--chunk-lines CHUNK_LINES] [--bloom] "
                f"[--row-group ROW_GROUP] [--keep-queryable] [--block-backend {{auto,zstd}}] [--header | --no-header] "
                f"[--memory-budget SIZE] {DOMAINS_AUTO} input output",
    "decompress": "[--memory-budget SIZE] input output",
    "verify": f"{COMMON} {DOMAINS} input",
    "bench": f"{COMMON} {DOMAINS} input",
    "query": "[--where COL:LO:HI] [--eq COL:VALUE] [--select C0,C1,...] [--limit LIMIT] [--extract OUT.qz7] "
             "[--region CHR:START-END] input",
    "sql": "[--extract OUT.qz7] input query",
    "info": "input",
    "arrow": "[--format {ipc,feather}] input [output]",
    "integrity": "input",
    "page": "[--title TITLE] [--subtitle SUBTITLE] input [output]",
    "bundle": "output inputs [inputs ...]",
    "migrate": "[--workers WORKERS] [--memory-budget SIZE] src dst",
    "quorvane-ai": "...", "audit": "...", "media": "...",
    "fetch": f"[--preset PRESET] [--delim DELIM] [--chunk-lines CHUNK_LINES] [--backend {{xz,zstd}}] [--buffer] "
             f"url output [{DOMAINS_AUTO}]",
    "condition-monitor": "...", "vundle": "...", "ostrel": "...",
}
HELP_TEXTS = {
    "compress": ["codec, or 'auto' to pick one by structural fingerprint + verified bake-off",
                 "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')",
                 "RFC-4180 quote-aware parsing for 'columnar' CSV",
                 "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)",
                 "auto-select policy: 'size' picks the smallest codec, 'query' prefers the block-addressable "
                 "(queryable) codec",
                 "chunked streaming (bounded memory; log/columnar only)",
                 "qcolumnar: add per-block bloom filters for text columns (fast point lookups)",
                 "rows per row-group for the queryable codec (qcolumnar); smaller = finer query skipping, larger = "
                 "better ratio",
                 "queryable codecs: keep the queryable encoding even when the RAW fallback would be smaller (a RAW "
                 "flip silently loses query-in-place)",
                 "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = fast-decode profile "
                 "(~12x faster decode, WASM-decodable; costs a few % of ratio where xz would have won)"],
    "query": ["range filter on COL (index OR field name), inclusive; int or decimal (repeatable)",
              "equality filter on COL (index OR field name; int/decimal/text; repeatable)",
              "comma-separated columns to return (indices OR field names)", "max rows to print (default 50)",
              'write the matching rows to a NEW verified, queryable .qz7 (the "then what") instead of printing '
              "\u2014 source is never rehydrated",
              "genomics: extract a region of a vcf .qz7 into a new verified sub-cohort (use with --extract OUT.qz7)"],
    "sql": ['e.g. "SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000"',
            "write the matching rows to a NEW verified, queryable .qz7 instead of printing"],
    "fetch": ["codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)",
              "force buffered mode (download then compress) even for streamable codecs"],
    "quorvane-ai": ['build <kb_dir> <out.qz7m> | ask <file.qz7m> "question"'],
    "audit": ["<file> [<file> ...] [--json]"],
    "media": ["<op> ...  build|info|query|get|clip|export|redact|verify"],
    "condition-monitor": ["<op> ...  validate | report <csv> [window]"],
    "vundle": ["<op> ...  validate [panel.parquet]"],
    "ostrel": ["<op> ...  demo [model_id]"],
}


@pytest.mark.parametrize("cmd", list(USAGE))
def test_grammar_of_every_subcommand(monkeypatch, capsys, cmd):
    monkeypatch.setenv("COLUMNS", "1000")  # one line per usage and per help text
    with pytest.raises(SystemExit) as e:
        run(cmd, "--help")
    out = capsys.readouterr().out
    assert e.value.code == 0 and out.splitlines()[0] == f"usage: qz7 {cmd} [-h] {USAGE[cmd]}"
    shown = " ".join(out.split())  # the help formatter folds runs of blanks into one
    for text in HELP_TEXTS.get(cmd, []):
        assert " ".join(text.split()) in shown


@pytest.mark.parametrize("cmd", [c for c in USAGE if USAGE[c] != "..."])
def test_every_option_and_term_of_a_subcommand_is_explained(monkeypatch, capsys, cmd):
    monkeypatch.setenv("COLUMNS", "1000")
    with pytest.raises(SystemExit):
        run(cmd, "--help")
    out = capsys.readouterr().out
    options, _, epilog = out.rstrip("\n").rpartition("\n\n")
    # An option line with nothing after its name and value, and no text indented under it,
    # has no text of its own.
    lines = options.splitlines() + [""]
    bare = [line.split()[0] for line, below in zip(lines, lines[1:])
            if re.fullmatch(r"  (--[\w-]+( [A-Z_]+| \{[^}]*\})?|[a-z][\w-]*|\{[^}]*\})", line)
            and not re.match(r"   +[^ -]", below)]
    for option in bare:
        assert option in epilog, f"{cmd} {option} is described nowhere"
    for term, meaning in [("bake-off", "decodes every result again"), ("rehydrated", "never decompressed to disk")]:
        if term in options:
            assert meaning in " ".join(epilog.split())


@pytest.mark.parametrize("argv,rest", [
    (["audit", "f", "--json"], ["f", "--json"]),
    (["media"], []),
    (["media", "query", "time", "0", "5"], ["query", "time", "0", "5"]),
    (["ostrel", "demo", "--", "-x"], ["demo", "--", "-x"]),
])
def test_engines_get_the_rest_and_return_its_status(monkeypatch, argv, rest):
    module = {"audit": "qz7_audit", "media": "qz7_media", "ostrel": "qz7_ostrel"}[argv[0]]
    cli = Recorder(result=7)
    monkeypatch.setitem(sys.modules, module, types.SimpleNamespace(cli=cli))
    assert run(*argv) == 7 and cli.calls == [((rest,), {})]


ENGINES = [
    ("quorvane-ai", "qz7_quorvane_ai", "the Quorvane AI engine"),
    ("audit", "qz7_audit", "the compressibility-audit engine"),
    ("media", "qz7_media", "the media-container engine"),
    ("condition-monitor", "qz7_condition_monitor", "the condition-monitoring engine"),
    ("vundle", "qz7_vundle", "the vundle engine"),
    ("ostrel", "qz7_ostrel", "the ostrel engine"),
]


@pytest.mark.parametrize("cmd,module,engine", ENGINES, ids=[e[0] for e in ENGINES])
def test_missing_engine(monkeypatch, capsys, cmd, module, engine):
    monkeypatch.setitem(sys.modules, module, None)  # importing it raises ImportError
    with pytest.raises(ImportError) as e:
        __import__(module)
    assert run(cmd, "x") == 1
    captured = capsys.readouterr()
    assert captured.err == f"error: {engine} is not installed in this build ({e.value})\n" and captured.out == ""


def test_an_engine_that_fails_otherwise_while_loading_ends_in_one_line(monkeypatch, tmp_path, capsys):
    (tmp_path / "qz7_vundle.py").write_text("raise RuntimeError('broken engine')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "qz7_vundle", raising=False)
    with pytest.raises(SystemExit) as e:
        run("vundle")
    assert (e.value.code, capsys.readouterr().err) == (1, "error: broken engine\n")


def test_decompress_guard(tmp_path, capsys):
    bad = tmp_path / "bad.qz7"
    bad.write_bytes(b"abcd\x00\x00")
    with pytest.raises(SystemExit) as e:
        run("decompress", str(bad), str(tmp_path / "out"))
    assert e.value.code == 2
    assert capsys.readouterr().err == "error: not a QZ-7 file (bad magic b'abcd')\n"
    with pytest.raises(SystemExit) as e:
        run("decompress", str(tmp_path / "missing"), str(tmp_path / "out"))
    assert e.value.code == 2
    assert capsys.readouterr().err == f"error: No such file or directory: {tmp_path / 'missing'}\n"


def test_decompress_guard_names_the_missing_stream(tmp_path, capsys, line_codec):
    blob = b"QZ7\x02\x03" + qz7.pack({"meta": b"1"}, 0)[0]  # the codec finds no "body" stream
    (tmp_path / "f.qz7").write_bytes(blob)
    with pytest.raises(SystemExit) as e:
        run("decompress", str(tmp_path / "f.qz7"), str(tmp_path / "out"))
    assert e.value.code == 2 and capsys.readouterr().err == "error: damaged archive: no stream 'body'\n"
