#!/usr/bin/env bash
# Runs the whole test suite against the installed modules (run scripts/setup.sh first).
# The tests run on QZ7_TEST_WORKERS worker processes (default 2; 0 runs them in this
# process); every test keeps to its own temporary folders and ephemeral ports.
set -euo pipefail
cd "$(dirname "$0")/.."
workers=${QZ7_TEST_WORKERS:-2}
if [ "$workers" = 0 ]; then
  exec "${PYTHON:-python3}" -m pytest tests "$@"
fi
exec "${PYTHON:-python3}" -m pytest -n "$workers" tests "$@"
