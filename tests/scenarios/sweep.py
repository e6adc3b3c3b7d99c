#!/usr/bin/env python3
"""The fault sweep: every update road run again with one call of the simulated Windows failing.

Each road of docs/sweep-roads.json is the first run of a scenario (tests/scenarios/cases/). The
sweep packs its package once (the scenario runner's packing), runs it once with the record of calls
on (KESTREL_SIM_CALLS) to count its fault points, then once more per fault point with that one call
failing (the machine's windows.faults, docs/sim-machine.md): the n-th device open, DeviceIoControl
(failing, or answering a short or a zeroed reply), registry write, file write or thread creation.
After every run it checks what a deployment system and the machine are left with (docs/scenarios.md,
"The fault sweep").

    tests/scenarios/sweep.py                 # every fault point of every road
    tests/scenarios/sweep.py --sample        # every point of the roads marked so, a sample of the others
    tests/scenarios/sweep.py --road nvme-inbox --point "device_io_control 7 zeroed" --keep
"""
import argparse
import concurrent.futures
import datetime
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

import run as scenarios

HERE = scenarios.HERE
ROOT = scenarios.ROOT
ROADS_FILE = os.path.join(ROOT, "docs", "sweep-roads.json")

# How each kind of call fails. A DeviceIoControl also goes through and answers short or zeroed.
VARIANTS = {
    "create_file": [("error", 5)],              # ERROR_ACCESS_DENIED
    "device_io_control": [("error", 1117), ("reply", "short"), ("reply", "zeroed")],  # ERROR_IO_DEVICE
    "registry_write": [("error", 5)],
    "file_write": [("error", 112)],             # ERROR_DISK_FULL
    "create_thread": [("error", 8)],            # ERROR_NOT_ENOUGH_MEMORY
}
SESSION_MANAGER = "system\\currentcontrolset\\control\\session manager"
SANITIZER_MARKS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "LeakSanitizer", "runtime error:")
REAL_SECONDS = 60          # a run that takes longer has hung
VIRTUAL_SECONDS = 3600     # a run whose virtual clock went further did not end as it should


def variant_name(v):
    return str(v[1]) if v[0] == "reply" else f"error{v[1]}"


def parse_variant(text):
    if text in ("short", "zeroed"):
        return ("reply", text)
    if text.startswith("error"):
        return ("error", int(text[5:]))
    raise ValueError(f"not a variant: {text} (errorN, short, zeroed)")


class Road:
    """One road: its scenario's machine and packed program, its table entry, its baseline."""

    def __init__(self, name, entry, runner, work):
        self.name = name
        self.entry = entry
        sc = json.load(open(os.path.join(HERE, "cases", entry["scenario"] + ".json")))
        self.run = sc["runs"][entry.get("run", 0)]
        self.state_files = sc.get("state_files", {})
        os.makedirs(work)
        self.machine, _, self.exe = runner.prepare(sc, work)
        if "machine" in entry:
            self.machine = scenarios.merge_patch(self.machine, entry["machine"])
        self.work = work
        self.codes = {int(c) for c in entry["codes"]}
        self.success = entry["success"]
        self.baseline = None   # the exit code without a fault
        self.last_log_append = None  # the number of the last file write that appends to the log
        self.described = described_revisions(self.machine)
        self.boot_before = boot_execute(self.machine_registry())

    def machine_registry(self):
        """The registry the machine description seeds, as registry_values reads a state's."""
        out = {}
        for key, values in self.machine.get("windows", {}).get("registry", {}).items():
            k = key.lower()
            for prefix in ("hklm\\", "hkey_local_machine\\"):
                if k.startswith(prefix):
                    k = k[len(prefix):]
            out[k.rstrip("\\")] = {n.lower(): v for n, v in values.items()}
        return out


def described_revisions(machine):
    revs = {}
    for d in machine.get("disks", []):
        if isinstance(d.get("drive"), dict) and "serial" in d["drive"]:
            revs[d["drive"]["serial"]] = d["drive"].get("revision")
    for c in machine.get("csmi_controllers", []):
        for p in c.get("phys", []):
            if isinstance(p.get("drive"), dict) and "serial" in p["drive"]:
                revs[p["drive"]["serial"]] = p["drive"].get("revision")
    return revs


def boot_execute(registry):
    """BootExecute's entries from registry_values-shaped data (None: no such value)."""
    v = registry.get(SESSION_MANAGER, {}).get("bootexecute")
    if v is None:
        return None
    if isinstance(v, list):
        return v
    if isinstance(v, dict) and "hex" in v:
        data = bytes.fromhex(v["hex"])
        # The state keeps texts in UTF-8, each with its zero, then the closing zero.
        return [s.decode("utf-8", "replace") for s in data.split(b"\0") if s]
    return [v]


def state_registry(state):
    """registry.json of a state, with REG_MULTI_SZ values kept as {"hex"} (boot_execute reads them)."""
    return scenarios.registry_values(state)


def log_paths(machine):
    temp = machine["windows"].get("directories", {}).get("temp", "C:\\Users\\Operator\\AppData\\Local\\Temp\\")
    base = temp[: temp.find("Temp")] if "Temp" in temp else temp[:3]
    return temp + "KestrelLog.txt", base.rstrip("\\") + "\\KestrelLog.zip"


def last_line(text):
    lines = [l.rstrip("\r") for l in text.split("\n")]
    lines = [l for l in lines if l.strip()]
    return lines[-1] if lines else ""


def same_path(a, b):
    norm = lambda p: "\\".join(x for x in p.replace("/", "\\").lower().split("\\") if x)
    return norm(a) == norm(b)


def virtual_seconds(machine, state):
    start = machine.get("windows", {}).get("start_time", "2026-12-10T09:30:00")
    try:
        now = json.load(open(os.path.join(state, "clock.json")))["now"]
        return (datetime.datetime.fromisoformat(now) - datetime.datetime.fromisoformat(start)).total_seconds()
    except (OSError, KeyError, ValueError):
        return None


def check(road, res, state, record, fault):
    """What is wrong with this run's end; [] when nothing."""
    problems = []
    code = res["code"]
    if res.get("timeout"):
        return [f"did not end within {REAL_SECONDS} s"]
    if code < 0:
        problems.append(f"killed by signal {-code} (a crash)")
    marks = [m for m in SANITIZER_MARKS if m in res["stderr"]]
    if marks:
        at = res["stderr"].find(marks[0])
        problems.append("sanitizer report: " + res["stderr"][at:at + 300].replace("\n", " | "))
    if problems:
        return problems
    seconds = virtual_seconds(road.machine, state)
    if seconds is None:
        problems.append("no clock.json: the run did not save its state")
    elif seconds > VIRTUAL_SECONDS:
        problems.append(f"the virtual clock ran {seconds:.0f} s")
    if code not in road.codes:
        problems.append(f"exit code {code} is not one this road may end with ({sorted(road.codes)})")

    # The run's log: the archive and any text log left beside it.
    text_path, zip_path = log_paths(road.machine)
    exit_line = f": EXIT_ERROR: 0x{code & 0xFFFFFFFF:X}"
    hits_log = fault is not None and fault["call"] == "file_write" and \
        (same_path(fault.get("path", ""), text_path) or same_path(fault.get("path", ""), zip_path))
    archive, plain = None, None
    zhost = scenarios.host_path(state, zip_path)
    if zhost:
        try:
            with zipfile.ZipFile(zhost) as z:
                archive = z.read("KestrelLog.txt", pwd=scenarios.LOG_ARCHIVE_PASSWORD).decode("latin-1")
        except (zipfile.BadZipFile, RuntimeError, KeyError, OSError) as e:
            problems.append(f"the log archive cannot be read: {e}")
    thost = scenarios.host_path(state, text_path)
    if thost:
        plain = open(thost, "rb").read().decode("latin-1")

    # Drives: the targeted ones show the target or what they had; every other one is unchanged.
    dpath = os.path.join(state, "drives.json")
    drives = {}
    if os.path.exists(dpath):
        try:
            drives = json.load(open(dpath))
        except ValueError as e:
            problems.append(f"drives.json is not valid JSON: {e}")
        if not isinstance(drives, dict):
            problems.append("drives.json is not an object")
            drives = {}
        for serial, d in drives.items():
            ok = isinstance(d, dict) and isinstance(d.get("revision", ""), str) and len(d.get("revision", "")) <= 8 \
                and isinstance(d.get("erases", 0), int) and d.get("erases", 0) >= 0
            if not ok:
                problems.append(f"drives.json: {serial}: not a valid drive state: {d}")
    targets = road.entry.get("shows", {}).get("drives", {})
    for serial, before in road.described.items():
        d = drives.get(serial, {}) if isinstance(drives.get(serial), dict) else {}
        rev = d.get("revision", before)
        if d.get("erases", 0):
            problems.append(f"drive {serial} was erased")
        if serial in targets:
            if rev not in (before, targets[serial]):
                problems.append(f"drive {serial} shows {rev!r}, neither {before!r} nor the target {targets[serial]!r}")
            # An automatic run updates the drives its start-up scan listed: a drive whose identity
            # that scan never read (its disk did not open) is not one of them.
            scan = ((archive or "") + (plain or "")).split("END SCANNING", 1)[0]
            unlisted = road.entry.get("shows", {}).get("listed_only") and not any(
                "IDENTIFY(" in l and serial in l for l in scan.split("\n"))
            if code == road.success and rev != targets[serial] and not unlisted:
                problems.append(f"exit {code} but drive {serial} shows {rev!r}, not the target {targets[serial]!r}")
        elif rev != before:
            problems.append(f"drive {serial}, which the road does not target, changed from {before!r} to {rev!r}")

    shows = road.entry.get("shows", {})
    if code == road.success:
        for winpath in shows.get("files", []):
            if not scenarios.host_path(state, winpath):
                problems.append(f"exit {code} but {winpath} is missing")
    reg = state_registry(state)
    before = road.boot_before
    after = boot_execute(reg) if os.path.exists(os.path.join(state, "registry.json")) else before
    for e in before or []:
        if after is None or e not in after:
            problems.append(f"BootExecute lost {e!r}: {after}")
    # A result key is what a detection rule believes: it may only name a revision the drive shows,
    # and only after a run that ended well.
    for key, spec in shows.get("result_keys", {}).items():
        value = reg.get(key.lower().rstrip("\\"), {}).get(spec["value"].lower())
        if value is None:
            continue
        d = drives.get(spec["drive"], {}) if isinstance(drives.get(spec["drive"]), dict) else {}
        rev = d.get("revision", road.described.get(spec["drive"]))
        if code != road.success:
            problems.append(f"exit {code} but {key}\\{spec['value']} is written ({value!r})")
        elif value != rev:
            problems.append(f"{key}\\{spec['value']} is {value!r} but drive {spec['drive']} shows {rev!r}")
    ours = shows.get("boot_entry")
    if ours and code == road.success and (after is None or ours not in after):
        problems.append(f"exit {code} but BootExecute lacks {ours!r}: {after}")

    # The log: the archive's last line is this exit code's line; a fault in the log or the archive
    # itself leaves the code as it was and the text log kept.
    if hits_log:
        if road.baseline is not None and code != road.baseline:
            problems.append(f"a fault in the log changed the exit code from {road.baseline} to {code}")
        kept = archive if archive is not None else plain
        if kept is None:
            problems.append("neither the log archive nor the text log is there")
        elif not last_line(kept).endswith(exit_line):
            # Only the lost line itself may be missing: the exit line, the last one the run writes.
            if not (fault.get("what") == "append" and fault.get("n") == road.last_log_append):
                problems.append(f"the log's last line is {last_line(kept)!r}, not the exit-code line")
    elif archive is None:
        problems.append("no log archive")
    elif not last_line(archive).endswith(exit_line):
        problems.append(f"the archive's last line is {last_line(archive)!r}, not '...{exit_line}'")
    return problems


class Sweep:
    def __init__(self, args):
        self.args = args
        self.runner = scenarios.Runner(args.build, False, False)
        self.work = tempfile.mkdtemp(prefix="kestrel-sweep-")
        self.table = json.load(open(ROADS_FILE))["roads"]
        self.variants = json.loads(args.variants) if args.variants else VARIANTS

    def one_run(self, road, fault, tag, listed):
        """Runs the road once (with the fault, if any) on a fresh state; returns (res, state, record)."""
        folder = os.path.join(road.work, tag)
        os.makedirs(folder)
        state = os.path.join(folder, "state")
        os.makedirs(state)
        for path, content in road.state_files.items():
            host = os.path.join(state, "files", path[0].upper(), *[p for p in path[3:].split("\\") if p])
            os.makedirs(os.path.dirname(host), exist_ok=True)
            open(host, "w").write(content)
        machine = road.machine
        if fault is not None:
            machine = json.loads(json.dumps(machine))
            win = machine.setdefault("windows", {})
            win["faults"] = list(win.get("faults", [])) + [fault]
        mpath = os.path.join(folder, "machine.json")
        json.dump(machine, open(mpath, "w"))
        calls = os.path.join(folder, "calls.json")
        env = dict(os.environ)
        env.update({"KESTREL_SIM_MACHINE": mpath, "KESTREL_SIM_STATE": state, "KESTREL_SIM_CLOCK": "virtual",
                    "KESTREL_SIM_ANSWERS": ",".join(road.run.get("answers", [])),
                    "KESTREL_SIM_USER": ",".join(road.run.get("user", [])), "KESTREL_SIM_SHOW": "0",
                    "KESTREL_SIM_CALLS": calls, "KESTREL_SIM_CALLS_LIST": "1" if listed else "0"})
        res = {"code": None, "stderr": "", "stdout": ""}
        t0 = time.time()
        try:
            p = subprocess.run([road.exe] + road.run.get("args", []), env=env, capture_output=True, text=True,
                               errors="replace", stdin=subprocess.DEVNULL, timeout=REAL_SECONDS)
            res.update(code=p.returncode, stderr=p.stderr, stdout=p.stdout)
        except subprocess.TimeoutExpired:
            res.update(timeout=True, code=-1)
        res["seconds"] = time.time() - t0
        record = {}
        if os.path.exists(calls):
            try:
                record = json.load(open(calls))
            except ValueError:
                pass
        return res, state, record, folder

    def points(self, road, record, sample):
        """Every fault point of the counted run, or the sample the road's table entry asks for."""
        pts = []
        for c in record.get("calls", []):
            for v in self.variants.get(c["call"], []):
                pts.append((c, tuple(v)))
        want = road.entry.get("sample", "all")
        if not sample or want == "all" or len(pts) <= want:
            return pts
        # A sample that reaches every kind of call site: the first and the last call of each site
        # (kind, request, path and way of failing) first, then others at random.
        rng = random.Random(f"{self.args.seed}:{road.name}")
        groups = {}
        for p in pts:
            c, v = p
            groups.setdefault((c["call"], c.get("what", ""), c.get("path", ""), v), []).append(p)
        keys = sorted(groups, key=str)
        rng.shuffle(keys)
        chosen, seen = [], set()
        for rank in ("first", "last", "rest"):
            for k in keys:
                g = [p for p in groups[k] if id(p) not in seen]
                if not g:
                    continue
                pick = g[0] if rank == "first" else g[-1] if rank == "last" else rng.choice(g)
                seen.add(id(pick))
                chosen.append(pick)
                if len(chosen) >= want:
                    return chosen
        rest = [p for p in pts if id(p) not in seen]
        rng.shuffle(rest)
        return chosen + rest[: want - len(chosen)]

    def fault_of(self, c, v):
        f = {"call": c["call"], "nth": c["n"]}
        f[v[0]] = v[1]
        return f

    def describe(self, fault, record):
        hit = record.get("faulted", [])
        v = f"reply {fault['reply']}" if "reply" in fault else f"error {fault['error']}"
        at = " ".join(x for x in (hit[0].get("what", ""), hit[0].get("path", "")) if x) if hit else "(not reached)"
        return f"{fault['call']} #{fault['nth']} {v}: {at}".rstrip(": ")

    def count(self, name):
        """The road's package packed and its run counted: (road, summary, points)."""
        road = Road(name, self.table[name], self.runner, os.path.join(self.work, name))
        res, state, record, folder = self.one_run(road, None, "count", listed=True)
        text_path, _ = log_paths(road.machine)
        appends = [c["n"] for c in record.get("calls", []) if c["call"] == "file_write" and c.get("what") == "append"
                   and same_path(c.get("path", ""), text_path)]
        road.last_log_append = appends[-1] if appends else None
        problems = [] if res["code"] == road.success else [f"exit code {res['code']} without a fault, expected {road.success}"]
        problems += check(road, res, state, record, None)
        road.baseline = res["code"]
        out = {"road": name, "counts": record.get("counts", {}), "points": 0, "runs": 1, "failures": [], "codes": {},
               "seconds": res["seconds"]}
        if problems:
            out["failures"].append(("no fault", problems, folder))
            return road, out, []
        if not self.args.keep:
            shutil.rmtree(folder, ignore_errors=True)
        pts = self.points(road, record, self.args.sample)
        if self.args.point:
            kind, n, variant = self.args.point.split()
            pts = [({"call": kind, "n": int(n)}, parse_variant(variant))]
        out["points"] = len(pts)
        return road, out, pts

    def fault_run(self, road, i, p):
        fault = self.fault_of(*p)
        res, state, rec, folder = self.one_run(road, fault, f"p{i}", listed=False)
        hit = rec.get("faulted", [])
        problems = check(road, res, state, rec, hit[0] if hit else None)
        if not self.args.keep and not (problems and self.args.keep_failures):
            shutil.rmtree(folder, ignore_errors=True)
        what = self.describe(fault, rec)
        if problems and self.args.verbose:
            problems = problems + ["--- stderr", res["stderr"][-3000:]]
        return what, res, problems, folder


def main():
    ap = argparse.ArgumentParser(description="Kestrel fault sweep (docs/scenarios.md)")
    ap.add_argument("--build", default=os.environ.get("KESTREL_BUILD", os.path.join(ROOT, "build", "linux")))
    ap.add_argument("--sample", action="store_true", help="every point of the roads marked 'all', a sample of the others")
    ap.add_argument("--seed", default="kestrel", help="the sample's seed (default: kestrel)")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("KESTREL_JOBS", "2")))
    ap.add_argument("--road", action="append", help="only this road (repeatable)")
    ap.add_argument("--point", help='only this fault point of the road: "KIND N VARIANT", e.g. "device_io_control 7 zeroed"')
    ap.add_argument("--variants", help='how each kind of call fails instead of the usual ways, as JSON: '
                    '{"create_file": [["error", 2]], "device_io_control": [["error", 121], ["reply", "short"]]}')
    ap.add_argument("--keep", action="store_true", help="keep every run's folder")
    ap.add_argument("--keep-failures", action="store_true", help="keep the folder of every failed run")
    ap.add_argument("--verbose", action="store_true", help="print every run, and the output of a failed one")
    a = ap.parse_args()
    sweep = Sweep(a)
    names = a.road or list(sweep.table)
    for n in names:
        if n not in sweep.table:
            ap.error(f"no road {n} in {ROADS_FILE}")
    t0 = time.time()
    results = {}
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
            # Every road's packing and counting run side by side, then every fault run of every road.
            counted = list(pool.map(sweep.count, names))
            jobs = [(road, i, p) for road, _, pts in counted for i, p in enumerate(pts)]
            for road, out, _ in counted:
                results[road.name] = out
            for (road, _, _), (what, res, problems, folder) in zip(jobs, pool.map(lambda j: sweep.fault_run(*j), jobs)):
                out = results[road.name]
                out["runs"] += 1
                out["seconds"] += res["seconds"]
                code = res["code"]
                out["codes"][code] = out["codes"].get(code, 0) + 1
                if a.verbose:
                    print(f"  {road.name}: {what} -> {code}{'  FAIL' if problems else ''}", flush=True)
                if problems:
                    out["failures"].append((what, problems, folder))
    finally:
        shutil.rmtree(sweep.runner.cache, ignore_errors=True)
        # --keep-failures keeps the folder only when a run failed.
        kept = any(r["failures"] for r in results.values())
        if not (a.keep or (a.keep_failures and kept)):
            shutil.rmtree(sweep.work, ignore_errors=True)
    for n in names:
        r = results[n]
        state = "ok  " if not r["failures"] else "FAIL"
        counts = ", ".join(f"{k} {v}" for k, v in r["counts"].items() if v)
        codes = ", ".join(f"{c}: {k}" for c, k in sorted(r["codes"].items(), key=lambda x: str(x[0])))
        print(f"{state}  {n:<16} {r['points']:5} points, {r['runs']:5} runs ({r['seconds']:6.1f} s of runs)  "
              f"calls: {counts}  exit codes: {codes}")
        for what, problems, folder in r["failures"]:
            print(f"      {what}")
            for p in problems:
                print(f"          {p}")
            if a.keep or a.keep_failures:
                print(f"          (kept {folder})")
    failed = sum(len(r["failures"]) for r in results.values())
    runs = sum(r["runs"] for r in results.values())
    print(f"{runs} runs over {len(results)} roads in {time.time() - t0:.1f} s on {a.jobs} jobs: "
          f"{'no finding' if not failed else f'{failed} run(s) failed'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
