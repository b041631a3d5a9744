"""The C++ sources keep to their floors: an area includes and links only the areas it
is allowed to, all of them below it, never code that belongs to one of its users."""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc"}
SKIP = {"build", "third_party", ".git", "tests", "bench", "scripts", "samples", "cmake", "launchers"}

# For each area, the areas its files may include and its targets may link, besides its
# own. The floors, from the ground up: the framework; the codecs; the readers of their
# containers; what is built on codecs and readers (queries, bridges, tables, the cold
# tier, the page's decoder); the services, tiering agents, tools and applications; and
# at the top the command and the tool server, which gather the rest.
ALLOWED = {
    "framework": set(),
    "codecs": {"framework"},
    "readers": {"framework", "codecs"},
    "query": {"framework", "codecs", "readers"},
    "interop": {"framework", "codecs", "readers"},
    "tables": {"framework", "codecs", "readers"},
    "coldtier": {"framework", "codecs", "readers", "interop", "tables"},
    "demo": {"framework", "codecs"},
    "services": {"framework", "codecs", "readers", "interop", "coldtier"},
    "tiering": {"framework", "codecs", "readers", "interop", "tables"},
    "tools": {"framework", "codecs", "readers", "tables"},
    "apps": {"framework", "codecs", "readers", "interop"},
    "mcp_server": {"framework"},
    "cli": {"framework", "codecs", "readers", "query"},
}

# Within an area: (folder whose files are checked, prefixes they must not include, why).
INNER_RULES = [
    ("services/cloud/", ("services/s3/",), "what both S3-style services write lives in one shared place"),
]


def _area(rel: str) -> str:
    return rel.split("/", 1)[0]


def _sources():
    for path in ROOT.rglob("*"):
        rel = path.relative_to(ROOT)
        if rel.parts[0] in SKIP or path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        yield rel.as_posix(), path.read_text(encoding="utf-8", errors="replace")


def _includes():
    """(source, include) for every project include ("area/..." paths)."""
    return [(src, inc) for src, text in _sources() for inc in INCLUDE.findall(text) if "/" in inc]


def _cmake_lists():
    for path in sorted(ROOT.rglob("CMakeLists.txt")):
        rel = path.relative_to(ROOT)
        if len(rel.parts) > 1 and rel.parts[0] not in SKIP:
            yield rel.as_posix(), re.sub(r"#[^\n]*", "", path.read_text(encoding="utf-8"))


CALL = re.compile(r"\b(add_library|qz7_add_module|target_link_libraries)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "MODULE", "OBJECT", "SOURCES", "LIBS", "SUBDIR"}


def _targets_and_links():
    """({target: area}, [(CMakeLists path, target, linked target)]) of the project's own
    targets."""
    owner, links = {}, []
    for rel, text in _cmake_lists():
        for call, body in CALL.findall(text):
            words = body.split()
            if call in ("add_library", "qz7_add_module"):
                owner[words[0]] = _area(rel)
            if call == "target_link_libraries":
                links += [(rel, words[0], w) for w in words[1:] if w not in KEYWORDS]
            elif call == "qz7_add_module" and "LIBS" in words:
                after = words[words.index("LIBS") + 1:]
                links += [(rel, words[0], w) for w in after[:next((i for i, w in enumerate(after) if w in KEYWORDS),
                                                                   len(after))]]
    return owner, links


def test_every_area_has_its_allowances():
    areas = {_area(src) for src, _ in _sources()} | {_area(rel) for rel, _ in _cmake_lists()}
    assert areas - set(ALLOWED) == set(), "a new area needs its line in ALLOWED"


def test_no_include_reaches_outside_what_its_area_may_use():
    bad = [f"{src} -> {inc}" for src, inc in _includes()
           if _area(inc) in ALLOWED and _area(inc) != _area(src) and _area(inc) not in ALLOWED[_area(src)]]
    assert not bad, "includes of an area its floor may not use:\n" + "\n".join(bad)


def test_no_target_links_outside_what_its_area_may_use():
    owner, links = _targets_and_links()
    bad = [f"{rel}: {target} -> {lib} ({owner[lib]})" for rel, target, lib in links
           if lib in owner and owner[lib] != _area(rel) and owner[lib] not in ALLOWED[_area(rel)]]
    assert not bad, "links to an area its floor may not use:\n" + "\n".join(bad)


@pytest.mark.parametrize("folder,forbidden,why", INNER_RULES, ids=[r[0] for r in INNER_RULES])
def test_no_include_reaches_across_inside_an_area(folder, forbidden, why):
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
    owner, links = _targets_and_links()
    assert owner.get("qz7") == "cli" and owner.get("qz7_container_py") == "framework"
    assert len([1 for _, _, lib in links if lib in owner]) > 100
