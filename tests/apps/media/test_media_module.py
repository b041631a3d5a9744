"""Loading qz7_media: NumPy when the module loads, the imaging library only inside calls."""
import subprocess
import sys

import pytest

import qz7_media

RUN = """
import sys
{block}
try:
    import qz7_media
except ImportError as e:
    print(type(e).__name__, "|", e)
    raise SystemExit
import numpy as np
print("loaded", "PIL" in sys.modules, "imageio" in sys.modules)
qz7_media.build([np.zeros((4, 4), np.uint8)], {path!r})
print(qz7_media.info({path!r})["frames"], qz7_media.verify({path!r}), "PIL" in sys.modules)
qz7_media.get({path!r}, 0)
print("PIL" in sys.modules)
"""


def run(block, path):
    r = subprocess.run([sys.executable, "-c", RUN.format(block=block, path=str(path))],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_module_does_not_load_without_numpy(tmp_path):
    out = run("sys.modules['numpy'] = None", tmp_path / "c.qzm")
    assert out == ["ImportError | import of numpy halted; None in sys.modules"]


def test_imaging_library_is_loaded_only_to_decode(tmp_path):
    assert run("", tmp_path / "c.qzm") == ["loaded False False", "1 (True, None) False", "True"]


def test_pinned_docstring():
    assert qz7_media.get.__doc__ == (
        "Pull ONE frame out, reading only its bytes. Returns (array, sha256_hex). Writes out_file if given.")


@pytest.mark.parametrize("call", [
    lambda: qz7_media.info(),
    lambda: qz7_media.info("a", "b"),
    lambda: qz7_media.get("a"),
    lambda: qz7_media.build([], "x", 30, 4),
    lambda: qz7_media.build_payloads([], "x", fps=1, speed=2),
    lambda: qz7_media.verify(path="a", other=1),
], ids=["info_none", "info_two", "get_one", "build_four", "payloads_unknown_keyword", "verify_extra"])
def test_calls_that_cannot_be_bound(call):
    with pytest.raises(TypeError):
        call()


def test_parameters_by_name(tmp_path):
    r = qz7_media.build(frames=[], out_path=str(tmp_path / "a.qzm"), fps=12)
    assert qz7_media.info(path=r["path"])["fps"] == 12.0
    r = qz7_media.build_payloads(payloads=[b"x"], out_path=str(tmp_path / "b.qzm"), shapes=[(1, 2, 3)], feats=None)
    arr_path = r["path"]
    assert qz7_media.verify(path=arr_path) == (True, None)
