#!/usr/bin/env python3
"""Writes generated machine descriptions for a fleet rehearsal (kestrel-pack rehearse --machines):
mixes of routes, models, revisions and faults, built from the machine files of sim/machines.

    tools/fleet/make-variants.py --out DIR [--count 1000] [--seed 1] [--with-machines]

Each file is named after what it mixes, e.g. v0042-nvme-rst15-KN900_1TB-KN9R0100-activate-retry.json.
--with-machines also copies the machine files of sim/machines into DIR, so one folder is the whole
fleet. The same seed writes the same files.
"""
import argparse
import copy
import json
import os
import random
import shutil

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MACHINES = os.path.join(ROOT, "sim", "machines")

SATA_MODELS = ["KESTREL KS600 512GB", "KESTREL KS600 1TB", "KESTREL KS600 2TB", "ACME AS100 480GB"]
SATA_REVISIONS = ["KS6R0050", "KS6R0100", "KS6R0150", "KS6R0200", "KS6R0300"]
NVME_MODELS = ["KESTREL KN900 1TB", "KESTREL KN900 2TB", "ACME AN200 1TB"]
NVME_REVISIONS = ["KN9R0100", "KN9R0200", "KN9R0300", "KN9R0400"]

# Faults of a SATA drive (keys over its "drive" object) and of an NVMe drive.
SATA_FAULTS = {
    "none": {},
    "identify-late": {"faults": [{"command": "ECh", "fail_first": 2, "status": "51h", "error": 4}]},
    "identify-dead": {"faults": [{"command": "ECh", "fail_first": 0, "status": "51h", "error": 4}]},
    "no-vendor-commands": {"vendor_commands": False},
    "download-aborts": {"faults": [{"command": "92h", "fail_first": 0, "status": "51h", "error": 4}]},
    "download-timeout": {"faults": [{"command": "92h", "fail_first": 1, "win_error": 121}]},
    "rejects-images": {"reject_images": True},
    "never-back": {"restart_ms": 3600000},
    "slow-commands": {"latency_us": 20000},
}
NVME_FAULTS = {
    "none": {},
    "identify-late": {"faults": [{"request": "identify", "fail_first": 2, "win_error": 1117}]},
    "info-refused": {"faults": [{"request": "info", "fail_first": 0, "return_code": 1}]},
    "download-fails": {"faults": [{"request": "download", "fail_first": 0, "return_code": 3}]},
    "activate-retry": {"faults": [{"request": "activate", "fail_first": 3, "win_error": 1117}]},
    "activate-pending": {"activate_return_code": 32},
    "rejects-images": {"reject_images": True},
    "one-read-only-slot": {"slot_count": 1, "active_slot": 1, "slot_revisions": []},
}
CSMI_FAULTS = {
    "none": None,
    "phy-table-once": {"control_code": 20, "fail_first": 1, "return_code": 3},
    "phy-table-dead": {"control_code": 20, "fail_first": 0, "return_code": 3},
}


def load(name):
    with open(os.path.join(MACHINES, name)) as f:
        return json.load(f)


def serial(rng, prefix):
    return prefix + "".join(rng.choice("0123456789") for _ in range(11))


def sata_drive(d, rng, model, revision, fault):
    d = copy.deepcopy(d)
    d.update({"model": model, "revision": revision, "serial": serial(rng, "KS6A"),
              "ppid": "CN0" + serial(rng, "KS6A") + "00A01"})
    d.pop("faults", None)
    d.update(copy.deepcopy(SATA_FAULTS[fault]))
    return d


def nvme_drive(d, rng, model, revision, fault):
    d = copy.deepcopy(d)
    d.update({"model": model, "revision": revision, "serial": serial(rng, "KN9A"),
              "slot_revisions": ["KN9R0100", revision, ""], "slot_count": 3, "active_slot": 2})
    d.pop("faults", None)
    d.update(copy.deepcopy(NVME_FAULTS[fault]))
    if fault == "one-read-only-slot":
        d["slot_revisions"] = [revision]
    return d


def with_drive(machine, bus_type, make):
    for disk in machine["disks"]:
        if disk.get("bus_type") == bus_type and disk.get("drive"):
            disk["drive"] = make(disk["drive"])
            if disk.get("product_id"):
                disk["product_id"] = disk["drive"]["model"][:40]
            if disk.get("product_revision"):
                disk["product_revision"] = disk["drive"]["revision"]
            return machine
    raise ValueError("no drive on bus type %d" % bus_type)


def fault_of(rng, faults):
    # Most machines of a fleet are healthy: half of them have no fault at all.
    return "none" if rng.random() < 0.5 else rng.choice([f for f in faults if f != "none"])


def variant(rng):
    route = rng.choice(["sata-ahci", "sata-sat", "sata-scsi", "sata-rst", "nvme-inbox", "nvme-rst15", "nvme-rst13", "csmi"])
    if route.startswith("sata"):
        model, revision, fault = rng.choice(SATA_MODELS), rng.choice(SATA_REVISIONS), fault_of(rng, SATA_FAULTS)
        base = load("rst-sata.json" if route == "sata-rst" else "default.json")

        def make(d):
            d = sata_drive(d, rng, model, revision, fault)
            if route == "sata-sat":
                d["transports"] = ["sat"]
            elif route == "sata-scsi":
                d["transports"] = ["scsi_cc"]
            return d
        m = with_drive(base, 8 if route == "sata-rst" else 11, make)
    elif route.startswith("nvme"):
        model, revision, fault = rng.choice(NVME_MODELS), rng.choice(NVME_REVISIONS), fault_of(rng, NVME_FAULTS)
        base = load({"nvme-inbox": "nvme-inbox.json", "nvme-rst15": "rst15-nvme.json", "nvme-rst13": "rst13-nvme.json"}[route])
        m = with_drive(base, 17 if route == "nvme-inbox" else 8, lambda d: nvme_drive(d, rng, model, revision, fault))
        for node in m["device_tree"]["nodes"]:
            if node.get("friendly_name", "").startswith("KESTREL KN900"):
                node["friendly_name"] = model
    else:
        model, revision, fault = rng.choice(SATA_MODELS), rng.choice(SATA_REVISIONS), fault_of(rng, CSMI_FAULTS)
        m = load("csmi-raid.json")
        ctl = m["csmi_controllers"][0]
        for phy in ctl["phys"]:
            if phy.get("drive"):
                phy["drive"] = sata_drive(phy["drive"], rng, model, revision, "none")
        if CSMI_FAULTS[fault]:
            ctl["faults"] = [CSMI_FAULTS[fault]]
    m["name"] = "Generated: %s, %s %s, %s" % (route, model, revision, fault)
    return "%s-%s-%s-%s" % (route, model.split(" ", 1)[1].replace(" ", "_"), revision, fault), m


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--with-machines", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    rng = random.Random(a.seed)
    for i in range(1, a.count + 1):
        name, m = variant(rng)
        with open(os.path.join(a.out, "v%04d-%s.json" % (i, name)), "w") as f:
            json.dump(m, f, indent=1)
    if a.with_machines:
        for n in sorted(os.listdir(MACHINES)):
            if n.endswith(".json"):
                shutil.copy(os.path.join(MACHINES, n), os.path.join(a.out, n))
    print("%d machine descriptions in %s" % (a.count + (len([n for n in os.listdir(MACHINES) if n.endswith(".json")]) if a.with_machines else 0), a.out))


if __name__ == "__main__":
    main()
