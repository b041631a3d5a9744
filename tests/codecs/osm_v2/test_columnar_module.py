"""codec_osm_v2's surface: ColumnarOSM extends codec_osm.CodecOSM across the two modules."""
import subprocess
import sys

import pytest

import codec_osm
import codec_osm_v2
from codec_osm_v2 import ColumnarOSM

SHARED = ["CodecOSM", "decode_signed_varint", "decode_vocab", "parse_ts", "fmt_ts", "quant", "fmt_coord",
          "OP_VERBATIM", "OP_NODE", "OP_WAY", "OP_REL", "MEMBER_TYPE", "MEMBER_TYPE_INV"]


def test_names_taken_from_codec_osm_are_the_same_objects():
    for name in SHARED:
        assert getattr(codec_osm_v2, name) is getattr(codec_osm, name), name


def test_columnar_codec_is_a_codec_osm():
    codec = ColumnarOSM()
    assert isinstance(codec, codec_osm.CodecOSM) and ColumnarOSM.__mro__[1] is codec_osm.CodecOSM
    assert ColumnarOSM.__doc__ == "Reuses v1 parsing/reconstruction; columnar serialization."
    assert "second version" in codec_osm_v2.__doc__
    assert type(codec.tag_key_counter).__name__ == "Counter" and not codec.role_counter
    # inherited, unchanged
    assert codec.parse_block(['  <way id="1" version="1" timestamp="t"/>'])[0] == codec_osm.OP_WAY
    assert ColumnarOSM.build_node is codec_osm.CodecOSM.build_node
    with pytest.raises(TypeError):
        ColumnarOSM(1)


def test_a_python_subclass_of_the_columnar_codec_works():
    class Mine(ColumnarOSM):
        pass

    codec = Mine()
    assert isinstance(codec, codec_osm.CodecOSM) and type(codec.tag_key_counter).__name__ == "Counter"


def test_importing_runs_no_command_line(modules, tmp_path):
    r = subprocess.run([sys.executable, "-c", "import codec_osm_v2"], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0 and r.stdout == "" and r.stderr == ""
