#!/usr/bin/env python3
"""Wake-ups and CPU time per wall second of the Windows updater's waits, under Wine.

Each program runs in a pseudo-terminal as in the Wine tests; its Wine process's threads are read
from /proc/PID/task/*/schedstat (CPU time, and wake-ups: the times a thread was put on the
processor, which under Wine includes every round trip to the wineserver). Median of --windows
windows of 2 s each, taken 1 s into the wait.

  idle: vkupdate-sim.exe at a key prompt (the key read blocks), the floor of a Wine process;
  connection wait: vkupdate.exe with no EZ-USB driver, at "Device is not connected.";
  restart wait: vk_windows_probe.exe --restart-wait, the updater's WaitForRestart over the EZ-USB
    driver steps against the stand-in driver, whose recorder stays on the bus (the first phase);
    with --paused as the waits were before (a pause of 1 ms after each presence test).
With --before DIR, the connection wait of the vkupdate.exe in DIR as well.
"""

import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "wine"))
import wine_e2e as wine_cases  # noqa: E402


def threads_of(pid):
    """CPU ns and wake-ups of every thread of the process and of its children."""
    cpu = wakeups = 0
    pids = [pid]
    pids += [int(p) for p in subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                                            text=True).stdout.split()]
    for each in pids:
        for path in glob.glob(f"/proc/{each}/task/*/schedstat"):
            try:
                with open(path) as file:
                    fields = file.read().split()
                cpu += int(fields[0])
                wakeups += int(fields[2])
            except (OSError, IndexError, ValueError):
                pass
    return cpu, wakeups


def measure(pid, windows):
    """Median CPU seconds and wake-ups per wall second over the windows."""
    cpu, wake = [], []
    for _ in range(windows):
        cpu0, wake0 = threads_of(pid)
        start = time.monotonic()
        time.sleep(2)
        cpu1, wake1 = threads_of(pid)
        wall = time.monotonic() - start
        cpu.append((cpu1 - cpu0) / 1e9 / wall)
        wake.append((wake1 - wake0) / wall)
    return statistics.median(cpu), statistics.median(wake)


def program_pid(run):
    """The Wine process of the program started by the run's shell."""
    return run.child.pid


def report(name, figures):
    print(f"{name:58s} {figures[0]:.5f} CPU s/s  {figures[1]:8.1f} wake-ups/s")


def wait_in(wine, work, name, exe, args, prompt, windows):
    run = wine_cases.Run(wine, work, name, exe, args)
    try:
        run.wait_for(prompt)
        time.sleep(1)
        return measure(program_pid(run), windows)
    finally:
        run.stop()


def restart_wait(wine, work, paused, windows):
    with wine_cases.StandInDriver(wine, work):
        args = [wine.wine, wine.exe("vk_windows_probe.exe"), "--restart-wait"]
        if paused:
            args.append("--paused")
        with open(os.devnull, "rb") as null:
            process = subprocess.Popen(args, env=wine.env, cwd=work, stdin=null,
                                       stdout=subprocess.PIPE, start_new_session=True)
        try:
            process.stdout.readline()  # "waiting"
            time.sleep(1)
            return measure(process.pid, windows)
        finally:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--before", default="", help="a folder holding an earlier vkupdate.exe")
    parser.add_argument("--windows", type=int, default=5)
    args = parser.parse_args()
    wine = wine_cases.Wine(args)
    reason = wine.missing()
    if reason:
        print(reason)
        return 0
    wine.start_server()
    banner_wait = wine_cases.BANNER + wine_cases.NOT_CONNECTED
    try:
        with tempfile.TemporaryDirectory(prefix="vkupdate-wine-bench.") as work:
            prompt = (wine_cases.BANNER + wine_cases.identity("1.0", "1.3", "ABCDE12345")
                      + wine_cases.OFFER)
            report("idle: vkupdate-sim.exe at a key prompt",
                   wait_in(wine, work, "idle", wine.exe("vkupdate-sim.exe"), [], prompt,
                           args.windows))
            report("connection wait: vkupdate.exe, no driver",
                   wait_in(wine, work, "now", wine.exe("vkupdate.exe"), [], banner_wait,
                           args.windows))
            if args.before:
                report("connection wait: vkupdate.exe before (1 ms pause)",
                       wait_in(wine, work, "before", os.path.join(args.before, "vkupdate.exe"),
                               [], banner_wait, args.windows))
            report("restart wait, the recorder on the bus: now",
                   restart_wait(wine, work, False, args.windows))
            report("restart wait, the recorder on the bus: before (1 ms pause)",
                   restart_wait(wine, work, True, args.windows))
    finally:
        wine.stop_server()
    return 0


if __name__ == "__main__":
    sys.exit(main())
