"""The WebAssembly decoder and loader as the build installs them beside the modules."""
from __future__ import annotations

import re


def wasm_exports(data: bytes) -> set[str]:
    assert data[:8] == b"\0asm\x01\0\0\0"

    def leb(pos):
        value = shift = 0
        while True:
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value, pos

    pos, names = 8, set()
    while pos < len(data):
        section, pos = data[pos], pos + 1
        size, pos = leb(pos)
        if section == 7:
            count, p = leb(pos)
            for _ in range(count):
                n, p = leb(p)
                names.add(data[p:p + n].decode())
                p += n + 1
                _, p = leb(p)
        pos += size
    return names


def test_decoder_is_small_and_exports_the_query_functions(decoder_files):
    wasm, _ = decoder_files
    assert len(wasm) <= 96 * 1024
    assert wasm_exports(wasm) == {
        "memory", "malloc", "free", "qz7q_open", "qz7q_ncols", "qz7q_nrowgroups", "qz7q_total_rows",
        "qz7q_verbatim_rows", "qz7q_coltype", "qz7q_rows_in_group", "qz7q_decode_text", "qz7q_decode_json",
        "qz7q_decode_int", "qz7q_zonemap_int"}


def test_loader_can_stand_inside_a_script_element(decoder_files):
    _, glue = decoder_files
    assert "QZ7Module = (function" in glue
    assert not re.search(r"</script|<!--|<script", glue, re.IGNORECASE)
