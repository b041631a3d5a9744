#!/usr/bin/env bash
# Sets up a Debian machine for QZ-7 and builds and installs every module.
#
# Installs only what is missing (Debian packages with apt-get, Python packages with
# pip), rebuilds incrementally (the CMake build folder persists under build/), and
# leaves `qz7`, `qz7-tool` and `sql-archiver` on PATH and the modules importable from
# any folder. The database servers are installed for the tests, which start throwaway
# instances of their own; no service is started here.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# One package a line, so that additions merge cleanly.
debian_packages=(
  g++ make pkg-config
  liblzma-dev libzstd-dev libssl-dev libbrotli-dev zlib1g-dev libbz2-dev libpng-dev
  xz-utils zstd bzip2 brotli openssl binutils
  tabix
  clang lld                  # the page's WebAssembly block decoder
  chromium chromium-driver   # headless browser of the page tests
  libcurl4-openssl-dev       # range requests of the remote reader
  postgresql mariadb-server  # database servers the archiver's tests start themselves
  faketime                   # the S3 gateway's signature tests run under a fixed clock
  rclone                     # the cloud service's client tests copy, sync and check with it
  strace                     # the cloud service's crash tests stop it inside a write
)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { $SUDO apt-get update -q >/dev/null && $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; }
fi

# Python packages: requirement -> import check.
python_missing=$("$PY" - <<'PYEOF'
import importlib.metadata as md
try:
    from packaging.specifiers import SpecifierSet
except ImportError:
    from pip._vendor.packaging.specifiers import SpecifierSet
# One requirement a line.
requirements = [
    "pybind11>=3.0",
    "scikit-build-core>=0.10",
    "cmake>=3.24",
    "ninja>=1.10",
    "pytest>=7.0",
    # The suite runs on two worker processes (scripts/test.sh).
    "pytest-xdist>=3.0",
    "hypothesis>=6.0",
    "numpy>=1.24",
    "zstandard>=0.20",
    "brotli>=1.0",
    # DICOM readers of other versions differ in their error kinds and in what they
    # return for an empty value.
    "pydicom>=3.0,<3.1",
    "imagecodecs>=2024.1",
    # The media container's features are the imaging library's 8 x 8 resize bit for
    # bit (its pass order changed in 13.0), and its frame source needs imageio's v3
    # interface with the ffmpeg plugin (which brings its own ffmpeg).
    "pillow==13.0.0",
    "imageio==2.38.2",
    "imageio-ffmpeg==0.8.2",
    # The Parquet bridge stores the Arrow CSV writer's text of a table: same library,
    # same text.
    "pyarrow==26.0.1",
    # Archives registered as tables and queried; dataframes made from archives' Arrow
    # tables.
    "duckdb==2.0.1",
    "pandas==3.1.2",
    "polars==2.2.0",
    # Delta tiering asks the Delta Lake reader library for a table's active files.
    "deltalake>=1.0",
    "selenium>=4.8",
    # The page builder reads the text of PDF documents with it.
    "pypdf>=4.0",
    # The archiver's database drivers.
    "psycopg[binary]>=3.1",
    "PyMySQL>=1.0",
    "mysql-connector-python>=8.0",
    # The S3 gateway's tests sign real requests with it.
    "boto3>=1.26",
    # The cloud service's tests drive the AWS command line.
    "awscli>=1.29",
    # The tool server's protocol library: the official SDK's FastMCP, which 2.x renamed.
    "mcp>=1.2,<2",
    # The cloud service checks the CRC32C and CRC64NVME checksums S3 clients send with
    # the AWS common runtime's implementations.
    "awscrt>=0.20",
]
out = []
for req in requirements:
    name = req.split("=")[0].split(">")[0].split("<")[0]
    spec = SpecifierSet(req[len(name):])
    try:
        have = md.version(name.split("[")[0])  # a distribution's version, extras aside
    except md.PackageNotFoundError:
        have = None
    if have is None or not spec.contains(have, prereleases=True):
        out.append(req)
# boto3 and the AWS command line each pin botocore: one pip run resolves both.
together = [r for r in requirements if r.startswith(("boto3", "awscli"))]
if any(r in together for r in out):
    out += [r for r in together if r not in out]
print(" ".join(out))
PYEOF
)
if [ -n "$python_missing" ]; then
  echo "[setup] pip install $python_missing"
  "$PY" -m pip install -q $python_missing
fi

# The S3 agent's tests also run it under a boto3 from before conditional writes, as the
# range above allows: a virtual environment of its own that sees everything else installed.
old_boto3=build/venvs/boto3-1.34
if ! "$old_boto3/bin/python" -c 'import boto3, sys; sys.exit(boto3.__version__ != "1.34.162")' 2>/dev/null; then
  echo "[setup] $old_boto3: boto3 1.34 for the S3 agent's tests"
  "$PY" -m venv --clear --system-site-packages "$old_boto3"
  "$old_boto3/bin/python" -m pip install -q --no-warn-conflicts "boto3==1.34.162"
fi

echo "[setup] building and installing the modules (the first build takes minutes)"
# pip -v passes the build's own output through: CMake's configure lines, then the build
# tool's "[n/N] Building CXX object ..." line per compiled file.
PIP_ROOT_USER_ACTION=ignore "$PY" -m pip install -v --no-build-isolation --no-deps .

# The scripts land beside the interpreter; make sure the shell finds them.
if ! command -v qz7-tool >/dev/null 2>&1; then
  command -v pyenv >/dev/null 2>&1 && pyenv rehash || true
fi
if ! command -v qz7-tool >/dev/null 2>&1; then
  bindir=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
  for s in qz7 qz7-tool sql-archiver; do $SUDO ln -sf "$bindir/$s" "/usr/local/bin/$s"; done
fi
echo "[setup] ready"
