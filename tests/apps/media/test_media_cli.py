"""The media command line: qz7_media.cli, `qz7-tool qz7_media` and `qz7 media`.

Every line is compared byte for byte with what the library itself returns for the same
container; the statuses and the words read before any file is touched are pinned too.
"""
import io
import os
import subprocess
import sys

import numpy as np
import pytest

import media_layout as L
import qz7_media
from media_frames import textured
from test_media_frame_source import lumas, y4m

ENTRIES = {"tool": ("qz7-tool", "qz7_media"), "qz7": ("qz7", "media")}
# The children load numpy; one BLAS thread keeps each start cheap on small machines.
QUIET_NUMPY = dict(os.environ, OPENBLAS_NUM_THREADS="1")


def kb(size):
    return f"{size / 1000:.0f}"


@pytest.fixture(params=list(ENTRIES))
def media(request, modules, tmp_path):
    """media(*words, env=None) runs one command line in tmp_path: both entries in turn."""
    script, word = ENTRIES[request.param]

    def run(*words):
        return subprocess.run([sys.executable, str(modules / script), word, *words], cwd=tmp_path,
                              capture_output=True, env=QUIET_NUMPY)

    return run


@pytest.fixture
def frames8():
    """Eight 24 x 32 RGB frames: four pictures, two frames each."""
    rng = np.random.default_rng(11)
    pictures = [textured(rng, 24, 32, 3) for _ in range(4)]
    pictures[1] = pictures[1][::-1].copy()
    pictures[3] = 255 - pictures[3]
    return [p.copy() for p in pictures for _ in range(2)]


@pytest.fixture
def c(tmp_path, frames8):
    """A container of frames8 at tmp_path/c.qzv (the command lines run in tmp_path)."""
    qz7_media.build(frames8, tmp_path / "c.qzv")
    return tmp_path / "c.qzv"


def line(text):
    return (text + "\n").encode()


def sha_head(path, i):
    return qz7_media.get(path, i)[1][:16]


# (words, the expected stdout line from the library's own results). The container is
# c.qzv in the working folder.
OPERATIONS = {
    "info": (["info", "c.qzv"], lambda c, d: repr(qz7_media.info(c))),
    "info_ignores_later_words": (["info", "c.qzv", "x"], lambda c, d: repr(qz7_media.info(c))),
    "verify_intact": (["verify", "c.qzv", "x"], lambda c, d: "verify: ok=True"),
    "get_in_memory_last": (["get", "c.qzv", "-1"],
                           lambda c, d: f"frame -1 -> (in-memory)  sha256={sha_head(c, -1)}\u2026"),
    "get_to_file_as_typed": (["get", "c.qzv", "007", "f.png"],
                             lambda c, d: f"frame 007 -> f.png  sha256={sha_head(c, 7)}\u2026"),
    "get_empty_out_word": (["get", "c.qzv", " +2 ", ""],
                           lambda c, d: f"frame  +2  ->   sha256={sha_head(c, 2)}\u2026"),
    "query_time_to_infinity": (["query", "c.qzv", "time", "0", "inf"], lambda c, d: repr(list(range(8)))),
    "query_time_range": (["query", "c.qzv", "time", " 0.05", "1E-1 "],
                         lambda c, d: repr(qz7_media.query_time(c, 0.05, 0.1))),
    "query_motion_default": (["query", "c.qzv", "motion"], lambda c, d: repr(qz7_media.query_motion(c, 1.0))),
    "query_motion_z": (["query", "c.qzv", "motion", "-0.5"], lambda c, d: repr(qz7_media.query_motion(c, -0.5))),
    "query_cuts_ignores_a_threshold_word": (["query", "c.qzv", "cuts", "0.1"],
                                            lambda c, d: repr(qz7_media.scene_cuts(c))),
    "query_similar": (["query", "c.qzv", "similar", "2"],
                      lambda c, d: repr([i for i, _ in qz7_media.query_similar(c, 2)])),
    "clip_counts_repeats": (["clip", "c.qzv", "o.qzv", "2,2,5"],
                            lambda c, d: f"clip 3 frames -> o.qzv ({kb((d / 'o.qzv').stat().st_size)} KB, verified)"),
    "export": (["export", "c.qzv", "e.gif", "0, 3"], lambda c, d: "exported -> e.gif"),
    "redact_with_blanks": (["redact", "c.qzv", "r.qzv", " 1, 2"], lambda c, d: "redacted 2 frames -> r.qzv"),
    "redact_last": (["redact", "c.qzv", "r.qzv", "-1"], lambda c, d: "redacted 1 frames -> r.qzv"),
}


@pytest.mark.parametrize("case", list(OPERATIONS))
def test_operation_lines(media, c, tmp_path, case):
    words, expect = OPERATIONS[case]
    r = media(*words)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == line(expect(c, tmp_path))


def test_what_the_operations_wrote(c, frames8, tmp_path, capsys):
    """The files behind the lines: the frame, the clip, the animation, the redacted copy."""
    run = lambda *w: qz7_media.cli([*w])  # noqa: E731
    assert run("get", str(c), "007", str(tmp_path / "f.png")) == 0
    assert np.array_equal(qz7_media._png_decode((tmp_path / "f.png").read_bytes()), frames8[7])
    assert run("get", str(c), "1") == run("get", str(c), "1", "") == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.qzv", "f.png"]
    assert run("clip", str(c), str(tmp_path / "o.qzv"), "2,2,5") == 0
    assert [qz7_media.get(tmp_path / "o.qzv", i)[1] for i in range(3)] == [qz7_media.get(c, i)[1] for i in (2, 2, 5)]
    assert run("export", str(c), str(tmp_path / "e.gif"), "0,3") == 0
    assert (tmp_path / "e.gif").read_bytes()[:6] == b"GIF89a"
    assert run("redact", str(c), str(tmp_path / "r.qzv"), "-1") == 0
    assert not qz7_media.get(tmp_path / "r.qzv", 7)[0].any() and qz7_media.get(tmp_path / "r.qzv", 6)[0].any()
    capsys.readouterr()


@pytest.fixture
def gif(tmp_path):
    from PIL import Image

    rng = np.random.default_rng(3)
    pics = [Image.fromarray(textured(rng, 16, 20, 3)) for _ in range(5)]
    pics[0].save(tmp_path / "src.gif", save_all=True, append_images=pics[1:], duration=100, loop=0)
    return tmp_path / "src.gif"


@pytest.mark.parametrize("words,every,fps,note", [
    (["src.gif", "b.qzv", "2"], 2, 5.0, "kept 3 of the 5 frames of the source; the other 2 were left out (one frame in "
                                        "every 2 is kept)"),
    (["src.gif", "b.qzv"], 1, 10.0, None),
    (["src.gif", "b.qzv", " -2 "], -2, 5.0, "kept 3 of the 5 frames of the source; the other 2 were left out (one "
                                            "frame in every 2 is kept)")])
def test_build(media, gif, tmp_path, words, every, fps, note):
    r = media("build", *words)
    out = tmp_path / "b.qzv"
    expect = qz7_media.frames_from_video(gif, every=every)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == line(f"built {len(expect)} frames -> b.qzv ({kb(out.stat().st_size)} KB)") + (
        line("  note: " + note) if note else b"")
    assert qz7_media.info(out)["source_frames"] == 5
    # the animation shows a frame for 100 ms; every n-th frame kept: n times as long
    assert qz7_media.info(out)["fps"] == fps
    assert all(np.array_equal(qz7_media.get(out, i)[0], fr) for i, fr in enumerate(expect))


def test_a_build_says_how_many_frames_of_the_source_it_left_out(tmp_path, monkeypatch, capsys):
    # 130 frames: the build keeps its 120 and says so; info says it of the container.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "v.y4m").write_bytes(y4m(8, 6, lumas(130, 8, 6)))
    assert qz7_media.cli(["build", "v.y4m", "v.qzv"]) == 0
    size = (tmp_path / "v.qzv").stat().st_size
    assert capsys.readouterr() == (
        f"built 120 frames -> v.qzv ({kb(size)} KB)\n"
        "  note: kept 120 of the 130 frames of the source; the other 10 were left out (at most 120 frames are kept)\n",
        "")
    assert qz7_media.cli(["info", "v.qzv"]) == qz7_media.cli(["verify", "v.qzv"]) == 0
    assert capsys.readouterr().out == (
        f"{{'frames': 120, 'fps': 25.0, 'duration_s': 4.76, 'resolution': '8x6', 'bytes': {size}, "
        "'source_frames': 130}\n"
        "  note: the container holds 120 of the 130 frames of its source; the other 10 were left out when it was "
        "built\nverify: ok=True\n")
    # A copy of some of its frames is no build of the source: it says nothing of it.
    assert qz7_media.cli(["clip", "v.qzv", "c.qzv", "0,1"]) == 0
    assert "source_frames" not in qz7_media.info(tmp_path / "c.qzv")


def test_build_of_a_raw_stream(media, tmp_path):
    # The raw reader has no use for every; a stream without frames still gives a container.
    (tmp_path / "v.y4m").write_bytes(y4m(6, 4, lumas(3, 6, 4)))
    (tmp_path / "none.y4m").write_bytes(y4m(6, 4, []))
    r = media("build", "v.y4m", "v.qzv", "2")
    assert (r.returncode, r.stdout) == (0, line("built 3 frames -> v.qzv (1 KB)"))
    r = media("build", "none.y4m", "none.qzv")
    assert (r.returncode, r.stdout) == (0, line("built 0 frames -> none.qzv (0 KB)"))
    assert qz7_media.info(tmp_path / "none.qzv")["frames"] == 0


@pytest.mark.parametrize("words,err", [
    ([], "usage: qz7 media build|info|query|get|clip|export|redact|verify ..."),
    (["BUILD", "c.qzv"], "unknown media op: BUILD"),
    (["verify\u00e9", "c.qzv"], "unknown media op: verify\u00e9"),
    (["query", "c.qzv", "cut"], "query kinds: time t0 t1 | motion [z] | cuts | similar i"),
    (["query", "missing.qzv", "Time", "0", "1"], "query kinds: time t0 t1 | motion [z] | cuts | similar i"),
], ids=["no_words", "other_case", "unknown_word", "cut_for_cuts", "kind_in_other_case"])
def test_usage_lines(media, c, words, err):
    r = media(*words)
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", line(err))


def damage(path, pos):
    data = bytearray(path.read_bytes())
    data[pos] ^= 1
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("where,out", [("frame0", "verify: ok=False, tampered_frame=0"),
                                       ("frame5", "verify: ok=False, tampered_frame=5"),
                                       ("global_digest", "verify: ok=False")])
def test_verify_of_an_altered_container(media, c, where, out):
    n, dim, fps, recs, gh, ps = L.parse(c.read_bytes())
    damage(c, {"frame0": ps, "frame5": ps + recs[5]["off"] + 3, "global_digest": ps - 32}[where])
    r = media("verify", "c.qzv")
    assert (r.returncode, r.stdout, r.stderr) == (2, line(out), b"")


# Words that are missing or malformed stop the command before it looks at any file: the
# container named here does not exist, so opening it would be a FileNotFoundError.
BAD_WORDS = [
    (["build", "src.mp4"], IndexError),
    (["build", "src.mp4", "o.qzv", "2.0"], ValueError),
    (["info"], IndexError),
    (["verify"], IndexError),
    (["get", "m.qzv"], IndexError),
    (["get", "m.qzv", "1.5", "f.png"], ValueError),
    (["get", "m.qzv", "", "f.png"], ValueError),
    (["query", "m.qzv"], IndexError),
    (["query", "m.qzv", "time", "0"], IndexError),
    (["query", "m.qzv", "time", "0", "1_0"], ValueError),
    (["query", "m.qzv", "motion", "high"], ValueError),
    (["query", "m.qzv", "similar"], IndexError),
    (["query", "m.qzv", "similar", "1e0"], ValueError),
    (["clip", "m.qzv", "o.qzv"], IndexError),
    (["clip", "m.qzv"], IndexError),
    (["clip", "m.qzv", "o.qzv", "1,,2"], ValueError),
    (["clip", "m.qzv", "o.qzv", "1,"], ValueError),
    (["export", "m.qzv", "o.gif", ",1"], ValueError),
    (["export", "m.qzv", "o.gif", "1-3"], ValueError),
    (["redact", "m.qzv", "o.qzv", ""], ValueError),
    (["redact", "m.qzv", "o.qzv", "1.5"], ValueError),
    (["redact", "m.qzv", "o.qzv", "1;2"], ValueError),
    # a frame range typed where the output belongs: no file named 25 is written
    (["clip", "m.qzv", "25", "50", "clip.qzv"], ValueError),
    (["export", "m.qzv", "0", "3", "e.gif"], ValueError),
    (["redact", "m.qzv", "r.qzv", "1", "2"], ValueError),
]


@pytest.mark.parametrize("words,error", BAD_WORDS, ids=[" ".join(w) or "-" for w, _ in BAD_WORDS])
def test_bad_words_fail_before_any_file(tmp_path, monkeypatch, capsys, words, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        qz7_media.cli(words)
    assert list(tmp_path.iterdir()) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("words,status,error_line", [
    (["clip", "m.qzv", "o.qzv", "1,,2"], 2, "error: empty frame index in the list '1,,2'"),
    (["get", "m.qzv"], 2, "error: missing the frame index (usage: qz7 media get PATH I [OUT])"),
    (["info", "m.qzv"], 2, "error: No such file or directory: m.qzv"),
    (["info", "junk.bin"], 2, "error: not a QZ-7 media container"),
    (["verify", "junk.bin"], 2, "error: not a QZ-7 media container"),
    (["get", "junk.bin", "0", "f.png"], 2, "error: not a QZ-7 media container"),
    (["get", "c.qzv", "1", "f.png"], 2, "error: frame 1 integrity check failed"),
    (["info", "cut.qzv"], 2, "error: damaged media container: the record of frame 7 is cut short"),
    (["query", "retimed.qzv", "time", "0", "1"], 2,
     "error: damaged media container: its header and frame records do not match their checksum"),
    (["info", "appended.qzv"], 2,
     "error: damaged media container: the 48 bytes after the payload of its last frame are not an index checksum"),
    (["clip", "c.qzv", "2", "5", "clip.qzv"], 2,
     "error: unexpected word 'clip.qzv' (usage: qz7 media clip PATH OUT I,J,...)"),
])
def test_errors_end_in_one_line_and_the_status(media, c, tmp_path, words, status, error_line):
    (tmp_path / "junk.bin").write_bytes(b"not a media container")
    n, dim, fps, recs, gh, ps = L.parse(c.read_bytes())
    last_record = L.record_offset(n - 1, dim)
    (tmp_path / "cut.qzv").write_bytes(c.read_bytes()[:last_record + 10])  # ends inside a record
    retimed = bytearray(c.read_bytes())
    retimed[L.record_offset(1) + 13] ^= 1  # the time of frame 1
    (tmp_path / "retimed.qzv").write_bytes(retimed)
    (tmp_path / "appended.qzv").write_bytes(c.read_bytes() + b"trailing")
    damage(c, ps + recs[1]["off"] + 5)  # frame 1 changed
    before = sorted(p.name for p in tmp_path.iterdir())
    r = media(*words)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (status, b"", error_line + "\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_info_of_a_container_written_before_the_index_checksum(c, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "old.qzv").write_bytes(c.read_bytes()[:-40])
    assert qz7_media.cli(["info", "old.qzv"]) == 0
    size = c.stat().st_size - 40
    assert capsys.readouterr().out.splitlines() == [
        "{'frames': 8, 'fps': 30.0, 'duration_s': 0.23, 'resolution': '32x24', 'bytes': %d, "
        "'unchecked': 'the header and frame records'}" % size,
        "  note: no checksum on the header and frame records: damage there can change answers unnoticed; "
        "a clip of every frame adds one (qz7 media clip old.qzv NEW with the frame indices 0 to 7)"]
    # The clip it names gives the container as written now.
    assert qz7_media.cli(["clip", "old.qzv", "new.qzv", "0,1,2,3,4,5,6,7"]) == 0
    assert (tmp_path / "new.qzv").read_bytes() == c.read_bytes()


def test_a_damaged_frame_stops_get_and_clip(c, tmp_path):
    n, dim, fps, recs, gh, ps = L.parse(c.read_bytes())
    damage(c, ps + recs[1]["off"] + 5)
    with pytest.raises(ValueError, match="^frame 1 integrity check failed$"):
        qz7_media.cli(["get", str(c), "1", str(tmp_path / "f.png")])
    with pytest.raises(ValueError, match="^frame 1 integrity check failed$"):
        qz7_media.cli(["clip", str(c), str(tmp_path / "o.qzv"), "0,1"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.qzv"]


INTEGERS = [("7", 7), (" 7\t", 7), ("+7", 7), ("-8", -8), ("007", 7), ("\u00a05\u2003", 5), ("-0", 0)]
NOT_INTEGERS = ["7_0", "\u0667", "0x7", "7.0", "7e0", " ", "+-1", "1 2", "- 1", "\ud800"]


@pytest.mark.parametrize("word,value", INTEGERS)
def test_integer_words(c, capsys, word, value):
    assert qz7_media.cli(["get", str(c), word]) == 0
    assert capsys.readouterr().out == f"frame {word} -> (in-memory)  sha256={sha_head(c, value)}\u2026\n"


@pytest.mark.parametrize("word", NOT_INTEGERS)
def test_words_that_are_no_integers(c, word):
    with pytest.raises(ValueError):
        qz7_media.cli(["query", str(c), "similar", word])
    with pytest.raises(ValueError):
        qz7_media.cli(["clip", str(c), str(c.parent / "o.qzv"), f"1,{word}"])
    assert not (c.parent / "o.qzv").exists()


REALS = ["0", "0.1", " .1 ", "1.", "+1E-1", "-2e+0", "1e400", "-INF", "Infinity", "nan", "-NaN", "00.10"]
NOT_REALS = ["1_0", ".", "e1", "1e", "1e+", "inf1", "infinit", "0x1p-2", "\u0661", "1.2.3", "++1", "", "1,5"]


@pytest.mark.parametrize("word", REALS)
def test_real_words(c, capsys, word):
    assert qz7_media.cli(["query", str(c), "time", word, "inf"]) == 0
    assert capsys.readouterr().out == repr(qz7_media.query_time(c, float(word), float("inf"))) + "\n"


@pytest.mark.parametrize("word", NOT_REALS)
def test_words_that_are_no_reals(c, word):
    with pytest.raises(ValueError):
        qz7_media.cli(["query", str(c), "motion", word])


@pytest.mark.parametrize("size,figure", [(500, "0"), (999, "1"), (1500, "2"), (2500, "2"), (2501, "3"),
                                         (3500, "4")])
def test_kb_figure_rounds_half_to_even(tmp_path, capsys, size, figure):
    # A clip of one frame copies the payload: 49 + 181 + payload bytes + 40 of checksum.
    src = tmp_path / "s.qzv"
    src.write_bytes(L.container([b"p" * (size - 270)]))
    assert qz7_media.cli(["clip", str(src), str(tmp_path / "o.qzv"), "0"]) == 0
    assert (tmp_path / "o.qzv").stat().st_size == size
    assert capsys.readouterr().out == f"clip 1 frames -> {tmp_path / 'o.qzv'} ({figure} KB, verified)\n"


def test_standard_output_is_switched_to_utf8(modules, c, tmp_path):
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_media", "get", "c.qzv", "0"], cwd=tmp_path,
                       capture_output=True, env=dict(QUIET_NUMPY, PYTHONIOENCODING="ascii"))
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == f"frame 0 -> (in-memory)  sha256={sha_head(c, 0)}\u2026\n".encode("utf-8")


def test_a_stream_that_cannot_switch_is_used_as_it_is(c, monkeypatch):
    out = io.StringIO()  # no reconfigure
    monkeypatch.setattr(sys, "stdout", out)
    assert qz7_media.cli(["verify", str(c)]) == 0
    assert out.getvalue() == "verify: ok=True\n"


def test_program_entry(c, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["qz7_media", "verify", str(c)])
    assert qz7_media.main() == 0
    assert qz7_media.main(["query", str(c), "cut"]) == 2
    assert qz7_media.main(argv=[]) == 2
    captured = capsys.readouterr()
    assert captured.out == "verify: ok=True\n"
    assert captured.err.splitlines() == ["query kinds: time t0 t1 | motion [z] | cuts | similar i",
                                         "usage: qz7 media build|info|query|get|clip|export|redact|verify ..."]
    with pytest.raises(TypeError):
        qz7_media.cli()


# Loaded at start-up in the child: numpy cannot be imported there, as if not installed.
NO_NUMPY = """
import sys

class _NoNumpy:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)

sys.meta_path.insert(0, _NoNumpy())
"""


def test_media_without_numpy(modules, tmp_path):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(NO_NUMPY)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hooks), os.environ.get("PYTHONPATH", "")]))
    r = subprocess.run([sys.executable, str(modules / "qz7"), "media", "info", "x.qzv"], cwd=tmp_path,
                       capture_output=True, text=True, env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: the media-container engine is not installed in this build (No module named 'numpy')\n"
