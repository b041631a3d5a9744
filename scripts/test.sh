#!/usr/bin/env bash
# Runs the whole test suite against the installed modules (run scripts/setup.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${PYTHON:-python3}" -m pytest tests "$@"
