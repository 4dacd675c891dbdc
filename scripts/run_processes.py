#!/usr/bin/env python3
"""The processes of a test run: every one that the run starts stays below it, and the run can end
them all, and nothing else.

  run_processes.py keep COMMAND...  Runs COMMAND (exec, same process) as a child subreaper: a
                                    process started below it whose parent ends comes back to it
                                    rather than to init. Pseudo-terminal children (which call
                                    setsid), daemons such as the wineserver and the programs of a
                                    killed stage all stay its descendants.
  run_processes.py end PID          Ends every descendant of PID (never PID itself, never this
                                    process, never anything that is not below PID): each
                                    wineserver by `wineserver -k` in its own prefix, then SIGTERM
                                    to all, a few seconds for them to go, then the rest frozen
                                    (SIGSTOP, so that none can start another meanwhile) and
                                    killed. Prints what it ended; exits 0.

Processes are found by their parent links in /proc, signalled one by one by PID: no process group
is signalled, so the caller's group is never touched.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
TERM_GRACE_S = 5.0
KILL_WAIT_S = 5.0


def keep(command):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        sys.exit(f"run_processes: cannot become a subreaper: {os.strerror(error)}")
    # The setting stays across exec; the command is the subreaper.
    os.execvp(command[0], command)


def processes():
    """{pid: (parent, state, name)} of every process now."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                text = stat.read().decode("utf-8", "replace")
        except OSError:
            continue
        # The name is in parentheses and may hold anything, so the fields follow the last ')'.
        name = text[text.index("(") + 1 : text.rindex(")")]
        fields = text[text.rindex(")") + 2 :].split()
        found[int(entry)] = (int(fields[1]), fields[0], name)
    return found


def descendants(root):
    """{pid: name} of the living (not zombie) processes below root, this process left out."""
    table = processes()
    children = {}
    for pid, (parent, _, _) in table.items():
        children.setdefault(parent, []).append(pid)
    below, todo = {}, list(children.get(root, []))
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        if pid != os.getpid() and table[pid][1] != "Z":
            below[pid] = table[pid][2]
    return below


def signal_each(pids, number):
    for pid in pids:
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def wait_until_gone(root, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not descendants(root):
            return True
        time.sleep(0.1)
    return not descendants(root)


def wine_prefix(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            for item in environ.read().split(b"\0"):
                if item.startswith(b"WINEPREFIX="):
                    return item[len(b"WINEPREFIX=") :].decode()
    except OSError:
        pass
    return None


def end(root):
    ended = dict(descendants(root))
    if not ended:
        return
    # Each wineserver ends its own Wine processes with it.
    for pid, name in list(ended.items()):
        prefix = wine_prefix(pid) if name.startswith("wineserver") else None
        try:
            server = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if prefix:
            environment = dict(os.environ, WINEPREFIX=prefix)
            subprocess.run([server, "-k"], env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30,
                           check=False)
    signal_each(descendants(root), signal.SIGTERM)
    wait_until_gone(root, TERM_GRACE_S)
    # What is left is frozen first, so that no process starts another between look and kill.
    for _ in range(100):
        frozen = {}
        while True:
            left = descendants(root)
            ended.update(left)
            new = [pid for pid in left if pid not in frozen]
            if not new:
                break
            signal_each(new, signal.SIGSTOP)
            frozen.update((pid, True) for pid in new)
        if not frozen:
            break
        signal_each(frozen, signal.SIGKILL)
        if wait_until_gone(root, KILL_WAIT_S):
            break
    names = ", ".join(f"{name} ({pid})" for pid, name in sorted(ended.items()))
    print(f"== ended {len(ended)} processes still running: {names}", file=sys.stderr)
    left = descendants(root)
    if left:
        print(f"== still running after SIGKILL: {left}", file=sys.stderr)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "keep":
        keep(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "end":
        end(int(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
