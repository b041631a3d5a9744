"""Loading codec_log: it binds encode_varint and decode_varint by name, or does not load."""
import subprocess
import sys

import pytest

import codec_log
import codec_ssh
import qz7_core

LOAD = """
import sys, types
{block}
try:
    import codec_log
except ImportError as e:
    cause = e.__cause__ or e   # the reason, when the loader wraps it
    print(type(cause).__name__, "|", cause)
print("loaded" if "codec_log" in sys.modules else "absent")
"""


@pytest.mark.parametrize("block,error", [
    ("sys.modules['qz7_core'] = None", "ModuleNotFoundError | import of qz7_core halted; None in sys.modules"),
    ("sys.modules['codec_ssh'] = None", "ModuleNotFoundError | import of codec_ssh halted; None in sys.modules"),
    ("sys.modules['qz7_core'] = types.ModuleType('qz7_core')",
     "ImportError | cannot import name 'encode_varint' from 'qz7_core' (unknown location)"),
    ("import codec_ssh; sys.modules['codec_ssh'] = types.ModuleType('codec_ssh')",
     "ImportError | cannot import name 'decode_varint' from 'codec_ssh' (unknown location)"),
], ids=["no_qz7_core", "no_codec_ssh", "no_encode_varint", "no_decode_varint"])
def test_module_does_not_load_without_its_bindings(block, error):
    r = subprocess.run([sys.executable, "-c", LOAD.format(block=block)], capture_output=True, text=True)
    assert r.stdout.splitlines() == [error, "absent"], r.stderr


def test_bound_names_are_the_providers_own():
    assert codec_log.encode_varint is qz7_core.encode_varint
    assert codec_log.decode_varint is codec_ssh.decode_varint


def test_codec_has_no_state_or_stored_streams():
    codec = codec_log.LosslessLog()
    assert not hasattr(codec, "stored_streams")
    with pytest.raises(TypeError):
        codec_log.LosslessLog("template.csv")
