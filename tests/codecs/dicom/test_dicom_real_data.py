"""codec_dicom on real files: every corpus file rebuilds byte for byte through the
codec and through the command line; damaged copies are stored, never refused."""
import os
import subprocess
import sys

import numpy as np
import pytest

from codec_dicom import LosslessDICOM

EXPECTED = {
    "CT_small.dcm": {"mode": "native", "decode_class": 0, "pad": 0},
    "examples_rgb_color.dcm": {"mode": "native", "decode_class": 0, "pad": 0},
    "rtdose.dcm": {"mode": "native", "transform": 0, "decode_class": 0, "pad": 5600},
    "examples_jpeg2k.dcm": {"mode": "encapsulated-verbatim"},
}


def cli(modules, *args, cwd, image=False):
    env = dict(os.environ, QZ7_DICOM_IMAGE_CODECS="1" if image else "")
    return subprocess.run([sys.executable, str(modules / "qz7"), *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)


def round_trip(modules, tmp_path, source, domain="dicom", image=False):
    """Compresses and decompresses through the command line; the compress output."""
    packed, back = tmp_path / (source.name + ".qz7"), tmp_path / (source.name + ".back")
    r = cli(modules, "compress", domain, str(source), str(packed), cwd=tmp_path, image=image)
    assert r.returncode == 0, r.stderr
    d = cli(modules, "decompress", str(packed), str(back), cwd=tmp_path)
    assert d.returncode == 0, d.stderr
    assert back.read_bytes() == source.read_bytes()
    return r.stdout


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_corpus_file_round_trips(corpus_dicom, modules, tmp_path, name):
    path = corpus_dicom / name
    streams, stats, data = LosslessDICOM().encode(path)
    assert data == path.read_bytes() and LosslessDICOM().decode(streams) == data
    assert {k: stats[k] for k in EXPECTED[name]} == EXPECTED[name]
    assert "LOSSLESS (byte-for-byte): True" in round_trip(modules, tmp_path, path)


def test_ct_slice_with_image_codecs_through_auto(corpus_dicom, modules, tmp_path):
    out = round_trip(modules, tmp_path, corpus_dicom / "CT_small.dcm", domain="auto", image=True)
    assert "selected codec: dicom" in out and "'decode_class': 1" in out


def damaged_copies(data, seed):
    """Truncations at the places a reader trips over, and copies with one bit flipped
    in the header."""
    header = data.index(b"\xe0\x7f\x10\x00") + 12
    cuts = [0, 10, 128, 132, 140, 300, header - 4, header + 2, len(data) // 2, len(data) - 1]
    yield from (data[:n] for n in cuts)
    rng = np.random.default_rng(seed)
    for _ in range(30):
        flipped = bytearray(data)
        flipped[int(rng.integers(128, header))] ^= 1 << int(rng.integers(0, 8))
        yield bytes(flipped)


@pytest.mark.filterwarnings("ignore::UserWarning")  # the reader's notes on what it repaired
@pytest.mark.parametrize("name", ["CT_small.dcm", "examples_rgb_color.dcm", "rtdose.dcm"])
def test_damaged_files_are_stored_and_rebuilt(corpus_dicom, name):
    modes = set()
    for damaged in damaged_copies((corpus_dicom / name).read_bytes(), seed=len(name)):
        streams, stats = LosslessDICOM()._encode_bytes(damaged)
        assert LosslessDICOM().decode(streams) == damaged
        modes.add(stats["mode"])
    assert "verbatim" in modes


def test_damaged_file_through_the_command_line(corpus_dicom, modules, tmp_path):
    data = (corpus_dicom / "CT_small.dcm").read_bytes()
    at = data.index(b"\x28\x00\x10\x00US")  # Rows: its VR becomes text
    damaged = tmp_path / "damaged.dcm"
    damaged.write_bytes(data[:at + 4] + b"UT" + data[at + 6:])
    assert "LOSSLESS (byte-for-byte): True" in round_trip(modules, tmp_path, damaged, domain="auto")
