"""The stream directory carries its own checksum: with any bit of it flipped, every
reader (in memory, by seeking, over HTTP ranges, the catalogue, decompress, info and
integrity) answers as for the undamaged archive or fails; archives written before the
checksum stay readable and say that their directory is unchecked."""
import contextlib
import io
import subprocess
import sys

import pytest

import qz7
import qz7_rangereader
import qz7reader
from qz7_catalog import QZ7Catalog
from qz7remote import RemoteQZ7
from damaged_blocks import directory_offsets
from range_server import RangeServer

CSV = b"n,name\n" + b"".join(b"%d,x%d\n" % (i, i % 5) for i in range(60))
NDJSON = b"".join(b'{"n":%d,"k":"v%d"}\n' % (i, i % 3) for i in range(60))
WHERE = {0: (10, 30)}


@pytest.fixture(scope="module", params=[("qcolumnar", CSV), ("qjson", NDJSON)], ids=["csv", "ndjson"])
def archive(request, tmp_path_factory):
    """(folder, archive bytes, the input, a server of the folder's files at /<name>)."""
    domain, data = request.param
    folder = tmp_path_factory.mktemp(domain)
    (folder / "in").write_bytes(data)
    qz7.compress(domain, str(folder / "in"), str(folder / "a.qz7"), 0, row_group=20, quiet=True, keep_queryable=True)
    server = RangeServer()
    yield folder, (folder / "a.qz7").read_bytes(), data, server
    server.close()


def command_report(call, path):
    """What info or integrity prints on standard output and its status, the path masked."""
    out = io.StringIO()
    status = 0
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
        try:
            call(str(path))
        except SystemExit as e:
            status = e.code
    return status, out.getvalue().replace(str(path), "<path>")


def readers(server, original):
    """Each reader as a call on a path, giving what it answers."""
    def memory(path):
        rows, stats = qz7reader.QZ7Reader(str(path)).scan(WHERE)
        return sorted(rows), stats["matched"], stats.get("unchecked")

    def seek(path):
        rows, stats = qz7_rangereader.RangeReader(str(path)).scan(WHERE)
        return sorted(rows), stats["matched"], stats.get("unchecked")

    def http(path):
        server.objects["/a.qz7"] = path.read_bytes()
        rows, stats = RemoteQZ7(server.url("/a.qz7")).query(WHERE, None)
        return sorted(rows), stats["matched"], stats.get("unchecked")

    def catalogue(path):
        rows, stats = QZ7Catalog([str(path)]).scan(WHERE, None)
        return sorted(rows), stats["matched"], stats.get("unchecked")

    def decompress(path):
        out = path.with_name("back")
        qz7.decompress(str(path), str(out))
        return out.read_bytes() == original

    def info(path):
        return command_report(qz7._cli_info, path)

    def integrity(path):
        return command_report(qz7._cli_integrity, path)

    return [memory, seek, http, catalogue, decompress, info, integrity]


def flipped(blob, at, bit):
    b = bytearray(blob)
    b[at] ^= 1 << bit
    return bytes(b)


REFUSALS = (ValueError, KeyError, IndexError, EOFError, qz7reader.NotQueryable)


def test_every_flipped_bit_of_the_directory_is_an_error_or_the_right_answer(archive):
    folder, blob, original, server = archive
    calls = readers(server, original)
    right = [call(folder / "a.qz7") for call in calls]
    assert right[0][1] == 21 and {r[2] for r in right[:4]} == {None} and right[4] is True
    assert right[5][0] == right[6][0] == 0 and "checksum" not in right[5][1] + right[6][1]
    damaged = folder / "d.qz7"
    for at in directory_offsets(blob):
        for bit in range(8):
            damaged.write_bytes(flipped(blob, at, bit))
            for call, want in zip(calls, right):
                try:
                    got = call(damaged)
                except REFUSALS:
                    continue
                # info and integrity fail with a status of their own.
                assert got == want or call.__name__ in ("info", "integrity") and got[0] != 0, (at, bit, call)


def test_the_command_lines_refuse_a_flipped_backend_byte_name_and_length(archive, modules, tmp_path):
    folder, blob, original, _ = archive
    meta_backend = blob.index(b"\x04meta") + 5
    name_bit = blob.index(b"\x05index") + 2
    length = meta_backend + 1
    for at, bit in [(meta_backend, 1), (name_bit, 0), (length, 2)]:
        damaged = tmp_path / "d.qz7"
        damaged.write_bytes(flipped(blob, at, bit))
        for args in [("query", "d.qz7", "--where", "0:10:30"), ("sql", "d.qz7", "SELECT * WHERE c0 >= 10"),
                     ("decompress", "d.qz7", "back"), ("info", "d.qz7"), ("integrity", "d.qz7")]:
            r = subprocess.run([sys.executable, str(modules / "qz7"), *args], cwd=tmp_path, capture_output=True,
                               text=True, timeout=60)
            assert r.returncode == 2, (at, bit, args, r.stdout, r.stderr)
            assert r.stderr.splitlines()[-1].startswith("error: damaged archive: "), (at, bit, args, r.stderr)
            assert not (tmp_path / "back").exists()


def test_an_archive_written_before_the_checksum_reads_and_says_so(archive):
    folder, blob, original, server = archive
    old = folder / "old.qz7"
    old.write_bytes(blob[:-48] + blob[-36:])  # without the 12-byte directory record
    calls = readers(server, original)[:5]
    got = [call(old) for call in calls]
    right = [call(folder / "a.qz7") for call in calls]
    assert [g[:2] for g in got[:4]] == [g[:2] for g in right[:4]] and got[4] is True
    assert [g[2] for g in got[:3]] == ["the stream directory"] * 3
    assert got[3][2] == f"the stream directory of {old}"


def test_an_old_archive_with_a_stream_under_another_backend_is_refused(archive):
    folder, blob, _, _ = archive
    old = bytearray(blob[:-48] + blob[-36:])
    at = old.index(b"\x04meta") + 5
    old[at] = 2  # xz -> stored
    (folder / "old_stored.qz7").write_bytes(bytes(old))
    for reader in (qz7reader.QZ7Reader, qz7_rangereader.RangeReader):
        with pytest.raises(qz7.QZ7Error) as e:
            reader(str(folder / "old_stored.qz7"))
        assert str(e.value) == "damaged archive: the backend byte of stream 'meta' is not one its codec writes"
