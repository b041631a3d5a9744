"""The agent's helpers that need no bucket: durations, the key policy, timestamps,
file digests, and the client factory."""
import datetime
import hashlib

import pytest

import qz7_tier
from tier_helpers import options


@pytest.mark.parametrize("text,seconds", [
    ("7d", 604800), ("12H", 43200), ("12h", 43200), (" 12h ", 43200), ("90s", 90), ("90", 90), ("1.9s", 1),
    ("-1h", -3600), ("0", 0), ("2.9", 2), ("1.5h", 5400), ("2W", 1209600), (3600, 3600), ("1e3", 1000),
])
def test_dur(text, seconds):
    assert qz7_tier._dur(text) == seconds and type(qz7_tier._dur(text)) is int


@pytest.mark.parametrize("text,message", [
    ("", "not an age: '' (such as 0, 90s, 30m, 12h, 7d, 2w)"),
    ("d", "not an age: 'd' (such as 0, 90s, 30m, 12h, 7d, 2w)"),
    (" 7x ", "not an age: ' 7x ' (such as 0, 90s, 30m, 12h, 7d, 2w)"),
    ("inf", "not an age: 'inf' (such as 0, 90s, 30m, 12h, 7d, 2w)"),
    ("1e308w", "not an age: '1e308w' (such as 0, 90s, 30m, 12h, 7d, 2w)"),
    ("nanh", "not an age: 'nanh' (such as 0, 90s, 30m, 12h, 7d, 2w)"),
])
def test_dur_errors(text, message):
    with pytest.raises(ValueError) as e:
        qz7_tier._dur(text)
    assert str(e.value) == message


@pytest.mark.parametrize("key,includes,accepted", [
    (".qz7_tier_ledger.jsonl", [], False),
    ("reports/.qz7_tier_ledger.jsonl", ["*.jsonl"], True),
    ("data.gz", [], False), ("data.csv.qz7", [], False), ("a.lz4", [], False), ("a.br", [], False),
    ("data.GZ", [], True), ("data.GZ", ["*.csv"], False),
    ("logs/a.csv", ["*.csv"], True), ("logs/a.csv", ["a.*"], True), ("logs/a.csv", ["logs/*.csv"], False),
    ("dir/", ["*"], True), ("dir/", ["?*"], False),
    ("b.log", ["*.csv", "[!a].log"], True), ("a.log", ["[!a].log"], False),
    ("A.CSV", ["*.csv"], False),
])
def test_should_tier(key, includes, accepted):
    assert qz7_tier.should_tier(key, includes) is accepted


def test_epoch():
    dt = datetime.datetime(2024, 5, 1, 12, 0, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    assert qz7_tier._epoch(dt) == dt.timestamp() == 1714557630.0
    assert qz7_tier._epoch(1714557630) == 1714557630.0 and type(qz7_tier._epoch(5)) is float
    assert qz7_tier._epoch(" 12.5 ") == 12.5
    with pytest.raises(ValueError):
        qz7_tier._epoch("yesterday")


def test_sha256_file_reads_past_its_piece_size(tmp_path):
    data = bytes(range(256)) * 9000  # a little over two 1 MiB pieces
    (tmp_path / "f").write_bytes(data)
    assert qz7_tier._sha256_file(str(tmp_path / "f")) == hashlib.sha256(data).hexdigest()
    with pytest.raises(FileNotFoundError):
        qz7_tier._sha256_file(str(tmp_path / "missing"))


@pytest.mark.parametrize("opts,env,key", [
    ({"access_key": "CLIKEY", "secret_key": "clisecret"}, {}, "CLIKEY"),
    ({}, {"QZ7_TIER_ACCESS_KEY": "ENVKEY", "QZ7_TIER_SECRET_KEY": "envsecret"}, "ENVKEY"),
    ({"access_key": "CLIKEY"}, {"QZ7_TIER_SECRET_KEY": "envsecret"}, "CLIKEY"),
    ({"access_key": "CLIKEY"}, {}, "CHAINKEY"),  # only half a pair: the SDK's own chain
    ({"access_key": "", "secret_key": "x"}, {"QZ7_TIER_ACCESS_KEY": ""}, "CHAINKEY"),
])
def test_make_client_keys(monkeypatch, opts, env, key):
    for name in ("QZ7_TIER_ACCESS_KEY", "QZ7_TIER_SECRET_KEY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "CHAINKEY")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "chainsecret")
    c = qz7_tier.make_client(options(endpoint="http://127.0.0.1:9", region="eu-west-3", **opts))
    assert c.meta.endpoint_url == "http://127.0.0.1:9" and c.meta.region_name == "eu-west-3"
    assert c._request_signer._credentials.access_key == key
