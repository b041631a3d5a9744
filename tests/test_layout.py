"""The C++ sources keep to their floors: a folder includes only what lies below it or
beside it, never a piece that belongs to one of its users."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"}
SKIP = {"build", "third_party", ".git", "tests"}


def _sources():
    for path in ROOT.rglob("*"):
        rel = path.relative_to(ROOT)
        if rel.parts[0] in SKIP or path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        yield rel.as_posix(), path.read_text(encoding="utf-8", errors="replace")


def _includes():
    return [(src, inc) for src, text in _sources() for inc in INCLUDE.findall(text)]


# (folder whose files are checked, include prefixes they must not use, why)
RULES = [
    ("framework/", ("codecs/", "readers/", "services/", "coldtier/"),
     "the framework floor lies below every codec, reader and service"),
    ("coldtier/", ("services/",), "what the cold tier shares with the services lives below both"),
    ("services/cloud/", ("services/s3/",), "what both S3-style services write lives in one shared place"),
]


@pytest.mark.parametrize("folder,forbidden,why", RULES, ids=[r[0] for r in RULES])
def test_no_include_reaches_up(folder, forbidden, why):
    bad = [f"{src} -> {inc}" for src, inc in _includes()
           if src.startswith(folder) and inc.startswith(forbidden)]
    assert not bad, f"{why}:\n" + "\n".join(bad)


def test_codec_binding_headers_stay_with_their_codecs():
    # A codec's py_*.h headers are its own binding helpers; what others need of them
    # lives on a shared floor.
    binding = re.compile(r"^codecs/[^/]+/py_[^/]*\.h$")
    bad = [f"{src} -> {inc}" for src, inc in _includes()
           if not src.startswith("codecs/") and binding.match(inc)]
    assert not bad, "\n".join(bad)


def test_the_walk_sees_the_tree():
    # The rules above would pass vacuously on an empty walk.
    sources = dict(_sources())
    assert any(s.startswith("framework/") for s in sources)
    assert any(s.startswith("services/cloud/") for s in sources)
    assert len(_includes()) > 500
