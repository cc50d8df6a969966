#!/usr/bin/python3
"""Reads the update's status file every 0.2 s while a run goes on, and judges what it read.

  status_sampler.py sample FILE SAMPLES STOP   read FILE until STOP exists, one line per read
  status_sampler.py judge SAMPLES [--exempt PHASE ...] [--expect PHASE ...] [--final done|failed]

A judgement fails when a read found no valid record (once the first record was there), when the
percentage went back, when the bytes done went back within one phase of one process, when a phase
not exempted went more than two seconds without moving before its end (the wait for a flash
tool that then reports the same phase itself is not counted), when an expected phase
never showed, or when the last record is not the expected end. It prints one line per phase seen.
"""
import json
import os
import sys
import time

INTERVAL = 0.2
STILL_LIMIT = 2.0
KEYS = ("format", "pid", "phase", "component", "done", "total", "percent")


def sample(path, out, stop):
    with open(out, "w") as f:
        while not os.path.exists(stop):
            t = time.monotonic()
            try:
                with open(path, "rb") as s:
                    raw = s.read().decode("latin-1")
            except FileNotFoundError:
                raw = None
            f.write(json.dumps({"t": t, "raw": raw}) + "\n")
            f.flush()
            time.sleep(max(0.0, INTERVAL - (time.monotonic() - t)))


def judge(samples, exempt, expect, final):
    problems = []
    records = []
    started = None
    for line in open(samples):
        s = json.loads(line)
        if started is None:
            started = s["t"]
        at = s["t"] - started
        if s["raw"] is None:
            if records:
                problems.append("no status file at %.1f s" % at)
            continue
        try:
            r = json.loads(s["raw"])
        except ValueError:
            problems.append("not JSON at %.1f s: %r" % (at, s["raw"][:120]))
            continue
        missing = [k for k in KEYS if k not in r]
        if missing or r["format"] != 1:
            problems.append("record at %.1f s lacks %s: %r" % (at, missing, r))
            continue
        records.append((at, r))
    if not records:
        return ["no record read"]

    # Segments: consecutive reads of one phase of one component by one process.
    segments = []
    for at, r in records:
        key = (r["pid"], r["phase"], r["component"])
        if not segments or segments[-1]["key"] != key:
            segments.append({"key": key, "reads": []})
        segments[-1]["reads"].append((at, r))
    last_percent = -1
    for i, seg in enumerate(segments):
        pid, phase, comp = seg["key"]
        reads = seg["reads"]
        end = segments[i + 1]["reads"][0][0] if i + 1 < len(segments) else reads[-1][0]
        values = []
        still_since = None
        longest_still = 0.0
        prev_done = -1
        for at, r in reads:
            if r["percent"] < last_percent:
                problems.append("percentage back from %d to %d at %.1f s" % (last_percent, r["percent"], at))
            last_percent = max(last_percent, r["percent"])
            if r["done"] < prev_done:
                problems.append("%s %s: bytes back from %d to %d at %.1f s" % (phase, comp, prev_done, r["done"], at))
            if r["done"] != prev_done:
                values.append(r["done"])
                still_since = at
            complete = r["total"] != 0 and r["done"] >= r["total"]
            if still_since is not None and not complete:
                longest_still = max(longest_still, at - still_since)
            prev_done = r["done"]
        # Until the next phase shows, a phase that has not reached its end is still going on.
        last = reads[-1][1]
        if still_since is not None and not (last["total"] != 0 and last["done"] >= last["total"]):
            longest_still = max(longest_still, end - still_since)
        duration = end - reads[0][0]
        print("phase %s %s (pid %d): %.1f s, %d reads, %d values, still at most %.1f s, percent %d" %
              (phase, comp or "-", pid, duration, len(reads), len(values), longest_still, last["percent"]))
        # A segment followed by the same phase and component in another process is the wait for
        # the flash tool it started to come up: that tool's own records are the phase's movement,
        # and a process start on a loaded machine may take longer than the limit.
        nxt = segments[i + 1]["key"] if i + 1 < len(segments) else None
        handed_on = nxt is not None and nxt[0] != pid and nxt[1:] == (phase, comp)
        if phase not in exempt and not handed_on and longest_still > STILL_LIMIT:
            problems.append("%s %s did not move for %.1f s" % (phase, comp, longest_still))
    seen = {seg["key"][1] for seg in segments}
    for phase in expect:
        if phase not in seen:
            problems.append("phase %s never showed" % phase)
    last = records[-1][1]
    if final and last["phase"] != final:
        problems.append("last record: %r" % last)
    if final == "done" and (last.get("result") != "success" or last.get("exit_status") != 0):
        problems.append("end of a good run: %r" % last)
    if final and "closing" not in last:
        problems.append("no closing text at the end: %r" % last)
    return problems


def main(argv):
    if len(argv) == 4 and argv[0] == "sample":
        sample(argv[1], argv[2], argv[3])
        return 0
    if len(argv) >= 2 and argv[0] == "judge":
        lists = {"--exempt": [], "--expect": [], "--final": []}
        current = None
        for word in argv[2:]:
            if word in lists:
                current = lists[word]
            elif current is not None:
                current.append(word)
        problems = judge(argv[1], lists["--exempt"], lists["--expect"], (lists["--final"] or [None])[0])
        for p in problems:
            print("PROBLEM: " + p)
        return 1 if problems else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
