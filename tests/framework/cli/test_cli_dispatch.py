"""The qz7 command line in-process: grammar, normalisation and dispatch."""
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


def test_a_malformed_delimiter_escape_propagates(lib):
    with pytest.raises(UnicodeDecodeError):
        run("compress", "columnar", "in", "out", "--delim", "\\")
    assert lib["compress"].calls == []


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


def test_auto_then_stream_takes_the_path_of_the_chosen_domain(lib):
    lib["auto_select"].result = ("qcolumnar", ",")
    run("compress", "auto", "in", "out", "--stream")
    assert len(lib["compress_queryable_streaming"].calls) == 1


def test_container_errors_while_compressing_exit_4(lib, capsys):
    def boom(*a, **k):
        raise qz7.QZ7Error("corrupt backend stream (EOFError)")

    qz7.compress = boom
    with pytest.raises(SystemExit) as e:
        run("compress", "log", "in", "out")
    assert e.value.code == 4 and capsys.readouterr().err == "error: corrupt backend stream (EOFError)\n"


def test_other_errors_while_compressing_propagate(lib):
    def boom(*a, **k):
        raise ValueError("domain 'osm' does not support streaming")

    qz7.compress_stream = boom
    with pytest.raises(ValueError):
        run("compress", "osm", "in", "out", "--stream")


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
                                  ["info", "f.qz7"], ["bundle", "o.qz7", "a", "b"], ["migrate", "a", "b"]])
def test_commands_of_later_subsystems_fail_clearly(monkeypatch, capsys, argv):
    for name in ("verify", "_cli_fetch"):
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


def test_top_level_help_lists_the_commands_in_order(capsys):
    with pytest.raises(SystemExit):
        run("-h")
    out = capsys.readouterr().out
    assert ("{compress,decompress,verify,bench,query,sql,info,arrow,integrity,page,bundle,migrate,quorvane-ai,"
            "audit,media,fetch,condition-monitor,vundle,ostrel}") in out
    assert 'build/query a tiny on-device "Quorvane AI"' in out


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


@pytest.mark.parametrize("cmd,text", [
    ("audit", "error: the compressibility-audit engine is not installed in this build (No module named 'qz7_audit')"),
    ("vundle", "error: the vundle engine is not installed in this build (No module named 'qz7_vundle')"),
])
def test_missing_engine(monkeypatch, capsys, cmd, text):
    monkeypatch.setitem(sys.modules, {"audit": "qz7_audit", "vundle": "qz7_vundle"}[cmd], None)
    assert run(cmd, "x") == 1
    captured = capsys.readouterr()
    assert captured.err.startswith(text.split(" (")[0]) and captured.out == ""


def test_decompress_guard(tmp_path, capsys):
    bad = tmp_path / "bad.qz7"
    bad.write_bytes(b"abcd\x00\x00")
    with pytest.raises(SystemExit) as e:
        run("decompress", str(bad), str(tmp_path / "out"))
    assert e.value.code == 2
    assert capsys.readouterr().err == "error: not a valid QZ-7 file (QZ7Error: not an QZ-7 file (bad magic b'abcd'))\n"
    with pytest.raises(FileNotFoundError):
        run("decompress", str(tmp_path / "missing"), str(tmp_path / "out"))


def test_decompress_guard_names_the_error_class(tmp_path, capsys, line_codec):
    blob = b"QZ7\x02\x03" + qz7.pack({"meta": b"1"}, 0)[0]  # the codec finds no "body" stream
    (tmp_path / "f.qz7").write_bytes(blob)
    with pytest.raises(SystemExit) as e:
        run("decompress", str(tmp_path / "f.qz7"), str(tmp_path / "out"))
    assert e.value.code == 2 and capsys.readouterr().err == "error: not a valid QZ-7 file (KeyError: 'body')\n"
