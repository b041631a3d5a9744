"""compress auto --stream chooses among the codecs that --stream takes, so that every input
the automatic choice takes without --stream is taken with it and read as it comes: a file
whose own codec does not stream (DICOM, a JSON document, a NumPy array) goes into the
framed stream container of one that does, from a file as from a pipe, and decodes byte for
byte."""
import io
import subprocess
import sys

import numpy as np
import pytest

import qz7

# The domains compress --stream takes: those of the framed stream container and the
# queryable ones written a row group at a time.
TAKEN = set(qz7.STREAMABLE) | {"qcolumnar", "qjson"}


@pytest.fixture(scope="module")
def inputs(corpus, tmp_path_factory):
    """The corpus's files of the kinds whose own codec does not stream, and a NumPy array."""
    folder = tmp_path_factory.mktemp("auto_stream")
    for name in ["dicom/CT_small.dcm", "dicom/examples_jpeg2k.dcm", "dicom/examples_rgb_color.dcm",
                 "dicom/rtdose.dcm", "json/citm_catalog.json", "json/twitter.json", "json/earthquakes.json"]:
        (folder / name.split("/")[1]).write_bytes((corpus / name).read_bytes())
    array = io.BytesIO()
    np.save(array, np.cumsum(np.random.default_rng(5).normal(size=(2000, 16)), axis=0))
    (folder / "vectors.npy").write_bytes(array.getvalue())
    return folder


CASES = [
    # (input, how it is given): every DICOM file and JSON document from a file, one of each
    # kind from a pipe too (the choice is then made from the stream's head).
    ("CT_small.dcm", "file"),
    ("examples_jpeg2k.dcm", "file"),
    ("examples_rgb_color.dcm", "file"),
    ("rtdose.dcm", "file"),
    ("citm_catalog.json", "file"),
    ("twitter.json", "file"),
    ("earthquakes.json", "file"),
    ("vectors.npy", "file"),
    ("CT_small.dcm", "pipe"),
    ("twitter.json", "pipe"),
    ("vectors.npy", "pipe"),
]


@pytest.mark.parametrize("name, how", CASES, ids=[f"{n}-{h}" for n, h in CASES])
def test_auto_stream_takes_what_auto_takes(modules, inputs, tmp_path, name, how):
    data = (inputs / name).read_bytes()
    src = "/dev/stdin" if how == "pipe" else str(inputs / name)
    made = subprocess.run([sys.executable, str(modules / "qz7"), "compress", "auto", src, str(tmp_path / "out.qz7"),
                           "--stream", "--preset", "0"], input=data if how == "pipe" else None,
                          capture_output=True, timeout=300)
    assert made.returncode == 0, made.stderr.decode()[-600:]
    chosen = made.stdout.decode().split("[auto] selected codec: ")[1].split()[0]
    assert chosen in TAKEN, chosen
    archive = (tmp_path / "out.qz7").read_bytes()
    assert archive.startswith(b"QZ7\x03")  # the framed stream container, written as the input came
    qz7.decompress(str(tmp_path / "out.qz7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data
