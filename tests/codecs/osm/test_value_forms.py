"""quant, fmt_coord, parse_ts and fmt_ts against the interpreter's own arithmetic."""
import datetime
import random

import pytest

from codec_osm import fmt_coord, fmt_ts, parse_ts, quant

UTC = datetime.timezone.utc


def ref_quant(s):
    return round(float(s) * 1e7)


def ref_fmt_coord(q):
    return f"{q / 1e7:.7f}".rstrip("0").rstrip(".")


def ref_parse_ts(ts):
    dt = datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=UTC)
    return (dt - datetime.datetime(1970, 1, 1, tzinfo=UTC)) // datetime.timedelta(seconds=1)


def ref_fmt_ts(epoch):
    dt = datetime.datetime.fromtimestamp(epoch, UTC)
    return f"{dt.year:04d}" + dt.strftime("-%m-%dT%H:%M:%SZ")


@pytest.mark.parametrize(
    "text,expected",
    [("49.6", 496000000), ("-0.0000001", -1), ("180", 1800000000), (" +49.6 ", 496000000), ("49.60", 496000000),
     ("049.6", 496000000), ("4.96e1", 496000000), ("4_9.6", 496000000), ("-0", 0), ("0.00000025", 2),
     ("0.00000035", 4), ("1.00000005", 10000000), ("0.00000125", 13), ("5.", 50000000), (".5", 5000000),
     ("\u2003٤٩.٦\n", 496000000), (b"1.5", 15000000), (1.5, 15000000), (2, 20000000), ("1e300", round(1e300 * 1e7))],
)
def test_quant_table(text, expected):
    assert quant(text) == expected and quant(s=text) == expected


@pytest.mark.parametrize("text,error", [("nan", ValueError), ("inf", OverflowError), ("-Infinity", OverflowError),
                                        ("1e308", OverflowError), ("abc", ValueError), ("0x10", ValueError),
                                        ("1__0", ValueError), ("", ValueError), (None, TypeError)])
def test_quant_errors(text, error):
    with pytest.raises(error):
        quant(text)


@pytest.mark.parametrize(
    "q,expected",
    [(496000000, "49.6"), (1, "0.0000001"), (-5, "-0.0000005"), (60000000, "6"), (-1800000000, "-180"),
     (1234567890, "123.456789"), (0, "0"), (-1, "-0.0000001"), (10000000, "1"), (100000000, "10"), (-0.4, "-0"),
     (True, "0.0000001"), (2**80, ref_fmt_coord(2**80))],
)
def test_fmt_coord_table(q, expected):
    assert fmt_coord(q) == expected and fmt_coord(q=q) == expected


def test_fmt_coord_rejects_text():
    with pytest.raises(TypeError):
        fmt_coord("5")


def test_coordinate_forms_agree_with_the_interpreter_on_generated_values():
    rng = random.Random(99)
    ints = [rng.randrange(-(2**bits), 2**bits) for bits in range(1, 100) for _ in range(60)]
    ints += [2**50 + k for k in range(-3, 3)] + [2**53 + 1, -(2**62) + 1, 5 * 10**15]
    for q in ints:
        assert fmt_coord(q) == ref_fmt_coord(q), q
    texts = [f"{rng.uniform(-180, 180):.{rng.randrange(9)}f}" for _ in range(3000)]
    texts += [f"{rng.randrange(10**rng.randrange(1, 18))}.{rng.randrange(10**7):07d}" for _ in range(3000)]
    texts += [f"{rng.uniform(-1e6, 1e6):.{rng.randrange(12)}e}" for _ in range(500)]
    for t in texts:
        assert quant(t) == ref_quant(t), t


@pytest.mark.parametrize(
    "ts,expected",
    [("2012-01-05T10:00:00Z", 1325757600), ("1970-01-01T00:00:00Z", 0), ("1969-12-31T23:59:59Z", -1),
     ("2012-02-29T00:00:00Z", 1330473600), ("2012-1-5T1:2:3Z", 1325725323), ("2012-01-05t10:00:00z", 1325757600),
     ("2012-01- 5T10:00:00Z", 1325721600 + 36000), ("0001-01-01T00:00:00Z", -62135596800),
     ("9999-12-31T23:59:59Z", 253402300799), ("0999-01-01T00:00:00Z", ref_parse_ts("0999-01-01T00:00:00Z"))],
)
def test_parse_ts_table(ts, expected):
    assert parse_ts(ts) == expected and parse_ts(ts=ts) == expected


@pytest.mark.parametrize(
    "ts",
    ["2012-01-05T10:00:60Z", "2011-02-29T00:00:00Z", "2012-01-05T10:00:00+01:00", "2012-01-05T10:00:00.5Z",
     "2012-01-05 10:00:00Z", " 2012-01-05T10:00:00Z", "12012-01-05T10:00:00Z", "2012-13-05T10:00:00Z",
     "2012-01-05T24:00:00Z", "0000-01-01T00:00:00Z", ""],
)
def test_parse_ts_refuses(ts):
    with pytest.raises(ValueError):
        parse_ts(ts)


@pytest.mark.parametrize(
    "epoch,expected",
    [(0, "1970-01-01T00:00:00Z"), (-1, "1969-12-31T23:59:59Z"), (1325757600, "2012-01-05T10:00:00Z"),
     (253402300799, "9999-12-31T23:59:59Z"), (-62135596800, "0001-01-01T00:00:00Z"), (1.5, "1970-01-01T00:00:01Z"),
     (-30610310400, "0999-12-31T00:00:00Z")],
)
def test_fmt_ts_table(epoch, expected):
    assert fmt_ts(epoch) == expected and fmt_ts(epoch=epoch) == expected


@pytest.mark.parametrize("epoch,error", [(253402300800, ValueError), (-62135596801, ValueError),
                                         (2**63, OverflowError), (-(2**70), OverflowError)])
def test_fmt_ts_out_of_range(epoch, error):
    with pytest.raises(error):
        fmt_ts(epoch)


def test_timestamp_forms_agree_with_the_interpreter_on_generated_values():
    rng = random.Random(3)
    for _ in range(5000):
        epoch = rng.randrange(-62135596800, 253402300800)
        text = fmt_ts(epoch)
        assert text == ref_fmt_ts(epoch)
        assert parse_ts(text) == epoch == ref_parse_ts(text)
