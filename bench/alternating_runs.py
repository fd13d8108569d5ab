"""Times whole commands side by side: one run of each in turn, the order
rotated every round, so that what the machine does meanwhile falls on all of
them alike (not N runs of one and then N of the next).
Usage: alternating_runs.py RUNS REFERENCE-NAME NAME=COMMAND...
Prints each command's median and its ratio to the reference's."""
import os
import shlex
import shutil
import statistics
import sys
import time


def time_round(commands, runs, warmup=10):
    """Spawned directly (posix_spawn, output to /dev/null) so that little but the command is timed."""
    null = os.open(os.devnull, os.O_WRONLY)
    quiet = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
    resolved = [(name, shutil.which(argv[0]) or argv[0], argv) for name, argv in commands]
    times = {name: [] for name, _ in commands}
    for r in range(warmup + runs):
        shift = r % len(resolved)
        for name, path, argv in resolved[shift:] + resolved[:shift]:
            start = time.perf_counter()
            pid = os.posix_spawn(path, argv, os.environ, file_actions=quiet)
            os.waitpid(pid, 0)
            if r >= warmup:
                times[name].append(time.perf_counter() - start)
    os.close(null)
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    runs, reference = int(sys.argv[1]), sys.argv[2]
    commands = [(arg.split("=", 1)[0], shlex.split(arg.split("=", 1)[1])) for arg in sys.argv[3:]]
    medians = time_round(commands, runs)
    base = medians[reference]
    for name, _ in commands:
        print(f"{name:<40} median {medians[name] * 1e6:8.0f} us  {medians[name] / base:6.2f}x {reference}")


if __name__ == "__main__":
    main()
