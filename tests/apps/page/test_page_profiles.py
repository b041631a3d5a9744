"""A page is made only of an archive its decoder opens: the decoder reads queryable
archives of the zstd profile (zstd streams, zstd column blocks), so `qz7 page`,
`qz7-tool qz7_page` and `qz7_page.build` refuse any other archive before writing
anything, with one line that says what to do; an archive of the zstd profile still
makes a page that opens."""
from __future__ import annotations

import os
import random
import subprocess
import sys

import pytest

import qz7
import qz7_page

WORDS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]


def table(path):
    """A table of 3,000 rows whose text column xz compresses better than zstd does."""
    rnd = random.Random(5)
    path.write_text("id,text,n\n" + "".join(f"{i},{' '.join(rnd.choice(WORDS) for _ in range(12))},{i % 10}\n"
                                            for i in range(3000)))
    return path


def records(path):
    path.write_text("".join(f'{{"id": {i}, "name": "n{i % 7}"}}\n' for i in range(200)))
    return path


ZSTD_PROFILE = {"backend": qz7.B_ZSTD, "block_backend": "zstd"}
TO_DO = ("make the page of the source file, or of an archive made with --backend zstd --block-backend zstd")


@pytest.mark.parametrize("make, domain, options, why", [
    # The default profile: xz streams, each block the shorter of xz and zstd.
    (table, "qcolumnar", {}, "keeps its streams compressed with xz"),
    (records, "qjson", {}, "keeps its streams compressed with xz"),
    (table, "qcolumnar", {"block_backend": "zstd"}, "keeps its streams compressed with xz"),
    (table, "qcolumnar", {"backend": qz7.B_ZSTD}, "holds column blocks compressed with xz"),
], ids=["table", "ndjson", "zstd-blocks-only", "zstd-streams-only"])
def test_an_archive_the_decoder_cannot_read_makes_no_page(tmp_path, modules, private_tmp, make, domain, options,
                                                          why):
    src = make(tmp_path / "src")
    archive = tmp_path / "t.qz7"
    qz7.compress(domain, str(src), str(archive), keep_queryable=True, quiet=True, preset=0, **options)
    line = f"t.qz7 {why}, which the page's decoder cannot read (it reads the zstd profile only): {TO_DO}"
    with pytest.raises(RuntimeError) as refused:
        qz7_page.build(str(archive), str(tmp_path / "p.html"))
    assert str(refused.value) == line
    env = dict(os.environ, TMPDIR=str(private_tmp))
    for cmd in (["qz7", "page"], ["qz7-tool", "qz7_page"]):
        r = subprocess.run([sys.executable, str(modules / cmd[0]), *cmd[1:], "t.qz7", "p.html"], cwd=tmp_path,
                           capture_output=True, text=True, env=env)
        assert r.returncode != 0 and (r.stdout, r.stderr) == ("", f"error: {line}\n"), cmd
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "src", "t.qz7"]


def test_an_archive_of_no_table_makes_no_page(tmp_path):
    (tmp_path / "app.log").write_bytes(b"GET /index.html 200\n" * 50)
    qz7.compress("log", str(tmp_path / "app.log"), str(tmp_path / "app.qz7"), preset=0, quiet=True, **ZSTD_PROFILE)
    with pytest.raises(RuntimeError, match="^app.qz7 is no queryable archive of a table or of NDJSON records, the "
                                           "only archives the page's decoder opens: make the page of the source "
                                           "file$"):
        qz7_page.build(str(tmp_path / "app.qz7"), str(tmp_path / "p.html"))
    assert not (tmp_path / "p.html").exists()


@pytest.mark.parametrize("make, domain, rows", [(table, "qcolumnar", 3000), (records, "qjson", 200)])
def test_an_archive_of_the_zstd_profile_makes_a_page_that_opens(browser, tmp_path, make, domain, rows):
    src = make(tmp_path / "src")
    archive = tmp_path / "t.qz7"
    qz7.compress(domain, str(src), str(archive), keep_queryable=True, quiet=True, preset=0, **ZSTD_PROFILE)
    info = browser.build(archive)
    assert info["archive_bytes"] == archive.stat().st_size
    assert browser.text("chips").startswith(f"{rows:,} rows")
