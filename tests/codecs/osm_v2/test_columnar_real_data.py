"""The Liechtenstein extracts through the columnar codec of the osm domain."""
import codec_osm_v2
from codec_osm_v2 import ColumnarOSM

PBF_PUBLIC = 530_048  # .osm.pbf of the public extract (corpus README)


def test_public_extract_round_trips_structured_and_packs_below_its_pbf(liechtenstein_public):
    streams, counts, raw = ColumnarOSM().encode(liechtenstein_public)
    assert raw == liechtenstein_public.read_bytes()
    assert counts == {"verbatim": 4, "nodes": 65733, "ways": 7121, "relations": 113}
    blob, _ = codec_osm_v2.serialize(streams, 9)
    assert len(blob) < PBF_PUBLIC
    assert ColumnarOSM().decode(codec_osm_v2.deserialize(blob)) == raw


def test_full_metadata_extract_round_trips_verbatim(liechtenstein_full):
    streams, counts, raw = ColumnarOSM().encode(liechtenstein_full)
    assert list(counts) == ["verbatim"] and raw == liechtenstein_full.read_bytes()
    assert ColumnarOSM().decode(streams) == raw


def test_run_reports_the_public_extract(liechtenstein_public, capsys):
    lossless, size = codec_osm_v2.run(liechtenstein_public, 0, None, PBF_PUBLIC)
    out = capsys.readouterr().out
    assert lossless and "=== Radozaro VEZ v2: liechtenstein-2013-08-03-public.osm (full file) ===" in out
    assert f"QZ-7 v2 lossless:    {size:>14,} bytes" in out and "LOSSLESS (byte-for-byte): True" in out
