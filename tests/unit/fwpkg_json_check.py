#!/usr/bin/env python3
"""The JSON of fwpkg list, map, check and diff, parsed with the json module, validated against
the schemas, and checked field by field against the text of the same command, with the
documented field names in their order; then packages with bytes that are not UTF-8, cut
short, for another board, and two packages compared.

    fwpkg_json_check.py FWPKG DIR SCHEMA_DIR   (DIR holds the worked example's signed
                                                Program.bin, release.pub and recorder.version)
"""
import hashlib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fwpkg_schema  # noqa: E402

fwpkg, where, schema_dir = sys.argv[1:4]
failures = []


def run_bytes(*args, status=0):
    p = subprocess.run([fwpkg, *args], cwd=where, capture_output=True)
    if p.returncode != status:
        failures.append("fwpkg %s: status %d, not %d: %r" % (" ".join(map(str, args)), p.returncode, status,
                                                               p.stderr))
    return p.stdout


def run(*args, status=0):
    return run_bytes(*args, status=status).decode("utf-8", errors="replace")


def parsed(*args, status=0):
    """The JSON of a command (its first word the kind), valid against its schema."""
    data = run_bytes(*args, status=status)
    kind = args[0]
    for e in fwpkg_schema.errors(schema_dir, kind, data):
        failures.append("fwpkg %s: %s" % (" ".join(map(str, args)), e))
    try:
        return json.loads(data.decode("utf-8"))
    except ValueError:
        return {}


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
doc = parsed("list", "--family", "8", "--json", "Program.bin")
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
all_doc = parsed("list", "--json", "--all", "Program.bin")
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
doc_map = parsed("map", "--json", "Program.bin", "--family=8")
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
doc_check = parsed("check", "--json", *args)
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
doc_no = parsed("check", "--json", "noboard.bin", status=253)
expect("no board", (doc_no["verdict"], doc_no["exit_status"], doc_no["reason"], doc_no["board"], doc_no["plan"]),
       ("refused", 253, "compatibility list empty", None, []))

# The schemas refuse what is not fwpkg's output: a check of the validator itself.
for kind, bad in (("list", b'{"format": "fwpkg-list/1", "family": 8}'),
                  ("map", json.dumps(dict(doc_map, partitions=[{"name": "x"}])).encode()),
                  ("check", json.dumps(dict(doc_check, verdict="maybe")).encode()),
                  ("list", b'{"format": "fwpkg-list/1", "inner": "\xff"}')):
    expect("the %s schema refuses %r" % (kind, bad[:40]), bool(fwpkg_schema.errors(schema_dir, kind, bad)), True)
for name, doc_ in (("list", doc), ("map", doc_map), ("check", doc_check)):
    expect(name + " format", doc_["format"], "fwpkg-%s/1" % name)

# ---- bytes that are not UTF-8: U+FFFD in the string, the raw bytes in its _hex twin ----
run("create", "-o", "latin1.bin", "--inner", b"V\xff\xfe2", "--pub", "caf\u00e9", "--compat", b"K\xe9$HXR510-04M",
    "--image", "3=uImage", "--name", b"3=na\xedme")
doc_l = parsed("list", "--json", "latin1.bin")
expect("inner with bytes that are not UTF-8", (doc_l.get("inner"), doc_l.get("inner_hex")),
       ("V\ufffd\ufffd2", "56fffe32"))
expect("UTF-8 passes as it is", (doc_l.get("pub"), "pub_hex" in doc_l), ("caf\u00e9", False))
expect("compat twin", (doc_l.get("compat"), doc_l.get("compat_hex")),
       (["K\ufffd", "HXR510-04M"], ["4be9", "4858523531302d30344d"]))
expect("entry name twin", [(e["name"], e.get("name_hex")) for e in doc_l.get("entries", [])],
       [("na\ufffdme", "6e61ed6d65")])
expect("twins right after their field", list(doc_l)[3:5], ["inner", "inner_hex"])
doc_lc = parsed("check", "--json", "latin1.bin")
expect("check board twin", (doc_lc.get("board"), doc_lc.get("board_hex")), ("K\ufffd", "4be9"))
parsed("diff", "--json", "latin1.bin", "Program.bin", status=1)

# ---- a package cut short: named by list, map, verify and check ----
size = os.path.getsize(os.path.join(where, "Program.bin"))
entries_end = max(e["offset"] + e["length"] for e in doc["entries"])
sig_end = doc["signature"]["signed_length"] + 128
expect("the signed package ends with its block", (size, doc["signature"]["signed_length"]), (sig_end, entries_end))
with open(os.path.join(where, "Program.bin"), "rb") as f:
    whole = f.read()
for cut, needed, line in (
        (20000000, entries_end, "truncated: 20000000 of %d bytes (the entries end at %d)" % (entries_end, entries_end)),
        (size - 20, sig_end, "truncated: %d of %d bytes (the entries end at %d, the signature block at %d)"
         % (size - 20, sig_end, entries_end, sig_end))):
    with open(os.path.join(where, "cut.bin"), "wb") as f:
        f.write(whole[:cut])
    want = {"size": cut, "needed": needed, "entries_end": entries_end,
            "signature_end": sig_end if needed == sig_end else None}
    for cmd in (("list",), ("map",), ("verify",), ("verify", "--pubkey", "release.pub")):
        out = run(*cmd, "cut.bin", status=3)
        expect("%s of a cut package names it" % " ".join(cmd), line in out.splitlines(), True)
    expect("list --json truncated", parsed("list", "--json", "cut.bin", status=3).get("truncated"), want)
    expect("map --json truncated", parsed("map", "--json", "cut.bin", status=3).get("truncated"), want)
    # check keeps the recorder's own exit status and says why.
    out = run("check", "--board", "HXR510-04M", "cut.bin", status=252)
    expect("check of a cut package", "refused: " + line in out.splitlines(), True)
    doc_cut = parsed("check", "--json", "--board", "HXR510-04M", "cut.bin", status=252)
    expect("check --json of a cut package", (doc_cut.get("reason"), doc_cut.get("truncated")), (line, want))
expect("a whole package is not cut", (doc["truncated"], doc_map["truncated"], doc_check["truncated"]),
       (None, None, None))

# ---- a board not in the list: check names the board and the list ----
why = "board HXR-K200 is not in the package's compatibility list: HXR510-04M, HXR510-08M"
out = run("check", "--board", "HXR-K200", "Program.bin", status=253)
expect("board refusal text", ("refused: " + why) in out.splitlines(), True)
doc_b = parsed("check", "--json", "--board", "HXR-K200", "Program.bin", status=253)
expect("board refusal JSON", (doc_b.get("verdict"), doc_b.get("exit_status"), doc_b.get("reason")),
       ("refused", 253, why))

# ---- diff: what a release review needs ----
out = run("diff", "Program.bin", "Program.bin")
expect("diff of a package with itself", out.splitlines()[-1], "the packages agree in every item")
doc_same = parsed("diff", "--json", "Program.bin", "Program.bin")
expect("diff --json of a package with itself", (doc_same.get("same"), doc_same.get("differences")), (True, []))
with open(os.path.join(where, "uImage"), "rb") as f:
    kernel = f.read()
with open(os.path.join(where, "uImage.next"), "wb") as f:
    f.write(kernel[:-1] + bytes([kernel[-1] ^ 1]))
run("create", "-o", "next.bin", "--family", "8", "--inner", "V2.1.1", "--pub", doc["pub"], "--compat",
    "HXR510-04M$HXR510-08M", "--image", "3=uImage.next",
    *["--image=%d=%s" % (e["index"], n) for e, n in zip(doc["entries"][1:], ("program.img", "activex.img"))],
    "--name", "3=uImage")
out = run("diff", "Program.bin", "next.bin", status=1).splitlines()
doc_d = parsed("diff", "--json", "Program.bin", "next.bin", status=1)
expect("diff differences", doc_d.get("differences"), ["size", "inner", "crcSum", "entry 3", "signer"])
sha = hashlib.sha256(kernel).hexdigest()
sha_next = hashlib.sha256(kernel[:-1] + bytes([kernel[-1] ^ 1])).hexdigest()
expect("diff entry 3 lines", [l for l in out if " entry 3: " in l],
       ["- entry 3: name uImage length %d (%.2f MiB) flash 0x00000000 sha256 %s" % (len(kernel), len(kernel) / 1048576,
                                                                                   sha),
        "+ entry 3: name uImage length %d (%.2f MiB) flash 0x00000000 sha256 %s" % (len(kernel), len(kernel) / 1048576,
                                                                                   sha_next)])
expect("diff signer lines", [l for l in out if "signer: " in l],
       ["- signer: key fingerprint %s key %s signed %d bytes" % (doc["signature"]["fingerprint"],
                                                                doc["signature"]["key"],
                                                                doc["signature"]["signed_length"]),
        "+ signer: not signed"])
expect("diff: an item both agree in, once", "  pub: " + doc["pub"] in out, True)
expect("diff last line", out[-1:], ["the packages differ in 5 items"])
expect("diff --json entries", [(e["index"], e["sha256"]) for e in doc_d["b"]["entries"]][:1], [(3, sha_next)])
expect("diff --json a", (doc_d["a"]["inner"], doc_d["a"]["signature"], doc_d["a"]["compat"]),
       (doc["inner"], doc["signature"], doc["compat"]))
doc_dc = parsed("diff", "--json", "Program.bin", "cut.bin", status=1)
expect("diff of a cut package", (doc_dc.get("differences", [None])[-1], doc_dc.get("b", {}).get("truncated", {})
                                  .get("size")), ("truncated", size - 20))

for f in failures:
    print("FAIL:", f)
print("JSON of list, map, check and diff: %d failures" % len(failures))
sys.exit(1 if failures else 0)
