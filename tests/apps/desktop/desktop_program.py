"""The desktop program run as a child process: qz7-tool qz7_desktop [options]."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import urllib.error
import urllib.request

BANNER = re.compile(r"QZ-7 Desktop at (http://127\.0\.0\.1:(\d+))  \(auth=(dev/none|key)\)\n")


class Program:
    def __init__(self, modules, *args, env=None, browser=True):
        cmd = [sys.executable, str(modules / "qz7-tool"), "qz7_desktop", *args]
        if not browser:
            cmd.append("--no-browser")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**os.environ, "COLUMNS": "80", **(env or {})})

    def banner(self):
        line = self.proc.stdout.readline()
        m = BANNER.fullmatch(line)
        assert m, (line, self.stop())
        self.url, self.port, self.auth = m[1], int(m[2]), m[3]
        return self

    def call(self, path, key=None, body=None):
        req = urllib.request.Request(self.url + path, data=body, headers={"X-QZ7-Key": key} if key else {})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def wait(self):
        """The exit status and output of a program that ends by itself."""
        out, err = self.proc.communicate(timeout=60)
        return self.proc.returncode, out, err

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        out, err = self.proc.communicate()
        return self.proc.returncode, out, err
