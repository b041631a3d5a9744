#!/usr/bin/env bash
# A short demonstration on a real file of the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
log=../shared/corpus/logs/OpenSSH_2k.log
[ -f "$log" ] || log=tests/data/sample.log
"${PYTHON:-python3}" - "$log" <<'PYEOF'
import sys
import qz7_core, codec_ssh
path = sys.argv[1]
words = open(path, "rb").read().decode("latin-1").split()
vocab, ranked = qz7_core.build_vocab(words)
block = qz7_core.encode_vocab(ranked)
print(f"{path}: {len(words):,} words, {len(ranked):,} distinct")
print(f"vocabulary block: {len(block):,} bytes; most frequent: {ranked[:5]}")
for v in (0, 300, 2**63, 2**70 - 1):
    b = qz7_core.encode_varint(v)
    print(f"varint {v} -> {b.hex(' ')} -> {codec_ssh.decode_varint(b, 0)[0]}")
PYEOF
