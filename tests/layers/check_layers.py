#!/usr/bin/env python3
"""Reads the layer archives and proves the direction of their dependencies.

Each line of LIST is "TARGET RANK ARCHIVE LINKS" (LINKS: the layers TARGET links, comma
separated). A layer may link only layers of a lower rank, and every symbol a layer uses from
another layer must come from one it links, directly or through them. --only PREFIX=TARGET
names the one layer that may use the symbols of a library (curl_ for libcurl, mxml for
Mini-XML). Prints what each layer uses of the others; exits 1 on any breach.

--executable EXE with --not-layers TARGETS (comma separated): EXE holds no symbol that one of
those layers defines, no symbol of the libraries named by --not-library PREFIX (curl_: libcurl,
linked statically or not) and needs no shared library whose name starts with that prefix's
library (libcurl).
"""
import argparse
import collections
import subprocess
import sys


def read_symbols(nm, archive):
    """(defined, undefined): the global symbols an archive defines strongly and those it needs."""
    out = subprocess.run([nm, "-g", "-P", archive], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBRGS":
            defined.add(name)
    return defined, undefined - defined


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
        return dict(zip(names, out.splitlines()))
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}


def check_executable(args, layers):
    """The breaches of an executable that must not carry the given layers or libraries."""
    exe = args.executable
    out = subprocess.run([args.nm, "-P", exe], check=True, capture_output=True, text=True).stdout
    held = {f[0] for f in (l.split() for l in out.splitlines()) if len(f) >= 2 and f[1] in "TtDdBbRr"}
    breaches = []
    if not held:
        breaches.append(f"{exe} has no symbol table: nothing can be said of what it holds")
    for target in [t for t in args.not_layers.split(",") if t]:
        names = sorted(held & layers[target]["defined"])
        shown = demangle(names[:8])
        for name in names[:8]:
            breaches.append(f"{exe} holds {shown[name]} of {target}")
        if len(names) > 8:
            breaches.append(f"{exe} holds {len(names) - 8} more symbols of {target}")
        print(f"{exe}: {len(names)} symbols of {target}")
    needed = subprocess.run([args.readelf, "-d", exe], check=True, capture_output=True, text=True).stdout
    for pair in args.not_library:
        prefix, soname = pair.split("=", 1)
        symbols = sorted(n for n in held if n.startswith(prefix))
        if symbols:
            breaches.append(f"{exe} holds {len(symbols)} symbols of {soname} ({symbols[0]}, ...)")
        for line in needed.splitlines():
            if "(NEEDED)" in line and f"[{soname}" in line:
                breaches.append(f"{exe} needs {line.split('[')[1].rstrip(']')}")
        print(f"{exe}: {len(symbols)} symbols of {soname}")
    return breaches


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--only", action="append", default=[], metavar="PREFIX=TARGET")
    ap.add_argument("--executable")
    ap.add_argument("--not-layers", default="")
    ap.add_argument("--not-library", action="append", default=[], metavar="PREFIX=SONAME")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("list")
    args = ap.parse_args()

    layers = collections.OrderedDict()
    with open(args.list) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            target, rank, archive = parts[0], int(parts[1]), parts[2]
            links = [l for l in (parts[3].split(",") if len(parts) > 3 else []) if l]
            layers[target] = {"rank": rank, "archive": archive, "links": links}

    breaches = []
    for target, layer in layers.items():
        for link in layer["links"]:
            if link in layers and layers[link]["rank"] >= layer["rank"]:
                breaches.append(f"{target} (rank {layer['rank']}) links {link} (rank {layers[link]['rank']})")

    def reach(target, seen=None):
        seen = set() if seen is None else seen
        for link in layers[target]["links"]:
            if link in layers and link not in seen:
                seen.add(link)
                reach(link, seen)
        return seen

    owner = {}
    for target, layer in layers.items():
        layer["defined"], layer["undefined"] = read_symbols(args.nm, layer["archive"])
        for name in layer["defined"]:
            owner.setdefault(name, set()).add(target)

    only = [tuple(o.split("=", 1)) for o in args.only]
    for target, layer in layers.items():
        allowed = reach(target)
        uses = collections.Counter()
        wrong = []
        for name in sorted(layer["undefined"]):
            owners = owner.get(name, set()) - {target}
            if owners:
                if owners & allowed:
                    for o in owners & allowed:
                        uses[o] += 1
                else:
                    wrong.append((name, sorted(owners)[0]))
            for prefix, user in only:
                if name.startswith(prefix) and target != user:
                    wrong.append((name, f"the library of {prefix}* (only {user} may use it)"))
        names = demangle([n for n, _ in wrong])
        for name, where in wrong:
            breaches.append(f"{target} calls {names[name]} of {where}, a layer it does not link")
        used = ", ".join(f"{o} ({n})" for o, n in sorted(uses.items(), key=lambda x: layers[x[0]]["rank"]))
        print(f"{target:14} rank {layer['rank']}  links {','.join(layer['links']) or '-':48} uses {used or '-'}")

    if args.executable:
        breaches += check_executable(args, layers)

    for b in breaches:
        print("BREACH:", b)
    if breaches:
        return 1
    print(f"{len(layers)} layers: each uses only layers below it that it links")
    return 0


if __name__ == "__main__":
    sys.exit(main())
