#!/usr/bin/python3
"""Serves one folder on 127.0.0.1 for the download end-to-end tests.

Prints the chosen port as the first line of standard output. Paths under
/slow/ serve the same files throttled, so a download stays in flight long
enough to be cancelled; under /pace/<bytes per second>/ at that rate (the
files of HLS and DASH streams too, whose relative paths keep the prefix). /endless is a video/mp4 response without a length
that never ends: zeros, and with ?stall=N after N bytes only silence, or
with &trickle=S one byte every S seconds.
/status/<code>/<name> answers with that HTTP status and no body; with
?reason=cookie its reason phrase is the request's Cookie header, as a site
may echo what it was sent.
"""
import http.server
import re
import sys
import time
import urllib.parse

ROOT = sys.argv[1]
SLOW_PIECE = 4096
SLOW_PAUSE = 0.1
ENDLESS_PIECE = 65536
STALL_SECONDS = 600


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/endless"):
            return self.endless()
        status = re.match(r"/status/([0-9]{3})/", self.path)
        if status:
            return self.status(int(status.group(1)))
        pace = re.match(r"/pace/([0-9]+)(/.*)", self.path)
        if pace:
            return self.throttled(pace.group(2), int(pace.group(1)))
        if self.path.startswith("/slow/"):
            return self.throttled(self.path[len("/slow"):], SLOW_PIECE / SLOW_PAUSE)
        return super().do_GET()

    def throttled(self, rest, rate):
        path = self.translate_path(rest)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for at in range(0, len(data), SLOW_PIECE):
                self.wfile.write(data[at:at + SLOW_PIECE])
                self.wfile.flush()
                time.sleep(SLOW_PIECE / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass


    def status(self, code):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        reason = None
        if query.get("reason") == ["cookie"]:
            reason = self.headers.get("Cookie", "no cookie")
        self.send_response(code, reason)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def endless(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        stall = int(query["stall"][0]) if "stall" in query else None
        trickle = float(query["trickle"][0]) if "trickle" in query else None
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.end_headers()
        piece = bytes(ENDLESS_PIECE)
        sent = 0
        try:
            while stall is None or sent < stall:
                size = len(piece) if stall is None else min(len(piece), stall - sent)
                self.wfile.write(piece[:size])
                sent += size
            self.wfile.flush()
            if trickle is None:
                time.sleep(STALL_SECONDS)
            else:
                for _ in range(int(STALL_SECONDS / trickle)):
                    time.sleep(trickle)
                    self.wfile.write(b"\0")
                    self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
