"""Libraries preloaded into a program under test (LD_PRELOAD), compiled by the test with
the system's C compiler: they make the system act as a given file system does, or stop
the program at a given moment."""
import subprocess
from pathlib import Path

# flock fails with ENOLCK, as on NFS without its lock manager.
NO_FLOCK = """\
#include <errno.h>
int flock(int fd, int operation) { (void)fd; (void)operation; errno = ENOLCK; return -1; }
"""

# The program kills itself (SIGKILL) right after its first fsync of a file whose path
# ends with the text of QZ7_TEST_KILL_AFTER_SYNC: the file's bytes are on disk, and
# nothing the program does after that sync happens.
KILL_AFTER_SYNC = """\
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const int done = real(fd);
  const char* tail = getenv("QZ7_TEST_KILL_AFTER_SYNC");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (tail && *tail && n > 0) {
    path[n] = 0;
    const size_t t = strlen(tail);
    if ((size_t)n >= t && strcmp(path + n - t, tail) == 0) kill(getpid(), SIGKILL);
  }
  return done;
}
"""


def preloaded(folder: Path, name: str, source: str) -> dict:
    """The environment entry that preloads source, compiled into folder as name.so."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.c").write_text(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", folder / f"{name}.so", folder / f"{name}.c", "-ldl"], check=True)
    return {"LD_PRELOAD": str(folder / f"{name}.so")}


# fsync fails with EIO, syncing nothing, for a file whose path ends with the text of
# QZ7_TEST_FAIL_SYNC, as on a disk that stopped taking writes.
FAIL_SYNC = """\
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* tail = getenv("QZ7_TEST_FAIL_SYNC");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (tail && *tail && n > 0) {
    path[n] = 0;
    const size_t t = strlen(tail);
    if ((size_t)n >= t && strcmp(path + n - t, tail) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}
"""
