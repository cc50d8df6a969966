#!/usr/bin/env python3
"""A small FTP server for the fetch tests, on 127.0.0.1 only.

    ACQ_FTP_PASSWORD=PASSWORD acq_ftp_server.py PORT ROOT USER LOG [DELAY]

Serves the files under ROOT to the one USER with PASSWORD (from the environment, so that no
command line shows it) on PORT (0: a free port) and writes
"ready PORT" to LOG once it listens, then one line per command received ("USER name",
"PASS value", "RETR path", ...). RETR waits DELAY seconds (default 0) before it sends the file,
so that a test can look at the processes while the transfer is under way. Passive mode only.
"""
import os
import socket
import sys
import threading
import time


def main():
    port, root, user, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    password = os.environ["ACQ_FTP_PASSWORD"]
    delay = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
    lock = threading.Lock()

    def record(text):
        with lock, open(log, "a") as f:
            f.write(text + "\n")

    def resolve(cwd, path):
        full = os.path.normpath(os.path.join(cwd, path))
        if not full.startswith("/"):
            full = "/" + full
        return os.path.join(root, full.lstrip("/")), full

    def session(conn):
        f = conn.makefile("rb")
        reply = lambda text: conn.sendall((text + "\r\n").encode())
        reply("220 test server")
        given_user, logged_in, cwd, passive = None, False, "/", None
        while True:
            line = f.readline()
            if not line:
                break
            line = line.rstrip(b"\r\n").decode("utf-8", "surrogateescape")
            cmd, _, arg = line.partition(" ")
            cmd = cmd.upper()
            record(line)
            if cmd == "USER":
                given_user, logged_in = arg, False
                reply("331 password please")
            elif cmd == "PASS":
                logged_in = given_user == user and arg == password
                reply("230 logged in" if logged_in else "530 login incorrect")
            elif cmd == "QUIT":
                reply("221 bye")
                break
            elif not logged_in:
                reply("530 not logged in")
            elif cmd in ("SYST",):
                reply("215 UNIX Type: L8")
            elif cmd == "PWD":
                reply('257 "%s"' % cwd)
            elif cmd == "CWD":
                local, full = resolve(cwd, arg)
                if os.path.isdir(local):
                    cwd = full
                    reply("250 ok")
                else:
                    reply("550 no such directory")
            elif cmd in ("TYPE", "MODE", "STRU", "OPTS", "NOOP"):
                reply("200 ok")
            elif cmd == "SIZE":
                local, _ = resolve(cwd, arg)
                reply("213 %d" % os.path.getsize(local) if os.path.isfile(local) else "550 no such file")
            elif cmd in ("PASV", "EPSV"):
                if passive:
                    passive.close()
                passive = socket.socket()
                passive.bind(("127.0.0.1", 0))
                passive.listen(1)
                p = passive.getsockname()[1]
                if cmd == "PASV":
                    reply("227 passive (127,0,0,1,%d,%d)" % (p >> 8, p & 255))
                else:
                    reply("229 extended passive (|||%d|)" % p)
            elif cmd == "RETR":
                local, _ = resolve(cwd, arg)
                if not os.path.isfile(local) or passive is None:
                    reply("550 no such file")
                    continue
                data, _ = passive.accept()
                reply("150 sending %d bytes" % os.path.getsize(local))
                time.sleep(delay)
                with open(local, "rb") as src:
                    data.sendall(src.read())
                data.close()
                passive.close()
                passive = None
                reply("226 done")
            else:
                reply("502 not implemented")
        conn.close()

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    record("ready %d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=session, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
