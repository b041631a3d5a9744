"""A local HTTP server whose routes the fetch tests set."""
import http.server
import time


class Route:
    """What the server answers on one path.

    mode: "plain" (Content-Length and the whole body), "short" (a Content-Length
    larger than the body sent), "chunked", "cut-chunked" (no closing chunk),
    "stall" (half the body, then silence for `pause` seconds), "redirect" (Location: body).
    """

    def __init__(self, body=b"", status=200, content_type=None, mode="plain", length=None, pause=3):
        self.body, self.status, self.content_type, self.mode, self.length = body, status, content_type, mode, length
        self.pause = pause


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append((self.path, dict(self.headers)))
        route = self.server.routes.get(self.path.split("?")[0])
        if route is None:
            self.send_error(404, "Not Found")
            return
        if route.mode == "redirect":
            self.send_response(302)
            self.send_header("Location", route.body)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(route.status)
        if route.content_type:
            self.send_header("Content-Type", route.content_type)
        body = route.body
        if route.mode in ("chunked", "cut-chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 1000):
                piece = body[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if route.mode == "chunked":
                self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
            return
        length = route.length if route.length is not None else len(body)
        if route.mode == "short":
            length = len(body) + 5000
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        if route.mode == "stall":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(route.pause)
            return
        self.wfile.write(body)
        self.close_connection = True
