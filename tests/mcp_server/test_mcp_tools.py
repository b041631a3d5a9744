"""The tools in-process against a stand-in for the qz7 command line: argument vectors,
path checks, output joining and the child's surroundings."""
import inspect
import os
import subprocess
import sys

import pytest

import mcp_server.qz7_mcp as qz7_mcp


def test_module_constants(modules):
    here = modules / "mcp_server"
    assert (qz7_mcp.HERE, qz7_mcp.ROOT, qz7_mcp.QZ7) == (str(here), str(modules), str(modules / "qz7"))
    assert qz7_mcp.mcp.name == "qz7"


def test_tool_signatures():
    sigs = {name: str(inspect.signature(getattr(qz7_mcp, name)))
            for name in ("qz7_compress", "qz7_info", "qz7_query", "qz7_verify_integrity")}
    assert sigs == {
        "qz7_compress": "(input_path: str, output_path: str = '', domain: str = 'auto', queryable: bool = False) -> str",
        "qz7_info": "(qz7_path: str) -> str",
        "qz7_query": "(qz7_path: str, sql: str) -> str",
        "qz7_verify_integrity": "(qz7_path: str) -> str",
    }


@pytest.mark.parametrize("name, relative", [
    ("archive.tar.gz", "archive.tar.qz7"),
    (".profile", ".profile.qz7"),
    ("v1.2/notes", "v1.2/notes.qz7"),
    ("x.csv", "x.qz7"),
    ("..odd", "..odd.qz7"),
    ("end.", "end.qz7"),
])
def test_compress_derives_the_output_path(fake, name, relative):
    data = os.path.join(os.getcwd(), "data")
    os.makedirs(os.path.dirname(os.path.join(data, name)), exist_ok=True)
    open(os.path.join(data, name), "w").close()
    fake.answer(out=b"done\n")
    # Relative paths are taken against the server's working folder, not the child's.
    assert qz7_mcp.qz7_compress(f"data/{name}") == "done"
    (start,) = fake.starts
    assert start["argv"] == ["compress", "auto", f"{data}/{name}", f"{data}/{relative}"]
    assert start["cwd"] == qz7_mcp.ROOT and start["stdin_is_null"]


def test_compress_options(fake, tmp_path):
    open("in.csv", "w").close()
    work = os.getcwd()
    fake.answer(out=b"ok")
    qz7_mcp.qz7_compress("in.csv", output_path="/elsewhere/o.qz7", domain="log")
    qz7_mcp.qz7_compress("in.csv", "o.qz7", "json", True)  # queryable overrides the domain
    qz7_mcp.qz7_compress("in.csv", domain="-x")  # a value that would read as an option
    assert [s["argv"] for s in fake.starts] == [
        ["compress", "log", f"{work}/in.csv", "/elsewhere/o.qz7"],
        ["compress", "qcolumnar", f"{work}/in.csv", f"{work}/o.qz7", "--keep-queryable"],
        ["compress", "--", "-x", f"{work}/in.csv", f"{work}/in.qz7"],
    ]


@pytest.mark.parametrize("status, line", [(0, True), (2, False)])
def test_output_line_only_after_a_successful_command(fake, status, line):
    open("in.csv", "w").close()
    with open("in.qz7", "wb") as f:  # a file from before; the command writes nothing
        f.write(b"z" * 1234)
    fake.answer(out=b"  LOSSLESS (byte-for-byte): True\n", status=status)
    text = qz7_mcp.qz7_compress("in.csv")
    assert text == "LOSSLESS (byte-for-byte): True" + ("\noutput: in.qz7 (1,234 bytes)" if line else "")


def test_paths_that_are_not_regular_files_start_no_child(fake):
    os.mkdir("folder")
    os.symlink("folder", "link")
    os.symlink("nowhere", "dangling")
    assert qz7_mcp.qz7_compress("missing.csv") == "error: input not found: missing.csv"
    assert qz7_mcp.qz7_compress("folder", "x.qz7") == "error: input not found: folder"
    assert qz7_mcp.qz7_info("folder") == "error: file not found: folder"
    assert qz7_mcp.qz7_query("dangling", "SELECT c0") == "error: file not found: dangling"
    assert qz7_mcp.qz7_verify_integrity("link") == "error: file not found: link"
    assert qz7_mcp.qz7_info("") == "error: file not found: "
    assert fake.starts == []


@pytest.mark.parametrize("output", ["pipe", "folder", "/dev/null", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1",
                                    "to_pipe"])
def test_an_output_that_is_no_file_starts_no_child(fake, output):
    open("in.csv", "w").close()
    os.mkfifo("pipe")
    os.mkdir("folder")
    os.symlink("pipe", "to_pipe")
    assert qz7_mcp.qz7_compress("in.csv", output) == f"error: output is not a regular file: {output}"
    assert fake.starts == []


def test_outputs_that_are_files_or_new_names_are_handed_on(fake):
    open("in.csv", "w").close()
    open("old.qz7", "w").close()
    os.symlink("old.qz7", "link.qz7")
    os.symlink("nowhere.qz7", "dangling.qz7")  # a new name, made through the link
    for output in ("old.qz7", "link.qz7", "dangling.qz7", "new.qz7"):
        qz7_mcp.qz7_compress("in.csv", output)
    assert [s["argv"][-1] for s in fake.starts] == [
        f"{os.getcwd()}/{name}" for name in ("old.qz7", "link.qz7", "dangling.qz7", "new.qz7")]


def test_tool_vectors(fake):
    open("a.qz7", "w").close()
    os.symlink("a.qz7", "b.qz7")  # a link to a regular file passes the test
    work = os.getcwd()
    fake.answer(out=b"x")
    qz7_mcp.qz7_info("a.qz7")
    qz7_mcp.qz7_query("b.qz7", "SELECT c0 WHERE c0 >= 1")
    qz7_mcp.qz7_query("a.qz7", "--extract=/tmp/stolen.qz7")
    qz7_mcp.qz7_verify_integrity(f"{work}/a.qz7")
    assert [s["argv"] for s in fake.starts] == [
        ["info", f"{work}/a.qz7"],
        ["sql", f"{work}/b.qz7", "SELECT c0 WHERE c0 >= 1"],
        ["sql", "--", f"{work}/a.qz7", "--extract=/tmp/stolen.qz7"],
        ["integrity", f"{work}/a.qz7"],
    ]


@pytest.mark.parametrize("out, err, status, text", [
    (b"r1\nr2\n", b"# matched 2\n", 0, "r1\nr2\n\n# matched 2"),
    (b"rows", b" \t\n", 0, "rows"),                          # blank standard error is dropped
    (b"", b"", 2, "(exit 2, no output)"),
    (b"  \n", b"\n\n", 3, "(exit 3, no output)"),
    (b"", b"error: bad\n", 4, "error: bad"),
    (b"a\r\nb\rc\n", b"", 0, "a\nb\nc"),                     # universal newlines
    (b"caf\xc3\xa9 \xff\n", b"", 0, "caf\u00e9 \ufffd"),      # undecodable bytes replaced
    (b"\xc2\xa0x\xe2\x80\xa8", b"", 0, "x"),                 # Unicode white space stripped
])
def test_output_joining(fake, out, err, status, text):
    fake.answer(out=out, err=err, status=status)
    assert qz7_mcp._run(["info", "x"]) == text


def test_a_child_past_its_time_is_killed(fake):
    fake.answer(sleep=30)
    with pytest.raises(subprocess.TimeoutExpired):
        qz7_mcp._run(["info", "x"], timeout=0.5)


def test_start_script_is_read_at_call_time(fake, tmp_path, monkeypatch):
    other = tmp_path / "other"
    other.write_text("print('other launcher')")
    monkeypatch.setattr(qz7_mcp, "QZ7", str(other))
    assert qz7_mcp._run(["info"]) == "other launcher"


def test_nothing_but_the_protocol_on_standard_output(modules):
    # Loading the module and building the server print nothing.
    r = subprocess.run([sys.executable, "-c", "import mcp_server.qz7_mcp"], capture_output=True,
                       env=dict(os.environ, PYTHONPATH=str(modules)), cwd="/")
    assert (r.returncode, r.stdout) == (0, b""), r.stderr
