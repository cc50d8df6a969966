#!/usr/bin/python3
"""Scriptable HTTP file server for the download tests, on the host and in the recorder.

Serves the files of one directory on 127.0.0.1, with byte ranges (206) and
If-Range, and on demand misbehaves in the ways a download must survive: a
stall after a number of body bytes (ended by a close, a reset or the rest),
a stall before the first byte, failing first requests, redirect chains, a
missing Content-Length, a low sending rate, bytes after the file (announced
or beyond the announced length), no or only one validator (ETag,
Last-Modified), a Range ignored, a wrong total in Content-Range, the file
replaced while a response stalls. Missing files get a
small 404 page. Every request is logged, one line each, to --log.

In the recorder, emu-serve runs it inside its server process (servd.py); the
host tests run it alone (--port 0 --port-file F, optionally --tls-cert/--tls-key).
"""
import argparse
import email.utils
import os
import shutil
import re
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1></body></html>\n"


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("root")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--log", default="/dev/null")
    p.add_argument("--ready", help="file that receives the pid once listening (alone)")
    p.add_argument("--stall-after", type=int, metavar="N",
                   help="stop sending after N body bytes of a response")
    p.add_argument("--stall-for", type=float, default=30.0, metavar="S",
                   help="seconds a stall lasts (default 30)")
    p.add_argument("--stall-then", choices=("close", "reset", "continue"), default="close",
                   help="after a stall, drop the connection (reset: with a TCP reset) or send the rest")
    p.add_argument("--stall-before", type=float, metavar="S",
                   help="wait S seconds before the response's first byte")
    p.add_argument("--stall-times", type=int, default=1, metavar="K",
                   help="how many responses stall (default 1, 0 = all)")
    p.add_argument("--fail-first", type=int, default=0, metavar="N",
                   help="answer the first N file requests with --fail-status")
    p.add_argument("--fail-status", type=int, default=503)
    p.add_argument("--redirect", type=int, default=0, metavar="N",
                   help="send each request through N redirects (302) first")
    p.add_argument("--redirect-status", type=int, default=302)
    p.add_argument("--no-length", action="store_true",
                   help="omit Content-Length and end the body by closing")
    p.add_argument("--no-ranges", action="store_true",
                   help="ignore Range headers (always 200 with the whole file)")
    p.add_argument("--rate", type=int, metavar="B",
                   help="send body bytes at no more than B bytes per second")
    p.add_argument("--trailing", type=int, default=0, metavar="N",
                   help="serve each file with N bytes appended (counted in the length)")
    p.add_argument("--excess", type=int, default=0, metavar="N",
                   help="send N bytes more than the announced Content-Length")
    p.add_argument("--validator", choices=("both", "etag", "last-modified", "none"), default="both",
                   help="which validators a file answer carries (default both)")
    p.add_argument("--total-skew", type=int, default=0, metavar="D",
                   help="announce the total in Content-Range as the size plus D")
    p.add_argument("--start-skew", type=int, default=0, metavar="D",
                   help="answer a range request from D bytes after (or before, D < 0) the start "
                        "asked for, Content-Range and body alike")
    p.add_argument("--replace-with", metavar="FILE",
                   help="when a response stalls, replace the served file by a copy of FILE")
    p.add_argument("--redirect-to", metavar="URL",
                   help="answer every request with a 302 to URL")
    p.add_argument("--port-file", metavar="F",
                   help="file that receives the listening port once listening (alone)")
    p.add_argument("--tls-cert", metavar="PEM", help="speak HTTPS with this certificate")
    p.add_argument("--tls-key", metavar="PEM", help="the certificate's key")
    return p.parse_args(argv)


def validators(path):
    """ETag and Last-Modified of a file as this server computes them (a new inode: a new ETag)."""
    st = os.stat(path)
    etag = '"%x-%x-%x"' % (st.st_ino, st.st_size, st.st_mtime_ns)
    return etag, email.utils.formatdate(st.st_mtime, usegmt=True)


def replace_file(path, source):
    """Puts a copy of source in place of path, as a new file whose Last-Modified is later."""
    old = os.stat(path).st_mtime
    tmp = path + ".replacing"
    shutil.copyfile(source, tmp)
    new = max(time.time(), int(old) + 1)
    os.utime(tmp, (new, new))
    os.replace(tmp, path)


class Budget:
    """A count of remaining uses shared by all connections; 0 at start = unlimited."""

    def __init__(self, count, unlimited_when_zero):
        self.lock = threading.Lock()
        self.left = count
        self.unlimited = unlimited_when_zero and count == 0

    def take(self):
        with self.lock:
            if self.unlimited:
                return True
            if self.left > 0:
                self.left -= 1
                return True
            return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nvr-emu-http/1"
    opts = None
    stall_after_budget = None
    stall_before_budget = None
    fail_budget = None
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):  # the request log replaces stderr noise
        pass

    stalled_before = False

    def note(self, status, sent, extra=""):
        if self.stalled_before:
            extra = " stalled=before" + extra
        if_range = self.headers.get("If-Range")
        if if_range is not None:
            extra += " if-range=" + if_range
        line = "%s %s range=%s status=%d sent=%d%s\n" % (
            self.command, self.path, self.headers.get("Range", "-"), status, sent, extra)
        with self.log_lock:
            with open(self.opts.log, "a") as f:
                f.write(line)

    def pause(self, seconds):
        """Waits; False when the server is being stopped meanwhile (the response is then dropped)."""
        if self.server.stopping.wait(seconds):
            self.close_connection = True
            return False
        return True

    def do_HEAD(self):
        self.handle_file(head=True)

    def do_GET(self):
        self.handle_file(head=False)

    def send_small(self, status, body, ctype="text/html", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.note(status, len(body))

    def handle_file(self, head):
        o = self.opts
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)

        self.stalled_before = False
        if o.stall_before is not None and self.stall_before_budget.take():
            self.stalled_before = True
            if not self.pause(o.stall_before):
                return

        if o.redirect_to:
            self.send_small(302, b"moved\n", "text/plain", [("Location", o.redirect_to)])
            return

        if o.redirect > 0:
            hop = int(query.get("hop", ["0"])[0])
            if hop < o.redirect:
                loc = "%s?hop=%d" % (url.path, hop + 1)
                self.send_small(o.redirect_status, b"moved\n", "text/plain",
                                [("Location", loc)])
                return

        rel = urllib.parse.unquote(url.path).lstrip("/")
        full = os.path.realpath(os.path.join(o.root, rel))
        root = os.path.realpath(o.root)
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            self.send_small(404, NOT_FOUND_PAGE)
            return

        if o.fail_first > 0 and self.fail_budget.take():
            self.send_small(o.fail_status, b"<html><body>try again</body></html>\n")
            return

        size = os.path.getsize(full) + o.trailing
        etag, modified = validators(full)
        send_etag = o.validator in ("both", "etag")
        send_modified = o.validator in ("both", "last-modified")
        start, end = 0, size - 1
        status = 200
        rng = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if rng and if_range is not None:
            # The range only for the same file: a strong ETag or the exact date this server gave.
            if if_range.startswith('"'):
                same = send_etag and if_range == etag
            else:
                same = send_modified and if_range == modified
            if not same:
                rng = None
        if rng and not o.no_ranges:
            m = re.fullmatch(r"bytes=(\d*)-(\d*)", rng.strip())
            if not m or (m.group(1) == "" and m.group(2) == ""):
                self.send_small(416, b"bad range\n", "text/plain",
                                [("Content-Range", "bytes */%d" % size)])
                return
            if m.group(1) == "":  # suffix range: the last N bytes
                start = max(0, size - int(m.group(2)))
            else:
                start = int(m.group(1))
                if m.group(2) != "":
                    end = min(end, int(m.group(2)))
            if start >= size or start > end:
                self.send_small(416, b"range not satisfiable\n", "text/plain",
                                [("Content-Range", "bytes */%d" % size)])
                return
            status = 206
            start = min(max(0, start + o.start_skew), end)
        length = end - start + 1

        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "none" if o.no_ranges else "bytes")
        if send_etag:
            self.send_header("ETag", etag)
        if send_modified:
            self.send_header("Last-Modified", modified)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size + o.total_skew))
        if o.no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if head:
            self.note(status, 0)
            return

        stall_at = None
        if o.stall_after is not None and o.stall_after < length and self.stall_after_budget.take():
            stall_at = o.stall_after
        # What goes on the wire: the announced length, plus the excess the client did not ask for.
        total = length + o.excess
        block = 65536 if not o.rate else max(1, min(65536, o.rate // 10))
        began = time.monotonic()
        sent = 0
        with open(full, "rb") as f:
            f.seek(start)
            while sent < total:
                want = min(block, total - sent)
                if stall_at is not None and sent < stall_at:
                    want = min(want, stall_at - sent)
                chunk = f.read(want)
                if len(chunk) < want:  # past the file: the trailing or excess bytes
                    chunk += tail_bytes(start + sent + len(chunk), want - len(chunk))
                try:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    self.note(status, sent, " aborted=client")
                    self.close_connection = True
                    return
                sent += len(chunk)
                if o.rate:
                    ahead = sent / o.rate - (time.monotonic() - began)
                    if ahead > 0 and not self.pause(ahead):
                        return
                if stall_at is not None and sent == stall_at:
                    stall_at = None
                    if o.replace_with:
                        replace_file(full, o.replace_with)
                    if not self.pause(o.stall_for):
                        self.note(status, sent, " stalled=stopped")
                        self.close_connection = True
                        return
                    if o.stall_then == "close":
                        self.note(status, sent, " stalled=close")
                        self.close_connection = True
                        return
                    if o.stall_then == "reset":
                        self.note(status, sent, " stalled=reset")
                        self.close_connection = True
                        # Closed here with no linger: the server's own shutdown would send a FIN first.
                        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.connection.close()
                        return
        if o.excess:
            # The client stops at the announced length; what follows must not be read as a response.
            self.close_connection = True
        self.note(status, sent)


TAIL_PERIOD = bytes((0xa5 ^ (i * 7)) & 0xff for i in range(256))
TAIL_BLOCK = TAIL_PERIOD * (65536 // 256 + 2)


def tail_bytes(offset, n):
    """Bytes after the end of a file: a pattern of period 256 over the offset, never all zero."""
    out = b""
    while n > 0:
        at = offset % 256
        piece = TAIL_BLOCK[at:at + min(n, 65536)]
        out += piece
        offset += len(piece)
        n -= len(piece)
    return out


def make_server(o):
    """A listening server for options o; serve_forever() runs it."""
    handler = type("ConfiguredHandler", (Handler,), {
        "opts": o,
        "stall_after_budget": Budget(o.stall_times, True),
        "stall_before_budget": Budget(o.stall_times, True),
        "fail_budget": Budget(o.fail_first, False),
    })
    return Server(("127.0.0.1", o.port), handler)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler):
        self.stopping = threading.Event()
        super().__init__(address, handler)

    def server_close(self):
        # Closing joins the handlers: a stalled one must not hold up a new server for its stall.
        self.stopping.set()
        super().server_close()


def main(argv):
    o = parse_args(argv)
    server = make_server(o)
    if o.tls_cert:
        # Only here: the ARM recorder's Python has no ssl module (its root has no OpenSSL).
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(o.tls_cert, o.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if o.port_file:
        with open(o.port_file + ".tmp", "w") as f:
            f.write("%d" % server.server_address[1])
        os.rename(o.port_file + ".tmp", o.port_file)
    if o.ready:
        with open(o.ready + ".tmp", "w") as f:
            f.write("%d\n" % os.getpid())
        os.rename(o.ready + ".tmp", o.ready)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
