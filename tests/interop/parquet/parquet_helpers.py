"""Tables, files and comparisons shared by the Parquet bridge suites."""
import datetime
import io
import random

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

import qz7

_BITS = {16: pa.uint16(), 32: pa.uint32(), 64: pa.uint64()}

WORDS = ["alpha", "beta,gamma", 'quote "q"', "line\nbreak", "crlf\r\nend", "", "naïve café", "NA", "nan",
         "null", "日本語", "  padded  ", "tab\there"]
LAST_SECOND = 253402300799  # 9999-12-31 23:59:59, the last time CSV text can carry


def assert_same_table(got, want):
    """Same names, types (time zones included) and values; floats compared bit for bit,
    so NaN equals NaN and -0.0 differs from 0.0."""
    assert got.schema == want.schema
    for name, a, b in zip(want.column_names, got.columns, want.columns):
        a, b = a.combine_chunks(), b.combine_chunks()
        if pa.types.is_floating(a.type):
            a, b = a.view(_BITS[a.type.bit_width]), b.view(_BITS[b.type.bit_width])
        assert a.equals(b), name


def mixed_table(n, seed=7):
    """n rows of every kind of value the bridge must keep: nulls everywhere, extreme
    integers, NaN, infinities and -0.0, 16/32/64-bit floats, texts with commas, quotes
    and line breaks, dates, and timestamps with and without zones."""
    rng = random.Random(seed)

    def col(make, type_, p=0.1):
        return pa.array([None if rng.random() < p else make() for _ in range(n)], type_)

    def seconds():
        return rng.randint(-62135596800, LAST_SECOND)

    return pa.table({
        "i8": col(lambda: rng.randint(-128, 127), pa.int8()),
        "u64": col(lambda: rng.choice([0, 2**64 - 1, rng.getrandbits(64)]), pa.uint64()),
        "i64": col(lambda: rng.randint(-2**63, 2**63 - 1), pa.int64()),
        "f16": col(lambda: rng.choice([1.5, 0.1, 65504.0, -0.0, float("nan")]), pa.float16()),
        "f32": col(lambda: rng.choice([rng.uniform(-1e6, 1e6), float("nan"), float("inf"), -0.0, 1e-40]),
                   pa.float32()),
        "f64": col(lambda: rng.choice([rng.uniform(-1e6, 1e6), float("nan"), 5e-324, -0.0, 1 / 3]), pa.float64()),
        "s": col(lambda: rng.choice(WORDS), pa.string()),
        "ls": col(lambda: rng.choice(WORDS), pa.large_string()),
        "b": col(lambda: rng.random() < 0.5, pa.bool_()),
        "d32": col(lambda: datetime.date(1900, 1, 1) + datetime.timedelta(days=rng.randint(0, 80000)), pa.date32()),
        "utc": col(lambda: seconds() * 10**6 + rng.randint(0, 999999), pa.timestamp("us", tz="UTC")),
        # Paris before 1911 is 9 min 21 s ahead of UTC: an offset with seconds.
        "paris": col(lambda: rng.randint(-2**63 + 1, 2**63 - 1), pa.timestamp("ns", tz="Europe/Paris")),
        "india": col(lambda: seconds() * 1000, pa.timestamp("ms", tz="+05:30")),
        "naive": col(lambda: seconds() * 1000 + rng.randint(0, 999), pa.timestamp("ms")),
    })


def write_parquet(path, table):
    """Writes table as Parquet and returns the table that a reader gets back from it."""
    pq.write_table(table, path)
    return pq.read_table(path)


def csv_text(table):
    """The header-less CSV text of pyarrow's writer with its defaults."""
    buf = io.BytesIO()
    pacsv.write_csv(table, buf, pacsv.WriteOptions(include_header=False))
    return buf.getvalue()


def streams_of(path):
    """The stream set of a queryable archive."""
    core, digest = qz7._split_integrity(open(path, "rb").read())
    assert digest is not None
    return qz7.unpack(core, 5)
