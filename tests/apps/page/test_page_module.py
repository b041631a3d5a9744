"""Module constants of qz7_page: HERE first on the module search path, SITE, TEMPLATE."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import qz7_page

PLACEHOLDERS = ["__NAME__", "__TITLE__", "__SUBTITLE__", "__COLS__", "__SITE__", "__DATA_B64__",
                "__WASM_B64__", "/*__GLUE__*/"]


def test_loading_puts_here_first_and_binds_nothing_else(tmp_path):
    code = ("import sys, qz7_page; print(qz7_page.HERE); print(sys.path[0]); "
            "print('qz7' in sys.modules, 'qz7_bundle' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=tmp_path, env=dict(os.environ))
    here, first, loaded = out.stdout.splitlines()
    assert here == first == str(Path(qz7_page.__file__).resolve().parent)
    assert loaded == "False False"


def test_site_is_a_bare_host_name():
    assert qz7_page.SITE and "://" not in qz7_page.SITE and "/" not in qz7_page.SITE


def test_template_holds_each_placeholder_once_where_the_page_expects_it():
    t = qz7_page.TEMPLATE
    assert [t.count(p) for p in PLACEHOLDERS] == [1] * len(PLACEHOLDERS)
    assert ("const NAME=__NAME__, TITLE=__TITLE__, SUBTITLE=__SUBTITLE__, COLS=__COLS__, "
            "SITE=__SITE__;") in t
    assert 'DATA=b64("__DATA_B64__")' in t and 'wasmBinary=b64("__WASM_B64__")' in t
    assert "var QZ7Module;\n/*__GLUE__*/" in t
    assert t.startswith("<!DOCTYPE html>") and "<title>QZ-7 Quorvane Database</title>" in t


def test_head_makes_an_installable_offline_page():
    from html.parser import HTMLParser

    class Head(HTMLParser):
        def __init__(self):
            super().__init__()
            self.meta, self.links = {}, {}

        def handle_starttag(self, tag, attrs):
            a = dict(attrs)
            if tag == "meta" and "name" in a:
                self.meta[a["name"]] = a["content"]
            if tag == "link":
                self.links[a["rel"]] = a["href"]

    head = Head()
    head.feed(qz7_page.TEMPLATE.split("</head>")[0])
    assert head.meta == {
        "viewport": "width=device-width, initial-scale=1, viewport-fit=cover", "theme-color": "#0b0f17",
        "mobile-web-app-capable": "yes", "apple-mobile-web-app-capable": "yes",
        "apple-mobile-web-app-status-bar-style": "black-translucent",
        "apple-mobile-web-app-title": "QZ-7 Quorvane DB"}
    import base64
    import json

    icon = head.links["apple-touch-icon"]
    assert icon.startswith("data:image/svg+xml;base64,")
    svg = base64.b64decode(icon.split(",", 1)[1]).decode()
    assert 'xmlns="http://www.w3.org/2000/svg"' in svg and 'rx="40" fill="#10b981"' in svg and "\u26a1" in svg
    manifest = head.links["manifest"]
    assert manifest.startswith("data:application/manifest+json,") and "#" not in manifest
    assert json.loads(manifest.split(",", 1)[1].replace("%23", "#")) == {
        "name": "QZ-7 Quorvane Database", "short_name": "QZ-7 DB", "display": "standalone",
        "background_color": "#0b0f17", "theme_color": "#0b0f17"}
    assert '<html lang="en">' in qz7_page.TEMPLATE and '<meta charset="utf-8">' in qz7_page.TEMPLATE
