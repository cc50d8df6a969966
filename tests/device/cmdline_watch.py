#!/usr/bin/env python3
"""Reads every process's command line in /proc while FLAG exists, as any user of the device can.

    cmdline_watch.py PATTERN_FILE OUT READY FLAG [EXEMPT...]

Writes READY once it runs, then to OUT "seen NAME" for every process name met and "shown by NAME"
for every process whose command line holds the text of PATTERN_FILE (read from a file, so that
this reader's own command line does not hold it), unless NAME is one of EXEMPT. A process gone
before its name could be read is passed over; one that lives longer is met in the next rounds.
"""
import os
import sys

pattern_file, out_path, ready, flag = sys.argv[1:5]
exempt = set(sys.argv[5:])
text = open(pattern_file, "rb").read().strip()
seen = set()
with open(out_path, "w") as out:
    open(ready, "w").close()
    while os.path.exists(flag):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                cmd = open("/proc/%s/cmdline" % pid, "rb").read()
                name = open("/proc/%s/comm" % pid, "rb").read().strip().decode(errors="replace")
            except OSError:
                continue
            if name not in seen:
                seen.add(name)
                out.write("seen %s\n" % name)
            if text in cmd and name not in exempt:
                out.write("shown by %s\n" % name)
        out.flush()
