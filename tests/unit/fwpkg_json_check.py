#!/usr/bin/env python3
"""The JSON of fwpkg list, map and check, parsed with the json module and checked field by
field against the text of the same command, with the documented field names in their order.

    fwpkg_json_check.py FWPKG DIR     (DIR holds the worked example's signed Program.bin,
                                       release.pub and recorder.version)
"""
import hashlib
import json
import re
import subprocess
import sys

fwpkg, where = sys.argv[1:3]
failures = []


def run(*args, status=0):
    p = subprocess.run([fwpkg, *args], cwd=where, capture_output=True, text=True)
    if p.returncode != status:
        failures.append("fwpkg %s: status %d: %s" % (" ".join(args), p.returncode, p.stderr))
    return p.stdout


def expect(what, got, want):
    if got != want:
        failures.append("%s: %r, expected %r" % (what, got, want))


def keys(what, obj, names):
    expect(what + " fields", list(obj.keys()), names)


LIST_FIELDS = ["format", "file", "size", "inner", "unnamed", "pub", "crc_sum", "crc_sum_text", "compat", "count",
               "entries", "signature", "family", "flash", "update_mask", "components", "truncated"]
COMPONENT_FIELDS = ["name", "kind", "available", "entry", "device", "partition", "partition_offset",
                    "partition_size", "present", "length", "flash_offset", "fill_percent", "fits", "why_not"]
MAP_FIELDS = ["format", "family", "flash", "package", "start", "end", "partitions", "truncated"]
PARTITION_FIELDS = ["name", "device", "offset", "size", "end", "component", "entry", "bytes", "data_offset",
                    "fill_percent", "fits"]
CHECK_FIELDS = ["format", "package", "family", "flash", "board", "version_file", "selection", "signature_required",
                "trusted_keys", "signer", "messages", "verdict", "exit_status", "reason", "plan", "untouched", "truncated"]
PASS_FIELDS = ["pass", "selection", "by_package_update_program", "components", "oem_bytes",
               "boot_environment_resealed"]
STEP_FIELDS = ["component", "entry", "device", "partition", "partition_size", "bytes", "fill_percent",
               "flash_offset", "file_name"]


def mib(text):
    """'8388608 (8.00 MiB)' -> 8388608, checking the MiB beside it."""
    m = re.fullmatch(r"(\d+) \((\d+\.\d\d) MiB\)", text)
    if not m:
        failures.append("not BYTES (M MiB): %r" % text)
        return -1
    expect("MiB of " + text, m.group(2), "%.2f" % (int(m.group(1)) / 1048576))
    return int(m.group(1))


# ---- list ----
text = run("list", "--family", "8", "Program.bin").splitlines()
doc = json.loads(run("list", "--family", "8", "--json", "Program.bin"))
keys("list", doc, LIST_FIELDS)
field = {l.split(": ", 1)[0]: l.split(": ", 1)[1] for l in text if re.match(r"^(inner|unnamed|pub|crcSum|count): ", l)}
for name in ("inner", "unnamed", "pub"):
    expect("list " + name, doc[name], field.get(name, ""))
m = re.fullmatch(r'0x([0-9A-F]{8}) \(head text "(.*)"\)', field["crcSum"])
expect("crcSum as hex", doc["crc_sum"], int(m.group(1), 16) if m else None)
expect("crcSum text", doc["crc_sum_text"], m.group(2) if m else None)
expect("count", doc["count"], int(field["count"]))
expect("compat", doc["compat"], [l[len("compat: "):] for l in text if l.startswith("compat: ")])
entries = []
for l in text:
    m = re.fullmatch(r"entry (\d+): length (.*?) offset 0x([0-9a-f]+) flash 0x([0-9A-F]{8}) name (.*)", l)
    if m:
        entries.append({"index": int(m.group(1)), "name": m.group(5), "length": mib(m.group(2)),
                        "offset": int(m.group(3), 16), "flash_offset": int(m.group(4), 16)})
expect("entries", doc["entries"], entries)
expect("entries with data only", all(e["length"] > 0 for e in doc["entries"]), True)
all_doc = json.loads(run("list", "--json", "--all", "Program.bin"))
expect("--all: every entry below the count", [e["index"] for e in all_doc["entries"]], list(range(doc["count"])))
sig = [l for l in text if l.startswith("signature: ")]
m = re.fullmatch(r"signature: key ([0-9a-f]{64}) fingerprint ([0-9a-f]{16}) signed (\d+) bytes", sig[0] if sig else "")
keys("signature", doc["signature"] or {}, ["state", "key", "fingerprint", "signed_length"])
expect("signature", doc["signature"], {"state": "signed", "key": m.group(1), "fingerprint": m.group(2),
                                       "signed_length": int(m.group(3))} if m else None)
# The fingerprint as documented: SHA-256 of the raw key, first 16 hex digits.
if m:
    expect("fingerprint", m.group(2), hashlib.sha256(bytes.fromhex(m.group(1))).hexdigest()[:16])
m = re.fullmatch(r"family: (\d) (NOR|NAND) mask 0x([0-9a-f]+)", next(l for l in text if l.startswith("family: ")))
expect("family", (doc["family"], doc["flash"], doc["update_mask"]), (int(m.group(1)), m.group(2), int(m.group(3), 16)))
comp_lines = [l for l in text if l.startswith("component ")]
expect("components in the text's order", [c["name"] for c in doc["components"]],
       [l.split(":")[0][len("component "):] for l in comp_lines])
for c, l in zip(doc["components"], comp_lines):
    keys("component " + c["name"], c, COMPONENT_FIELDS if c["available"] else ["name", "kind", "available", "why_not"])
    if not c["available"]:
        expect(c["name"] + " not available", l, "component %s: none (%s)" % (c["name"], c["why_not"]))
        continue
    m = re.match(r"component [^:]+: entry (\d+) device (\S+) partition (\S+) offset 0x([0-9a-f]+) size (\d+ \([0-9.]+ MiB\))", l)
    if c["kind"] == "partition":
        expect(c["name"] + " entry/device/partition", (c["entry"], c["device"], c["partition"], c["partition_offset"],
                                                       c["partition_size"]),
               (int(m.group(1)), m.group(2), m.group(3), int(m.group(4), 16), mib(m.group(5))) if m else None)
    if c["present"]:
        m = re.search(r" length (\d+ \([0-9.]+ MiB\))(?: flash 0x([0-9a-f]+) fill ([0-9.]+)% (fits|does not fit))?", l)
        expect(c["name"] + " length", c["length"], mib(m.group(1)) if m else None)
        if c["kind"] == "partition" and m:
            expect(c["name"] + " flash/fill/fits", (c["flash_offset"], c["fill_percent"], c["fits"]),
                   (int(m.group(2), 16), float(m.group(3)), m.group(4) == "fits"))
    else:
        expect(c["name"] + " absent", l.endswith(" absent"), True)

# ---- map, against the list's components and its own text ----
text = run("map", "--family", "8", "Program.bin").splitlines()
doc_map = json.loads(run("map", "--json", "Program.bin", "--family=8"))
keys("map", doc_map, MAP_FIELDS)
expect("map family", (doc_map["family"], doc_map["flash"], doc_map["package"]), (8, "NAND", "Program.bin"))
rows = {}
for l in text:
    m = re.match(r"  ([a-z])   (\S+)\s+(\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\d+ \([0-9.]+ MiB\))\s+(\S+)(.*)$", l)
    if m:
        rows[m.group(2)] = m
expect("map rows", [p["name"] for p in doc_map["partitions"]], list(rows))
expect("map in chip order", [p["offset"] for p in doc_map["partitions"]],
       sorted(p["offset"] for p in doc_map["partitions"]))
for p in doc_map["partitions"]:
    keys("partition " + p["name"], p, PARTITION_FIELDS)
    m = rows.get(p["name"])
    if not m:
        continue
    expect(p["name"] + " device", p["device"], None if m.group(3) == "-" else m.group(3))
    expect(p["name"] + " offset/end/size", (p["offset"], p["end"], p["size"]),
           (int(m.group(4), 16), int(m.group(5), 16), mib(m.group(6))))
    expect(p["name"] + " end = offset + size", p["end"], p["offset"] + p["size"])
    expect(p["name"] + " component", p["component"], None if m.group(7) == "-" else m.group(7))
    rest = m.group(8)
    b = re.match(r"\s+(\d+)\s+(\d+ \([0-9.]+ MiB\))\s+([0-9.]+)% ", rest)
    if p["bytes"] is not None:
        expect(p["name"] + " entry/bytes/fill", (p["entry"], p["bytes"], p["fill_percent"]),
               (int(b.group(1)), mib(b.group(2)), float(b.group(3))) if b else None)
for c in doc["components"]:
    if c["available"] and c["kind"] == "partition":
        p = next((p for p in doc_map["partitions"] if p["name"] == c["partition"]), None)
        expect("map of " + c["name"], (p["offset"], p["size"], p["component"], p["entry"]) if p else None,
               (c["partition_offset"], c["partition_size"], c["name"], c["entry"]))
        if c["present"]:
            expect("map bytes of " + c["name"], (p["bytes"], p["fill_percent"], p["fits"]),
                   (c["length"], c["fill_percent"], c["fits"]))

# ---- check ----
args = ["--family", "8", "--board", "HXR510-04M", "--version-file", "recorder.version", "--pubkey", "release.pub",
        "Program.bin"]
text = run("check", *args).splitlines()
doc_check = json.loads(run("check", "--json", *args))
keys("check", doc_check, CHECK_FIELDS)
expect("check head", (doc_check["package"], doc_check["family"], doc_check["flash"], doc_check["board"],
                      doc_check["version_file"]), ("Program.bin", 8, "NAND", "HXR510-04M", "recorder.version"))
expect("selection", "selection: " + doc_check["selection"], next(l for l in text if l.startswith("selection: "))[
    :len("selection: " + doc_check["selection"])])
expect("messages", doc_check["messages"], [l[len("update: "):] for l in text if l.startswith("update: ")])
expect("verdict", (doc_check["verdict"], doc_check["exit_status"], doc_check["reason"]), ("passed", 0, None))
expect("signature required", doc_check["signature_required"], True)
fp = doc["signature"]["fingerprint"]
expect("trusted keys", doc_check["trusted_keys"], [{"key_name": "release.pub", "key_file": "release.pub",
                                                    "fingerprint": fp}])
expect("signer", doc_check["signer"], {"fingerprint": fp, "key_file": "release.pub", "key_name": "release.pub"})
expect("signer in the text", any(l.endswith("signer: key fingerprint %s, release.pub (release.pub)" % fp) for l in text),
       True)
steps = []
for l in text:
    m = re.fullmatch(r"  (\S+)\s+(\d+)\s+(/dev/\S+)\s+(\d+)\s+(\S+)\s+(\d+)\s+([0-9.]+)%\s+\((.*)\)", l)
    if m:
        steps.append({"component": m.group(1), "entry": int(m.group(2)), "device": m.group(3),
                      "partition": m.group(5), "partition_size": int(m.group(6)), "bytes": int(m.group(4)),
                      "fill_percent": float(m.group(7)), "flash_offset": None, "file_name": m.group(8)})
expect("passes", [p["pass"] for p in doc_check["plan"]],
       [re.match(r"pass (\S+):", l).group(1) for l in text if l.startswith("pass ")])
for p in doc_check["plan"]:
    keys("pass " + p["pass"], p, PASS_FIELDS)
    for s in p["components"]:
        keys("step " + s["component"], s, STEP_FIELDS)
expect("plan steps", [s for p in doc_check["plan"] for s in p["components"]], steps)
at = text.index("left untouched:")
untouched = [l.split() for l in text[at + 1:] if l.startswith("  ")]
expect("untouched", [[u["partition"]] + ([u["device"]] if u["device"] else []) for u in doc_check["untouched"]],
       untouched)

# A refusal: the package for no board.
run("create", "-o", "noboard.bin", "--any-board", "--image", "3=uImage")
doc_no = json.loads(run("check", "--json", "noboard.bin", status=253))
expect("no board", (doc_no["verdict"], doc_no["exit_status"], doc_no["reason"], doc_no["board"], doc_no["plan"]),
       ("refused", 253, "compatibility list empty", None, []))

for f in failures:
    print("FAIL:", f)
print("JSON of list, map and check: %d failures" % len(failures))
sys.exit(1 if failures else 0)
