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

# The head of a shim's source that acts on one file: names(fd, variable) tells whether
# fd is open on a file whose path ends with the text of the variable named.
_ONE_FILE = """\
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int names(int fd, const char* variable) {
  const char* tail = getenv(variable);
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (!tail || !*tail || n <= 0) return 0;
  path[n] = 0;
  const size_t t = strlen(tail);
  return (size_t)n >= t && strcmp(path + n - t, tail) == 0;
}
"""

# Shims that act on the fsync of one file, which sync through the real fsync.
_SYNC_OF_ONE_FILE = _ONE_FILE + """
static int real_fsync(int fd) { return ((int (*)(int))dlsym(RTLD_NEXT, "fsync"))(fd); }
"""

# The program kills itself (SIGKILL) right after its first fsync of a file whose path
# ends with the text of QZ7_TEST_KILL_AFTER_SYNC: the file's bytes are on disk, and
# nothing the program does after that sync happens.
KILL_AFTER_SYNC = _SYNC_OF_ONE_FILE + """
int fsync(int fd) {
  const int done = real_fsync(fd);
  if (names(fd, "QZ7_TEST_KILL_AFTER_SYNC")) kill(getpid(), SIGKILL);
  return done;
}
"""

# The program kills itself (SIGKILL) when it is about to rename or remove a file whose
# path ends with the text of QZ7_TEST_KILL_BEFORE: everything before is done, the
# rename or removal and all after it are not.
KILL_BEFORE_RENAME_OR_REMOVAL = """\
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void kill_at(const char* path) {
  const char* tail = getenv("QZ7_TEST_KILL_BEFORE");
  const size_t n = strlen(path), t = tail ? strlen(tail) : 0;
  if (t && n >= t && strcmp(path + n - t, tail) == 0) kill(getpid(), SIGKILL);
}

int rename(const char* from, const char* to) {
  kill_at(from);
  return ((int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename"))(from, to);
}

int unlink(const char* path) {
  kill_at(path);
  return ((int (*)(const char*))dlsym(RTLD_NEXT, "unlink"))(path);
}
"""

# fsync fails with EIO, syncing nothing, for a file whose path ends with the text of
# QZ7_TEST_FAIL_SYNC, as on a disk that stopped taking writes.
FAIL_SYNC = _SYNC_OF_ONE_FILE + """
int fsync(int fd) {
  if (!names(fd, "QZ7_TEST_FAIL_SYNC")) return real_fsync(fd);
  errno = EIO;
  return -1;
}
"""

# The first write to a file whose path holds the text of QZ7_TEST_NO_ROOM_ONCE fails
# with ENOSPC, as on a full file system; every other write is done.
NO_ROOM_ONCE = """\
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int failed;

ssize_t write(int fd, const void* data, size_t size) {
  ssize_t (*real)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const char* part = getenv("QZ7_TEST_NO_ROOM_ONCE");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = part && *part && !atomic_load(&failed) ? readlink(link, path, sizeof path - 1) : -1;
  if (n > 0) {
    path[n] = 0;
    if (strstr(path, part) && !atomic_exchange(&failed, 1)) {
      errno = ENOSPC;
      return -1;
    }
  }
  return real(fd, data, size);
}
"""


# The program sends itself the signal numbered QZ7_TEST_SIGNAL at its first write of
# bytes to a file whose path ends with the text of QZ7_TEST_SIGNAL_FILE: just before
# that write when QZ7_TEST_SIGNAL_WHEN is "before", right after it otherwise. The
# signal comes as one from another process does, at a known point of the run.
SIGNAL_AT_FIRST_WRITE = _ONE_FILE + """
static atomic_int sent;

ssize_t write(int fd, const void* data, size_t size) {
  ssize_t (*real)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (size == 0 || atomic_load(&sent) || !names(fd, "QZ7_TEST_SIGNAL_FILE") || atomic_exchange(&sent, 1))
    return real(fd, data, size);
  const int sig = atoi(getenv("QZ7_TEST_SIGNAL"));
  const char* when = getenv("QZ7_TEST_SIGNAL_WHEN");
  const int before = when && strcmp(when, "before") == 0;
  if (before) kill(getpid(), sig);
  const ssize_t done = real(fd, data, size);
  if (!before) kill(getpid(), sig);
  return done;
}
"""

# The file whose path ends with the text of QZ7_TEST_CHANGE_FILE is written to once,
# right after the first read of it (read or pread, through any descriptor) that returns
# bytes past its first QZ7_TEST_CHANGE_PAST bytes: the bytes of the file named by
# QZ7_TEST_CHANGE_WITH go over its own from its start (its size unchanged when they are
# as many), or after its end when QZ7_TEST_CHANGE_APPEND is set. A writer changes the
# file at a known point of its read, half of it read as it was.
CHANGE_DURING_READ = _ONE_FILE + """
#include <fcntl.h>

static atomic_int changed;

static void change_once(int fd, off_t end) {
  const char* past = getenv("QZ7_TEST_CHANGE_PAST");
  if (end <= (past ? atoll(past) : 0) || atomic_load(&changed) || !names(fd, "QZ7_TEST_CHANGE_FILE") ||
      atomic_exchange(&changed, 1))
    return;
  ssize_t (*real_read)(int, void*, size_t) = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  char link[64], path[4096], buf[65536];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) abort();
  path[n] = 0;
  const int from = open(getenv("QZ7_TEST_CHANGE_WITH"), O_RDONLY);
  const int to = open(path, O_WRONLY | (getenv("QZ7_TEST_CHANGE_APPEND") ? O_APPEND : 0));
  if (from < 0 || to < 0) abort();
  ssize_t got;
  while ((got = real_read(from, buf, sizeof buf)) > 0)
    if (write(to, buf, (size_t)got) != got) abort();
  close(from);
  close(to);
}

ssize_t read(int fd, void* buf, size_t size) {
  const ssize_t got = ((ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read"))(fd, buf, size);
  if (got > 0) change_once(fd, lseek(fd, 0, SEEK_CUR));
  return got;
}

static ssize_t read_at(const char* real, int fd, void* buf, size_t size, off_t at) {
  const ssize_t got = ((ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, real))(fd, buf, size, at);
  if (got > 0) change_once(fd, at + got);
  return got;
}

ssize_t pread(int fd, void* buf, size_t size, off_t at) { return read_at("pread", fd, buf, size, at); }
ssize_t pread64(int fd, void* buf, size_t size, off_t at) { return read_at("pread64", fd, buf, size, at); }
"""

# The wall clock (CLOCK_REALTIME) reads QZ7_TEST_CLOCK_AHEAD seconds later than it is,
# so that every file the test just wrote looks long settled to the program.
CLOCK_AHEAD = """\
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

int clock_gettime(clockid_t clock, struct timespec* ts) {
  const int r = ((int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime"))(clock, ts);
  if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
    ts->tv_sec += atol(getenv("QZ7_TEST_CLOCK_AHEAD"));
  return r;
}
"""


# The program waits right after its first write of bytes to a file whose path ends with
# the text of QZ7_TEST_PAUSE_FILE, before that write returns: it writes one byte to the
# descriptor numbered QZ7_TEST_PAUSE_TELL, then reads the descriptor numbered
# QZ7_TEST_PAUSE_WAIT until a byte or its end comes (a signal meanwhile does not end the
# wait). The test acts on the file, or signals the program, at that known point of the run.
PAUSE_AFTER_FIRST_WRITE = _ONE_FILE + """
static atomic_int paused;

ssize_t write(int fd, const void* data, size_t size) {
  ssize_t (*real)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const ssize_t done = real(fd, data, size);
  if (done <= 0 || atomic_load(&paused) || !names(fd, "QZ7_TEST_PAUSE_FILE") || atomic_exchange(&paused, 1))
    return done;
  const int saved = errno;
  char byte = 1;
  while (real(atoi(getenv("QZ7_TEST_PAUSE_TELL")), &byte, 1) < 0 && errno == EINTR) {
  }
  while (read(atoi(getenv("QZ7_TEST_PAUSE_WAIT")), &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
  return done;
}
"""


def preloaded(folder: Path, name: str, source: str) -> dict:
    """The environment entry that preloads source, compiled into folder as name.so."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.c").write_text(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", folder / f"{name}.so", folder / f"{name}.c", "-ldl"], check=True)
    return {"LD_PRELOAD": str(folder / f"{name}.so")}

