import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent.parent / "framework" / "pipeline"))

import fake_codecs  # noqa: E402
import qz7  # noqa: E402


@pytest.fixture
def line_codec(monkeypatch):
    monkeypatch.setattr(qz7, "LosslessLog", fake_codecs.LineCodec, raising=False)


@pytest.fixture(scope="session")
def no_flock(tmp_path_factory):
    """The environment of a program on a file system that refuses locks: a library,
    preloaded, whose flock fails with ENOLCK, as on NFS without its lock manager."""
    folder = tmp_path_factory.mktemp("no_flock")
    source = folder / "no_flock.c"
    source.write_text("#include <errno.h>\n"
                      "int flock(int fd, int operation) { (void)fd; (void)operation; errno = ENOLCK; return -1; }\n")
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", folder / "no_flock.so", source], check=True)
    return {"LD_PRELOAD": str(folder / "no_flock.so")}
