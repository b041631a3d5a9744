"""The benchmark framing of the codec modules' developer commands: one layout for
every module, each with its own streams, name encoding and decode limits."""
import lzma
import struct
import zlib

import pytest

import codec_json_v2
import codec_json_v3
import codec_log
import codec_osm
import codec_osm_v2
import codec_ssh
from fitted_xz import xz_compress

OSM_ORDER = ["meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"]
SSH_ORDER = ["meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars",
             "rawmsgs", "verbatim"]


def framing(records):
    """The layout built by hand: count, then name length, name, payload length, payload."""
    out = bytes([len(records)])
    for name, data in records:
        payload = xz_compress(data, preset=0)
        out += bytes([len(name)]) + name + bytes([len(payload)]) + payload
    return out


ANY = ["b", "a", "c"]


@pytest.mark.parametrize("module,given,written", [
    (codec_json_v2, ANY, ANY), (codec_json_v3, ANY, ANY), (codec_log, ANY, ANY), (codec_osm_v2, ANY, ANY),
    (codec_osm, OSM_ORDER[::-1], OSM_ORDER), (codec_ssh, SSH_ORDER[::-1], SSH_ORDER),
], ids=["json_v2", "json_v3", "log", "osm_v2", "osm_fixed_order", "ssh_fixed_order"])
def test_every_module_writes_and_reads_the_same_layout(module, given, written):
    streams = {name: name.encode() * 2 for name in given}
    blob, sizes = module.serialize(streams, 0)
    assert blob == framing([(n.encode(), streams[n]) for n in written])
    assert list(sizes) == written
    for reader in (codec_json_v2, codec_json_v3, codec_log, codec_osm, codec_osm_v2, codec_ssh):
        assert list(reader.deserialize(blob).items()) == [(n, streams[n]) for n in written]


@pytest.mark.parametrize("module,written", [
    (codec_json_v2, "\u00e9".encode()), (codec_log, "\u00e9".encode()), (codec_json_v3, b"\xe9"),
    (codec_osm_v2, UnicodeEncodeError),
])
def test_name_encodings(module, written):
    if written is UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            module.serialize({"\u00e9": b"x"}, 0)
    else:
        assert module.serialize({"\u00e9": b"x"}, 0)[0] == framing([(written, b"x")])


@pytest.mark.parametrize("module", [codec_json_v2, codec_log, codec_osm, codec_osm_v2, codec_ssh])
def test_a_latin1_name_reads_only_as_latin1(module):
    blob = framing([(b"\xe9", b"x")])
    assert codec_json_v3.deserialize(blob) == {"\u00e9": b"x"}
    with pytest.raises(UnicodeDecodeError):
        module.deserialize(blob)


def with_dictionary_size(payload, code):
    """payload with the LZMA2 dictionary size of its block header set to code."""
    data = bytearray(payload)
    size = (data[12] + 1) * 4
    header = data[12:12 + size]
    header[header.index(b"\x21\x01") + 2] = code
    header[-4:] = struct.pack("<I", zlib.crc32(bytes(header[:-4])))
    data[12:12 + size] = header
    return bytes(data)


@pytest.mark.parametrize("module", [codec_log, codec_ssh])
def test_harness_payloads_decode_under_a_memory_limit(module):
    payload = with_dictionary_size(xz_compress(b"x", preset=0), 40)  # a 4 GiB dictionary
    blob = b"\x01\x01a" + bytes([len(payload)]) + payload
    with pytest.raises(lzma.LZMAError, match="^Memory usage limit exceeded$"):
        module.deserialize(blob)
