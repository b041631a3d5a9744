"""Privileges some suites need: each is checked as the kernel grants it (the capability
in this process's effective set, not the user id), and a test that needs one the machine
does not give is skipped saying which. CI runs as root, which holds them all."""
from pathlib import Path

import pytest

# Bits of capabilities(7) in /proc/self/status.
CAP_CHOWN, CAP_SETGID, CAP_SETUID, CAP_SYS_PTRACE, CAP_SYS_ADMIN = 0, 6, 7, 19, 21


def holds(capability):
    """Whether this process holds the capability (bit) in its effective set; its
    children started without setpriv hold the same."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) >> capability & 1)
    return False


def may_trace_others():
    """Whether a process of this user may trace one that is not its child (strace -p):
    with CAP_SYS_PTRACE, or where Yama leaves tracing to the classic rules (scope 0, or
    no Yama)."""
    if holds(CAP_SYS_PTRACE):
        return True
    scope = Path("/proc/sys/kernel/yama/ptrace_scope")
    return not scope.exists() or scope.read_text().strip() == "0"


# What each privilege lets a test do, how it is checked, and the reason of its skip.
PRIVILEGES = {
    "mount": (lambda: holds(CAP_SYS_ADMIN), "mounting a file system needs CAP_SYS_ADMIN (root)"),
    "chown": (lambda: holds(CAP_CHOWN), "giving a file to another user needs CAP_CHOWN (root)"),
    "setuid": (lambda: holds(CAP_SETUID) and holds(CAP_SETGID),
               "running a process as another user needs CAP_SETUID and CAP_SETGID (root)"),
    "fanotify": (lambda: holds(CAP_SYS_ADMIN), "fanotify's open permission events need CAP_SYS_ADMIN (root)"),
    "pid namespace": (lambda: holds(CAP_SYS_ADMIN), "a PID namespace of its own needs CAP_SYS_ADMIN (root)"),
    "trace others": (may_trace_others, "tracing a process that is not a child (strace -p) needs CAP_SYS_PTRACE "
                                       "or kernel.yama.ptrace_scope 0"),
}


def require(privilege):
    """Skips the calling test, naming the privilege, unless this process has it."""
    granted, reason = PRIVILEGES[privilege]
    if not granted():
        pytest.skip(reason)
