"""The Liechtenstein extracts through the row-major codec."""
import codec_osm


def test_public_extract_round_trips_with_its_elements_structured(liechtenstein_public):
    codec = codec_osm.CodecOSM()
    streams, counts, raw = codec.encode(liechtenstein_public)
    assert raw == liechtenstein_public.read_bytes()
    # Only the declaration, the wrapper lines and the bounds stay verbatim.
    assert counts == {"verbatim": 4, "nodes": 65733, "ways": 7121, "relations": 113}
    assert codec_osm.CodecOSM().decode(codec_osm.deserialize(codec_osm.serialize(streams, 0)[0])) == raw


def test_full_metadata_extract_round_trips_verbatim(liechtenstein_full):
    streams, counts, raw = codec_osm.CodecOSM().encode(liechtenstein_full)
    assert list(counts) == ["verbatim"] and streams["nodes"] == streams["ways"] == b""
    assert codec_osm.CodecOSM().decode(streams) == raw == liechtenstein_full.read_bytes()


def test_run_reports_the_public_extract(liechtenstein_public, capsys):
    lossless, size = codec_osm.run(str(liechtenstein_public), 0, None, 530048)
    out = capsys.readouterr().out
    assert lossless and "=== Codec OSM: liechtenstein-2013-08-03-public.osm (full file) ===" in out
    assert f"QZ-7 lossless:       {size:>14,} bytes" in out and "LOSSLESS (byte-for-byte): True" in out
