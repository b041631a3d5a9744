"""The searchable page in headless Chromium.

Pages are filled from `qz7_page.TEMPLATE` the way the page build does it (placeholders
replaced in order; the five script literals written by the JSON writer with "<", ">" and
"&" escaped) with the decoder and loader the build installs beside the modules, and
opened from file:// through WebDriver.
"""
from __future__ import annotations

import base64
import json
import shutil
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "demo" / "wasm"))

import handmade  # noqa: E402  (tests/demo/wasm)


def script_literal(value) -> str:
    return (json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026"))


def fill(template: str, *, name: str, title: str, subtitle: str | None, cols: list[str],
         site: str, data: bytes, wasm: bytes, glue: str) -> str:
    for placeholder, value in [
        ("__NAME__", script_literal(name)),
        ("__TITLE__", script_literal(title)),
        ("__SUBTITLE__", script_literal(subtitle or "")),
        ("__COLS__", script_literal(cols)),
        ("__SITE__", script_literal(site)),
        ("__DATA_B64__", base64.b64encode(data).decode()),
        ("__WASM_B64__", base64.b64encode(wasm).decode()),
        ("/*__GLUE__*/", glue),
    ]:
        template = template.replace(placeholder, value)
    return template


@pytest.fixture(scope="session")
def decoder(modules):
    folder = modules / "demo" / "wasm"
    return (folder / "qz7_block.wasm").read_bytes(), (folder / "qz7_block.js").read_text()


class Page:
    """One browser for the session; `open` loads a filled page and waits for start-up."""

    def __init__(self, driver, folder: Path, downloads: Path, decoder):
        self.driver, self.folder, self.downloads = driver, folder, downloads
        self.wasm, self.glue = decoder
        self.count = 0

    def html(self, data: bytes, *, name="data.csv.qz7", title="Test data", subtitle=None,
             cols=(), site="quorvane.example") -> str:
        import qz7_page

        return fill(qz7_page.TEMPLATE, name=name, title=title, subtitle=subtitle, cols=list(cols),
                    site=site, data=data, wasm=self.wasm, glue=self.glue)

    def open(self, data: bytes, **kw):
        self.count += 1
        path = self.folder / f"page{self.count}.html"
        path.write_text(self.html(data, **kw), encoding="utf-8")
        self.driver.get(path.as_uri())
        self.wait(lambda d: d.find_element("id", "chips").text != "opening…")
        return self.driver

    def wait(self, cond, timeout=20.0):
        from selenium.webdriver.support.ui import WebDriverWait

        return WebDriverWait(self.driver, timeout).until(cond)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, element_id: str) -> str:
        return self.driver.find_element("id", element_id).text

    def click(self, element_id: str):
        self.driver.find_element("id", element_id).click()

    def download(self, element_id: str) -> tuple[str, bytes]:
        """Clicks a download button and returns the saved file's name and bytes."""
        for f in self.downloads.iterdir():
            f.unlink()
        self.click(element_id)
        deadline = time.time() + 20
        while time.time() < deadline:
            done = [f for f in self.downloads.iterdir() if not f.name.endswith(".crdownload")]
            if done:
                time.sleep(0.1)
                return done[0].name, done[0].read_bytes()
            time.sleep(0.05)
        raise AssertionError("no download arrived")


@pytest.fixture(scope="session")
def browser(tmp_path_factory, decoder):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--lang=en-US", "--window-size=1280,900"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads), "download.prompt_for_download": False,
        "intl.accept_languages": "en-US"})
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    try:
        yield Page(driver, tmp_path_factory.mktemp("pages"), downloads, decoder)
    finally:
        driver.quit()
