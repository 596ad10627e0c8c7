#!/usr/bin/python3
"""Deliberate faults, one at a time, against the whole test suite.

Each fault in faults.txt names a file, an exact text found once in it and its
replacement. Every slot holds its own copy of the tree and its own build
directory; a fault is applied to the copy, rebuilt, run against the suite
(stopping at the first failing test), then reverted. The table at the end says
which faults the suite caught.

    tests/faults/run_faults.py --slots 3 --jobs 4
    tests/faults/run_faults.py --only client,tray-03 --slots 1
    tests/faults/run_faults.py --check
"""

import argparse
import dataclasses
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


@dataclasses.dataclass
class Fault:
    id: str
    area: str
    file: str
    breaks: str
    old: str
    new: str
    line: int


@dataclasses.dataclass
class Outcome:
    fault: Fault
    result: str  # caught, missed, no-build, refused
    test: str = ""
    seconds: float = 0.0


def parse_list(path):
    """Blocks of '== id | area | file', 'breaks: ...', '- old' and '+ new' lines."""
    faults, cur = [], None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("=="):
                parts = [p.strip() for p in line[2:].split("|")]
                if len(parts) != 3 or not all(parts):
                    sys.exit(f"{path}:{number}: expected '== id | area | file'")
                cur = {"id": parts[0], "area": parts[1], "file": parts[2],
                       "breaks": "", "old": [], "new": [], "line": number}
                faults.append(cur)
            elif cur is None or line.startswith("#") or not line.strip():
                continue
            elif line.startswith("breaks:"):
                cur["breaks"] = line[len("breaks:"):].strip()
            elif line[0] in "-+":
                text = line[2:] if line[1:2] == " " else line[1:]
                cur["old" if line[0] == "-" else "new"].append(text)
            else:
                sys.exit(f"{path}:{number}: a line starts with '==', 'breaks:', '-', '+' or '#'")
    out, seen = [], set()
    for c in faults:
        if c["id"] in seen:
            sys.exit(f"{path}:{c['line']}: fault id {c['id']} given twice")
        seen.add(c["id"])
        if not c["old"]:
            sys.exit(f"{path}:{c['line']}: fault {c['id']} has no '-' text")
        out.append(Fault(c["id"], c["area"], c["file"], c["breaks"],
                         "\n".join(c["old"]), "\n".join(c["new"]), c["line"]))
    return out


def check(fault, tree):
    """None when the fault's text is found exactly once, else why it is refused."""
    path = os.path.join(tree, fault.file)
    if not os.path.isfile(path):
        return "file not found"
    with open(path, encoding="utf-8") as f:
        count = f.read().count(fault.old)
    return None if count == 1 else f"text found {count} times"


def tree_files():
    """The tree's files: git's list in a checkout; in a copy without git (such
    as a slot's own tree, where the suite runs this script too), every file
    outside build directories."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True)
    if listed.returncode == 0:
        return [p for p in listed.stdout.decode().split("\0") if p and os.path.isfile(os.path.join(ROOT, p))]
    files = []
    for base, dirs, names in os.walk(ROOT):
        if "CMakeCache.txt" in names:
            dirs[:] = []
            continue
        dirs[:] = [d for d in dirs if d != ".git"]
        files += [os.path.relpath(os.path.join(base, n), ROOT) for n in names]
    return files


def sync_copy(dest, files):
    """Mirror the working tree into dest, touching only files that differ, so builds stay incremental."""
    wanted = set(files)
    for rel in files:
        src, dst = os.path.join(ROOT, rel), os.path.join(dest, rel)
        if os.path.isfile(dst):
            with open(src, "rb") as a, open(dst, "rb") as b:
                if a.read() == b.read():
                    continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        # A fresh modification time: the file's own may be older than the
        # objects a fault left behind, which would then pass for up to date.
        shutil.copyfile(src, dst)
        shutil.copymode(src, dst)
    for base, dirs, names in os.walk(dest):
        for name in names:
            rel = os.path.relpath(os.path.join(base, name), dest)
            if rel not in wanted:
                os.remove(os.path.join(base, name))


# Set in the environment of every process this script starts, and inherited
# by all they start: "<script pid>:<slot dir>:<run number>;", so a run's
# mark is no prefix of another's and two scripts never end each other's runs.
RUN_MARK = "RAVO_FAULT_RUN"


def marked_processes(prefix):
    """The pids of live processes whose RUN_MARK begins with `prefix`. A test
    process may leave the process group it was started in, or outlive the
    ctest that started it (a daemon that the application started keeps
    running when its test fails before noting its pid): never this mark."""
    wanted = ("%s=%s" % (RUN_MARK, prefix)).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if any(e.startswith(wanted) for e in env):
            found.append(int(name))
    return found


def end_marked(prefix, grace=5.0):
    """SIGTERM to every process whose mark begins with `prefix`, then SIGKILL
    to those still marked after `grace` seconds. Each signal goes to a pid
    just seen carrying the mark, never to one that may have been reused."""
    for attempt, sig in ((0, signal.SIGTERM), (1, signal.SIGKILL)):
        pids = marked_processes(prefix)
        if attempt:
            deadline = time.monotonic() + grace
            while pids and time.monotonic() < deadline:
                time.sleep(0.1)
                pids = marked_processes(prefix)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass


def end_group(p):
    """Ends the process group of `p`, which this script started, with every
    test process still in it (a sandbox may outlive ctest itself)."""
    try:
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if p.poll() is None:
        p.wait()


class Runs:
    """Every process this script starts: each in a session of its own with its
    mark, and ended with all it started once it is done, or when the script
    stops."""

    def __init__(self):
        self.lock = threading.Lock()
        self.live = {}  # Popen -> mark
        self.count = 0
        self.stopping = threading.Event()

    def start(self, slot_dir, args, **kwargs):
        with self.lock:
            if self.stopping.is_set():
                raise RuntimeError("stopping")
            self.count += 1
            mark = "%d:%s:%d;" % (os.getpid(), slot_dir, self.count)
            p = subprocess.Popen(args, env=dict(os.environ, **{RUN_MARK: mark}), start_new_session=True, **kwargs)
            self.live[p] = mark
            return p

    def end(self, p):
        """After `p` ended or is to end: its group, then whatever carries its mark."""
        end_group(p)
        with self.lock:
            mark = self.live.pop(p, None)
        if mark:
            end_marked(mark)

    def stop(self):
        """No new process; every live one ended, then anything left of any run."""
        self.stopping.set()
        with self.lock:
            live = list(self.live)
        for p in live:
            self.end(p)
        end_marked("%d:" % os.getpid())


RUNS = Runs()


FAILED = re.compile(r"Test\s+#\d+:\s+(\S+)\s+\.*\s*(\*\*\*\w+|Failed|Not Run|Exception)")


class Slot:
    def __init__(self, index, work, jobs, log, exclude=None):
        self.dir = os.path.join(work, f"slot-{index}")
        self.src = os.path.join(self.dir, "src")
        self.build = os.path.join(self.dir, "build")
        self.jobs = jobs
        self.log = log
        self.index = index
        self.exclude = exclude

    def run(self, args):
        with open(self.log, "a") as log:
            log.write(f"\n$ {' '.join(args)}\n")
            log.flush()
            p = RUNS.start(self.dir, args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                out, _ = p.communicate()
            finally:
                RUNS.end(p)
            log.write(out)
            return p.returncode, out

    def prepare(self, files):
        os.makedirs(self.src, exist_ok=True)
        sync_copy(self.src, files)
        # No benchmarks: no test runs them, and every fault would rebuild them.
        rc, _ = self.run(["cmake", "-S", self.src, "-B", self.build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                          "-DRAVO_BUILD_TESTS=ON", "-DRAVO_BUILD_BENCH=OFF"])
        if rc:
            raise RuntimeError(f"slot {self.index}: configure failed, see {self.log}")
        rc, _ = self.compile()
        if rc:
            raise RuntimeError(f"slot {self.index}: the clean tree does not build, see {self.log}")

    def compile(self):
        return self.run(["cmake", "--build", self.build, f"-j{self.jobs}"])

    def ctest(self, only=None, out=subprocess.PIPE):
        """A ctest run of the whole suite (or one test), started in a session of its own,
        its output to `out`; the caller ends it with RUNS.end."""
        args = ["ctest", "--test-dir", self.build, f"-j{self.jobs}"]
        if only:
            args += ["-R", f"^{re.escape(only)}$"]
        elif self.exclude:
            args += ["-E", self.exclude]
        with open(self.log, "a") as log:
            log.write(f"\n$ {' '.join(args)}\n")
        return RUNS.start(self.dir, args, stdout=out, stderr=subprocess.STDOUT, text=True)

    def fails_alone(self, test):
        # Into the log, not a pipe: the run is over when ctest is, whatever
        # a process it left behind still holds.
        with open(self.log, "a") as log:
            p = self.ctest(only=test, out=log)
            try:
                p.wait()
            finally:
                RUNS.end(p)
        return p.returncode != 0

    def caught_by(self):
        """The suite's first failing test that fails again when run alone.

        The first such failure ends the whole run at once (ctest's own
        --stop-on-failure waits for the tests already running, the longest of
        which take minutes). A test that passes when run again alone failed by
        chance: the suite goes on without counting it.
        """
        p = self.ctest()
        caught = None
        try:
            with open(self.log, "a") as log:
                for line in p.stdout:
                    log.write(line)
                    log.flush()
                    if not (m := FAILED.search(line)):
                        continue
                    if self.fails_alone(m.group(1)):
                        caught = m.group(1)
                        break
                    log.write(f"\n(failed by chance, not counted: {m.group(1)})\n")
        finally:
            RUNS.end(p)
            p.stdout.close()
        return caught

    def try_fault(self, fault):
        path = os.path.join(self.src, fault.file)
        with open(path, encoding="utf-8") as f:
            clean = f.read()
        start = time.monotonic()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(clean.replace(fault.old, fault.new, 1))
            rc, _ = self.compile()
            if rc:
                return Outcome(fault, "no-build", seconds=time.monotonic() - start)
            test = self.caught_by()
            result = "caught" if test else "missed"
            return Outcome(fault, result, test or "", time.monotonic() - start)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(clean)


def print_table(outcomes, out=sys.stdout):
    w = max([len(o.fault.id) for o in outcomes] + [2])
    a = max([len(o.fault.area) for o in outcomes] + [4])
    print(f"{'id':<{w}}  {'area':<{a}}  {'result':<8}  {'secs':>5}  first failing test / what it breaks", file=out)
    for o in outcomes:
        detail = o.test if o.result == "caught" else o.fault.breaks
        print(f"{o.fault.id:<{w}}  {o.fault.area:<{a}}  {o.result:<8}  {o.seconds:5.0f}  {detail}", file=out)
    print(file=out)
    areas = {}
    for o in outcomes:
        areas.setdefault(o.fault.area, []).append(o)
    for area, group in list(areas.items()) + [("total", outcomes)]:
        run = [o for o in group if o.result in ("caught", "missed")]
        caught = sum(o.result == "caught" for o in run)
        pct = 100.0 * caught / len(run) if run else 0.0
        other = len(group) - len(run)
        extra = f"  ({other} refused or not built)" if other else ""
        print(f"{area:<{max(a, 5)}}  {caught:3d} of {len(run):3d} caught  {pct:5.1f}%{extra}", file=out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", default=os.path.join(HERE, "faults.txt"))
    ap.add_argument("--only", help="comma-separated fault ids or areas")
    ap.add_argument("--slots", type=int, default=3, help="faults tried side by side")
    ap.add_argument("--jobs", type=int, default=4, help="build and ctest jobs per slot")
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), f"ravo-faults-{os.getuid()}"),
                    help="where the slots' copies and builds live (kept between runs)")
    ap.add_argument("--baseline", action="store_true", help="first run the clean suite in every slot")
    ap.add_argument("--exclude", help="a ctest -E regex of tests that fail on the clean tree here, so prove nothing")
    ap.add_argument("--check", action="store_true", help="only check that every fault's text is found once")
    ap.add_argument("--table", help="also write the table to this file")
    opts = ap.parse_args()

    faults = parse_list(opts.list)
    if opts.only:
        keys = set(opts.only.split(","))
        faults = [f for f in faults if f.id in keys or f.area in keys]
    refused = [(f, why) for f in faults if (why := check(f, ROOT))]
    for f, why in refused:
        print(f"refused {f.id} ({f.file}, list line {f.line}): {why}", file=sys.stderr)
    if opts.check:
        print(f"{len(faults) - len(refused)} of {len(faults)} faults apply")
        return 1 if refused else 0
    if not faults:
        sys.exit("no fault selected")

    os.makedirs(opts.work, exist_ok=True)
    files = tree_files()
    todo = queue.Queue()
    for f in faults:
        if not any(f is r for r, _ in refused):
            todo.put(f)
    outcomes = [Outcome(f, "refused", why) for f, why in refused]
    lock = threading.Lock()
    errors = []

    def worker(index):
        slot = Slot(index, opts.work, opts.jobs, os.path.join(opts.work, f"slot-{index}.log"), opts.exclude)
        open(slot.log, "w").close()
        try:
            slot.prepare(files)
            if opts.baseline and (test := slot.caught_by()):
                raise RuntimeError(f"slot {index}: the clean suite fails at {test}, see {slot.log}")
        except (RuntimeError, subprocess.SubprocessError) as e:
            errors.append(str(e))
            return
        while not RUNS.stopping.is_set():
            try:
                fault = todo.get_nowait()
            except queue.Empty:
                return
            try:
                o = slot.try_fault(fault)
            except RuntimeError:  # the script is stopping
                return
            with lock:
                outcomes.append(o)
                print(f"[{len(outcomes)}/{len(faults)}] {o.fault.id}: {o.result} {o.test} ({o.seconds:.0f} s)",
                      flush=True)

    # A stop (Ctrl-C, SIGTERM) ends every run of every slot before the script goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(max(1, opts.slots))]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        RUNS.stop()
    for e in errors:
        print(e, file=sys.stderr)
    order = {f.id: i for i, f in enumerate(faults)}
    outcomes.sort(key=lambda o: order[o.fault.id])
    print()
    print_table(outcomes)
    if opts.table:
        with open(opts.table, "w") as out:
            print_table(outcomes, out)
    return 1 if errors or refused or any(o.result == "no-build" for o in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
