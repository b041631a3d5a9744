#!/usr/bin/env bash
# Sets up a Debian machine for QZ-7 and builds and installs every module.
#
# Installs only what is missing (Debian packages with apt-get, Python packages with
# pip), rebuilds incrementally (the CMake build folder persists under build/), and
# leaves `qz7` and `qz7-tool` on PATH and the modules importable from any folder.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

debian_packages=(g++ make pkg-config liblzma-dev libzstd-dev libssl-dev libbrotli-dev
                 xz-utils zstd bzip2 brotli
                 clang lld                   # the page's WebAssembly block decoder
                 chromium chromium-driver)   # headless browser of the page tests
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
wanted = {
    "pybind11": (3, 0), "scikit-build-core": (0, 10), "cmake": (3, 24), "ninja": (1, 10),
    "pytest": (7, 0), "hypothesis": (6, 0), "numpy": (1, 24), "selenium": (4, 8),
    "pyarrow": (14, 0), "duckdb": (0, 9),
}
out = []
for name, low in wanted.items():
    try:
        have = tuple(int(x) for x in md.version(name).split(".")[:2] if x.isdigit())
    except md.PackageNotFoundError:
        have = ()
    if have < low:
        out.append(f"{name}>={low[0]}.{low[1]}")
print(" ".join(out))
PYEOF
)
if [ -n "$python_missing" ]; then
  echo "[setup] pip install $python_missing"
  "$PY" -m pip install -q $python_missing
fi

echo "[setup] building and installing the modules"
PIP_ROOT_USER_ACTION=ignore "$PY" -m pip install -q --no-build-isolation --no-deps .

# The scripts land beside the interpreter; make sure the shell finds them.
if ! command -v qz7-tool >/dev/null 2>&1; then
  command -v pyenv >/dev/null 2>&1 && pyenv rehash || true
fi
if ! command -v qz7-tool >/dev/null 2>&1; then
  bindir=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
  for s in qz7 qz7-tool; do $SUDO ln -sf "$bindir/$s" "/usr/local/bin/$s"; done
fi
echo "[setup] ready"
