#!/usr/bin/env bash
# Runs the test suite against the installed modules (run scripts/setup.sh first): the
# whole of tests/, or the folders, files and node ids given (pytest options may follow
# or come first). The tests run on QZ7_TEST_WORKERS worker processes (default 3, which
# keeps two cores busy while some tests wait on servers and clocks; 0 runs them in this
# process), each taking whole files, so that a file's shared inputs are made once; every
# test keeps to its own temporary folders and ephemeral ports.
set -euo pipefail
cd "$(dirname "$0")/.."
workers=${QZ7_TEST_WORKERS:-3}
targets=(tests)
for arg in "$@"; do
  case "$arg" in
    tests|tests/*) targets=(); break ;;
  esac
done
if [ "$workers" = 0 ]; then
  exec "${PYTHON:-python3}" -m pytest "${targets[@]}" "$@"
fi
exec "${PYTHON:-python3}" -m pytest -n "$workers" --dist loadfile "${targets[@]}" "$@"
