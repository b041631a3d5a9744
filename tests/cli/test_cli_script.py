"""The qz7 start script in a child process: exit statuses and a real round trip."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

PIPELINE_TESTS = Path(__file__).parent.parent / "framework" / "pipeline"

# Loaded at interpreter start-up in the child: serves the log domain with a test codec
# (QZ7_TEST_CODEC names the class), so the pipeline runs end to end.
SITECUSTOMIZE = """
import os
name = os.environ.get("QZ7_TEST_CODEC")
if name:
    import fake_codecs, qz7
    qz7.LosslessLog = getattr(fake_codecs, name)
"""


@pytest.fixture
def qz7_cli(modules, tmp_path):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(SITECUSTOMIZE)

    def run(*args, codec="LineCodec", cwd=tmp_path):
        env = dict(os.environ, QZ7_TEST_CODEC=codec or "")
        env["PYTHONPATH"] = os.pathsep.join([str(hooks), str(PIPELINE_TESTS), env.get("PYTHONPATH", "")])
        return subprocess.run([sys.executable, str(modules / "qz7"), *args], cwd=cwd, env=env,
                              capture_output=True, text=True)

    return run


LOG = b"".join(b"2024-05-01 10:00:%02d worker-%d done job %d\n" % (i % 60, i % 4, i) for i in range(3000))


def test_compress_and_decompress_round_trip(qz7_cli, tmp_path):
    (tmp_path / "in.log").write_bytes(LOG)
    r = qz7_cli("compress", "log", "in.log", "out.qz7", "--preset", "0")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("[log] in.log\n") and "LOSSLESS (byte-for-byte): True" in r.stdout
    r = qz7_cli("decompress", "out.qz7", "back.log")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "back.log").read_bytes() == LOG
    assert r.stdout.endswith("  integrity: SHA-256 verified (decode == original)\n")


def test_streaming_round_trip(qz7_cli, tmp_path):
    (tmp_path / "in.log").write_bytes(LOG)
    assert qz7_cli("compress", "log", "in.log", "s.qz7", "--stream", "--chunk-lines", "700", "--preset", "0").returncode == 0
    assert qz7_cli("decompress", "s.qz7", "back.log").returncode == 0
    assert (tmp_path / "back.log").read_bytes() == LOG


@pytest.mark.parametrize("args,status,stderr_start", [
    ((), 2, "usage: qz7"),
    (("--version",), 0, ""),
    (("audit", "x"), 1, "error: the compressibility-audit engine is not installed in this build ("),
    (("decompress", "junk.bin", "o"), 2, "error: not a QZ-7 file (bad magic b'not ')\n"),
    (("info", "junk.bin"), 2, "error: not a QZ-7 file: junk.bin\n"),
    (("arrow", "x.qz7"), 2, "error: No such file or directory: x.qz7\n"),
])
def test_exit_statuses(qz7_cli, tmp_path, args, status, stderr_start):
    (tmp_path / "junk.bin").write_bytes(b"not a container at all")
    r = qz7_cli(*args)
    assert r.returncode == status and r.stderr.startswith(stderr_start), r.stderr
    if args == ("--version",):
        assert r.stdout == "QZ-7 0.2.1\n"


def test_gate_refusal_exits_2_and_writes_nothing(qz7_cli, tmp_path):
    (tmp_path / "in.log").write_bytes(LOG)
    r = qz7_cli("compress", "log", "in.log", "out.qz7", "--preset", "0", codec="WrongCodec")
    assert r.returncode == 2
    assert r.stdout == "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n"
    assert not (tmp_path / "out.qz7").exists()


def test_container_error_while_compressing_exits_4(qz7_cli, tmp_path):
    (tmp_path / "in.log").write_bytes(LOG)
    r = qz7_cli("compress", "log", "in.log", "in.log", "--preset", "0")
    assert r.returncode == 4 and r.stderr.startswith("error: refusing to write the output over its own input")
    assert (tmp_path / "in.log").read_bytes() == LOG


def test_a_stray_engine_file_in_the_current_folder_is_never_run(qz7_cli, tmp_path):
    (tmp_path / "qz7_audit.py").write_text("open('ran', 'w').close()\ndef cli(rest):\n    return 0\n")
    r = qz7_cli("audit", "x")
    assert r.returncode == 1 and not (tmp_path / "ran").exists()


def test_real_corpus_file_round_trips_through_auto(qz7_cli, tmp_path, corpus):
    src = corpus / "logs" / "HDFS_2k.log"
    r = qz7_cli("compress", "auto", str(src), "h.qz7", "--preset", "0", codec=None)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("[auto] selected codec: log  [--optimize size]\n")
    assert qz7_cli("decompress", "h.qz7", "h.log", codec=None).returncode == 0
    assert (tmp_path / "h.log").read_bytes() == src.read_bytes()


def test_the_version_is_the_packages(qz7_cli):
    """One version: the one pyproject.toml gives the package is the one the command prints."""
    import tomllib

    import qz7

    project = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())["project"]
    r = qz7_cli("--version")
    assert (r.returncode, r.stdout) == (0, f"QZ-7 {project['version']}\n")
    assert qz7.QZ7_VERSION == project["version"]
