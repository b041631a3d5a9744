"""A local HTTP server answering byte ranges, for the remote reader's suites and benchmark.

RangeServer() serves objects (bytes by path) on 127.0.0.1, port 0, from a thread, and
logs every request (path and its header message). Its mode says how a range is answered:
  "total"    206 with Content-Range "bytes a-b/<size>"
  "star"     206 with Content-Range "bytes a-b/*"
  "bare"     206 without Content-Range
  "ignore"   200 with the whole object (the Range header ignored)
  "short"    as "total", one byte less than asked for ranges that do not start at 0
  "shifted"  as "total", but for ranges that do not start at 0 Content-Range names a
             start one byte later
A range starting at or past the end is a 416, or with past_end="empty" a 206 with an
empty body and no Content-Range. redirects maps a path to (status, Location).
"""
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RangeServer:
    def __init__(self, mode="total", past_end="416", ssl_context=None):
        self.objects, self.redirects, self.requests = {}, {}, []
        self.mode, self.past_end = mode, past_end
        self._lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body=b"", headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with owner._lock:
                    owner.requests.append((self.path, self.headers))
                if self.path in owner.redirects:
                    status, location = owner.redirects[self.path]
                    return self.reply(status, b"moved", [("Location", location)])
                data = owner.objects.get(self.path)
                if data is None:
                    return self.reply(404, b"no such object")
                m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range") or "")
                if owner.mode == "ignore" or not m:
                    return self.reply(200, data)
                first, last = int(m[1]), min(int(m[2]), len(data) - 1)
                if first >= len(data):
                    if owner.past_end == "empty":
                        return self.reply(206)
                    return self.reply(416, headers=[("Content-Range", f"bytes */{len(data)}")])
                body = data[first:last + 1]
                if owner.mode == "short" and first > 0:
                    body, last = body[:-1], last - 1
                shown = first + 1 if owner.mode == "shifted" and first > 0 else first
                total = {"star": "*", "bare": None}.get(owner.mode, str(len(data)))
                headers = [("Content-Range", f"bytes {shown}-{last}/{total}")] if total else []
                self.reply(206, body, headers)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if ssl_context is not None:
            self.httpd.socket = ssl_context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def url(self, path, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.httpd.server_port}{path}"

    def ranges(self):
        """The Range header of every logged request, as (first, last) pairs."""
        out = []
        for _, headers in self.requests:
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", headers.get("Range", ""))
            out.append((int(m[1]), int(m[2])) if m else None)
        return out

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
