#!/usr/bin/env python3
"""Checks each NAME.pcapng in a folder with tshark against NAME.expected.

Every record must decode without a malformed packet or an expert error; the
records, paired by IRP id in the order of their submits, must give the
expected lines ("IN|OUT <endpoint> <status> <hex data>", see
tests/trace/trace_support.h). A file without .expected is only decoded.
Usage: tshark_check.py FOLDER
"""
import glob
import os
import subprocess
import sys

FIELDS = ["frame.number", "usb.irp_id", "usb.irp_info.direction", "usb.endpoint_address",
          "usb.usbd_status", "usb.transfer_type", "usb.data_len", "usb.control_stage",
          "usb.bmRequestType", "usb.setup.bRequest", "usb.setup.wLength", "usb.capdata",
          "usb.device_address"]


def tshark(args):
    run = subprocess.run(["tshark"] + args, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"tshark {' '.join(args)} failed: {run.stderr}")
    return run.stdout


def num(text):
    return int(text, 0) if text else 0


def lines_of(path, whole):
    """The transfers as tshark decodes them, and the count of records. Where
    the file is not whole (one of a roll), a submit at its end may have its
    completion in the next file."""
    out = tshark(["-r", path, "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"] +
                 sum((["-e", f] for f in FIELDS), []))
    order, by_irp, records = [], {}, 0
    for row in out.splitlines():
        records += 1
        v = dict(zip(FIELDS, row.split("|")))
        kind = num(v["usb.transfer_type"])
        if kind == 0xFE:  # an open or a close
            continue
        key = (v["usb.device_address"], v["usb.irp_id"])
        completion = num(v["usb.irp_info.direction"]) & 1
        ep = num(v["usb.endpoint_address"])
        data = v["usb.capdata"].replace(":", "")
        if kind == 2 and not completion:
            # The setup packet, rebuilt from the fields tshark decoded.
            req = num(v["usb.bmRequestType"])
            length = num(v["usb.setup.wLength"])
            setup = f"{req:02x}{num(v['usb.setup.bRequest']):02x}"
            by_irp[key] = {"ep": ep, "setup": setup, "wLength": length, "status": None, "data": ""}
            order.append(key)
            continue
        if not completion:
            if key in by_irp and kind != 2:
                raise SystemExit(f"{path}: IRP {key} submitted twice")
            by_irp[key] = {"ep": ep, "data": data if not ep & 0x80 else "", "status": None}
            order.append(key)
            continue
        if key not in by_irp:
            continue
        t = by_irp[key]
        t["status"] = num(v["usb.usbd_status"])
        if ep & 0x80 and kind != 2:
            t["data"] = data
    result = []
    for key in order:
        t = by_irp[key]
        if t["status"] is None:
            if whole:
                raise SystemExit(f"{path}: IRP {key} has no completion")
            continue
        direction = "IN" if t["ep"] & 0x80 else "OUT"
        if "setup" in t:
            result.append(("CONTROL", direction, t["ep"], t["status"], t["setup"], t["wLength"]))
        else:
            result.append((direction, f"{t['ep']:02x}", f"{t['status']:08x}", t["data"] or "-"))
    return result, records


def expected_of(path):
    result = []
    for line in open(path):
        direction, ep, status, data = line.split()
        ep_value = int(ep, 16)
        if ep_value & 0x7F == 0:  # control: the setup packet leads the data
            setup = bytes.fromhex(data)
            result.append(("CONTROL", direction, ep_value, int(status, 16), setup[:2].hex(),
                           setup[6] | setup[7] << 8))
        else:
            result.append((direction, ep, status, data))
    return result


def main():
    folder = sys.argv[1]
    traces = sorted(glob.glob(os.path.join(folder, "*.pcapng")))
    if not traces:
        print("FAIL: the tests left no traces in", folder)
        return 1
    failed = 0
    for path in traces:
        name = os.path.basename(path)
        bad = tshark(["-r", path, "-Y", "_ws.malformed || _ws.expert.severity >= error"]).strip()
        if bad:
            print(f"FAIL {name}: malformed or expert errors:\n{bad}")
            failed += 1
            continue
        expected_path = path[:-len(".pcapng")] + ".expected"
        got, records = lines_of(path, os.path.exists(expected_path))
        if os.path.exists(expected_path):
            want = expected_of(expected_path)
            if got != want:
                print(f"FAIL {name}: tshark shows\n  " + "\n  ".join(map(str, got)) +
                      "\nexpected\n  " + "\n  ".join(map(str, want)))
                failed += 1
                continue
        print(f"ok {name}: {records} records, {len(got)} transfers, nothing malformed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
