"""Frames of the media suites, and the count of open descriptors."""
import os

import numpy as np


def textured(rng, h, w, c=None):
    """A frame with structure (a gradient plus noise), grey when c is None."""
    shape = (h, w) if c is None else (h, w, c)
    base = np.add.outer(np.arange(h), np.arange(w)) * 3
    if c is not None:
        base = base[:, :, None] + np.arange(c) * 40
    return ((base + rng.integers(0, 40, shape)) % 256).astype(np.uint8)


def open_fds():
    return len(os.listdir("/proc/self/fd"))
