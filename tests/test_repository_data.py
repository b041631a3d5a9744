"""The repository holds what its tests read: the real files under corpus/, each named in
its README with where it comes from and its licence, and, for the files whose terms do
not let it hold them, generated stand-ins that the README names; no suite, benchmark or
script reads a folder beside the checkout."""
import re
import subprocess
from pathlib import Path

from generated_corpus import STAND_INS

REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO / "corpus"


def sections():
    """The README's sections: {title: text}, the part before the first "## " under ""."""
    parts = re.split(r"^## (.+)$", (CORPUS / "README.md").read_text(encoding="utf-8"), flags=re.M)
    return {"": parts[0], **dict(zip(parts[1::2], parts[2::2]))}


def table_rows(text):
    """The cells of a Markdown table's rows (its head and rule left out); "\\|" is a
    character of a cell."""
    rows = [[c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            for line in text.splitlines() if line.startswith("|")]
    return rows[2:]


def test_every_file_kept_is_tracked_and_named_with_its_source_and_licence():
    rows = table_rows(sections()[""])
    named = {f"{folder}/{name}": (source, licence) for folder, name, _, source, licence in rows}
    on_disk = {p.relative_to(CORPUS).as_posix() for p in CORPUS.rglob("*") if p.is_file()} - {"README.md"}
    assert set(named) == on_disk
    assert all(source and licence for source, licence in named.values()), named
    tracked = subprocess.run(["git", "ls-files", "-z", "corpus"], cwd=REPO, capture_output=True, check=True).stdout
    assert on_disk <= {p[len("corpus/"):] for p in tracked.decode().split("\0") if p}


def test_the_stand_ins_are_generated_not_kept_and_named_with_the_reason():
    not_kept = table_rows(sections()["Files the tests read that are not kept here"])
    named = {name.strip() for files, _, why in not_kept if why for name in files.split(",")}
    assert named == set(STAND_INS)
    assert not any((CORPUS / name).exists() for name in STAND_INS)


def test_nothing_reads_a_folder_beside_the_checkout():
    beside = re.compile(r"\.\./shared|shared/corpus|/work/|parent\s*/\s*\"shared\"")
    files = [p for folder in ("tests", "bench", "scripts", ".ci") for p in (REPO / folder).rglob("*")
             if p.is_file() and p.suffix in (".py", ".sh", ".md", "") and p != Path(__file__)]
    assert len(files) > 100
    assert [str(p.relative_to(REPO)) for p in files if beside.search(p.read_text(errors="replace"))] == []
