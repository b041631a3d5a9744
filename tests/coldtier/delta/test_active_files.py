"""The active-file set: the reader library and the replay of the commit log."""
import json
import os

import pytest

import delta_qz7


def write_log(table, *commits, extra=()):
    log = table / "_delta_log"
    log.mkdir(parents=True)
    for version, actions in commits:
        text = "\n".join(a if isinstance(a, str) else json.dumps(a) for a in actions)
        (log / f"{version:020d}.json").write_text(text + "\n")
    for name in extra:
        (log / name).write_bytes(b"")
    return table


def add(path, size=10):
    return {"add": {"path": path, "size": size}}


def remove(path):
    return {"remove": {"path": path}}


def test_library_and_replay_give_one_set(delta_table, monkeypatch):
    library = delta_qz7.active_data_files(str(delta_table))
    monkeypatch.setitem(__import__("sys").modules, "deltalake", None)
    replay = delta_qz7.active_data_files(str(delta_table))
    assert sorted(library) == sorted(replay) and len(replay) == 4
    assert all(os.path.isfile(p) and os.path.isabs(p) for p in replay)
    assert any("p=a%20b" in p for p in replay) and any("p=50%25" in p for p in replay)


def test_replay_order_and_actions(tmp_path, no_library, capsys):
    t = write_log(tmp_path / "t",
                  (1, [add("b.parquet"), "   ", remove("never.parquet"), add("c.parquet")]),
                  (0, [{"commitInfo": {}}, add("a.parquet"), "", add("x%20y/d.parquet")]),
                  (2, [remove("a.parquet"), add("b.parquet"), add("a.parquet"),
                       {"add": {"path": "e.parquet"}, "remove": {"path": "e.parquet"}}]),
                  (3, [add("file:///abs/f%2520.parquet"), add("/abs/g.parquet")]))
    got = delta_qz7.active_data_files(str(t))
    assert got == [str(t / n) for n in ["x y/d.parquet", "b.parquet", "c.parquet", "a.parquet", "e.parquet"]] + \
        ["/abs/f%20.parquet", "/abs/g.parquet"]
    assert capsys.readouterr().err == ""


def test_replay_of_a_relative_path_and_its_errors(tmp_path, no_library, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_log(tmp_path / "t", (0, [add("a.parquet")]), extra=["00000000000000000000.checkpoint.parquet"])
    assert delta_qz7._active_from_log("t") == [str(tmp_path / "t" / "a.parquet")]
    assert delta_qz7.active_data_files("t/../t") == [str(tmp_path / "t" / "a.parquet")]
    (tmp_path / "empty" / "_delta_log").mkdir(parents=True)
    assert delta_qz7.active_data_files("empty") == []
    with pytest.raises(FileNotFoundError, match=f"^not a Delta table \\(no _delta_log\\): {tmp_path}/none$"):
        delta_qz7.active_data_files("none")


def test_one_checkpoint_warning_per_call(tmp_path, no_library, capsys):
    write_log(tmp_path, (0, [add("a.parquet")]),
              extra=["00000000000000000010.checkpoint.parquet", "00000000000000000020.checkpoint.parquet"])
    delta_qz7.active_data_files(str(tmp_path))
    err = capsys.readouterr().err
    assert err == ("warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set "
                   "(the JSON-only fallback may under-count).\n")


@pytest.mark.parametrize("line,error", [
    ('{"add": {"path": "a"', ValueError),
    ('[1]', TypeError),
    ('{"add": {"size": 1}}', KeyError),
    ('{"add": "a.parquet"}', TypeError),
    ('{"remove": {"path": 5}}', TypeError),
])
def test_a_broken_log_fails_the_whole_call(tmp_path, no_library, line, error):
    write_log(tmp_path, (0, [add("a.parquet")]), (1, [line]))
    with pytest.raises(error):
        delta_qz7.active_data_files(str(tmp_path))


def test_library_errors_other_than_loading_pass_through(tmp_path):
    (tmp_path / "_delta_log").mkdir()
    with pytest.raises(Exception) as info:
        delta_qz7.active_data_files(str(tmp_path))
    assert not isinstance(info.value, ImportError)
