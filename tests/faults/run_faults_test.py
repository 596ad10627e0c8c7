"""run_faults.py ends every process it started: a run's whole tree once the
run is over, and everything when the script itself is stopped mid-suite.
cmake and ctest are the stand-ins of tests/faults/fake, whose ctest leaves one
process in its group and one in a session of its own each run; what is left is
found by the run's mark or the work directory in each process's environment,
or the work directory as its working directory, not by name."""
import glob
import os
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "run_faults.py")
# Two faults: the first is caught (the stand-in fails twice), the second's
# suite is still running when the script is stopped.
FAULTS = os.path.join(HERE, "fake", "faults.txt")


def processes_with(text, cwd_inside=None):
    """Live processes with `text` in their environment, or a working directory inside `cwd_inside`."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink("/proc/%s/cwd" % name)
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read()
        except OSError:
            continue
        if text.encode() in env or (cwd_inside and (cwd + os.sep).startswith(cwd_inside + os.sep)):
            found.append(int(name))
    return found


def described(pids):
    out = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                out.append("%d %s" % (pid, f.read().replace(b"\0", b" ").decode()))
        except OSError:
            pass
    return out


class EndsWhatItStarted(unittest.TestCase):
    def test_no_process_of_a_run_outlives_it_nor_any_the_script(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(stop).name):
                work = tempfile.mkdtemp(prefix="ravo-faults-test-")
                self.addCleanup(self.end_leftovers, work)
                record = os.path.join(work, "ctest-run")
                env = dict(os.environ, PATH=os.path.join(HERE, "fake") + os.pathsep + os.environ["PATH"],
                           FAKE_CTEST_RECORD=record)
                script = subprocess.Popen(["/usr/bin/python3", SCRIPT, "--list", FAULTS, "--slots", "1",
                                           "--jobs", "1", "--work", work],
                                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.addCleanup(script.stdout.close)
                deadline = time.monotonic() + 60
                while len(glob.glob(record + ".*[0-9]")) < 3:
                    if script.poll() is not None:
                        self.fail("the script ended before the second suite began: " + script.stdout.read())
                    self.assertLess(time.monotonic(), deadline, "the second suite never began")
                    time.sleep(0.05)
                marks = {}
                for path in glob.glob(record + ".*[0-9]"):
                    with open(path) as f:
                        marks[os.path.getmtime(path), path] = f.read()
                first_two = [mark for _, mark in sorted(marks.items())[:2]]
                for mark in first_two:
                    self.assertEqual(described(processes_with("RAVO_FAULT_RUN=" + mark)), [],
                                     "left running after its run")
                script.send_signal(stop)
                out, _ = script.communicate(timeout=60)
                self.assertIn("caught e2e.fake", out)
                self.assertEqual(described(processes_with(work, cwd_inside=work)), [], "left running")

    def end_leftovers(self, work):
        for pid in processes_with(work, cwd_inside=work):
            os.kill(pid, signal.SIGKILL)
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
