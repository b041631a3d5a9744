"""The Adapter base class and its compression run (qz7_core)."""
import lzma
import os
import re

import pytest

import qz7_core as q
from qz7_core import Adapter, build_vocab, encode_records, encode_vocab, read_qz7_file
from fitted_xz import xz_compress

EVENTS = [{"kind": i % 3, "ts": 1_700_000_000 + 7 * i, "user": f"u{i % 5}", "port": 22} for i in range(40)]
SPECS = {
    "event": [("kind", q.ENUM), ("ts", q.TIMESTAMP_DELTA), ("user", q.RAW_BYTES), ("port", q.DELTA_INT)],
    "absent": [("x", q.VARINT)],
    "none_left": [("x", q.VARINT)],
    "no_fields": [],
    "twin": [("kind", q.ENUM), ("ts", q.TIMESTAMP_DELTA), ("user", q.RAW_BYTES), ("port", q.DELTA_INT)],
}
VOCABS = {"users": ["u2", "u1", "u2", "u3", "u1", "u2"], "nothing": []}


class LogAdapter(Adapter):
    """A small domain adapter: parse only records what it read."""

    name = "demo"

    def parse(self, input_path):
        with open(input_path, "rb") as f:
            self.seen = f.read()
        return {"event": EVENTS, "none_left": [], "no_fields": EVENTS[:2], "twin": list(EVENTS), "unlisted": EVENTS}

    def get_field_specs(self):
        return SPECS

    def get_vocabs(self):
        return VOCABS


class WithoutBaseInit(LogAdapter):
    def __init__(self, label):
        self.name = label  # an instance attribute wins over the class attribute


class WithBaseInit(LogAdapter):
    def __init__(self):
        super().__init__()


def expected_components():
    comps = [(name, encode_records(records, SPECS[name], {}))
             for name, records in [("event", EVENTS), ("no_fields", EVENTS[:2]), ("twin", EVENTS)]]
    comps += [(f"vocab_{name}", encode_vocab(build_vocab(items)[1])) for name, items in VOCABS.items()]
    return comps


def component_line(name, raw, preset, vocab=False):
    comp = len(xz_compress(raw, preset=preset))
    ratio = comp / len(raw) * 100 if raw else 0
    return f"  {name}: {len(raw):>12,} -> {comp:>12,} ({ratio:.1f}%)" if vocab else \
        f"  {name:<12}: {len(raw):>12,} -> {comp:>12,} ({ratio:.1f}%)"


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "input.log"
    path.write_bytes(b"some input\n")
    return path


@pytest.mark.parametrize("make,label", [(LogAdapter, "demo"), (WithBaseInit, "demo"),
                                        (lambda: WithoutBaseInit("custom"), "custom")],
                         ids=["no init", "base init", "own init only"])
def test_subclass_runs_end_to_end_and_reads_back(make, label, source, tmp_path, capsys):
    adapter = make()
    out = tmp_path / "result.qz7"
    size = adapter.compress(str(source), str(out), preset=0)

    assert adapter.seen == b"some input\n"
    assert size == out.stat().st_size
    comps = expected_components()
    assert read_qz7_file(out) == comps
    assert comps[0][1] == comps[2][1]  # identical records: each type starts from an empty state

    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == f"[{label}] Parsing {source}..."
    assert re.fullmatch(r"  Parsed 5 elements in \d+\.\ds", lines[1])
    assert lines[2:7] == [component_line(n, raw, 0) for n, raw in comps[:3]] + \
        [component_line(n, raw, 0, vocab=True) for n, raw in comps[3:]]
    assert lines[7:9] == ["", f"  Output: {size:,} bytes ({size / 1048576:.2f} MB)"]
    assert re.fullmatch(r"  Total time: \d+\.\ds", lines[9])
    assert lines[10:] == ["  Checking stream integrity (NOT a losslessness check)...", "  Stream integrity OK", ""]


def test_component_details(source, tmp_path, capsys):
    LogAdapter().compress(source, tmp_path / "out.qz7", 0)
    out = capsys.readouterr().out
    assert "  no_fields   :            0 ->           32 (0.0%)" in out  # an empty stream still compresses
    assert "  vocab_nothing:            1 ->" in out  # an empty vocabulary still gives a component
    assert "absent" not in out and "none_left" not in out and "unlisted" not in out


def test_default_preset_is_9(source, tmp_path):
    class Tiny(Adapter):
        def parse(self, input_path):
            return {"t": [{"v": 1}]}

        def get_field_specs(self):
            return {"t": [("v", q.VARINT)]}

    out = tmp_path / "tiny.qz7"
    size = Tiny().compress(source, out)
    assert size == 11 + 12 + 1 + len(xz_compress(b"\x01", preset=9))
    assert xz_compress(b"\x01", preset=9) in out.read_bytes()


def test_run_without_components_writes_an_empty_file(source, tmp_path, capsys):
    class Empty(Adapter):
        def parse(self, input_path):
            return {}

        def get_field_specs(self):
            return {}

    out = tmp_path / "empty.qz7"
    assert Empty().compress(source, out) == 11
    assert out.read_bytes() == b"QZ7FRM1\x00\x00\x00\x00"
    assert "\n\n  Output: 11 bytes (0.00 MB)\n" in capsys.readouterr().out


def test_parsed_count_is_plain_while_the_size_is_grouped(source, tmp_path, capsys):
    class Wide(Adapter):
        def parse(self, input_path):
            return {f"type{i}": [] for i in range(1499)} | {"blob": [{"b": os.urandom(3000)}]}

        def get_field_specs(self):
            return {"blob": [("b", q.RAW_BYTES)]}

    size = Wide().compress(source, tmp_path / "wide.qz7", 0)
    out = capsys.readouterr().out
    assert "  Parsed 1500 elements in " in out
    assert f"  Output: {size:,} bytes" in out and size > 3000


def test_hooks_run_once_in_order(source, tmp_path):
    calls = []

    class Traced(Adapter):
        def parse(self, input_path):
            calls.append("parse")
            return {}

        def get_vocabs(self):
            calls.append("get_vocabs")
            return {}

        def get_field_specs(self):
            calls.append("get_field_specs")
            return {}

    Traced().compress(source, tmp_path / "t.qz7", 0)
    assert calls == ["parse", "get_vocabs", "get_field_specs"]


def test_base_class():
    assert Adapter.name == "base"
    base = Adapter()
    assert base.get_vocabs() == {} and base.get_vocabs() is not base.get_vocabs()
    for hook, args in [(base.parse, ("x",)), (base.get_field_specs, ())]:
        with pytest.raises(NotImplementedError) as err:
            hook(*args)
        assert err.value.args == ()


def test_base_class_fails_right_after_the_parsing_line(source, tmp_path, capsys):
    with pytest.raises(NotImplementedError):
        Adapter().compress(source, tmp_path / "never.qz7")
    assert capsys.readouterr().out == f"[base] Parsing {source}...\n"
    assert not (tmp_path / "never.qz7").exists()


def test_encoder_errors_propagate_and_stop_the_report(source, tmp_path, capsys):
    class Broken(LogAdapter):
        def get_field_specs(self):
            return {"event": SPECS["event"], "twin": [("kind", "NOT_A_TYPE")]}

    out = tmp_path / "broken.qz7"
    with pytest.raises(ValueError, match="^Unknown field type: NOT_A_TYPE$"):
        Broken().compress(source, out, 0)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 and lines[2].startswith("  event       : ")
    assert not out.exists()


@pytest.mark.parametrize("output", [
    lambda src: src,
    lambda src: str(src),
    lambda src: os.fsencode(src),
    lambda src: src.parent / "." / src.name,
], ids=["same_path", "str", "bytes", "other_spelling"])
def test_output_over_its_own_input_is_refused(source, capsys, output):
    with pytest.raises(ValueError, match="^refusing to write the output over its own input: "):
        LogAdapter().compress(source, output(source), 0)
    assert source.read_bytes() == b"some input\n"
    assert capsys.readouterr().out == ""
