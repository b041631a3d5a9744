"""tier_dir_to_qz7 (verified conversion, every file of the folder tree) and the
iceberg_front command line (tier, serve with SIGINT, usage errors)."""
import os
import shutil
import signal
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import iceberg_front
import parquet_bridge
from coldtier_helpers import exchange, sample_table, table_of


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    return d


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def test_tier_converts_verifies_and_deletes(folder, capsys):
    a, b = sample_table(200, seed=1), sample_table(120, seed=2)
    pq.write_table(a, folder / "a.parquet")
    pq.write_table(b, folder / "b.parquet")
    sizes = {n: (folder / n).stat().st_size for n in ("a.parquet", "b.parquet")}
    (folder / "a.parquet").chmod(0o640)
    summary = iceberg_front.tier_dir_to_qz7(str(folder), row_group=50)
    assert list(summary) == ["files", "parquet_bytes", "qz7_bytes", "ratio"]
    qz7_bytes = sum((folder / f"{n}.qz7").stat().st_size for n in sizes)
    assert summary == {"files": 2, "parquet_bytes": sum(sizes.values()), "qz7_bytes": qz7_bytes,
                       "ratio": round(sum(sizes.values()) / qz7_bytes, 2)}
    assert listing(folder) == ["a.parquet.qz7", "a.parquet.qz7.schema.json", "b.parquet.qz7",
                                 "b.parquet.qz7.schema.json"]
    assert oct((folder / "a.parquet.qz7").stat().st_mode & 0o777) == oct(0o640)
    assert parquet_bridge.from_qz7(str(folder / "a.parquet.qz7"), as_table=True).equals(a)
    assert "[qcolumnar]" in capsys.readouterr().out
    # nothing left to tier the second time
    assert iceberg_front.tier_dir_to_qz7(str(folder)) == {"files": 0, "parquet_bytes": 0, "qz7_bytes": 0,
                                                            "ratio": 0}


def test_tier_takes_the_whole_tree_but_dot_names_folders_and_links(folder):
    t = sample_table(20)
    for rel in ["sub/b.parquet", "sub/deeper/c.parquet", ".hidden.parquet", ".dot/c.parquet", "sub/.e.parquet"]:
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        pq.write_table(t, folder / rel)
    (folder / "d.parquet").mkdir()
    outside = folder.parent / f"{folder.name}-outside"
    outside.mkdir()
    pq.write_table(t, outside / "o.parquet")
    os.symlink(outside / "o.parquet", folder / "link.parquet")
    os.symlink(outside, folder / "linked")
    assert iceberg_front.tier_dir_to_qz7(str(folder))["files"] == 2
    assert listing(folder) == sorted([
        ".dot", ".dot/c.parquet", ".hidden.parquet", "d.parquet", "link.parquet", "linked",
        "sub", "sub/.e.parquet", "sub/b.parquet.qz7", "sub/b.parquet.qz7.schema.json", "sub/deeper",
        "sub/deeper/c.parquet.qz7", "sub/deeper/c.parquet.qz7.schema.json"])
    assert parquet_bridge.from_qz7(str(folder / "sub/deeper/c.parquet.qz7"), as_table=True).equals(t)
    assert [p.name for p in outside.iterdir()] == ["o.parquet"]
    shutil.rmtree(outside)
    assert iceberg_front.tier_dir_to_qz7(str(folder / "missing"))["files"] == 0


def test_the_gateway_serves_what_tier_made_in_sub_folders(folder, tmp_path):
    tables = {"a.parquet": sample_table(30, seed=1), "y=2024/m=01/part-0.parquet": sample_table(40, seed=2)}
    for rel, t in tables.items():
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        pq.write_table(t, folder / rel)
    assert iceberg_front.tier_dir_to_qz7(str(folder))["files"] == 2
    g = iceberg_front.ColdTierGateway(str(folder), cache_dir=str(tmp_path / "cache"))
    url = g.start()
    try:
        for rel, t in tables.items():
            status, _, _, body = exchange(url, "GET", "/" + rel)
            assert status == 200 and table_of(body).equals(t)
    finally:
        g.stop()


def test_a_lossy_conversion_keeps_the_parquet_file(folder, capsys):
    # byte strings come back as text: the archive would not be the table
    lossy = pa.table({"d": pa.array([b"ab", None], pa.binary())})
    pq.write_table(lossy, folder / "d.parquet")
    pq.write_table(sample_table(10), folder / "ok.parquet")
    summary = iceberg_front.tier_dir_to_qz7(str(folder))
    assert summary["files"] == 1
    assert f"  !! VERIFY FAILED, not tiering: {folder / 'd.parquet'}\n" in capsys.readouterr().out
    assert listing(folder) == ["d.parquet", "ok.parquet.qz7", "ok.parquet.qz7.schema.json"]


def test_an_unreadable_file_ends_the_run_and_leaves_it(folder):
    (folder / "bad.parquet").write_bytes(b"not parquet at all")
    with pytest.raises(Exception):
        iceberg_front.tier_dir_to_qz7(str(folder))
    assert listing(folder) == ["bad.parquet"]


def test_a_file_another_tiering_removed_after_its_verified_conversion_is_tiered(folder, monkeypatch):
    t = sample_table(30, seed=4)
    pq.write_table(t, folder / "a.parquet")
    size = (folder / "a.parquet").stat().st_size
    read = parquet_bridge._read_table

    def read_then_gone(path):  # another tiering of the folder takes the file meanwhile
        table = read(path)
        os.unlink(path)
        return table

    monkeypatch.setattr(parquet_bridge, "_read_table", read_then_gone)
    summary = iceberg_front.tier_dir_to_qz7(str(folder))
    qz7_bytes = (folder / "a.parquet.qz7").stat().st_size
    assert summary == {"files": 1, "parquet_bytes": size, "qz7_bytes": qz7_bytes, "ratio": round(size / qz7_bytes, 2)}
    assert listing(folder) == ["a.parquet.qz7", "a.parquet.qz7.schema.json"]
    assert parquet_bridge.from_qz7(str(folder / "a.parquet.qz7"), as_table=True).equals(t)


def replace_keeping_size_and_times(path, data, how):
    """Puts data (of the file's size) in place of the file's bytes the way copying tools
    and editors do: a copy renamed over it (cp -p, mv), or the bytes rewritten in place
    and the times put back (touch -r)."""
    st = path.stat()
    assert len(data) == st.st_size
    target = path.with_name(path.name + ".new") if how == "cp -p, mv" else path
    with open(target, "r+b" if target == path else "wb") as f:
        f.write(data)
    os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
    if target != path:
        os.rename(target, path)


def parquet_bytes(table):
    sink = pa.BufferOutputStream()
    pq.write_table(table, sink, use_dictionary=False, compression="none")
    return sink.getvalue().to_pybytes()


@pytest.mark.parametrize("how", ["cp -p, mv", "rewrite, touch -r"])
@pytest.mark.parametrize("step,line", [("to_qz7", "  !! VERIFY FAILED, not tiering: {}"),
                                       ("_read_table", "  !! {} changed while it was tiered; original kept")])
def test_a_file_replaced_during_its_tiering_is_kept(folder, monkeypatch, capsys, step, line, how):
    path = folder / "a.parquet"
    old = pa.table({"n": pa.array(range(100), pa.int64())})
    new = pa.table({"n": pa.array([*range(99), 1000], pa.int64())})
    path.write_bytes(parquet_bytes(old))
    real, replaced = getattr(parquet_bridge, step), []

    def replace_after(*args, **kwargs):  # the same size and times, one value changed
        result = real(*args, **kwargs)
        if not replaced:
            replace_keeping_size_and_times(path, parquet_bytes(new), how)
            replaced.append(step)
        return result

    monkeypatch.setattr(parquet_bridge, step, replace_after)
    assert iceberg_front.tier_dir_to_qz7(str(folder))["files"] == 0
    assert line.format(path) + "\n" in capsys.readouterr().out
    assert parquet_bridge._read_table(str(path)).equals(new)
    # The next run tiers what the file holds now.
    monkeypatch.setattr(parquet_bridge, step, real)
    assert iceberg_front.tier_dir_to_qz7(str(folder))["files"] == 1
    assert listing(folder) == ["a.parquet.qz7", "a.parquet.qz7.schema.json"]
    assert parquet_bridge.from_qz7(str(folder / "a.parquet.qz7"), as_table=True).equals(new)


def test_an_interrupt_leaves_the_file_and_no_archive(folder, monkeypatch):
    pq.write_table(sample_table(10), folder / "a.parquet")

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(parquet_bridge, "from_qz7", interrupted)
    with pytest.raises(KeyboardInterrupt):
        iceberg_front.tier_dir_to_qz7(str(folder))
    assert listing(folder) == ["a.parquet"]


def tool(modules, *args, cwd, tmp, **kwargs):
    env = dict(os.environ, TMPDIR=str(tmp))
    return subprocess.Popen([sys.executable, str(modules / "qz7-tool"), "iceberg_front", *args], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def run(modules, *args, cwd, tmp):
    p = tool(modules, *args, cwd=cwd, tmp=tmp)
    out, err = p.communicate(timeout=120)
    return p.returncode, out, err


def test_tier_command(modules, tmp_path, private_tmp):
    (tmp_path / "w").mkdir()
    pq.write_table(sample_table(100), tmp_path / "w" / "x.parquet")
    code, out, err = run(modules, "tier", "w", "--row-group", "40", cwd=tmp_path, tmp=private_tmp)
    s = (tmp_path / "w" / "x.parquet.qz7").stat().st_size
    assert code == 0 and out.splitlines()[-1].startswith("tiered 1 file(s): ")
    assert out.splitlines()[-1].split(" -> ")[1].startswith(f"{s:,} B = ")
    code, out, _ = run(modules, "tier", "w", cwd=tmp_path, tmp=private_tmp)
    assert code == 0 and out == "tiered 0 file(s): 0 -> 0 B = 0x smaller\n"


@pytest.mark.parametrize("args", [[], ["nope"], ["tier"], ["tier", "w", "--row-group", "x"],
                                  ["serve", "w", "--max-cache-mb", "x"], ["serve", "w", "--port", "p"]])
def test_usage_errors(modules, tmp_path, private_tmp, args):
    code, out, err = run(modules, *args, cwd=tmp_path, tmp=private_tmp)
    assert code == 2 and out == "" and err.startswith("usage: iceberg_front")


@pytest.mark.parametrize("host,warned", [("127.0.0.1", False), ("0.0.0.0", True)])
def test_serve_until_interrupted(modules, cold_root, tmp_path, private_tmp, table, host, warned):
    p = tool(modules, "serve", "root", "--port", "0", "--host", host, cwd=tmp_path, tmp=private_tmp)
    cache = os.path.join(str(private_tmp), f"qz7_coldtier_cache-{os.geteuid()}")
    try:
        first, second = p.stdout.readline(), p.stdout.readline()
        url = first.rstrip("\n").rsplit(" at ", 1)[1]
        assert first == f"QZ-7 cold-tier gateway serving root at {url}\n" and url.startswith(f"http://{host}:")
        assert second == f"  e.g.  DuckDB:  SELECT * FROM '{url}/<name>.parquet';   (cache: {cache})\n"
        if not warned:
            assert table_of(exchange(url, "GET", "/t.parquet")[3]).equals(table)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
        shutil.rmtree(cache, ignore_errors=True)
    assert p.returncode == 0 and out.splitlines()[-2:] == ["", "stopped"]
    warning = f"warning: serving root on {host} without authentication"
    assert (warning in err) == warned


def test_serve_on_a_busy_port_fails_before_printing(modules, tmp_path, private_tmp, gateway):
    g = gateway()
    g.start()
    code, out, err = run(modules, "serve", ".", "--port", str(g.port), "--cache", "c", cwd=tmp_path, tmp=private_tmp)
    assert code == 1 and out == "" and "Address already in use" in err
