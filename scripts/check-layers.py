#!/usr/bin/env python3
"""Checks the shape of the library's sources.

The layers are submit -> api -> watch -> device -> transport -> trace -> diag
(watch: devices that come and go, above the opens it uses): a file may include files of
its own layer or of one below it, never of one above, and the files (a header
and its source counting as one) include each other in no cycle. Outside
transport/, no file asks for a device type to decide how to drive a request:
that is what the transports' operations and capabilities are for.

Usage: check-layers.py ROOT     (exit 1 with one line per fault)
       check-layers.py --self-test
"""
import os
import re
import sys
import tempfile

LAYERS = {"submit": 6, "api": 5, "watch": 4, "device": 3, "transport": 2, "trace": 1, "diag": 0}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A device's type compared, or switched on.
TYPE_TEST = re.compile(r"(->|\.)type\s*[!=]=|[!=]=\s*[\w\])]+(->|\.)type\b|switch\s*\([^)]*(->|\.)type\s*\)")
# What only the open path and the transports may name.
TRANSPORT_NAMES = re.compile(r"\bkStubType\b|\bTransportKind\b")


def sources(root):
    for layer in LAYERS:
        folder = os.path.join(root, layer)
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.endswith((".h", ".cpp")):
                yield f"{layer}/{name}"


def resolve(root, source, target):
    """The included file as a path below root, or None outside the layers."""
    for base in (os.path.dirname(source), ""):
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if candidate.split("/")[0] in LAYERS and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def module(path):
    return os.path.splitext(path)[0]


def find_cycle(edges):
    state, stack = {}, []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    faults, edges = [], {}
    for path in sources(root):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        layer = path.split("/")[0]
        for target in INCLUDE.findall(text):
            resolved = resolve(root, path, target)
            if resolved is None:
                continue
            if LAYERS[resolved.split("/")[0]] > LAYERS[layer]:
                faults.append(f"{path}: includes {resolved}, a layer above it")
            if module(resolved) != module(path):
                edges.setdefault(module(path), set()).add(module(resolved))
        if layer != "transport":
            code = re.sub(r"//[^\n]*", "", text)
            if TYPE_TEST.search(code) and layer in ("api", "submit"):
                faults.append(f"{path}: compares a device type; ask the transport's operations")
            if TRANSPORT_NAMES.search(code) and layer in ("submit", "api", "diag"):
                faults.append(f"{path}: names a device type or transport kind")
    cycle = find_cycle(edges)
    if cycle:
        faults.append("include cycle: " + " -> ".join(cycle))
    return faults


def self_test():
    """The check must find each kind of fault in a small tree."""
    cases = {
        "upward": {"diag/a.h": '#include "api/b.h"\n', "api/b.h": ""},
        "cycle": {"device/a.h": '#include "b.h"\n', "device/b.h": "", "device/b.cpp": '#include "a.h"\n'},
        "type": {"api/a.cpp": "if (device->type == kStub) {}\n"},
        "clean": {"api/a.cpp": '#include "device/b.h"\n', "device/b.h": '#include "transport/c.h"\n',
                  "transport/c.h": "bool x = d->type == 1;\n"},
    }
    failed = []
    for name, files in cases.items():
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            faults = check(root)
            if (name == "clean") != (not faults):
                failed.append(f"{name}: {faults or 'no fault found'}")
    for line in failed:
        print("self-test", line)
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    faults = check(sys.argv[1])
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
