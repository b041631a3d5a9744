"""An output that is standard output, a pipe or a device carries only the data: the
archive, the decoded file, the export. The lines that report on the work go to standard
error, and the data is written straight through the descriptor it names."""
import bz2
import io
import os
import shlex
import subprocess
import sys
import threading

import numpy as np
import pytest

from test_progress import log_lines

import qz7


def qz7_run(modules, *argv, stdout=subprocess.PIPE, **kw):
    return subprocess.run([sys.executable, str(modules / "qz7"), *map(str, argv)], stdout=stdout,
                          stderr=subprocess.PIPE, timeout=300, **kw)


def head_lines(data, size):
    """The whole lines of data within its first size bytes."""
    return data if len(data) <= size else data[:data.rindex(b"\n", 0, size) + 1]


@pytest.fixture(scope="module")
def inputs(corpus, tmp_path_factory):
    """Small inputs of each kind, by name."""
    folder = tmp_path_factory.mktemp("inputs")
    made = {
        "ssh.log": (corpus / "logs/OpenSSH_2k.log").read_bytes(),
        "apache.log": (corpus / "logs/Apache_2k.log").read_bytes(),
        "airports.csv": (corpus / "csv/airports.csv").read_bytes(),
        "cells.ndjson": (corpus / "json/amazon_cellphones.ndjson").read_bytes(),
        "twitter.json": (corpus / "json/twitter.json").read_bytes(),
        "chr22.vcf": head_lines((corpus / "vcf/1KG_phase3_subset_chr22.vcf").read_bytes(), 300_000),
        "ct.dcm": (corpus / "dicom/CT_small.dcm").read_bytes(),
        "map.osm": head_lines(bz2.decompress((corpus / "osm/liechtenstein-2013-08-03.osm.bz2").read_bytes()),
                              300_000),
        # Over a 64 MiB budget: the framed stream container, written as it goes.
        "big.log": log_lines(60000, seed=8),
    }
    array = io.BytesIO()
    np.save(array, np.cumsum(np.random.default_rng(3).normal(size=(400, 16)), axis=0))
    made["vectors.npy"] = array.getvalue()
    for name, data in made.items():
        (folder / name).write_bytes(data)
    return folder


COMPRESSIONS = [
    ("ssh", "ssh.log", []),
    ("json", "cells.ndjson", []),
    ("osm", "map.osm", []),
    ("log", "apache.log", []),
    ("columnar", "airports.csv", []),
    ("vcf", "chr22.vcf", []),
    ("jsondoc", "twitter.json", []),
    ("qcolumnar", "airports.csv", []),
    ("qjson", "cells.ndjson", []),
    ("dicom", "ct.dcm", []),
    ("embed", "vectors.npy", []),
    ("qjson2", "cells.ndjson", []),
    ("auto", "airports.csv", []),
    ("auto", "cells.ndjson", ["--optimize", "query"]),
    ("log", "apache.log", ["--stream"]),
    ("qcolumnar", "airports.csv", ["--stream"]),
    ("log", "big.log", ["--memory-budget", "64M"]),
]


@pytest.mark.parametrize("domain, name, extra", COMPRESSIONS,
                         ids=[f"{d}-{n}{''.join(e[:1])}" for d, n, e in COMPRESSIONS])
def test_an_archive_and_a_decoded_file_sent_through_a_pipe_carry_only_their_bytes(modules, inputs, tmp_path,
                                                                                domain, name, extra):
    src = inputs / name
    made = qz7_run(modules, "compress", domain, src, "/dev/stdout", "--preset", "0", *extra)
    assert made.returncode == 0, made.stderr.decode()[-600:]
    assert b"LOSSLESS (byte-for-byte): True" in made.stderr
    archive = tmp_path / "piped.qz7"
    archive.write_bytes(made.stdout)
    assert sorted(os.listdir(tmp_path)) == ["piped.qz7"]
    back = qz7_run(modules, "decompress", archive, "/dev/stdout")
    assert back.returncode == 0, back.stderr.decode()[-600:]
    assert back.stdout == src.read_bytes()
    report = back.stderr.decode()
    assert "decompressed -> /dev/stdout" in report and "integrity: SHA-256 verified" in report, report


@pytest.mark.parametrize("output", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "fifo"])
def test_every_name_of_a_stream_gets_the_data_alone(modules, inputs, tmp_path, output):
    """The report of a run whose output is a FIFO goes to standard error too, and standard
    output stays empty."""
    src = inputs / "apache.log"
    got = []
    if output == "fifo":
        output = tmp_path / "fifo"
        os.mkfifo(output)
        reader = threading.Thread(target=lambda: got.append(output.read_bytes()), daemon=True)
        reader.start()
    made = qz7_run(modules, "compress", "log", src, output, "--preset", "0")
    assert made.returncode == 0, made.stderr.decode()
    archive = made.stdout
    if isinstance(output, os.PathLike):
        reader.join(30)
        archive = got[0]
        assert made.stdout == b""
    assert archive.startswith(b"QZ7") and b"LOSSLESS" not in archive
    assert b"[log] apache.log" in made.stderr
    (tmp_path / "x.qz7").write_bytes(archive)
    qz7.decompress(str(tmp_path / "x.qz7"), str(tmp_path / "x.log"))
    assert (tmp_path / "x.log").read_bytes() == src.read_bytes()


def raw_container(data, digest):
    payload = qz7._backend_compress(data, qz7.B_XZ, 0)
    return b"QZ7\x02\xff\x00" + payload + digest + b"\xa1\x53\x36\x01"


def test_standard_output_on_a_file_is_written_at_its_place_and_cut_back_on_a_mismatch(modules, tmp_path):
    """Standard output opened by a shell's `>>` (which does not seek: the offset stays 0
    until the first write): the decoded bytes follow what the file held, and a digest that
    does not match leaves the file as it was."""
    import hashlib

    data = log_lines(30000, seed=9)
    good, bad = tmp_path / "good.qz7", tmp_path / "bad.qz7"
    good.write_bytes(raw_container(data, hashlib.sha256(data).digest()))
    bad.write_bytes(raw_container(data, hashlib.sha256(b"other").digest()))
    out = tmp_path / "out.log"
    out.write_bytes(b"kept line\n")
    qz7_cmd = f"{shlex.quote(sys.executable)} {shlex.quote(str(modules / 'qz7'))}"

    def append(archive):
        return subprocess.run(["bash", "-c", f"{qz7_cmd} decompress {archive.name} /dev/stdout >> out.log"],
                              cwd=tmp_path, stderr=subprocess.PIPE, timeout=300)

    r = append(good)
    assert r.returncode == 0, r.stderr.decode()
    assert out.read_bytes() == b"kept line\n" + data
    assert b"[raw] decompressed -> /dev/stdout" in r.stderr
    r = append(bad)
    assert r.returncode == 2 and b"INTEGRITY CHECK FAILED" in r.stderr
    assert out.read_bytes() == b"kept line\n" + data
    assert sorted(os.listdir(tmp_path)) == ["bad.qz7", "good.qz7", "out.log"]


def test_exports_extracts_and_bundles_to_a_pipe_carry_only_their_bytes(modules, inputs, tmp_path):
    import pyarrow.ipc

    src = inputs / "airports.csv"
    table = tmp_path / "t.qz7"
    assert qz7_run(modules, "compress", "qcolumnar", src, table, "--preset", "0").returncode == 0

    r = qz7_run(modules, "arrow", table, "/dev/stdout")
    assert r.returncode == 0, r.stderr.decode()
    assert pyarrow.ipc.open_stream(r.stdout).read_all().num_rows == src.read_bytes().count(b"\n") - 1
    assert b"wrote " in r.stderr

    r = qz7_run(modules, "query", table, "--eq", "0:00M", "--extract", "/dev/stdout")
    assert r.returncode == 0, r.stderr.decode()
    (tmp_path / "q.qz7").write_bytes(r.stdout)
    assert qz7_run(modules, "decompress", tmp_path / "q.qz7", "/dev/stdout").stdout.startswith(b"iata,")

    r = qz7_run(modules, "page", src, "/dev/stdout")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.lstrip().lower().startswith(b"<!doctype html") and b"HTML written" in r.stderr

    r = qz7_run(modules, "bundle", "/dev/stdout", "airports.csv", "apache.log", cwd=inputs)
    assert r.returncode == 0, r.stderr.decode()
    assert b"bundle written: /dev/stdout (2 entries)" in r.stderr
    (tmp_path / "b.qz7").write_bytes(r.stdout)
    (tmp_path / "out").mkdir()
    qz7.main(["decompress", str(tmp_path / "b.qz7"), str(tmp_path / "out")])
    assert (tmp_path / "out" / "apache.log").read_bytes() == (inputs / "apache.log").read_bytes()


def test_a_media_container_and_a_frame_sent_through_a_pipe_carry_only_their_bytes(modules, corpus, tmp_path):
    src = corpus / "media/newtonscradle.gif"
    built = tmp_path / "m.qzm"
    r = qz7_run(modules, "media", "build", src, built, "4")
    assert r.returncode == 0, r.stderr.decode()
    piped = qz7_run(modules, "media", "build", src, "/dev/stdout", "4")
    assert piped.returncode == 0, piped.stderr.decode()
    assert piped.stdout == built.read_bytes() and b"frames -> /dev/stdout" in piped.stderr

    frame = tmp_path / "f.png"
    assert qz7_run(modules, "media", "get", built, "1", frame).returncode == 0
    piped = qz7_run(modules, "media", "get", built, "1", "/dev/stdout")
    assert piped.returncode == 0, piped.stderr.decode()
    assert piped.stdout == frame.read_bytes() and b"frame 1 -> /dev/stdout" in piped.stderr
