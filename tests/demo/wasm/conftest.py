"""The block decoder built for the host with AddressSanitizer and UBSan.

The same C sources as the page's WebAssembly decoder (demo/wasm, third_party/zstd),
compiled once per session with the C compiler, into the checker program that opens
archives and drives every export as the page does (demo/wasm/block_check.c).
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

REPO = Path(__file__).resolve().parents[3]
SOURCES = ["demo/wasm/block_check.c", "demo/wasm/host_runtime.c", "demo/wasm/qz7_block.c"] + [
    f"third_party/zstd/lib/{part}.c" for part in (
        "common/debug", "common/entropy_common", "common/error_private", "common/fse_decompress",
        "common/xxhash", "common/zstd_common", "decompress/huf_decompress",
        "decompress/zstd_ddict", "decompress/zstd_decompress", "decompress/zstd_decompress_block")]
FLAGS = ["-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         "-fno-omit-frame-pointer", "-DDEBUGLEVEL=0", "-DZSTD_DISABLE_ASM=1",
         "-DZSTD_LEGACY_SUPPORT=0", "-DZSTD_TRACE=0", "-DXXH_NO_STDLIB",
         "-Idemo/wasm", "-Ithird_party/zstd/lib", "-Ithird_party/zstd/lib/common"]


class Checker:
    def __init__(self, exe: Path):
        self.exe = exe

    def run(self, paths, *, quiet=False, timeout=120):
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1",
                   UBSAN_OPTIONS="print_stacktrace=1")
        out = subprocess.run([str(self.exe)] + (["--quiet"] if quiet else []) + [str(p) for p in paths],
                             capture_output=True, text=True, timeout=timeout, env=env)
        assert out.returncode == 0 and not out.stderr, out.stderr[-4000:]
        return [json.loads(line) for line in out.stdout.splitlines()]

    def one(self, path):
        return self.run([path])[0]

    @staticmethod
    def cells(column) -> list[bytes]:
        """The cells of one decoded column of the checker's output."""
        return [bytes.fromhex(c) for c in column["cells"]]


@pytest.fixture(scope="session")
def block_check(tmp_path_factory) -> Checker:
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    folder = tmp_path_factory.mktemp("block_check")

    def compile_one(src):
        obj = folder / (Path(src).name + ".o")
        subprocess.run([cc, *FLAGS, "-c", src, "-o", str(obj)], cwd=REPO, check=True)
        return str(obj)

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        objs = list(pool.map(compile_one, SOURCES))
    exe = folder / "qz7_block_check"
    subprocess.run([cc, "-fsanitize=address,undefined", *objs, "-o", str(exe)], check=True)
    return Checker(exe)


@pytest.fixture(scope="session")
def decoder_files(modules):
    folder = modules / "demo" / "wasm"
    return (folder / "qz7_block.wasm").read_bytes(), (folder / "qz7_block.js").read_text()
