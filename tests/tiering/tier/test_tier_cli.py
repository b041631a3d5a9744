"""qz7-tier as a program: a single pass against the cloud service, exit statuses,
usage errors, the polling loop's error lines, and what the module loads when."""
import os
import subprocess
import sys
import time

import pytest

import qz7
import qz7_cloud
import qz7_tier
from disk_space import fill
from tier_helpers import AK, BUCKET, LOG, SK, agents, client, keys


def tool(modules, *args, **env):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_tier", *map(str, args)],
                          capture_output=True, text=True, env=dict(os.environ, **env))


def test_once_against_the_service_with_keys_from_the_environment(cloud, modules):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="logs/a.log", Body=LOG)
    s3.put_object(Bucket=BUCKET, Key="notes.txt", Body=LOG)
    r = tool(modules, "--bucket", BUCKET, "--endpoint", url, "--region", "us-east-1", "--older-than", "0",
             "--once", "--delete-original", QZ7_TIER_ACCESS_KEY=AK, QZ7_TIER_SECRET_KEY=SK)
    assert r.returncode == 0, r.stderr
    assert "  tiered logs/a.log: " in r.stdout and "== tiered 1 object(s); reclaimed " in r.stdout
    assert keys(s3) == [qz7_tier.LEDGER_KEY, "logs/a.log.qz7", "notes.txt"]
    assert AK not in r.stdout + r.stderr and SK not in r.stdout + r.stderr


def run_main(monkeypatch, url, *extra):
    monkeypatch.setenv("QZ7_TIER_ACCESS_KEY", AK)
    monkeypatch.setenv("QZ7_TIER_SECRET_KEY", SK)
    return qz7_tier.main(["--bucket", BUCKET, "--endpoint", url, "--region", "us-east-1", "--older-than", "0",
                          *extra])


def test_once_exits_1_when_an_object_failed(cloud, monkeypatch, capsys):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    real = qz7.auto_select
    monkeypatch.setattr(qz7, "auto_select",
                        lambda p, *a, **k: (_ for _ in ()).throw(OSError("no")) if agents(p) else real(p, *a, **k))
    with pytest.raises(SystemExit) as e:
        run_main(monkeypatch, url, "--once")
    assert e.value.code == 1 and "  !! error tiering a.log: OSError: no\n" in capsys.readouterr().out


def test_once_on_a_full_store_ends_with_one_error_line_naming_the_cause(small_disk, modules):
    svc = qz7_cloud.CloudService(str(small_disk / "store"), access_key=AK, secret_key=SK)
    url = svc.start()
    try:
        client(url).put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
        fill(small_disk)
        r = tool(modules, "--bucket", BUCKET, "--endpoint", url, "--region", "us-east-1", "--older-than", "0",
                 "--once", QZ7_TIER_ACCESS_KEY=AK, QZ7_TIER_SECRET_KEY=SK)
        # The object reads back; storing its archive finds no room, and the agent says so.
        cause = ("An error occurred (InsufficientStorage) when calling the PutObject operation: no space left on "
                 "the store's file system")
        assert r.returncode == 1 and "  !! error tiering a.log: " in r.stdout
        [line] = r.stderr.splitlines()
        assert line.startswith("error: 1 object could not be tiered; a.log: ") and line.endswith(cause)
    finally:
        svc.stop()


def test_gate_refusal_ends_the_agent_with_status_2(cloud, monkeypatch):
    url, s3 = cloud
    s3.put_object(Bucket=BUCKET, Key="a.log", Body=LOG)
    real = qz7.compress
    monkeypatch.setattr(qz7, "compress",
                        lambda d, s, *a, **k: (_ for _ in ()).throw(SystemExit(2)) if agents(s)
                        else real(d, s, *a, **k))
    for mode in (["--once"], []):
        with pytest.raises(SystemExit) as e:
            run_main(monkeypatch, url, *mode)
        assert e.value.code == 2 and keys(s3) == ["a.log"]


def test_polling_reports_scan_errors_without_secrets_and_carries_on(cloud, monkeypatch, capsys):
    url, s3 = cloud
    pauses = []

    def sleep(s):
        pauses.append(s)
        if len(pauses) == 2:
            raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", sleep)
    with pytest.raises(KeyboardInterrupt):
        qz7_tier.main(["--bucket", BUCKET, "--endpoint", url, "--region", "us-east-1", "--access-key", AK,
                       "--secret-key", "not-the-secret-at-all", "--interval", "0"])
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and all(l.startswith("scan error: An error occurred (AccessDenied)") for l in err)
    assert "not-the-secret-at-all" not in "".join(err) and pauses == [0, 0]


def test_unreadable_duration_fails_each_pass(cloud, monkeypatch, capsys):
    url, _ = cloud
    monkeypatch.setattr(time, "sleep", lambda s: (_ for _ in ()).throw(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        run_main(monkeypatch, url, "--older-than", "7x")
    assert capsys.readouterr().err == ("scan error: argument --older-than: not an age: '7x' "
                                       "(such as 0, 90s, 30m, 12h, 7d, 2w)\n")


def test_unreadable_duration_ends_a_single_pass_with_its_reason(modules):
    r = tool(modules, "--bucket", "b", "--endpoint", "http://127.0.0.1:9", "--region", "us-east-1",
             "--older-than", "7x", "--once")
    assert (r.returncode, r.stderr, r.stdout) == (
        1, "error: argument --older-than: not an age: '7x' (such as 0, 90s, 30m, 12h, 7d, 2w)\n", "")


@pytest.mark.parametrize("args,message", [
    ([], "the following arguments are required: --bucket"),
    (["--bucket", "b", "--endpoint", "ftp://host"], "argument --endpoint: not an http or https URL: 'ftp://host'"),
    (["--bucket", "b", "--endpoint", "localhost:9000"], "argument --endpoint: not an http or https URL"),
    (["--bucket", "b", "--interval", "-1"], "argument --interval: must not be negative: '-1'"),
    (["--bucket", "b", "--interval", "1.5"], "argument --interval: invalid int value: '1.5'"),
    (["--bucket", "b", "--now", "soon"], "argument --now: invalid float value: 'soon'"),
    (["--bucket", "b", "--bogus"], "unrecognized arguments: --bogus"),
])
def test_usage_errors(modules, args, message):
    r = tool(modules, *args)
    assert r.returncode == 2 and r.stderr.startswith("usage: qz7-tier ") and message in r.stderr


def test_help_loads_neither_the_sdk_nor_qz7(modules):
    script = ("import sys, qz7_tier\n"
              "try:\n    qz7_tier.main(['--help'])\nexcept SystemExit as e:\n    code = e.code\n"
              "print(code, 'boto3' in sys.modules, 'qz7' in sys.modules)\n")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert r.stdout.endswith("0 False False\n"), r.stderr
    text = " ".join(r.stdout.split())
    assert text.startswith("usage: qz7-tier ") and "Transparent S3 cold-tiering to QZ-7" in text
    assert "age threshold, e.g. 7d / 12h / 30m / 0" in text and "seconds between scans (loop mode)" in text
    assert "--now" not in text


def test_client_failure_ends_the_run_with_status_1(modules):
    r = tool(modules, "--bucket", "b", "--endpoint", "http://127.0.0.1:9", "--region", "no such region!", "--once")
    assert (r.returncode, r.stderr) == (1, "error: Provided region_name 'no such region!' doesn't match a "
                                           "supported format.\n")
