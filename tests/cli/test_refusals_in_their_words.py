"""A refusal says what it is. `qz7 decompress` onto its own archive, by any name or
link, or of a bundle onto itself, is a refused output, in the words and status of one
(the status query, sql and arrow give it), never damage of the archive; a folder among
the inputs of a bundle is named as a folder, not as a file that is missing. Nothing is
written either way."""
import os
import subprocess

import pytest

import qz7
from memory_inputs import program

OVER_ITS_INPUT = "error: refusing to write the output over its own input: "
# How the output names the archive: (the output's path as written, made by).
SPELLINGS = {
    "same": lambda d: "w.qz7",
    "dot": lambda d: "./w.qz7",
    "symlink": lambda d: (os.symlink("w.qz7", d / "link.qz7"), "link.qz7")[1],
    "hardlink": lambda d: (os.link(d / "w.qz7", d / "hard.qz7"), "hard.qz7")[1],
}


@pytest.fixture
def folder(tmp_path):
    """A folder holding the archive w.qz7 of a.txt, and the folder sub with a file."""
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (d / "sub" / "b.txt").write_bytes(b"in a folder\n")
    (d / "a.txt").write_bytes(b"2024-05-01 10:00:00 worker 1 done\n" * 20)
    qz7.compress("log", str(d / "a.txt"), str(d / "w.qz7"), preset=0, quiet=True)
    return d


def contents(d):
    """Every path under d with its bytes (a link as where it points)."""
    return sorted((os.path.relpath(p, d), os.readlink(p) if os.path.islink(p) else open(p, "rb").read())
                  for top, dirs, files in os.walk(d) for p in (os.path.join(top, f) for f in files))


def run(modules, d, name, *words):
    return subprocess.run(program(modules, name, *words), cwd=d, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("spelling", list(SPELLINGS))
def test_decompress_onto_its_own_archive_is_a_refused_output(modules, folder, spelling):
    out = SPELLINGS[spelling](folder)
    before = contents(folder)
    r = run(modules, folder, "qz7", "decompress", "w.qz7", out)
    assert (r.returncode, r.stderr) == (2, OVER_ITS_INPUT + out + "\n")
    assert contents(folder) == before


def test_decompress_of_a_bundle_onto_its_own_entry_is_a_refused_output(modules, folder, tmp_path):
    """`qz7 decompress B.qz7 .` of a bundle that holds an entry named B.qz7."""
    import qz7_bundle

    (tmp_path / "B.qz7").write_bytes((folder / "w.qz7").read_bytes())
    qz7_bundle.create(str(folder / "B.qz7"), [str(tmp_path / "B.qz7"), str(folder / "a.txt")], quiet=True)
    before = contents(folder)
    r = run(modules, folder, "qz7", "decompress", "B.qz7", ".")
    assert (r.returncode, r.stderr) == (2, OVER_ITS_INPUT + "./B.qz7\n")
    assert contents(folder) == before


@pytest.mark.parametrize("name,words", [
    ("qz7", ["bundle", "out.qz7", "a.txt", "sub"]),
    ("qz7-tool", ["qz7_bundle", "create", "out.qz7", "a.txt", "sub"]),
], ids=["qz7 bundle", "qz7_bundle create"])
def test_a_folder_among_the_inputs_of_a_bundle_is_named_as_a_folder(modules, folder, name, words):
    before = contents(folder)
    r = run(modules, folder, name, *words)
    assert (r.returncode, r.stderr) == (1, "error: Is a directory: sub\n")
    assert contents(folder) == before
