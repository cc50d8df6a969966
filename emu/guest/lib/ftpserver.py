#!/usr/bin/python3
"""FTP server for the recorder's fetch tests: one user, one directory, 127.0.0.1."""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("root")
    p.add_argument("user")
    p.add_argument("password")
    p.add_argument("--port", type=int, default=21)
    p.add_argument("--log", default="/dev/null")
    p.add_argument("--ready", help="file that receives the pid once listening (alone)")
    p.add_argument("--fail-first", type=int, default=0, metavar="N",
                   help="refuse the first N downloads (550)")
    return p.parse_args(argv)


def make_server(o):
    """A listening FTP server for options o."""
    logger = logging.getLogger("pyftpdlib")
    for old in logger.handlers[:]:
        logger.removeHandler(old)
        old.close()
    handler_log = logging.FileHandler(o.log)
    handler_log.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    logger.addHandler(handler_log)
    logger.setLevel(logging.INFO)
    auth = DummyAuthorizer()
    auth.add_user(o.user, o.password, o.root, perm="elr")

    class Handler(FTPHandler):
        failures_left = [o.fail_first]

        def ftp_RETR(self, file):
            if self.failures_left[0] > 0:
                self.failures_left[0] -= 1
                self.respond("550 Refused (emulated failure).")
                return
            return super().ftp_RETR(file)

    Handler.authorizer = auth
    Handler.banner = "nvr-emu ftp ready."
    return FTPServer(("127.0.0.1", o.port), Handler)


def main(argv):
    o = parse_args(argv)
    server = make_server(o)
    if o.ready:
        with open(o.ready + ".tmp", "w") as f:
            f.write("%d\n" % os.getpid())
        os.rename(o.ready + ".tmp", o.ready)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1:])
