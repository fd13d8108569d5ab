"""What a set of processes cost, read from /proc over every thread they have:
time on a CPU from schedstat (nanoseconds, not 10 ms ticks), wakeups as
context switches (voluntary and not), and peak resident memory."""
import os
import time


def _tasks(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return []


def cpu_ns(pid):
    total = 0
    for tid in _tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def switches(pid):
    total = 0
    for tid in _tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    """Each thread's name, CPU ns and context switches, by thread id."""
    found = {}
    for tid in _tasks(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                sw = sum(int(line.split()[1]) for line in f
                         if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except (FileNotFoundError, ProcessLookupError):
            continue
        found[tid] = (name, cpu, sw)
    return found


class Sample:
    """CPU and wakeups of the pids from construction to stop(), in all and by thread."""

    def __init__(self, pids):
        self.pids = list(pids)
        self.before = {p: threads(p) for p in self.pids}
        self.t0 = time_now()

    def stop(self):
        wall = time_now() - self.t0
        cpu = wakeups = 0
        by_thread = []
        for p in self.pids:
            for tid, (name, c, sw) in threads(p).items():
                _, c0, sw0 = self.before[p].get(tid, (name, 0, 0))
                cpu += c - c0
                wakeups += sw - sw0
                by_thread.append((f"{p}/{name}", 1000 * (c - c0) / 1e9 / wall, (sw - sw0) / wall))
        return {"cpu_ms_per_s": 1000 * cpu / 1e9 / wall, "wakeups_per_s": wakeups / wall, "wall": wall,
                "threads": by_thread}


def time_now():
    return time.monotonic()


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]
