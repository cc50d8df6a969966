#!/usr/bin/python3
"""FTP server for the recorder's fetch tests: one user, one directory, 127.0.0.1."""
import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import FilesystemError
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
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
    p.add_argument("--close-after", type=int, metavar="N",
                   help="drop the session (data and control connection, no reply) after N bytes "
                        "of a download")
    p.add_argument("--close-times", type=int, default=1, metavar="K",
                   help="how many downloads are dropped so (default 1, 0 = all)")
    p.add_argument("--rate", type=int, metavar="B",
                   help="send downloads at about B bytes per second (a slow link)")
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

    class Cut:
        """Producer of the first N bytes of a file; then the server goes away mid-transfer."""

        def __init__(self, handler, data):
            self.handler = handler
            self.data = data

        def more(self):
            if self.data is not None:
                data, self.data = self.data, None
                return data
            # Gone without "226" or any other reply: the control connection closes with the data one.
            logger.info("dropped the session after %d bytes (emulated)", o.close_after)
            self.handler.close()
            return b""

    class Handler(FTPHandler):
        failures_left = [o.fail_first]
        cuts_left = [o.close_times if o.close_times > 0 else -1]

        def ftp_RETR(self, file):
            if self.failures_left[0] > 0:
                self.failures_left[0] -= 1
                self.respond("550 Refused (emulated failure).")
                return
            if o.close_after is not None and self.cuts_left[0] != 0:
                if self.cuts_left[0] > 0:
                    self.cuts_left[0] -= 1
                try:
                    with self.run_as_current_user(self.fs.open, file, "rb") as f:
                        data = f.read(o.close_after)
                except (EnvironmentError, FilesystemError) as err:
                    self.respond("550 %s." % err)
                    return
                self.push_dtp_data(Cut(self, data), isproducer=True, cmd="RETR")
                return file
            return super().ftp_RETR(file)

    if o.rate:
        class SlowLink(ThrottledDTPHandler):
            write_limit = o.rate
        Handler.dtp_handler = SlowLink

    Handler.authorizer = auth
    # A failed login is answered at once, not after pyftpdlib's 3 s: tests of wrong logins
    # retry three times.
    Handler.auth_failed_timeout = 0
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
