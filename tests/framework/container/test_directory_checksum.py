"""The stream directory carries its own checksum: every bit of it flipped, each reader
answers as for the undamaged archive or fails; archives written before the checksum
stay readable and say that their directory is unchecked."""
import pytest

import qz7
import qz7_rangereader
import qz7reader

CSV = b"n,name\n" + b"".join(b"%d,x%d\n" % (i, i % 5) for i in range(60))
NDJSON = b"".join(b'{"n":%d,"k":"v%d"}\n' % (i, i % 3) for i in range(60))


@pytest.fixture(scope="module", params=[("qcolumnar", CSV), ("qjson", NDJSON)], ids=["csv", "ndjson"])
def archive(request, tmp_path_factory):
    domain, data = request.param
    folder = tmp_path_factory.mktemp(domain)
    (folder / "in").write_bytes(data)
    qz7.compress(domain, str(folder / "in"), str(folder / "a.qz7"), 0, row_group=20, quiet=True, keep_queryable=True)
    return folder, (folder / "a.qz7").read_bytes()


def headers(blob):
    """Offsets of the directory's bytes that are no payload (count, names, backends, lengths)."""
    out, pos = [], 5

    def varint():
        nonlocal pos
        v = shift = 0
        while True:
            out.append(pos)
            b = blob[pos]
            pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    for _ in range(varint()):
        n = varint()
        out.extend(range(pos, pos + n + 1))
        pos += n + 1
        length = varint()
        pos += length
    return out


def answers(path):
    got = []
    for reader in (qz7reader.QZ7Reader, qz7_rangereader.RangeReader):
        r = reader(str(path))
        rows, stats = r.scan({0: (10, 30)})
        got.append((sorted(rows), stats["matched"], stats.get("unchecked")))
    return got


def test_every_flipped_bit_of_the_directory_is_an_error_or_the_right_answer(archive):
    folder, blob = archive
    right = answers(folder / "a.qz7")
    assert right[0][1] == 21 and right[0][2] is None
    damaged = folder / "d.qz7"
    for at in headers(blob):
        for bit in range(8):
            b = bytearray(blob)
            b[at] ^= 1 << bit
            damaged.write_bytes(bytes(b))
            try:
                got = answers(damaged)
            except (ValueError, KeyError, IndexError, EOFError, qz7reader.NotQueryable):
                continue
            assert got == right, (at, bit)


def test_an_archive_written_before_the_checksum_reads_and_says_so(archive):
    folder, blob = archive
    old = folder / "old.qz7"
    old.write_bytes(blob[:-48] + blob[-36:])  # without the 12-byte directory record
    got = answers(old)
    assert [g[:2] for g in got] == [g[:2] for g in answers(folder / "a.qz7")]
    assert {g[2] for g in got} == {"the stream directory"}


def test_an_old_archive_with_a_stream_under_another_backend_is_refused(archive):
    folder, blob = archive
    old = bytearray(blob[:-48] + blob[-36:])
    at = old.index(b"\x04meta") + 5
    old[at] = 2  # xz -> stored
    (folder / "old_stored.qz7").write_bytes(bytes(old))
    for reader in (qz7reader.QZ7Reader, qz7_rangereader.RangeReader):
        with pytest.raises(qz7.QZ7Error) as e:
            reader(str(folder / "old_stored.qz7"))
        assert str(e.value) == "damaged archive: the backend byte of stream 'meta' is not one its codec writes"
