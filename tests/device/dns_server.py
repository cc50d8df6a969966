#!/usr/bin/python3
"""A DNS server for the recorder's loopback: answers A queries for the names it is given,
"no such name" for every other name, and logs each question.

    dns_server.py --log FILE [--port 53] NAME=ADDRESS...

Runs in the foreground on 127.0.0.1 (UDP); the test stops it."""
import argparse
import socket
import struct


def parse_question(data):
    """(id, flags, qname, qtype, end of question) of a query."""
    qid, flags, qdcount = struct.unpack("!HHH", data[:6])
    if qdcount != 1:
        raise ValueError("one question expected")
    labels, pos = [], 12
    while True:
        n = data[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(data[pos:pos + n].decode("ascii", "replace"))
        pos += n
    qtype, _qclass = struct.unpack("!HH", data[pos:pos + 4])
    return qid, flags, ".".join(labels).lower(), qtype, pos + 4


def answer(data, names):
    qid, flags, qname, qtype, end = parse_question(data)
    rd = flags & 0x0100
    question = data[12:end]
    known = qname in names
    rcode = 0 if known else 3
    records = b""
    count = 0
    if known and qtype == 1:
        # A pointer to the question's name, type A, class IN, TTL 60, four bytes.
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(names[qname])
        count = 1
    head = struct.pack("!HHHHHH", qid, 0x8400 | 0x0080 | rd | rcode, 1, count, 0, 0)
    return head + question + records, qname, qtype, rcode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    names = {}
    for item in args.names:
        name, _, addr = item.partition("=")
        names[name.lower().rstrip(".")] = addr
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    with open(args.log, "a", buffering=1) as log:
        log.write("ready\n")
        while True:
            data, peer = sock.recvfrom(4096)
            try:
                reply, qname, qtype, rcode = answer(data, names)
            except (ValueError, IndexError, struct.error) as e:
                log.write(f"bad query: {e}\n")
                continue
            sock.sendto(reply, peer)
            log.write(f"query {qname} type={qtype} rcode={rcode}\n")


if __name__ == "__main__":
    main()
