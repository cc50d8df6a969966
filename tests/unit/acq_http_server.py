#!/usr/bin/env python3
"""Scriptable HTTP server for the download tests, on 127.0.0.1 only.

    acq_http_server.py PORT_FILE REQUEST_LOG [CERT KEY]

Listens on a free port, writes the port number to PORT_FILE once it listens and appends one
line per request to REQUEST_LOG: "GET <path> range=<Range header or ->". With CERT and KEY
(PEM files) it speaks HTTPS.

Paths (SIZE bytes of body, byte i being i % 251):
  /pkg/SIZE                  200 with the body; "Range: bytes=N-" gives 206 and the rest
  /status/CODE/SIZE          answers CODE with a SIZE-byte page
  /nolength/SIZE             the body without a Content-Length, ended by closing
  /hops/N/SIZE               N redirects (302) before the body
  /to-file                   redirects to file:///etc/passwd
  /redirect/SCHEME/PORT/REST redirects to SCHEME://127.0.0.1:PORT/REST
"""
import os
import re
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024


def body(start, end):
    return bytes(i % 251 for i in range(start, end))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with open(self.server.request_log, "a") as f:
            f.write("GET %s range=%s\n" % (self.path, self.headers.get("Range", "-")))

    def range_start(self):
        m = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        return int(m.group(1)) if m else None

    def send_body(self, size, start=0, code=None, length=True):
        if code is None:
            code = 200 if start == 0 else 206
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        if length:
            self.send_header("Content-Length", str(size - start))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        pos = start
        while pos < size:
            n = min(CHUNK, size - pos)
            self.wfile.write(body(pos, pos + n))
            pos += n
        self.wfile.flush()

    def do_GET(self):
        self.record()
        parts = self.path.strip("/").split("/")
        try:
            if parts[0] == "pkg" and len(parts) == 2:
                size = int(parts[1])
                self.send_body(size, self.range_start() or 0)
            elif parts[0] == "status" and len(parts) == 3:
                self.send_body(int(parts[2]), code=int(parts[1]))
            elif parts[0] == "nolength" and len(parts) == 2:
                self.send_body(int(parts[1]), length=False)
            elif parts[0] == "hops" and len(parts) == 3:
                hops, size = int(parts[1]), int(parts[2])
                if hops == 0:
                    self.send_body(size)
                    return
                self.send_response(302)
                self.send_header("Location", "/hops/%d/%d" % (hops - 1, size))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts[0] == "redirect" and len(parts) > 3:
                self.send_response(302)
                self.send_header("Location", "%s://127.0.0.1:%s/%s" % (parts[1], parts[2], "/".join(parts[3:])))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif self.path == "/to-file":
                self.send_response(302)
                self.send_header("Location", "file:///etc/passwd")
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_error(400)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def main():
    port_file, request_log = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 4:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    server.request_log = request_log
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
