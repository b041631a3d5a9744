"""Real files through `qz7 bundle` and `qz7 decompress`, byte for byte.

Every corpus file up to 300 KB whose chosen codec is part of the build (the whole
corpus runs in bench/bundle_bench.py).
"""
import os
import subprocess
import sys

import qz7


def bundleable(corpus):
    out = []
    for path in sorted(p for p in corpus.rglob("*") if p.is_file() and p.name != "README.md"):
        if path.stat().st_size > 300_000:
            continue
        try:
            qz7.make_codec(qz7.auto_select(str(path), "query")[0])
        except ImportError:
            continue  # its codec module is not built yet
        out.append(path)
    return out


def test_corpus_files_come_back_byte_for_byte(corpus, modules, tmp_path, private_tmp):
    files = bundleable(corpus)
    assert len(files) >= 10
    env = dict(os.environ, TMPDIR=str(private_tmp))
    qz7_script = [sys.executable, str(modules / "qz7")]
    r = subprocess.run(qz7_script + ["bundle", str(tmp_path / "c.qz7"), *map(str, files)], cwd=corpus, env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == f"bundle written: {tmp_path / 'c.qz7'} ({len(files)} entries)"
    r = subprocess.run(qz7_script + ["decompress", str(tmp_path / "c.qz7"), str(tmp_path / "out")], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    for path in files:
        assert (tmp_path / "out" / path.relative_to(corpus)).read_bytes() == path.read_bytes(), path
