#!/usr/bin/env python3
"""check_exports.py LIBRARY VERSION_SCRIPT

Compares the dynamic symbols a shared object defines with the names its
version script exports: every exported plain name must be defined, and every
defined symbol must be one the script names (C++ entries are matched on the
demangled name with shell-style wildcards). Exit status 0 when both hold.
"""
import fnmatch
import re
import subprocess
import sys


def script_names(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"#[^\n]*", "", text)
    m = re.search(r"global\s*:(.*?)local\s*:", text, flags=re.S)
    if not m:
        sys.exit("%s: no global:/local: sections" % path)
    body = m.group(1)
    cxx = []
    for block in re.finditer(r'extern\s+"C\+\+"\s*\{(.*?)\}\s*;', body, flags=re.S):
        cxx += [p.strip() for p in block.group(1).split(";") if p.strip()]
    body = re.sub(r'extern\s+"C\+\+"\s*\{.*?\}\s*;', "", body, flags=re.S)
    plain = [p.strip() for p in body.split(";") if p.strip()]
    return plain, cxx


def defined_symbols(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] not in ("A",):
            names.append(parts[2].split("@")[0])
    demangled = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                               capture_output=True, text=True).stdout.splitlines()
    return list(zip(names, demangled))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    lib, script = sys.argv[1], sys.argv[2]
    plain, cxx = script_names(script)
    syms = defined_symbols(lib)
    raw = {s for s, _ in syms}
    bad = False
    for name in plain:
        if "*" not in name and "?" not in name and name not in raw:
            print("missing export: %s" % name)
            bad = True
    for s, d in syms:
        ok = any(fnmatch.fnmatchcase(s, p) for p in plain) or \
            any(fnmatch.fnmatchcase(d, p) for p in cxx)
        if not ok:
            print("unexpected export: %s (%s)" % (s, d))
            bad = True
    print("%s: %d symbols, %s" % (lib, len(syms), "FAILED" if bad else "ok"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
