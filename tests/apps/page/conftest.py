"""The searchable page in headless Chromium, and the page suites' temporary folder.

Pages are written by `qz7_page.build` (from an archive file, a table or a document) with
the decoder and loader the build installs beside the modules, and opened from file://
through WebDriver.
"""
from __future__ import annotations

import json
import shutil
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "demo" / "wasm"))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "readers"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import handmade  # noqa: E402  (tests/demo/wasm)
import qz7_bundle  # noqa: E402,F401  (loaded before any test changes the working folder)


@pytest.fixture(autouse=True)
def every_test_has_a_private_tmp(private_tmp):
    return private_tmp


def script_literal(value) -> str:
    return (json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e")
            .replace("&", "\\u0026"))


class Page:
    """One browser for the session; `build` and `open` write a page, load it and wait for start-up."""

    def __init__(self, driver, folder: Path, downloads: Path):
        self.driver, self.folder, self.downloads = driver, folder, downloads
        self.count = 0

    def show(self, page: Path):
        self.driver.get(page.as_uri())
        self.wait(lambda d: d.find_element("id", "chips").text != "opening…")
        return self.driver

    def build(self, src: Path, **kw) -> dict:
        """The page of src written by qz7_page.build; returns the build's result."""
        import qz7_page

        self.count += 1
        page = self.folder / f"page{self.count}.html"
        info = qz7_page.build(str(src), str(page), **kw)
        self.show(page)
        return info

    def open(self, data: bytes, *, name="data.csv.qz7", title="Test data", subtitle=None, cols=()):
        """The page of an archive, built from a file called name (ending in .qz7) holding data.
        Named columns of a hand-made archive, which the build takes only from a header row or
        a document, are then set in the page's COLS literal."""
        self.count += 1
        src = self.folder / f"src{self.count}" / name
        src.parent.mkdir()
        src.write_bytes(data)
        if not cols:
            self.build(src, title=title, subtitle=subtitle)
            return self.driver
        import qz7_page

        page = self.folder / f"page{self.count}.html"
        qz7_page.build(str(src), str(page), title, subtitle)
        text = page.read_text(encoding="utf-8")
        assert text.count("COLS=[],") == 1
        page.write_text(text.replace("COLS=[],", f"COLS={script_literal(list(cols))},"), encoding="utf-8")
        return self.show(page)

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
def browser(tmp_path_factory):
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
        yield Page(driver, tmp_path_factory.mktemp("pages"), downloads)
    finally:
        driver.quit()
