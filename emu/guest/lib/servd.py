#!/usr/bin/python3
"""One process for the recorder's HTTP and FTP test servers.

Starting Python costs seconds under software emulation, so emu-serve starts
this once per boot and then reconfigures it: it writes a request file
(ctl/NAME.req: "start" or "stop", then the server's arguments, NUL-separated)
and sends SIGHUP; the answer comes back in ctl/NAME.ack ("ok" or "error: ...").
A start replaces the running server of that kind with a fresh one.
"""
import os
import signal
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ftpserver  # noqa: E402
import httpserver  # noqa: E402

state = sys.argv[1]
ctl = os.path.join(state, "ctl")
os.makedirs(ctl, exist_ok=True)
wake = threading.Event()
signal.signal(signal.SIGHUP, lambda *_: wake.set())

http = None          # (server, thread)
ftp = None


def answer(name, text):
    tmp = os.path.join(ctl, name + ".ack.tmp")
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.rename(tmp, os.path.join(ctl, name + ".ack"))


def stop_http():
    global http
    if http:
        server, thread = http
        server.shutdown()
        server.server_close()
        thread.join()
        http = None


def stop_ftp():
    global ftp
    if ftp:
        ftp.close_all()
        ftp = None


def apply(name, words):
    global http, ftp
    action, args = words[0], words[1:]
    if name == "http":
        stop_http()
        if action == "start":
            o = httpserver.parse_args(args + ["--log", os.path.join(state, "http.log")])
            server = httpserver.make_server(o)
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                      daemon=True)
            thread.start()
            http = (server, thread)
    elif name == "ftp":
        stop_ftp()
        if action == "start":
            o = ftpserver.parse_args(args + ["--log", os.path.join(state, "ftp.log")])
            ftp = ftpserver.make_server(o)
    else:
        raise ValueError("unknown server " + name)


def handle_requests():
    for entry in sorted(os.listdir(ctl)):
        if not entry.endswith(".req"):
            continue
        name = entry[:-4]
        path = os.path.join(ctl, entry)
        with open(path, "rb") as f:
            words = [w.decode() for w in f.read().split(b"\0") if w]
        os.unlink(path)
        try:
            apply(name, words)
            answer(name, "ok")
        except SystemExit:
            answer(name, "error: bad arguments %s" % words[1:])
        except Exception as e:
            traceback.print_exc()
            answer(name, "error: %s" % e)


with open(os.path.join(state, "servd.pid.tmp"), "w") as f:
    f.write("%d\n" % os.getpid())
os.rename(os.path.join(state, "servd.pid.tmp"), os.path.join(state, "servd.pid"))

while True:
    if wake.is_set():
        wake.clear()
        handle_requests()
    if ftp:
        ftp.ioloop.loop(0.05, blocking=False)
    else:
        time.sleep(0.05)
