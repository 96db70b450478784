#!/usr/bin/env python3
"""Serves one folder on 127.0.0.1 at a limited rate, so a download's progress
can be watched. Prints the chosen port on its first line of output.

usage: demo_server.py FOLDER [BYTES_PER_SECOND]
"""
import http.server
import os
import socketserver
import sys
import time

folder = sys.argv[1]
rate = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def copyfile(self, source, target):
        piece = max(rate // 20, 1)
        while True:
            data = source.read(piece)
            if not data:
                return
            target.write(data)
            time.sleep(0.05)

    def log_message(self, *args):
        pass


def quiet_errors(self, request, client_address):
    # yt-dlp probes and then drops some connections: that is no error here.
    pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    handle_error = quiet_errors


with Server(("127.0.0.1", 0), Handler) as server:
    print(server.server_address[1], flush=True)
    server.serve_forever()
