"""Test set-up shared by every suite.

The suites run against the installed modules. QZ7_MODULE_DIR points them at a build
folder instead (for example build/dev/modules) without installing.
"""
import os
import resource
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from preload_shims import NO_FLOCK, preloaded
from privileges import require

REPO = Path(__file__).resolve().parent.parent

# Servers and their clients share a process in many suites, holding hundreds of
# connections: the descriptors this process may open are as many as the system lets it.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft != _hard and _hard != resource.RLIM_INFINITY:
    resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))

# The programs under test keep a hang-up ignored when they are started ignoring it, as
# under nohup; the suite, which may itself run under nohup, starts them as a terminal
# would, so that the tests of what a hang-up does see one.
if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
# So does Ctrl-C: a suite started in the background of a shell without job control (a
# script's `cmd &`) begins with SIGINT ignored, which its programs would keep, so that no
# test of what Ctrl-C does would see one.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

_module_dir = os.environ.get("QZ7_MODULE_DIR")
if _module_dir:
    _module_dir = str(Path(_module_dir).resolve())
    sys.path.insert(0, _module_dir)
    # Child processes (command lines under test) see the same modules.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_module_dir, os.environ.get("PYTHONPATH")]))


def module_dir() -> Path:
    """The folder the modules are loaded from (where the start scripts sit too)."""
    import qz7_core

    return Path(qz7_core.__file__).resolve().parent


@pytest.fixture(scope="session")
def modules() -> Path:
    return module_dir()


@pytest.fixture(scope="session")
def corpus(tmp_path_factory) -> Path:
    """The real data files the suites read: the repository's corpus/ (or the folder
    QZ7_CORPUS names), with generated stand-ins, under their names, for the files it may
    not hold (generated_corpus.py); a read-only copy of the session's own."""
    from generated_corpus import corpus_view

    source = Path(os.environ.get("QZ7_CORPUS") or REPO / "corpus")
    if not source.is_dir():
        pytest.fail(f"real-data folder not found at {source} (the repository's corpus/, or set QZ7_CORPUS)")
    return corpus_view(source, tmp_path_factory.mktemp("corpus"))


@pytest.fixture(scope="session")
def large_archive(tmp_path_factory, modules):
    """A queryable table larger than the 48 MiB budget of the budget suites (an 88 MB CSV
    of barely compressible cells, memory_inputs.write_random_table: an archive of about
    60 MB) and a three-row one of the same shape (the program at rest): "big" and "tiny",
    each with its "csv", its "archive" and a "shelf", a folder of the database archiver
    holding the archive."""
    import shutil

    from memory_inputs import program, write_random_table

    folder = tmp_path_factory.mktemp("large")
    paths = {}
    for name, size in (("big", 88 << 20), ("tiny", 1)):
        csv, archive, shelf = folder / f"{name}.csv", folder / f"{name}.qz7", folder / f"{name}_shelf"
        write_random_table(csv, size)
        r = subprocess.run(program(modules, "qz7", "compress", "qcolumnar", "--keep-queryable", "--preset", "0",
                                   "--backend", "zstd", "--block-backend", "zstd", csv, archive),
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        shelf.mkdir()
        shutil.copy(archive, shelf / "log__000000000001.qz7")
        paths[name] = {"csv": csv, "archive": archive, "shelf": shelf}
    assert paths["big"]["archive"].stat().st_size > 1.1 * (48 << 20)
    return paths


@pytest.fixture(scope="session")
def no_flock(tmp_path_factory):
    """The environment of a program on a file system that refuses locks: a library,
    preloaded, whose flock fails with ENOLCK, as on NFS without its lock manager."""
    return preloaded(tmp_path_factory.mktemp("no_flock"), "no_flock", NO_FLOCK)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """tempfile's folder pointed at a fresh empty folder, which must be empty again after
    the test: no temporary file or scratch folder may stay, whatever the outcome."""
    folder = tmp_path / "_tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    left = sorted(p.name for p in folder.iterdir())
    assert left == [], f"temporary files left behind: {left}"


@pytest.fixture
def small_disk(tmp_path, request):
    """A file system of its own (a tmpfs, mounted as root, which CI runs as), that a test
    can fill with tests/tiering/disk_space.fill: 1 MiB, or the size an indirect
    parameter gives it (parametrize("small_disk", ["6m"], indirect=True))."""
    require("mount")
    disk = tmp_path / "disk"
    disk.mkdir()
    size = getattr(request, "param", "1m")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(disk)], check=True)
    yield disk
    # Lazily: a server object of the test may still hold a file there until it is freed.
    subprocess.run(["umount", "--lazy", str(disk)], check=True)
