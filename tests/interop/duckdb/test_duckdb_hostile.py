"""Missing, foreign and damaged archives: the readers' errors, never a crash."""
import random

import pytest

import qz7reader
import qz7_duckdb

TABLE = b"".join(b"%d,%d.5,w%d\n" % (i, i * 3, i % 5) for i in range(40))
NDJSON = b"".join(b'{"id": %d, "s": "v%d"}\n' % (i, i) for i in range(40))
ORDINARY = (ValueError, KeyError, IndexError, TypeError, EOFError, OSError, ArithmeticError, qz7reader.NotQueryable)


def test_a_missing_file_is_the_file_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        qz7_duckdb.read_qz7(str(tmp_path / "none.qz7"))


def test_an_archive_of_another_codec_is_not_queryable(tmp_path):
    import qz7

    src, out = tmp_path / "t.csv", tmp_path / "t.qz7"
    src.write_bytes(TABLE)
    qz7.compress("columnar", str(src), str(out), preset=0, quiet=True)
    with pytest.raises(qz7reader.NotQueryable, match="is not a queryable QZ-7 file"):
        qz7_duckdb.read_qz7(str(out))
    with pytest.raises(qz7reader.NotQueryable):
        qz7_duckdb.schema_of(str(out))


def mutations(data, seed, n):
    rng = random.Random(seed)
    for _ in range(n):
        b = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(b))
            kind = rng.random()
            if kind < 0.6:
                b[at] = rng.randrange(256)
            elif kind < 0.8:
                del b[at:]
                if len(b) < 6:
                    break
            else:
                b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 6)))
        yield bytes(b)


@pytest.mark.parametrize("domain", ["qcolumnar", "qjson"])
def test_damaged_archives_raise_ordinary_errors(archive, tmp_path, domain):
    good = open(archive(TABLE if domain == "qcolumnar" else NDJSON, domain, row_group=8), "rb").read()
    path = tmp_path / "bad.qz7"
    for bad in mutations(good, domain, 200):
        path.write_bytes(bad)
        for kw in ({}, {"columns": [1, 0], "where": {0: (3, 30)}}, {"types": {"c0": "double", "c1": "int"}}):
            try:
                qz7_duckdb.read_qz7(str(path), **kw)
            except ORDINARY as e:
                assert not isinstance(e, MemoryError)
