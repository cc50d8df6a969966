#!/usr/bin/python3
"""Serves a directory over HTTPS on 127.0.0.1 with one certificate: tls_server.py DIR PORT CERT KEY READYFILE."""
import functools
import http.server
import ssl
import sys

directory, port, cert, key, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Quiet, directory=directory))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(ready, "w") as f:
    f.write("ready\n")
server.serve_forever()
