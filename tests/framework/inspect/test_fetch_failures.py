"""qz7 fetch when the download goes wrong after the response began: a body cut short
or a server that stalls ends in one line naming the URL; an interrupt ends the command
like compress (SIGINT 130, SIGTERM 143), its temporary files gone and the destination
as it was."""
import os
import signal
import subprocess
import sys
import time

import pytest

import qz7
from local_http import Route

LOG = b"".join(b"2024-05-01 10:00:%02d worker-%d done job %d\n" % (i % 60, i % 4, i) for i in range(4000))
EARLIER = b"an earlier container that must survive"


@pytest.mark.parametrize("buffer", [[], ["--buffer"]], ids=["streaming", "spill"])
@pytest.mark.parametrize("mode,failure", [
    ("short", "IncompleteRead: IncompleteRead(0 bytes read, 5000 more expected)"),
    ("stall", "TimeoutError: timed out"),
])
def test_a_failed_download_ends_in_one_line_naming_the_url(serve, tmp_path, capsys, monkeypatch, buffer, mode,
                                                          failure):
    monkeypatch.setattr(qz7, "_FETCH_TIMEOUT", 0.5)
    url = serve(f"/{mode}.log", Route(LOG, mode=mode))
    out = tmp_path / "o.qz7"
    out.write_bytes(EARLIER)
    with pytest.raises(SystemExit) as e:
        qz7.main(["fetch", url + "?token=secret", str(out), "--preset", "0", *buffer])
    err = capsys.readouterr().err
    assert (e.value.code, err) == (1, f"error: download of {url}?\u2026 failed ({failure})\n")
    assert out.read_bytes() == EARLIER and os.listdir(tmp_path) == ["o.qz7"]


def wait_until_blocked_in_the_body(proc, http_server, path, folder):
    """Waits until the child has asked for path and made its temporary file beside the
    output, so the signal finds it waiting for the rest of the body."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        asked = any(p.startswith(path) for p, _ in http_server.requests)
        if asked and len(os.listdir(folder)) > 1:
            time.sleep(0.3)
            return
        time.sleep(0.01)
    pytest.fail("the child never reached the body: " + proc.communicate()[1].decode())


@pytest.mark.parametrize("buffer", [[], ["--buffer"]], ids=["streaming", "spill"])
@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_an_interrupt_removes_the_temporary_files_and_keeps_the_destination(modules, serve, http_server, tmp_path,
                                                                          buffer, sig, status):
    url = serve(f"/slow-{sig}-{len(buffer)}.log", Route(LOG, mode="stall", pause=30))
    dest = tmp_path / "dest.qz7"
    dest.write_bytes(EARLIER)
    # SIGINT back at its default, whatever the test runner was started with, so the
    # interpreter in the child turns it into KeyboardInterrupt.
    proc = subprocess.Popen([sys.executable, str(modules / "qz7"), "fetch", url, str(dest), "--preset", "0", *buffer],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    wait_until_blocked_in_the_body(proc, http_server, url[len(http_server.base):], tmp_path)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == status, err.decode()
    assert b"Traceback" not in err
    assert dest.read_bytes() == EARLIER and os.listdir(tmp_path) == ["dest.qz7"]
