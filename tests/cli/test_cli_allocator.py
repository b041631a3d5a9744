"""The qz7 command line maps blocks of 128 KiB and more on their own (what each encoder
frees goes back to the system), set by its start scripts unless the user set the
allocator's threshold; a program that calls qz7.main() keeps its allocator as it was."""
from __future__ import annotations

import pytest

from allocator_probe import placement

CASES = {
    # A program's own allocator, whatever the command: its adjusting threshold, 4 MiB by now.
    "qz7.main --version in a program": ("call", "qz7", ["--version"], {}, "heap heap"),
    "qz7.main compress in a program": ("call", "qz7", ["compress", "log", "{in}", "{out}", "--preset", "0"], {},
                                       "heap heap"),
    # The command line's fixed 128 KiB.
    "qz7": ("script", "qz7", ["--version"], {}, "mapped mapped"),
    "qz7 compress": ("script", "qz7", ["compress", "log", "{in}", "{out}", "--preset", "0"], {}, "mapped mapped"),
    "qz7-tool qz7": ("script", "qz7-tool", ["qz7", "--version"], {}, "mapped mapped"),
    # A threshold of 1 MiB that the user set.
    "qz7, the user's threshold": ("script", "qz7", ["--version"], {"MALLOC_MMAP_THRESHOLD_": "1048576"},
                                  "heap mapped"),
}


@pytest.mark.parametrize("how,what,args,env,placed", CASES.values(), ids=CASES.keys())
def test_only_the_command_lines_start_scripts_set_the_allocator(tmp_path, how, what, args, env, placed):
    source = tmp_path / "in.log"
    source.write_bytes(b"".join(b"2024-05-01 host%d app: request %d done\n" % (i % 7, i) for i in range(5000)))
    args = [a.format(**{"in": source, "out": tmp_path / "out.qz7"}) for a in args]
    assert placement(how, what, *args, env=env) == placed
