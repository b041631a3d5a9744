"""The suites import their shared helpers by names that mean one module whichever
folders run together in one worker: never by the name "conftest" (every folder's
conftest is loaded under that name, so which one it means depends on the order the
folders were collected in), and no two helper modules share a name."""
import collections
import re
from pathlib import Path

TESTS = Path(__file__).resolve().parent
IMPORTS_CONFTEST = re.compile(r"^\s*(from\s+conftest\s+import|import\s+conftest\b)", re.M)


def test_no_suite_imports_a_conftest_by_name():
    bad = [str(p.relative_to(TESTS)) for p in TESTS.rglob("*.py") if IMPORTS_CONFTEST.search(p.read_text())]
    assert not bad, bad


def test_helper_modules_have_names_of_their_own():
    helpers = [p for p in TESTS.rglob("*.py") if not p.name.startswith("test_") and p.name != "conftest.py"]
    seen = collections.defaultdict(list)
    for p in helpers:
        seen[p.stem].append(str(p.relative_to(TESTS)))
    assert {name: paths for name, paths in seen.items() if len(paths) > 1} == {}
    assert len(helpers) > 10
