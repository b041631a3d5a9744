"""tier_table, rehydrate and the delta-qz7 command line on tables the reader library wrote."""
import hashlib
import json
import os
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import delta_qz7
import parquet_bridge
from delta_rows import read_version, rows

TIERED_KEYS = ["path", "qz7_path", "action", "parquet_bytes", "qz7_bytes", "ratio", "sha256_parquet", "ts"]


def run(table, capsys, **options):
    out = []
    recs = delta_qz7.tier_table(str(table), log=out.append, **options)
    capsys.readouterr()
    return recs, out


def ledger(table):
    path = delta_qz7._ledger_path(str(table))
    return [json.loads(line) for line in open(path)] if os.path.exists(path) else []


def files_of(table):
    return sorted(str(p.relative_to(table)) for p in table.rglob("*") if p.is_file() and "_delta_log" not in str(p))


@pytest.mark.parametrize("replay", [False, True])
def test_tier_delete_and_rehydrate_every_version(delta_table, capsys, monkeypatch, replay):
    versions = {v: read_version(delta_table, v) for v in (0, 1, 2)}
    if replay:
        monkeypatch.setitem(sys.modules, "deltalake", None)
    active = delta_qz7.active_data_files(str(delta_table))
    old_only = {p: open(p, "rb").read() for p in map(str, delta_table.rglob("*.parquet")) if p not in active}
    sizes = {p: os.path.getsize(p) for p in active}
    digests = {p: hashlib.sha256(open(p, "rb").read()).hexdigest() for p in active}

    recs, out = run(delta_table, capsys, delete_original=True, row_group=10)
    assert [r["path"] for r in recs] == active and all(r["action"] == "tiered" for r in recs)
    for r in recs:
        assert list(r) == TIERED_KEYS + ["original_deleted"] and r["original_deleted"] is True
        assert r["parquet_bytes"] == sizes[r["path"]] and r["sha256_parquet"] == digests[r["path"]]
        assert r["qz7_bytes"] == os.path.getsize(r["qz7_path"]) and not os.path.exists(r["path"])
        assert r["ratio"] == round(r["parquet_bytes"] / r["qz7_bytes"], 3)
    assert out[0] == (f"  tiered {os.path.basename(active[0])}: {recs[0]['parquet_bytes']:,} -> "
                      f"{recs[0]['qz7_bytes']:,} ({recs[0]['ratio']}x)  [original removed]")
    reclaimed = sum(r["parquet_bytes"] - r["qz7_bytes"] for r in recs)
    assert out[-1] == f"== tiered {len(recs)} data file(s); reclaimed {reclaimed:,} bytes =="
    # one chained line per file, in run order
    prev = ""
    for line, r in zip(ledger(delta_table), recs, strict=True):
        assert line == {**r, "chain": hashlib.sha256((prev + json.dumps(r, sort_keys=True)).encode()).hexdigest()}
        prev = line["chain"]

    assert delta_qz7.rehydrate(str(delta_table), log=out.append) == len(active)
    for p in active:
        assert os.path.getsize(p) == sizes[p]
    monkeypatch.undo()  # the reader library back, to read every version
    for v, want in versions.items():
        assert read_version(delta_table, v).equals(want), v
    assert all(open(p, "rb").read() == data for p, data in old_only.items())
    # a second tiering run finds everything already tiered and leaves the ledger alone
    before = open(delta_qz7._ledger_path(str(delta_table)), "rb").read()
    recs, out = run(delta_table, capsys)
    assert recs == [] and all(line.startswith("  skip (already tiered): ") for line in out[:-1])
    assert open(delta_qz7._ledger_path(str(delta_table)), "rb").read() == before


def test_dry_run_and_empty_table(delta_table, tmp_path, capsys):
    before = files_of(delta_table)
    recs, out = run(delta_table, capsys, dry_run=True)
    assert [r["action"] for r in recs] == ["would_tier"] * len(recs) and list(recs[0]) == ["path", "action"]
    assert out[-1] == "== tiered 0 data file(s); reclaimed 0 bytes ==" and out[0].startswith("  would tier: ")
    assert files_of(delta_table) == before
    (tmp_path / "empty" / "_delta_log").mkdir(parents=True)
    (tmp_path / "empty" / "_delta_log" / "00000000000000000000.json").write_text("")
    assert delta_qz7._active_from_log(str(tmp_path / "empty")) == []


def test_a_file_that_does_not_read_back_equal_stays_hot(tmp_path, capsys):
    from deltalake import write_deltalake

    t = tmp_path / "dec"
    write_deltalake(str(t), pa.table({"d": pa.array([b"ab", None], pa.binary())}))
    write_deltalake(str(t), rows(5, "z"), mode="append", schema_mode="merge")
    before = files_of(t)
    recs, out = run(t, capsys, delete_original=True)
    actions = sorted(r["action"] for r in recs)
    assert "verify_failed" in actions
    failed = [r for r in recs if r["action"] == "verify_failed"]
    assert list(failed[0]) == ["path", "action"]
    assert f"  !! VERIFY FAILED, not tiering: {os.path.basename(failed[0]['path'])}" in out
    assert os.path.exists(failed[0]["path"])
    assert not any(os.path.exists(failed[0]["path"] + s) for s in (".qz7", ".qz7.schema.json"))
    assert [line["action"] for line in ledger(t)] == ["tiered"] * actions.count("tiered")
    assert set(before) - set(files_of(t)) == {os.path.relpath(r["path"], t) for r in recs if r["action"] == "tiered"}


def hand_table(tmp_path, adds):
    t = tmp_path / "hand"
    (t / "_delta_log").mkdir(parents=True)
    lines = [json.dumps({"add": {"path": p, "size": size}}) for p, size in adds]
    (t / "_delta_log" / "00000000000000000000.json").write_text("\n".join(lines) + "\n")
    return t


def test_paths_outside_missing_files_and_sizes_that_do_not_fit(tmp_path, capsys, no_library):
    pq.write_table(rows(30, "o"), tmp_path / "outside.parquet")
    t = hand_table(tmp_path, [("../outside.parquet", 10), ("link.parquet", 10), ("gone.parquet", 10),
                              ("small.parquet", 10), ("ok.parquet", None)])
    pq.write_table(rows(30, "s"), t / "small.parquet")
    pq.write_table(rows(30, "k"), t / "ok.parquet")
    (t / "gone.parquet").unlink(missing_ok=True)
    os.symlink(tmp_path / "outside.parquet", t / "link.parquet")
    recs, out = run(t, capsys, delete_original=True)
    assert out[0] == f"  !! outside the table, not touched: {tmp_path / 'outside.parquet'}"
    assert out[1] == f"  !! outside the table, not touched: {t / 'link.parquet'}"
    assert out[2] == f"  !! active file missing entirely: {t / 'gone.parquet'}"
    assert out[3] == "  !! original kept: a rehydrated small.parquet would not fit its recorded size"
    assert out[4].startswith("  tiered small.parquet: ") and not out[4].endswith("[original removed]")
    assert out[5].endswith("  [original removed]")
    assert "original_deleted" not in recs[0] and recs[1]["original_deleted"] is True
    assert os.path.exists(tmp_path / "outside.parquet") and not os.path.exists(tmp_path / "outside.parquet.qz7")
    # rehydrate: the recorded size is absent, so the ledger's size is used; a present file is never overwritten
    size = recs[1]["parquet_bytes"]
    (t / "small.parquet").write_bytes(b"kept")
    assert delta_qz7.rehydrate(str(t), log=out.append) == 1
    assert os.path.getsize(t / "ok.parquet") == size and (t / "small.parquet").read_bytes() == b"kept"
    assert pq.read_table(t / "ok.parquet").equals(rows(30, "k"))


def test_an_interrupt_keeps_earlier_records_and_leaves_the_file(delta_table, capsys, monkeypatch):
    real, calls = parquet_bridge.from_qz7, []

    def second_fails(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return real(*args, **kwargs)

    monkeypatch.setattr(parquet_bridge, "from_qz7", second_fails)
    active = delta_qz7.active_data_files(str(delta_table))
    before = files_of(delta_table)
    with pytest.raises(KeyboardInterrupt):
        delta_qz7.tier_table(str(delta_table), delete_original=True, log=lambda line: None)
    assert [line["path"] for line in ledger(delta_table)] == active[:1]
    assert files_of(delta_table) == sorted(set(before) - {os.path.relpath(active[0], delta_table)}
                                           | {os.path.relpath(active[0], delta_table) + s
                                              for s in (".qz7", ".qz7.schema.json")} | {".qz7_delta_ledger.jsonl"})


def test_a_file_rewritten_during_its_tiering_is_kept(delta_table, capsys, monkeypatch):
    first = delta_qz7.active_data_files(str(delta_table))[0]
    before = open(first, "rb").read()
    read, rewritten = parquet_bridge._read_table, []

    def rewrite_after_the_check(path):  # one byte rewritten in place, the times put back
        table = read(path)
        if path == first and not rewritten:
            st = os.stat(first)
            with open(first, "r+b") as f:
                f.seek(len(before) // 2)
                f.write(bytes([before[len(before) // 2] ^ 1]))
            os.utime(first, ns=(st.st_atime_ns, st.st_mtime_ns))
            rewritten.append(open(first, "rb").read())
        return table

    monkeypatch.setattr(parquet_bridge, "_read_table", rewrite_after_the_check)
    recs, out = run(delta_table, capsys, delete_original=True)
    assert out[0] == f"  !! original kept: {os.path.basename(first)} changed while it was tiered"
    assert open(first, "rb").read() == rewritten[0]
    assert "original_deleted" not in recs[0] and recs[0]["sha256_parquet"] == hashlib.sha256(before).hexdigest()
    assert all(r.get("original_deleted") for r in recs[1:])


def test_sha256_file(tmp_path):
    data = os.urandom(3 << 20)
    (tmp_path / "f").write_bytes(data)
    assert delta_qz7._sha256_file(str(tmp_path / "f")) == hashlib.sha256(data).hexdigest()
    with pytest.raises(IsADirectoryError):
        delta_qz7._sha256_file(str(tmp_path))


def tool(modules, *args, cwd, tmp):
    env = dict(os.environ, TMPDIR=str(tmp))
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "delta_qz7", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


def test_command_line(modules, delta_table, private_tmp):
    cwd = delta_table.parent
    active = delta_qz7.active_data_files(str(delta_table))
    r = tool(modules, "list", "table", cwd=cwd, tmp=private_tmp)
    assert r.returncode == 0 and r.stdout == "".join(f"[pq ] {p}\n" for p in active)
    r = tool(modules, "tier", "table", "--dry-run", cwd=cwd, tmp=private_tmp)
    assert r.returncode == 0 and r.stdout.count("  would tier: ") == len(active)
    r = tool(modules, "tier", "--delete-original", "--row-group", "500", "table", cwd=cwd, tmp=private_tmp)
    assert r.returncode == 0 and r.stdout.count("[original removed]") == len(active)
    r = tool(modules, "list", "table", cwd=cwd, tmp=private_tmp)
    assert r.stdout == "".join(f"[qz7] {p}\n" for p in active)
    r = tool(modules, "rehydrate", "table", cwd=cwd, tmp=private_tmp)
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == f"== rehydrated {len(active)} data file(s) =="
    r = tool(modules, "list", "table", cwd=cwd, tmp=private_tmp)
    assert r.stdout == "".join(f"[pq ] {p}\n" for p in active)


@pytest.mark.parametrize("args,code", [([], 2), (["rehydrate", "table", "--dry-run"], 2), (["tier"], 2),
                                       (["tier", "table", "--row-group", "x"], 2), (["list", "nowhere"], 1)])
def test_command_line_errors(modules, tmp_path, private_tmp, args, code):
    (tmp_path / "table").mkdir()
    r = tool(modules, *args, cwd=tmp_path, tmp=private_tmp)
    assert r.returncode == code and r.stdout == ""
    if code == 2:
        assert r.stderr.startswith("usage: delta-qz7")
