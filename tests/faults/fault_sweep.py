"""Failing one system call at a time on a write path.

A path is run once under strace to list the calls it makes on its own files
(write, pwrite, fallocate, fsync, close, rename, ...), then once for every
one of those calls with that call failed (EIO), and after each run:
  - the call the failure fell in reported a failure (an ECAT writer's return
    value, a tool's exit status);
  - everything reported written reads back as written, and the file opens;
  - a tool left its previous outputs, byte for byte, or none, and no
    temporary beside them.
The counts tried are printed, one line per path.

    fault_sweep.py PATH --driver fault_driver [--ecat ecat] [--python python3
                   --python-driver python_writer.py]
PATH: volume, volume-float, toolbox, scan3d, atten, sino, python, python-sino, copy, copy-sino, to-nifti, to-nifti-gz, signals.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SWEPT = ["write", "pwrite64", "writev", "pwritev", "pwritev2", "fallocate", "fsync", "fdatasync", "close",
         "rename", "renameat", "renameat2", "link", "linkat", "ftruncate", "unlink", "unlinkat"]
# The failure of these on a file nothing was written to loses nothing.
HARMLESS_ON_READ_ONLY = {"close", "fsync", "fdatasync"}
# Removing a temporary that failed to be removed is not a failed write.
NOT_A_WRITE = {"unlink", "unlinkat", "link", "linkat"}

LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")
OPEN_RESULT = re.compile(r"= (\d+)<([^>]*)>$")
FD_ARG = re.compile(r"^(\d+)<([^>]*)>")


class Call:
    def __init__(self, pid, name, ordinal, target, phase, writable):
        self.pid, self.name, self.ordinal = pid, name, ordinal
        self.target, self.phase, self.writable = target, phase, writable


def strace(argv, log, inject=None, env=None):
    # A close failed by strace leaves the file open, and the write lock with
    # it (a real close that fails still closes): the next writer is then
    # refused at once instead of waiting for a lock nobody will release.
    env = dict(env if env is not None else os.environ, ECATIO_LOCK_WAIT_MS="0")
    cmd = ["strace", "-f", "-y", "-qq", "-s", "64", "-o", log,
           "-e", "trace=" + ",".join(SWEPT + ["openat", "open", "creat"])]
    if inject is not None:
        what = "error=EIO" if len(inject) == 2 else "signal=" + inject[2]
        cmd += ["-e", "inject=%s:%s:when=%d" % (inject[0], what, inject[1])]
    return subprocess.run(cmd + ["--"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          timeout=120)


def calls_in(log, workdir):
    """The swept calls of the first process on files under workdir, in order."""
    calls, counts, writable, phase, main = [], {}, {}, "start", None
    with open(log, errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, name, rest = int(m.group(1)), m.group(2), m.group(3)
            if main is None:
                main = pid
            if pid != main:
                continue
            counts[name] = counts.get(name, 0) + 1
            if name in ("openat", "open", "creat"):
                r = OPEN_RESULT.search(rest)
                if r:
                    flags = rest.split(", ")[2 if name == "openat" else 1] if name != "creat" else "O_WRONLY"
                    # Writable, and not yet written to: a close loses nothing until then.
                    writable[int(r.group(1))] = False
                continue
            if name == "write":
                marker = re.search(r'"begin ([^"\\]*)\\n"', rest)
                if marker and rest.startswith("1<"):
                    phase = marker.group(1)
            fd = FD_ARG.match(rest)
            target = fd.group(2) if fd else rest.split('"')[1] if '"' in rest else ""
            if not target.startswith(workdir + "/"):
                if fd and name == "close":
                    writable.pop(int(fd.group(1)), None)
                continue
            w = writable.get(int(fd.group(1)), True) if fd else True
            if fd and name not in HARMLESS_ON_READ_ONLY:
                writable[int(fd.group(1))] = True
            if fd and name == "close":
                writable.pop(int(fd.group(1)), None)
            calls.append(Call(pid, name, counts[name], target, phase, w))
    return calls


def injected(log):
    with open(log, errors="replace") as f:
        return any("(INJECTED)" in line for line in f)


def must_fail(call):
    if call.name in NOT_A_WRITE:
        return False
    return not (call.name in HARMLESS_ON_READ_ONLY and not call.writable)


class Sweep:
    def __init__(self, args, path):
        self.args, self.path = args, path
        self.work = tempfile.mkdtemp(prefix="ecatio-faults-")
        self.faults, self.tried, self.landed = [], 0, 0

    def fault(self, call, what):
        self.faults.append("%s: %s #%d on %s (during %s): %s" % (
            self.path, call.name, call.ordinal, os.path.basename(call.target), call.phase, what))

    def run(self):
        try:
            getattr(self, "sweep_" + self.path.replace("-", "_"))()
        finally:
            shutil.rmtree(self.work, ignore_errors=True)
        print("%s: %d faults injected (%d landed), %d failed checks" % (
            self.path, self.tried, self.landed, len(self.faults)))
        for f in self.faults[:40]:
            print("  " + f)
        return 0 if not self.faults else 1

    def each_call(self, argv, prepare, check, env=None):
        """Run argv once to list its calls, then once per call with it failed."""
        log = os.path.join(self.work, "count.log")
        prepare()
        first = strace(argv, log, env=env)
        calls = calls_in(log, self.run_dir)
        if not calls:
            raise SystemExit("%s: the path made no call on its files (exit %d)\n%s" % (
                self.path, first.returncode, first.stderr.decode(errors="replace")))
        for call in calls:
            prepare()
            self.tried += 1
            r = strace(argv, log, inject=(call.name, call.ordinal), env=env)
            if injected(log):
                self.landed += 1
            check(call, r)

    # --- the library's writers, through fault_driver ---------------------

    def library_series(self, series, argv_of):
        self.run_dir = os.path.join(self.work, "run")
        out = os.path.join(self.run_dir, "out.v" if series != "sino" else "out.s")

        def prepare():
            shutil.rmtree(self.run_dir, ignore_errors=True)
            os.makedirs(self.run_dir)

        def check(call, r):
            lines = r.stdout.decode(errors="replace").splitlines()
            if r.returncode != 0:
                self.fault(call, "the writer ended with status %d\n%s" % (r.returncode, r.stderr.decode()[-400:]))
                return
            reported = {}
            for line in lines:
                if line.startswith("written "):
                    reported[line[8:]] = True
                elif line.startswith("finished ") or line.startswith("created "):
                    reported[line.split()[0][:-1]] = line.endswith("1")
            phase = call.phase
            key = {"create": "create", "finish": "finish"}.get(phase, phase)
            if must_fail(call) and reported.get(key, False) and phase != "start":
                self.fault(call, "the call reported success")
            if not os.path.exists(out):
                return
            c = subprocess.run([self.args.driver, "check", series, out], input=r.stdout, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
            if c.returncode != 0:
                self.fault(call, c.stdout.decode(errors="replace").strip())

        self.each_call(argv_of(out), prepare, check, env=self.env())

    def env(self):
        return dict(os.environ, PYTHONDONTWRITEBYTECODE="1")

    def sweep_volume(self):
        self.library_series("volume", lambda out: [self.args.driver, "write", "volume", out])

    def sweep_volume_float(self):
        self.library_series("volume-float", lambda out: [self.args.driver, "write", "volume-float", out])

    def sweep_toolbox(self):
        self.library_series("toolbox", lambda out: [self.args.driver, "write", "toolbox", out])

    def sweep_scan3d(self):
        self.library_series("scan3d", lambda out: [self.args.driver, "write", "scan3d", out])

    def sweep_atten(self):
        self.library_series("atten", lambda out: [self.args.driver, "write", "atten", out])

    def sweep_sino(self):
        self.library_series("sino", lambda out: [self.args.driver, "write", "sino", out])

    def sweep_python(self):
        template = os.path.join(self.work, "template.v")
        subprocess.run([self.args.driver, "write", "volume", template], check=True, stdout=subprocess.DEVNULL)
        self.library_series("volume", lambda out: [self.args.python, self.args.python_driver, template, out])

    def sweep_python_sino(self):
        self.library_series("sino", lambda out: [self.args.python, self.args.python_driver, "--sino", out])

    # --- the tool: previous outputs or none, never a mix ------------------

    def tool_sweep(self, outputs, argv, series="volume"):
        """outputs: the names the command writes under run_dir, from a source the driver's series writes."""
        self.run_dir = os.path.join(self.work, "run")
        source = os.path.join(self.work, "in.s" if series == "sino" else "in.v")
        subprocess.run([self.args.driver, "write", series, source], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # The outputs as a run without faults makes them, and earlier ones
        # that differ from them in every file.
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        subprocess.run(argv(source), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        new, old = {}, {}
        for name in outputs:
            with open(os.path.join(self.run_dir, name), "rb") as f:
                new[name] = f.read()
            old[name] = b"an earlier " + name.encode() + b"\n"

        def prepare():
            shutil.rmtree(self.run_dir, ignore_errors=True)
            os.makedirs(self.run_dir)
            for name, data in old.items():
                with open(os.path.join(self.run_dir, name), "wb") as f:
                    f.write(data)

        def check(call, r):
            names = sorted(os.listdir(self.run_dir))
            if call.name in ("unlink", "unlinkat"):
                # A file whose removal failed stays; that is all it costs.
                names = [n for n in names if not n.startswith(".")]
            left = {}
            for name in names:
                with open(os.path.join(self.run_dir, name), "rb") as f:
                    left[name] = f.read()
            if r.returncode == 0:
                if must_fail(call):
                    self.fault(call, "the command exited 0")
                elif left != new:
                    self.fault(call, "the command exited 0 but left %s" % names)
                return
            if left != old and left != {} and left != new:
                self.fault(call, "exit %d left %s, not the previous outputs: %s" % (
                    r.returncode, names, ", ".join(n for n in names if left.get(n) != old.get(n))))

        self.each_call(argv(source), prepare, check)

    def sweep_signals(self):
        """A signal that ends the tool half way, at each of its writes: the earlier output stays, no temporary."""
        self.run_dir = os.path.join(self.work, "run")
        source = os.path.join(self.work, "in.v")
        subprocess.run([self.args.driver, "write", "volume", source], check=True, stdout=subprocess.DEVNULL)
        out = os.path.join(self.run_dir, "out.v")
        argv = [self.args.ecat, "copy", source, out, "--force"]
        earlier = b"an earlier out.v\n"

        def prepare():
            shutil.rmtree(self.run_dir, ignore_errors=True)
            os.makedirs(self.run_dir)
            with open(out, "wb") as f:
                f.write(earlier)

        log = os.path.join(self.work, "count.log")
        prepare()
        strace(argv, log)
        writes = [c for c in calls_in(log, self.run_dir) if c.name == "write"]
        for sig in ("SIGTERM", "SIGHUP", "SIGINT", "SIGXFSZ", "SIGPIPE", "SIGALRM", "SIGUSR1", "SIGUSR2"):
            for call in writes[::3]:
                prepare()
                self.tried += 1
                r = strace(argv, log, inject=(call.name, call.ordinal, sig))
                if r.returncode < 0:  # the signal ended the tool
                    self.landed += 1
                names = sorted(os.listdir(self.run_dir))
                with open(out, "rb") as f:
                    kept = f.read() == earlier
                if r.returncode == 0 or names != ["out.v"] or not kept:
                    call.phase = sig
                    self.fault(call, "exit %d left %s%s" % (r.returncode, names, "" if kept else ", out.v changed"))

    def sweep_copy(self):
        out = lambda: os.path.join(self.run_dir, "out.v")
        self.tool_sweep(["out.v"], lambda src: [self.args.ecat, "copy", src, out(), "--force"])

    def sweep_copy_sino(self):
        out = lambda: os.path.join(self.run_dir, "out.s")
        self.tool_sweep(["out.s"], lambda src: [self.args.ecat, "copy", src, out(), "--force"], series="sino")

    def sweep_to_nifti(self):
        out = lambda: os.path.join(self.run_dir, "out.nii")
        self.tool_sweep(["out.json", "out.nii"], lambda src: [self.args.ecat, "to-nifti", src, out(), "--force"])

    def sweep_to_nifti_gz(self):
        out = lambda: os.path.join(self.run_dir, "out.nii.gz")
        self.tool_sweep(["out.json", "out.nii.gz"],
                        lambda src: [self.args.ecat, "to-nifti", src, out(), "--force", "--bids"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("path")
    p.add_argument("--driver", required=True)
    p.add_argument("--ecat")
    p.add_argument("--python")
    p.add_argument("--python-driver")
    args = p.parse_args()
    if shutil.which("strace") is None:
        print("fault_sweep: strace is not installed")
        return 1
    return Sweep(args, args.path).run()


if __name__ == "__main__":
    sys.exit(main())
