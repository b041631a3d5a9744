"""A file system with no room left."""
import errno


def fill(disk):
    """Writes the file disk/filler until the file system has no room left; returns it."""
    filler = disk / "filler"
    with open(filler, "ab", buffering=0) as f:
        try:
            while True:
                f.write(bytes(4096))
        except OSError as e:
            assert e.errno == errno.ENOSPC
    return filler
