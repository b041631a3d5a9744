"""Fixtures of the tool-server suites: the module in-process with a stand-in for the
qz7 command line, and the real server driven by the protocol library's own client over
standard input and output."""
import asyncio
import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import mcp_server.qz7_mcp as qz7_mcp  # noqa: E402

# A stand-in for the qz7 start script: records how it was started, then prints what
# the test asked for (the bytes of FAKE_OUT and FAKE_ERR) and exits with FAKE_STATUS.
FAKE_QZ7 = """\
import json, os, sys, time
st = os.fstat(0)
null = os.stat(os.devnull)
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(),
                          "stdin_is_null": (st.st_rdev, st.st_ino) == (null.st_rdev, null.st_ino)}) + "\\n")
time.sleep(float(os.environ.get("FAKE_SLEEP", "0")))
sys.stdout.buffer.write(bytes.fromhex(os.environ.get("FAKE_OUT", "")))
sys.stderr.buffer.write(bytes.fromhex(os.environ.get("FAKE_ERR", "")))
sys.exit(int(os.environ.get("FAKE_STATUS", "0")))
"""


class Fake:
    """The stand-in's answer and the starts it recorded."""

    def __init__(self, log, monkeypatch):
        self.log = log
        self.monkeypatch = monkeypatch

    def answer(self, out=b"", err=b"", status=0, sleep=0):
        for name, value in (("FAKE_OUT", out.hex()), ("FAKE_ERR", err.hex()), ("FAKE_STATUS", str(status)),
                            ("FAKE_SLEEP", str(sleep))):
            self.monkeypatch.setenv(name, value)

    @property
    def starts(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """QZ7 and ROOT of the module pointed at a stand-in in a folder of its own; the
    server's working folder is another one (tmp_path/work)."""
    root = tmp_path / "root"
    root.mkdir()
    (root / "qz7").write_text(FAKE_QZ7)
    monkeypatch.setattr(qz7_mcp, "QZ7", str(root / "qz7"))
    monkeypatch.setattr(qz7_mcp, "ROOT", str(root))
    monkeypatch.setenv("FAKE_LOG", str(tmp_path / "starts.jsonl"))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return Fake(tmp_path / "starts.jsonl", monkeypatch)


def serve(modules, cwd, session_work):
    """Starts the server as a client would (`qz7-tool mcp_server.qz7_mcp` in cwd), opens a
    session and returns what session_work(session) returns."""
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    params = StdioServerParameters(command=sys.executable, args=[str(modules / "qz7-tool"), "mcp_server.qz7_mcp"],
                                   cwd=str(cwd), env=dict(os.environ))

    async def main():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                return await session_work(session)

    return asyncio.run(main())


@pytest.fixture
def server(modules, tmp_path):
    """server(session_work): session_work run against the real server in tmp_path."""
    return lambda session_work: serve(modules, tmp_path, session_work)
