"""A stop signal ends the server while its client still holds the pipe open, idle or in
the middle of a call: SIGTERM, SIGHUP and Ctrl-C end it within seconds with 143, 129 and
130, the qz7 command line it was running ended too and nothing of that child's work left
in $TMPDIR or beside the output."""
import json
import os
import queue
import random
import signal
import subprocess
import sys
import threading
import time

import pytest


@pytest.fixture(scope="module")
def slow_json(tmp_path_factory):
    """A JSON document of 40 MB of random values: under a memory budget of 60M its
    compression takes the bounded RAW path, which writes its temporary output beside the
    output at once and works on it for seconds."""
    rng = random.Random(5)
    cities = ["Oslo", "Lima", "Pune", "Kyiv", "Baku", "Doha", "Nice", "Graz"]
    records = ['{"id": %d, "city": "%s", "amount": %d.%02d, "code": "%08x"}'
               % (i, rng.choice(cities), rng.randrange(99999), rng.randrange(100), rng.getrandbits(32))
               for i in range(600_000)]
    path = tmp_path_factory.mktemp("mcp_stops") / "slow.json"
    path.write_text("[\n" + ",\n".join(records) + "\n]\n")
    return path


class Client:
    """A raw JSON-RPC client on the server's standard input and output."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = queue.Queue()
        self.next_id = 0
        threading.Thread(target=lambda: [self.lines.put(line) for line in proc.stdout], daemon=True).start()

    def send(self, method, params=None, notify=False):
        message = {"jsonrpc": "2.0", "method": method, **({"params": params} if params is not None else {})}
        if not notify:
            self.next_id += 1
            message["id"] = self.next_id
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()
        return self.next_id

    def call(self, method, params=None):
        wanted = self.send(method, params)
        while True:
            answer = json.loads(self.lines.get(timeout=60))
            if answer.get("id") == wanted:
                assert "result" in answer, answer
                return answer["result"]


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def running(pid):
    """Whether process pid runs (a zombie does not)."""
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def wait_for_work(proc, work):
    """Waits until the call's child writes its temporary output beside the output, and
    a moment more, so that the signal lands in the middle of its work."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if any(name.startswith(".qz7tmp-out.qz7.") for name in os.listdir(work)):
            time.sleep(0.3)
            return
        time.sleep(0.01)
    pytest.fail("the call's child never made its temporary output")


@pytest.mark.parametrize("moment", ["idle", "mid_call"])
@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129), (signal.SIGINT, 130)],
                         ids=["SIGTERM", "SIGHUP", "SIGINT"])
def test_a_stop_signal_ends_the_server_with_its_client_still_there(modules, slow_json, tmp_path, sig, status,
                                                                   moment):
    scratch, work = tmp_path / "tmp", tmp_path / "work"
    scratch.mkdir()
    work.mkdir()
    os.symlink(slow_json, work / "slow.json")
    env = dict(os.environ, TMPDIR=str(scratch), QZ7_MEMORY_BUDGET="60M")
    # SIGINT at its default, whatever the test runner was started with.
    proc = subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "mcp_server.qz7_mcp"], cwd=work, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    started = []
    try:
        client = Client(proc)
        client.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                   "clientInfo": {"name": "stops", "version": "1"}})
        client.send("notifications/initialized", notify=True)
        if moment == "idle":
            assert "qz7_compress" in [t["name"] for t in client.call("tools/list")["tools"]]
        else:
            client.send("tools/call", {"name": "qz7_compress", "arguments": {
                "input_path": "slow.json", "output_path": "out.qz7", "domain": "jsondoc"}})
            wait_for_work(proc, work)
        started = children(proc.pid)
        assert len(started) == (moment == "mid_call"), started
        proc.send_signal(sig)
        # Seconds where it took none before: the server stayed until its client closed the pipe.
        ended = proc.wait(timeout=15)
    finally:
        proc.kill()
        proc.wait()
        proc.stdin.close()
        left = [pid for pid in started if running(pid)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    err = proc.stderr.read().decode()
    assert ended == status, err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert left == []
    assert sorted(os.listdir(work)) == ["slow.json"] and os.listdir(scratch) == []
