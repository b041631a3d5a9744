"""Large generated inputs for the memory-budget tests: written a block at a time, so the
test itself holds only one block, and compared by a digest read in pieces."""
import base64
import hashlib
import os
import random
import subprocess
import sys

BLOCK_LINES = 20000


def log_block(k):
    return b"".join(b"2024-05-%02d %02d:%02d:%02d host%02d sshd[%d]: Accepted password for user%d from 10.%d.%d.%d "
                    b"port %d ssh2\n" % (1 + k % 28, i % 24, i % 60, (i * 7) % 60, i % 17, 1000 + (i * 13) % 9000,
                                         (i * 31 + k) % 977, k % 256, i % 256, (i * 3) % 256, 1024 + (i * k) % 60000)
                    for i in range(BLOCK_LINES))


def csv_block(k):
    return b"".join(b"%d,%d,name%d,%d.%02d,2024-%02d-%02d,%s\n" % (k * BLOCK_LINES + i, (i * 7919 + k) % 100003,
                                                                     (i * 13) % 5000, (i * k) % 10000, i % 100,
                                                                     1 + i % 12, 1 + i % 28, b"ok" if i % 9 else b"fail")
                    for i in range(BLOCK_LINES))


def write_generated(path, kind, size, blocks=8):
    """A log ("log") or a table ("csv") of at least size bytes: a few distinct blocks
    repeated. Returns its SHA-256 (hex)."""
    make = log_block if kind == "log" else csv_block
    parts = [make(k) for k in range(blocks)]
    digest = hashlib.sha256()
    written = 0
    with open(path, "wb") as f:
        if kind == "csv":
            head = b"id,num,name,price,date,status\n"
            f.write(head)
            digest.update(head)
            written += len(head)
        k = 0
        while written < size:
            block = parts[k % blocks]
            f.write(block)
            digest.update(block)
            written += len(block)
            k += 1
    return digest.hexdigest()


def write_random_table(path, size, records=False):
    """A table of about size bytes that barely compresses (two cells of random base64 a
    row): an id, the cells a and b, and a status of 404 for one row in ten, else 200; as
    CSV with its header, or as NDJSON records of those fields (records=True). A file of
    size 1 holds three rows."""
    with open(path, "wb") as f:
        if not records:
            f.write(b"id,a,b,status\n")
        row = b'{"id": %d, "a": "%s", "b": "%s", "status": %d}\n' if records else b"%d,%s,%s,%d\n"
        first = 0
        while f.tell() < size:
            count = 20000 if size > 1 else 3
            cells = base64.b64encode(os.urandom(48 * count))
            f.write(b"".join(row % (first + j, cells[64 * j:64 * j + 32], cells[64 * j + 32:64 * j + 64],
                                    404 if (first + j) % 10 == 3 else 200) for j in range(count)))
            first += count


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(1 << 22):
            digest.update(piece)
    return digest.hexdigest()


def run_limited(argv, limit, env=None, cwd=None):
    """argv run with an address-space limit of limit bytes (as `ulimit -v`)."""
    return subprocess.run(["bash", "-c", f'ulimit -v {limit >> 10} && exec "$@"', "bash", *map(str, argv)],
                          capture_output=True, text=True, env={**os.environ, **(env or {})}, cwd=cwd)


def program(modules, name, *args):
    """The argument vector that runs a start script of the module folder (qz7, qz7-tool)."""
    return [sys.executable, str(modules / name), *map(str, args)]


PEAK = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], capture_output=True); "
        "sys.stdout.buffer.write(r.stdout); sys.stderr.buffer.write(r.stderr); "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024, file=sys.stderr); sys.exit(r.returncode)")


def run_measured(argv, env=None, stdin=None, timeout=None):
    """(completed process, peak RSS of argv's process in bytes), argv run with the
    environment env (this process's when None) and the standard input stdin (this
    process's when None) as the child of a small process that reads its peak after it
    ends. The peak is not part of the completed process's standard error."""
    r = subprocess.run([sys.executable, "-c", PEAK, *map(str, argv)], capture_output=True, text=True, env=env,
                       stdin=stdin, timeout=timeout)
    err, _, peak = r.stderr.rstrip("\n").rpartition("\n")
    r.stderr = err + "\n" if err else ""
    return r, int(peak)


def fake_system(folder, available=None, group=None):
    """A folder that stands in for the system files the memory budget reads (QZ7_SYSTEM_FILES):
    MemAvailable at `available` bytes when given, and a cgroup v2 control group of the
    process when group = (limit, usage, inactive page cache) is given. Files left out read
    as missing (no such limit). Returns the folder; call again to change what it says."""
    proc = folder / "proc" / "self"
    proc.mkdir(parents=True, exist_ok=True)
    meminfo = folder / "proc" / "meminfo"
    if available is None:
        meminfo.unlink(missing_ok=True)
    else:
        meminfo.write_text(f"MemTotal: {64 << 20} kB\nMemFree: {available >> 10} kB\n"
                           f"MemAvailable: {available >> 10} kB\n")
    if group is None:
        for name in ("cgroup", "mountinfo"):
            (proc / name).unlink(missing_ok=True)
        return folder
    limit, usage, inactive = group
    (proc / "mountinfo").write_text("30 20 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - "
                                    "cgroup2 cgroup2 rw,nsdelegate\n")
    (proc / "cgroup").write_text("0::/job\n")
    job = folder / "sys" / "fs" / "cgroup" / "job"
    job.mkdir(parents=True, exist_ok=True)
    (job / "memory.max").write_text(f"{limit}\n")
    (job / "memory.current").write_text(f"{usage}\n")
    (job / "memory.stat").write_text(f"anon {usage - inactive}\nfile {inactive}\nactive_file 0\n"
                                     f"inactive_file {inactive}\n")
    return folder


GENERA = ["Acer", "Betula", "Carex", "Dryas", "Erica", "Fagus", "Galium", "Hieracium", "Iris", "Juncus", "Kobresia",
          "Larix", "Myosotis", "Nardus", "Orchis", "Pinus", "Quercus", "Rosa", "Salix", "Taxus"]
EPITHETS = ["alba", "nigra", "rubra", "minor", "major", "montana", "alpina", "vulgaris", "palustris", "sylvestris"]
FAMILIES = ["Rosaceae", "Poaceae", "Fabaceae", "Asteraceae", "Pinaceae", "Salicaceae", "Ericaceae"]
COUNTRIES = ["NO", "SE", "FI", "DK", "IS", "DE", "PL", "FR", "ES", "IT"]


def write_short_text_table(path, size, columns, seed=5):
    """A table of records of short text columns (as species records are: a genus, an
    epithet, a family, a country code, a status, a year, coordinates, an observer, ...)
    of about size bytes, with its first `columns` columns (at most 12)."""
    r = random.Random(seed)
    names = ["id", "genus", "species", "family", "country", "status", "year", "lat", "lon", "observer", "basis",
             "rank"][:columns]
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        written, i = 0, 0
        while written < size:
            row = [str(i), r.choice(GENERA), r.choice(EPITHETS), r.choice(FAMILIES), r.choice(COUNTRIES),
                   r.choice(["native", "introduced", "unknown"]), str(r.randint(1850, 2023)),
                   f"{r.uniform(55, 71):.3f}", f"{r.uniform(4, 31):.3f}", f"obs{r.randint(1, 300)}",
                   r.choice(["HUMAN_OBSERVATION", "PRESERVED_SPECIMEN", "OCCURRENCE"]),
                   r.choice(["SPECIES", "SUBSPECIES", "VARIETY"])][:columns]
            line = ",".join(row) + "\n"
            f.write(line)
            written += len(line)
            i += 1


def write_quoted_table(path, size, seed=7):
    """A table of about size bytes whose text fields are quoted and hold the delimiter
    and doubled quotes (as exports of names and notes do), read quote-aware."""
    r = random.Random(seed)
    with open(path, "w") as f:
        f.write("id,name,street,city,note,amount\n")
        written, i = 0, 0
        while written < size:
            line = (f'{i},"Name {r.randint(1, 5000)}, Jr","{r.randint(1, 999)} Main St, Apt {r.randint(1, 99)}",'
                    f'"City{r.randint(1, 300)}","note ""{r.randint(1, 99)}"" x",{r.randint(1, 99999)}.'
                    f'{r.randint(0, 99):02d}\n')
            f.write(line)
            written += len(line)
            i += 1
