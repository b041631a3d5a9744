"""The tiering suites share their helper modules from this folder (it is put on sys.path
with this file)."""
import subprocess

import pytest


@pytest.fixture
def small_disk(tmp_path):
    """A file system of its own, 1 MiB (a tmpfs, mounted as root, which CI runs as),
    that a test can fill with disk_space.fill."""
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(disk)], check=True)
    yield disk
    subprocess.run(["umount", str(disk)], check=True)
