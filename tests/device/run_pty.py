#!/usr/bin/env python3
"""Runs a command on a fresh pseudo-terminal as an operator at the console would.

    run_pty.py [--answer KEYS] [--prompt TEXT] [--timeout S] -- COMMAND...

Once TEXT (default "please confirm (y/n):") has appeared and the terminal is in raw mode, KEYS are typed; they may hold
the escapes \\r \\b \\e (escape). Everything the terminal showed is written to standard
output; the last line is "exit=N echo=on|off canon=on|off", with the terminal's line
settings after the command has ended. Without --answer nothing is ever typed.
"""
import argparse
import fcntl
import os
import select
import subprocess
import sys
import termios
import time


def keys(text):
    return (text.replace("\\r", "\r").replace("\\b", "\b").replace("\\e", "\x1b")).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--answer")
    ap.add_argument("--prompt", default="please confirm (y/n):")
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()

    master, slave = os.openpty()

    def become_console():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(args.command, stdin=slave, stdout=slave, stderr=slave,
                            preexec_fn=become_console, close_fds=True)
    seen = b""
    answered = args.answer is None
    deadline = time.monotonic() + args.timeout
    while True:
        if time.monotonic() > deadline:
            proc.kill()
            seen += b"\n[run_pty: timed out]\n"
            break
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                chunk = b""
            seen += chunk
        # The program prints its prompt before it switches the terminal to raw mode and
        # discards pending input, as an operator never types that fast: type only once the
        # terminal is raw.
        if not answered and args.prompt.encode() in seen and \
                not termios.tcgetattr(slave)[3] & termios.ICANON:
            os.write(master, keys(args.answer))
            answered = True
        if proc.poll() is not None and not ready:
            # Drain what is left once the command has ended.
            while select.select([master], [], [], 0.05)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            break
    status = proc.wait()
    lflag = termios.tcgetattr(slave)[3]
    sys.stdout.write(seen.decode("utf-8", "replace"))
    sys.stdout.write("\nexit=%d echo=%s canon=%s\n" % (
        status & 0xff if status >= 0 else 128 - status,
        "on" if lflag & termios.ECHO else "off",
        "on" if lflag & termios.ICANON else "off"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
