#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 that serves a folder as a release host.

Usage: release_server.py <folder> <certificate> <key>
Prints the port on its first line, then serves until killed. Every request
path is appended to <folder>/requests.log. Beside a file NAME:
  NAME.redirect   its text is the Location of a 302 answer
  NAME.status     its text is the status code answered (no body)
  NAME.truncate   NAME is announced whole but only half of it is sent
  NAME.chunked    NAME is sent in chunks, without a Content-Length
  NAME.wait       the answer waits until this file is gone (at most a minute)
  NAME.stall      half of NAME is sent, the rest once this file is gone
                  (at most a minute)
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
        if not path.startswith(root + os.sep):
            return self.answer(404)
        self.wait_for(path + ".wait")
        if os.path.exists(path + ".redirect"):
            with open(path + ".redirect") as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.exists(path + ".status"):
            with open(path + ".status") as f:
                return self.answer(int(f.read().strip()))
        if not os.path.isfile(path):
            return self.answer(404)
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if os.path.exists(path + ".chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 65536):
                piece = body[at:at + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if os.path.exists(path + ".truncate"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if os.path.exists(path + ".stall"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.wait_for(path + ".stall")
            body = body[len(body) // 2:]
        self.wfile.write(body)

    def wait_for(self, gate):
        for _ in range(3000):
            if not os.path.exists(gate):
                break
            time.sleep(0.02)

    def answer(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    root, certificate, key = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = os.path.realpath(root)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
