#!/usr/bin/env python3
"""End-to-end runs of the cross-built Windows programs under Wine.

Each case starts vkupdate-sim.exe or vkupdate.exe with a pseudo-terminal as its console and its
standard output redirected to a file, types keys when the program has printed the prompt, and
compares the output file byte for byte: standard output is in text mode, so every line feed is
written as carriage return and line feed. The terminal itself is not compared: the Wine console
adds its own cursor sequences there.

A Wine prefix and its persistent wineserver serve the cases given to it:
  wine_e2e.py start-server | stop-server | case NAME
with --windows-build DIR (the folder holding the .exe files) and --prefix DIR.
Exit code 77 means skipped (no cross build, or no Wine), with the reason on standard output.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pexpect

SKIP = 77
BANNER = "Vorla Kesh Firmware Updater version 1.3\n\n"
NOT_CONNECTED = "Device is not connected.\nConnect device to continue or press Esc to exit.\n"
CONNECTED = "Device is connected.\n"
GUARD_TAKEN = (
    "Close all other digital recorder applications and try again.\n" "Press any key to exit.\n"
)
OFFER = "Press 'Y' to load firmware version 1.5 or other key to exit.\n"
WARNING = (
    "\r\nWARNING: Loading firmware will erase ALL data on this recorder.\r\n"
    "Press 'L' to confirm load or other key to exit.\n"
)
EXIT_KEY = "Press any key to exit.\n"

F1 = b"\x1bOP"
UP = b"\x1b[A"
ESC = b"\x1b"

PROGRAM_TIMEOUT_S = 20


def crlf(text):
    """The bytes that a text-mode standard output writes for text."""
    return text.replace("\n", "\r\n").encode("latin-1")


def identity(boot_loader, firmware, serial):
    return (
        CONNECTED
        + f"Current Boot Loader version: {boot_loader}\n"
        + f"Current firmware version: {firmware}\n"
        + f"Serial number: {serial}\n"
    )


def find_tool(name, fallback):
    found = shutil.which(name)
    if found:
        return found
    return fallback if os.access(fallback, os.X_OK) else None


class Wine:
    def __init__(self, args):
        self.build = os.path.abspath(args.windows_build)
        self.prefix = os.path.abspath(args.prefix)
        self.wine = find_tool("wine", "/usr/lib/wine/wine64")
        self.server = find_tool("wineserver", "/usr/lib/wine/wineserver")
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(
            WINEPREFIX=self.prefix,
            WINEDEBUG="-all",
            WINEDLLOVERRIDES="mscoree,mshtml=",  # no offer to install .NET or a browser engine
            TERM="xterm",
        )

    def exe(self, name):
        return os.path.join(self.build, name)

    def missing(self):
        """The reason the cases cannot run here, or None."""
        if not self.wine or not self.server:
            return "Wine is not installed (Debian package wine64): Wine tests skipped"
        for name in ("vkupdate.exe", "vkupdate-sim.exe", "vk_windows_probe.exe"):
            if not os.path.exists(self.exe(name)):
                return (
                    f"{self.exe(name)} is missing: cross-build the Windows programs first "
                    "(scripts/test.d/windows.sh does); Wine tests skipped"
                )
        return None

    def start_server(self):
        os.makedirs(self.prefix, exist_ok=True)
        # Debian's wineserver quits after each program; a persistent one makes a run cost
        # milliseconds instead of seconds. Its streams must not be ctest's, or ctest waits for it.
        # One left running by a run that stopped before its cleanup (ctest --stop-on-failure)
        # serves as well: wineserver -p then fails, and the prefix goes on with it.
        with open(os.devnull, "r+b") as null:
            subprocess.run(
                [self.server, "-p"], env=self.env, stdin=null, stdout=null, stderr=null, check=False
            )
            # The first program in a new prefix builds it (a few seconds), once per build folder.
            subprocess.run(
                [self.wine, "cmd", "/c", "exit"],
                env=self.env,
                stdin=null,
                stdout=null,
                stderr=null,
                timeout=120,
                check=False,
            )

    def stop_server(self):
        with open(os.devnull, "r+b") as null:
            subprocess.run([self.server, "-k"], env=self.env, stdin=null, stdout=null, stderr=null)


class Run:
    """One program under Wine, its console a pseudo-terminal, standard output a file."""

    def __init__(self, wine, workdir, name, exe, args=(), console=True, errors_to_console=False):
        self.out = os.path.join(workdir, name + ".out")
        self.err = os.path.join(workdir, name + ".err")
        command = [wine.wine, exe, *args]
        if console:
            line = " ".join(_quote(part) for part in command)
            shell = f"exec {line} >{_quote(self.out)}"
            if not errors_to_console:
                shell += f" 2>{_quote(self.err)}"
            self.child = pexpect.spawn(
                "/bin/sh", ["-c", shell], env=wine.env, cwd=workdir, timeout=PROGRAM_TIMEOUT_S
            )
            self.process = None
        else:
            self.child = None
            with open(self.out, "wb") as out, open(self.err, "wb") as err:
                with open(os.devnull, "rb") as null:
                    self.process = subprocess.run(
                        command,
                        env=wine.env,
                        cwd=workdir,
                        stdin=null,
                        stdout=out,
                        stderr=err,
                        timeout=PROGRAM_TIMEOUT_S,
                        start_new_session=True,  # no controlling terminal: no console at all
                    )

    def output(self):
        try:
            with open(self.out, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def wait_for(self, text):
        """Waits until standard output ends with text (the program then waits for a key)."""
        wanted = crlf(text)
        deadline = time.monotonic() + PROGRAM_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.output().endswith(wanted):
                return
            if self.child is not None and not self.child.isalive():
                break
            time.sleep(0.02)
        raise AssertionError(f"waited for {wanted!r}; the output is {self.output()!r}")

    def key(self, after, keys):
        self.wait_for(after)
        self.child.send(keys)

    def finish(self):
        if self.process is not None:
            return self.process.returncode
        try:
            self.child.expect(pexpect.EOF)
        except pexpect.TIMEOUT:
            self.child.terminate(force=True)
            raise AssertionError(f"the program did not end; output {self.output()!r}")
        # Wine lets go of the console a moment before the process ends, and close() gives a child
        # only a few tenths of a second before it kills it: on a busy machine the run would end
        # by SIGKILL instead of its own exit code. Its end is awaited here, within the same bound.
        deadline = time.monotonic() + PROGRAM_TIMEOUT_S
        while self.child.isalive() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.child.close()
        return self.child.exitstatus if self.child.signalstatus is None else -self.child.signalstatus

    def stop(self):
        if self.child is not None and self.child.isalive():
            self.child.terminate(force=True)


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def check(run, code, expected_code, expected_text):
    wanted = crlf(expected_text)
    got = run.output()
    problems = []
    if got != wanted:
        problems.append(f"standard output differs:\n  expected {wanted!r}\n  got      {got!r}")
    if code != expected_code:
        problems.append(f"exit code {code}, expected {expected_code}")
    if problems:
        with open(run.err, "rb") as err:
            problems.append(f"standard error: {err.read()!r}")
        raise AssertionError("\n".join(problems))


def report(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)


# The cases. Each gets the Wine setup and a fresh working folder.


def case_identification_declined(wine, work):
    """Identification of a recorder with old firmware; a key other than Y ends the run."""
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              ["--boot-loader", "2.10", "--firmware", "1.3", "--serial", "XY-12"])
    run.key(OFFER, b"n")
    check(run, run.finish(), 0, BANNER + identity("2.10", "1.3", "XY-12") + OFFER)


def case_identification_without_firmware(wine, work):
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), ["--firmware", "none"])
    run.key(OFFER, UP)  # a key without a character declines like any other
    expected = (BANNER + CONNECTED + "Current Boot Loader version: 1.0\n"
                "Current firmware version: unavailable.\nSerial number: ABCDE12345\n" + OFFER)
    check(run, run.finish(), 0, expected)


def whole_update(wine, work, boot_loader, boot_loader_text, exe=None, more=()):
    """The whole update through Y, L (and Y for the boot loader) and one last key."""
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", exe or wine.exe("vkupdate-sim.exe"),
              ["--boot-loader", boot_loader, "--report", report_file, *more])
    expected = BANNER + identity(boot_loader, "1.3", "ABCDE12345") + OFFER
    run.key(expected, b"Y")
    expected += WARNING
    run.key(expected, b"l")
    if boot_loader_text is not None:
        expected += ("\nIt is necessary to upgrade Boot Loader before firmware loading.\n"
                     f"Press 'Y' to upgrade Boot Loader {boot_loader} to version 2.1 "
                     "or other key to exit.\n")
        run.key(expected, b"y")
        expected += "Replacing Boot Loader...OK\n"
    expected += "Replacing firmware...OK\n" + EXIT_KEY
    run.key(expected, b" ")
    check(run, run.finish(), 0, expected)
    recorder = report(report_file)["recorder"]
    shown = {key: recorder.get(key) for key in ("bootLoaderVersion", "firmwareVersion", "serial")}
    assert shown == {
        "bootLoaderVersion": "2.1",
        "firmwareVersion": "1.5",
        "serial": "ABCDEW12345",
    }, recorder
    assert not recorder.get("bricked", False), recorder


def case_update_through_storage(wine, work):
    whole_update(wine, work, "1.0", "storage")


def case_update_through_code_memory(wine, work):
    whole_update(wine, work, "2.0", "code memory")


def case_update_boot_loader_new_enough(wine, work):
    whole_update(wine, work, "2.1", None)


def storage_run(wine, work, name, args, outcome):
    """vkupdate-sim.exe through the storage method (Y, L, Y and the last key); outcome completes
    the "Replacing Boot Loader..." line and what follows it."""
    run = Run(wine, work, name, wine.exe("vkupdate-sim.exe"), args)
    expected = BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER
    run.key(expected, b"Y")
    expected += WARNING
    run.key(expected, b"l")
    expected += ("\nIt is necessary to upgrade Boot Loader before firmware loading.\n"
                 "Press 'Y' to upgrade Boot Loader 1.0 to version 2.1 or other key to exit.\n")
    run.key(expected, b"y")
    expected += "Replacing Boot Loader..." + outcome + EXIT_KEY
    run.key(expected, b" ")
    check(run, run.finish(), 0, expected)
    return run


def case_storage_copy_kept_and_page_zero_written_back(wine, work):
    """The storage method keeps block 0 in the data folder (a name outside the code page) before
    its erase. A run whose every page write is refused names the copy on standard error; the next
    run writes page 0 back from it, and says so. Each adds one line to the record."""
    data = os.path.join(work, "Daten \u03a9")
    state = os.path.join(work, "state.json")
    args = ["--state", windows_path(state), "--data-dir", windows_path(data)]
    failed = storage_run(wine, work, "failed", args + ["--fail", "0xE1"], "Failed\n")
    copies = [name for name in os.listdir(data) if name.startswith("block0-ABCDE12345-")]
    assert len(copies) == 1, os.listdir(data)
    assert os.path.getsize(os.path.join(data, copies[0])) == 135168
    copy = windows_path(data) + "\\" + copies[0]
    page_zero = ("vkupdate-sim: page 0 of storage block 0 (the recorder's own data) could not be "
                 "written back; a copy of the block as it was is in " + copy + ". Keep that file: "
                 "the next run of the updater writes page 0 back from it.\r\n")
    wanted = ("vkupdate-sim: StorageWritePages (storage page 0) failed: refused by the recorder. "
              "Keep the recorder plugged in and run the updater again.\r\n" + page_zero)
    assert errors(failed) == wanted.encode(), f"standard error: {errors(failed)!r}"
    rerun = storage_run(wine, work, "rerun", args, "OK\nReplacing firmware...OK\n")
    wanted = ("vkupdate-sim: page 0 of storage block 0 (the recorder's own data) was found erased; "
              "it was written back from " + copy + ", kept by an earlier run.\r\n")
    assert errors(rerun) == wanted.encode(), f"standard error: {errors(rerun)!r}"
    with open(os.path.join(data, "journal.jsonl"), encoding="utf-8") as file:
        lines = [json.loads(line) for line in file]
    assert [line["pageZero"] for line in lines] == ["not written back",
                                                     "written back from an earlier copy"], lines
    assert lines[1]["restoredFrom"] == copies[0], lines


def copy_of_the_sim(wine, folder):
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, "vkupdate-sim.exe")
    shutil.copyfile(wine.exe("vkupdate-sim.exe"), exe)
    return exe


def case_update_from_a_folder_outside_the_code_page(wine, work):
    """The program's own images are read whatever its folder is called."""
    exe = copy_of_the_sim(wine, os.path.join(work, "Aufnahme \u03a9 \u65e5\u672c"))
    whole_update(wine, work, "1.0", "storage", exe)


def case_update_from_a_path_longer_than_260(wine, work):
    """... and however long its path is."""
    folder = os.path.join(work, *(["Aufnahme-" + "x" * 90] * 3))
    exe = copy_of_the_sim(wine, folder)
    assert len("Z:" + exe) > 260, exe
    whole_update(wine, work, "1.0", "storage", exe)


def case_wait_keys_then_esc(wine, work):
    """F1 and Up are read whole in the connection wait and do not end it; Esc does."""
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              ["--plug-after-ms", "never", "--report", report_file])
    run.key(BANNER + NOT_CONNECTED, F1)
    time.sleep(0.3)
    run.child.send(UP)
    time.sleep(0.3)
    run.child.send(b"q")
    time.sleep(0.3)
    assert run.child.isalive(), f"the wait ended before Esc: {run.output()!r}"
    run.child.send(ESC)
    check(run, run.finish(), 0, BANNER + NOT_CONNECTED)
    assert report(report_file)["exchanges"] == [], "no request may reach an absent recorder"


def case_wait_ends_on_arrival(wine, work):
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), ["--plug-after-ms", "700"])
    run.key(BANNER + NOT_CONNECTED + identity("1.0", "1.3", "ABCDE12345") + OFFER, b"x")
    check(run, run.finish(), 0,
          BANNER + NOT_CONNECTED + identity("1.0", "1.3", "ABCDE12345") + OFFER)


def case_guard_two_copies(wine, work):
    """A second copy finds the mutex taken, says so, waits for one key and ends with 1."""
    first = Run(wine, work, "first", wine.exe("vkupdate-sim.exe"))
    try:
        first.wait_for(OFFER)
        report_file = os.path.join(work, "second.json")
        second = Run(wine, work, "second", wine.exe("vkupdate-sim.exe"), ["--report", report_file])
        second.key(BANNER + GUARD_TAKEN, F1)
        check(second, second.finish(), 1, BANNER + GUARD_TAKEN)
        assert report(report_file)["exchanges"] == [], "the second copy sent requests"
        first.child.send(b"n")
        check(first, first.finish(), 0, BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)
    finally:
        first.stop()
    # The guard dies with its holder: the next copy runs normally.
    third = Run(wine, work, "third", wine.exe("vkupdate-sim.exe"))
    third.key(OFFER, ESC)
    check(third, third.finish(), 0, BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)


class Holder:
    """The probe holding an object of a name (--hold-denied-mutex, --hold-mutex, --hold-event)
    for the time of a case."""

    def __init__(self, wine, work, kind, name):
        with open(os.devnull, "wb") as null:
            self.process = subprocess.Popen(
                [wine.wine, wine.exe("vk_windows_probe.exe"), kind, name], env=wine.env, cwd=work,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=null)

    def __enter__(self):
        assert self.process.stdout.readline().strip() == b"held", "the probe could not hold it"
        return self

    def __exit__(self, *exception):
        self.process.stdin.close()
        self.process.wait(timeout=PROGRAM_TIMEOUT_S)


def guard_refuses(wine, work):
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), ["--report", report_file])
    run.key(BANNER + GUARD_TAKEN, b"x")
    check(run, run.finish(), 1, BANNER + GUARD_TAKEN)
    assert report(report_file)["exchanges"] == [], "the copy went on beside the holder"


def case_guard_that_may_not_be_opened(wine, work):
    """A guard mutex that this copy may not open (a copy started elevated holds it) counts as
    taken: the copy says so and sends nothing, instead of going on beside the holder. So does the
    machine's guard, held by a copy in another session (another user's), open to it or not."""
    for kind, name in (("--hold-denied-mutex", "DorvanKesh"), ("--hold-mutex", "Global\\DorvanKesh"),
                       ("--hold-denied-mutex", "Global\\DorvanKesh")):
        with Holder(wine, work, kind, name):
            guard_refuses(wine, work)


MACHINE_GUARD_REFUSED = (b"vkupdate-sim: the guard Global\\DorvanKesh is refused to this user: a "
                         b"copy of the updater started in another session of this computer "
                         b"(another user's) is not kept out. Run one copy at a time.\r\n")


def case_guard_refused_in_the_machines_namespace(wine, work):
    """Where the machine's name cannot be taken (here another kind of object has it), the run says
    so once on standard error and goes on with the session's guard."""
    with Holder(wine, work, "--hold-event", "Global\\DorvanKesh"):
        run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"))
        run.key(OFFER, b"n")
        check(run, run.finish(), 0, BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)
        assert errors(run) == MACHINE_GUARD_REFUSED, f"standard error: {errors(run)!r}"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def ends_after_a_key(run, code, stdout_text, error_line):
    """On a console of its own the program shows its message, then "Press any key to exit." on
    standard error, and waits for one key before it ends."""
    wanted = error_line + b"Press any key to exit.\r\n"
    deadline = time.monotonic() + PROGRAM_TIMEOUT_S
    while not errors(run).endswith(wanted) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert errors(run).endswith(wanted), f"standard error: {errors(run)!r}"
    time.sleep(0.5)
    assert run.child.isalive(), "the program ended without waiting for a key"
    run.child.send(F1)
    check(run, run.finish(), code, stdout_text)
    assert errors(run).endswith(wanted), f"standard error: {errors(run)!r}"


REFUSED_OPTION = b"vkupdate-sim: --slot: Value 12 not in range 0 to 9\r\n"


def case_own_console_keeps_a_refused_option_on_screen(wine, work):
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), ["--slot", "12"])
    ends_after_a_key(run, 2, "", REFUSED_OPTION)


def case_own_console_keeps_unreadable_images_on_screen(wine, work):
    """Exit 3: the images folder holds none of the images; the identification went on."""
    empty = os.path.join(work, "no-images")
    os.makedirs(empty)
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), ["--images", empty])
    ends_after_a_key(run, 3, BANNER + identity("1.0", "1.3", "ABCDE12345"), b"")


SAMPLE_IMAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources")


def case_own_console_keeps_an_image_unreadable_after_the_offer_on_screen(wine, work):
    """Exit 3 after the prompts: the boot-loader image, read again after the load confirmation, has
    gone from the images folder meanwhile. Nothing has been written; on the program's own console
    the message stays until a key."""
    images = os.path.join(work, "images")
    os.makedirs(images)
    for name in ("FWC", "BRC", "BRC20"):
        shutil.copyfile(os.path.join(SAMPLE_IMAGES, name), os.path.join(images, name))
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              ["--images", images, "--report", report_file])
    expected = BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER
    run.key(expected, b"y")
    os.remove(os.path.join(images, "BRC"))
    run.key(expected + WARNING, b"L")
    ends_after_a_key(run, 3, expected + WARNING, b"")
    assert b'"BRC"' in errors(run), f"standard error: {errors(run)!r}"
    sent = report(report_file)["exchanges"]
    assert [e.get("request") for e in sent] == [0xC6, 0x24, 0xC1], sent


def damaged_copy(wine, work, find, offset, flip):
    """A copy of vkupdate-sim.exe with one byte of one resource flipped; find gives the
    resource's bytes, which stand in the file as they are. Returns the copy and a function that
    puts the byte back."""
    exe = copy_of_the_sim(wine, os.path.join(work, "copy"))
    with open(exe, "rb") as file:
        program = bytearray(file.read())
    start = program.find(find)
    if start < 0 or program.find(find, start + 1) >= 0:
        raise Skipped("the program does not carry the sample images once each")
    program[start + offset] ^= flip
    with open(exe, "wb") as file:
        file.write(program)

    def mend():
        program[start + offset] ^= flip
        with open(exe, "wb") as file:
            file.write(program)

    return exe, mend


def refused_image(wine, work, exe, error_line):
    """Exit 3 after the identification, the image named, nothing but the identification sent;
    on the program's own console the message stays until a key."""
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", exe, ["--report", report_file])
    ends_after_a_key(run, 3, BANNER + identity("1.0", "1.3", "ABCDE12345"), error_line)
    sent = report(report_file)["exchanges"]
    assert [e.get("request") for e in sent] == [0xC6, 0x24, 0xC1], sent


def case_damaged_image_resource(wine, work):
    """One byte of the firmware resource flipped after the build: refused before the first
    prompt; the same copy with the byte put back updates."""
    with open(os.path.join(SAMPLE_IMAGES, "FWC"), "rb") as file:
        firmware = file.read()
    exe, mend = damaged_copy(wine, work, firmware, 0x0100, 0x01)
    refused_image(wine, work, exe, b'Error: the update image "FWC" is damaged: its SHA-256 digest '
                  b"is not the one recorded for it. Get the updater again.\r\n")
    mend()
    whole_update(wine, work, "1.0", "storage", exe)


def case_damaged_digest_record_resource(wine, work):
    """A digit of the old boot loader's digest in the record resource flipped."""
    with open(os.path.join(SAMPLE_IMAGES, "BRC"), "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest().encode()
    exe, _ = damaged_copy(wine, work, digest + b"  BRC\n", 0, 0x01)
    refused_image(wine, work, exe, b'Error: the update image "BRC" is damaged: its SHA-256 digest '
                  b"is not the one recorded for it. Get the updater again.\r\n")


def case_shared_console_ends_a_refusal_at_once(wine, work):
    """Started from a command prompt the console stays open: nothing waits."""
    run = Run(wine, work, "sim", "cmd",
              ["/c", windows_path(wine.exe("vkupdate-sim.exe")), "--slot", "12"])
    check(run, run.finish(), 2, "")
    assert errors(run) == REFUSED_OPTION, f"standard error: {errors(run)!r}"


def refused_at_once(wine, work, args, error_part):
    """An option refused before anything is sent: exit code 2, the reason on standard error
    (kept on screen until a key: the console is the program's own)."""
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), args)
    deadline = time.monotonic() + PROGRAM_TIMEOUT_S
    while b"Press any key to exit." not in errors(run) and time.monotonic() < deadline:
        time.sleep(0.02)
    run.child.send(b"x")
    check(run, run.finish(), 2, "")
    assert error_part in errors(run), f"standard error: {errors(run)!r}"
    return run


SAME_FILE = b"--state and --report name the same file"
STATE_IN_USE = b"the state file is in use by another run of vkupdate-sim"


def case_state_and_report_as_one_file_are_refused(wine, work):
    """One file by two names (a relative path, another case, a hard link, a symbolic link), also
    before it exists: the report would overwrite the recorder's state."""
    state = os.path.join(work, "s.json")
    for report_name, state_exists in ((".\\s.json", False), ("S.JSON", False),
                                      ("hard.json", True), ("soft.json", True)):
        for name in ("s.json", "hard.json", "soft.json"):
            if os.path.lexists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))
        if state_exists:
            with open(state, "w", encoding="ascii") as file:
                file.write("")
            os.link(state, os.path.join(work, "hard.json"))
            os.symlink("s.json", os.path.join(work, "soft.json"))
        refused_at_once(wine, work, ["--state", "s.json", "--report", report_name], SAME_FILE)
        if state_exists:
            assert os.path.getsize(state) == 0, "the state file was written"
        else:
            assert not os.path.exists(state), "a refused run left a state file"


def case_state_through_a_link_to_no_file_is_refused(wine, work):
    """Wine shows no link to a file that is not there: the run is refused with a message, and
    nothing is made in the link's place."""
    link = os.path.join(work, "dangling.json")
    os.symlink("missing.json", link)
    refused_at_once(wine, work, ["--state", "dangling.json"],
                    b"--state dangling.json: it can be neither opened nor made")
    assert os.path.islink(link) and not os.path.exists(os.path.join(work, "missing.json"))


def case_a_held_state_is_refused_to_a_second_run(wine, work):
    """The state file belongs to one run at a time, in this prefix and in another one that shares
    the file system (another wineserver)."""
    state = os.path.join(work, "s.json")
    first = Run(wine, work, "first", wine.exe("vkupdate-sim.exe"), ["--state", state])
    try:
        first.wait_for(BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)
        refused_at_once(wine, work, ["--state", state], STATE_IN_USE)
        other = Wine.__new__(Wine)
        other.__dict__.update(wine.__dict__)
        other.prefix = os.path.join(work, "other-prefix")
        other.env = dict(wine.env, WINEPREFIX=other.prefix)
        try:
            refused_at_once(other, work, ["--state", state], STATE_IN_USE)
        finally:
            other.stop_server()
        first.child.send(b"n")
        check(first, first.finish(), 0, BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)
    finally:
        first.stop()
    # Given back at the end: the next run takes it and finds the state the first one wrote.
    run = Run(wine, work, "next", wine.exe("vkupdate-sim.exe"), ["--state", state, "--serial", "X"])
    run.key(OFFER, b"n")
    check(run, run.finish(), 0, BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)


def case_state_through_a_link_is_written_to_the_file_it_names(wine, work):
    """The link stays a link, the file it names gets the state, and no temporary file is left."""
    os.mkdir(os.path.join(work, "real"))
    real = os.path.join(work, "real", "state.json")
    with open(real, "w", encoding="ascii"):
        pass  # an empty state: none yet
    link = os.path.join(work, "link.json")
    os.symlink(real, link)
    whole_update(wine, work, "2.1", None, None, ["--state", windows_path(link)])
    assert os.path.islink(link), "the link was replaced by a file"
    report(real)  # whole JSON
    again = Run(wine, work, "again", wine.exe("vkupdate-sim.exe"), ["--state", windows_path(link)])
    again.key(OFFER, b"n")
    check(again, again.finish(), 0, BANNER + identity("2.1", "1.5", "ABCDEW12345") + OFFER)
    leftovers = [name for folder in (work, os.path.join(work, "real"))
                 for name in os.listdir(folder) if name.startswith(".vkupdate-sim-")]
    assert not leftovers, leftovers


def case_file_messages_carry_the_systems_reason(wine, work):
    """A state in a folder that is not there is refused at once, a report that cannot be written
    fails the end (exit code 4): each message ends with the system's own reason."""
    missing = "Z:\\no\\such\\folder"
    refused = refused_at_once(wine, work, ["--state", missing + "\\s.json"],
                              b"--state " + missing.encode() + b"\\s.json: cannot create a file in "
                              + missing.encode() + b": ")
    line = [text for text in errors(refused).split(b"\r\n") if b"cannot create" in text][0]
    assert len(line.split(b": ")[-1]) > 3, line
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), ["--report", missing + "\\r.json"])
    run.key(OFFER, b"n")
    deadline = time.monotonic() + PROGRAM_TIMEOUT_S
    while b"Press any key to exit." not in errors(run) and time.monotonic() < deadline:
        time.sleep(0.02)
    run.child.send(b"x")
    check(run, run.finish(), 4, BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)
    line = [text for text in errors(run).split(b"\r\n") if b"cannot write" in text][0]
    assert line.startswith(b"vkupdate-sim: cannot write " + missing.encode() + b"\\r.json: "), line
    assert len(line.split(b": ")[-1]) > 3, line


def case_files_in_a_folder_outside_the_code_page(wine, work):
    """Names on the command line arrive whole (the wide command line, in UTF-8): the state and the
    report are written where they are named, and the state is read back from there."""
    folder = os.path.join(work, "Aufnahme \u03a9 \u65e5\u672c")
    os.mkdir(folder)
    state = os.path.join(folder, "Zustand \u03a9.json")
    report_file = os.path.join(folder, "Bericht \u65e5\u672c.json")
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              ["--state", windows_path(state), "--report", windows_path(report_file),
               "--serial", "NAMED-1"])
    run.key(OFFER, b"n")
    check(run, run.finish(), 0, BANNER + identity("1.0", "1.3", "NAMED-1") + OFFER)
    assert sorted(os.listdir(folder)) == sorted([os.path.basename(state),
                                                 os.path.basename(report_file)]), os.listdir(folder)
    assert report(report_file)["recorder"]["serial"] == "NAMED-1"
    again = Run(wine, work, "again", wine.exe("vkupdate-sim.exe"), ["--state", windows_path(state)])
    again.key(OFFER, b"n")
    check(again, again.finish(), 0, BANNER + identity("1.0", "1.3", "NAMED-1") + OFFER)


def case_no_console_declines(wine, work):
    """Without any console a key read does not hang: the question ends as declined."""
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"), console=False)
    check(run, run.finish(), 0, BANNER + identity("1.0", "1.3", "ABCDE12345") + OFFER)


def case_no_console_ends_the_wait(wine, work):
    """Without any console the wait for the recorder ends as on Esc: no key can ever come."""
    run = Run(
        wine, work, "sim", wine.exe("vkupdate-sim.exe"), ("--plug-after-ms", "never"), console=False
    )
    check(run, run.finish(), 0, BANNER + NOT_CONNECTED)


def case_real_driver_absent(wine, work):
    """vkupdate.exe with no EZ-USB driver: banner, the not-connected message, Esc ends it."""
    run = Run(wine, work, "vkupdate", wine.exe("vkupdate.exe"))
    run.key(BANNER + NOT_CONNECTED, b"n")
    time.sleep(0.3)
    assert run.child.isalive(), f"a key other than Esc ended the wait: {run.output()!r}"
    run.child.send(ESC)
    check(run, run.finish(), 0, BANNER + NOT_CONNECTED)


def case_real_driver_wait_keys_then_esc(wine, work):
    """vkupdate.exe's sleeping wait for the recorder: keys without a character (read whole, both
    codes) and letters do not end it; Esc ends it at once, not at the wait's next wake-up."""
    run = Run(wine, work, "vkupdate", wine.exe("vkupdate.exe"))
    try:
        run.key(BANNER + NOT_CONNECTED, F1)
        for key in (UP, b"q", F1):
            time.sleep(0.3)
            run.child.send(key)
        time.sleep(0.5)
        assert run.child.isalive(), f"the wait ended before Esc: {run.output()!r}"
        start = time.monotonic()
        run.child.send(ESC)
        check(run, run.finish(), 0, BANNER + NOT_CONNECTED)
        took = time.monotonic() - start
        assert took < 2, f"Esc ended the wait after {took:.1f} s"
        assert errors(run) == b"", f"standard error: {errors(run)!r}"
    finally:
        run.stop()


# Ctrl+C while the recorder is written is held until the step is done; the program then ends as
# the system's default handling does on Windows, with exit code STATUS_CONTROL_C_EXIT, of which
# the Unix status keeps the low byte. Wine's own default handling, which ends the program at once
# outside the write or at a second Ctrl+C, gives 0 instead.
CTRL_C = b"\x03"
CTRL_C_EXIT = 0xC000013A & 0xFF
DEFAULT_CTRL_C_EXITS = (0, CTRL_C_EXIT)
HELD_LINE = (b"vkupdate-sim: the recorder is being written; the program ends when this step is "
             b"done. Press Ctrl+C again to end it at once.\r\n")
# Boot loader 2.1 takes the firmware directly; each restart keeps the recorder away for 3000
# presence tests with a pause of a millisecond after each: the write lasts seconds.
SLOW_WRITE = ["--boot-loader", "2.1", "--restart-absent-polls", "3000"]
UP_TO_WRITE = BANNER + identity("2.1", "1.3", "ABCDE12345") + OFFER + WARNING


def errors(run):
    try:
        with open(run.err, "rb") as err:
            return err.read()
    except FileNotFoundError:
        return b""


def into_the_write(run):
    run.key(BANNER + identity("2.1", "1.3", "ABCDE12345") + OFFER, b"Y")
    run.key(UP_TO_WRITE, b"L")
    run.wait_for(UP_TO_WRITE + "Replacing firmware...")
    time.sleep(0.5)  # into the step, which lasts seconds


def case_ctrl_c_held_during_the_write(wine, work):
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              SLOW_WRITE + ["--report", report_file])
    into_the_write(run)
    run.child.send(CTRL_C)
    check(run, run.finish(), CTRL_C_EXIT, UP_TO_WRITE + "Replacing firmware...OK\n")
    assert errors(run).count(HELD_LINE) == 1, f"standard error: {errors(run)!r}"
    recorder = report(report_file)["recorder"]  # written before the end
    assert recorder["firmwareVersion"] == "1.5", recorder


def case_ctrl_c_twice_ends_the_write_at_once(wine, work):
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              SLOW_WRITE + ["--report", report_file])
    into_the_write(run)
    run.child.send(CTRL_C)
    deadline = time.monotonic() + PROGRAM_TIMEOUT_S
    while HELD_LINE not in errors(run) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert run.child.isalive(), f"the first Ctrl+C was not held: {run.output()!r}"
    run.child.send(CTRL_C)
    # At once: at the next exchange, nothing more sent, the recorder's report written as it stands.
    check(run, run.finish(), CTRL_C_EXIT, UP_TO_WRITE + "Replacing firmware...")
    assert errors(run).count(HELD_LINE) == 1, f"standard error: {errors(run)!r}"
    written = report(report_file)
    assert written["exchanges"], "the report holds the exchanges up to the end"
    assert written["recorder"]["firmwareVersion"] != "1.5", written["recorder"]


def case_ctrl_c_in_the_wait_writes_the_report(wine, work):
    """Outside the write Ctrl+C ends the run at once, the simulated recorder's files written."""
    report_file = os.path.join(work, "report.json")
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              ["--plug-after-ms", "never", "--report", report_file])
    run.wait_for(BANNER + NOT_CONNECTED)
    run.child.send(CTRL_C)
    check(run, run.finish(), CTRL_C_EXIT, BANNER + NOT_CONNECTED)
    assert HELD_LINE not in errors(run)
    assert report(report_file)["exchanges"] == []


def case_real_driver_ctrl_c_in_the_wait(wine, work):
    """vkupdate.exe has no handler outside the write: the system's default handling ends it."""
    run = Run(wine, work, "vkupdate", wine.exe("vkupdate.exe"))
    run.wait_for(BANNER + NOT_CONNECTED)
    run.child.send(CTRL_C)
    code = run.finish()
    check(run, code if code not in DEFAULT_CTRL_C_EXITS else 0, 0, BANNER + NOT_CONNECTED)


def case_probe(wine, work):
    """The Windows layer's own checks (vk_windows_probe.exe), run under Wine."""
    name = "Aufnahme-" + "x" * 90
    folder = os.path.join(work, name, name, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "linked.json"), "w", encoding="ascii"):
        pass
    os.symlink(os.path.join(folder, "linked.json"), os.path.join(work, "long-link.json"))
    with open(os.devnull, "rb") as null:
        result = subprocess.run(
            [wine.wine, wine.exe("vk_windows_probe.exe")],
            env=wine.env, cwd=work, stdin=null, capture_output=True, timeout=PROGRAM_TIMEOUT_S,
        )
    sys.stdout.write(result.stdout.decode("latin-1"))
    sys.stdout.write(result.stderr.decode("latin-1"))
    assert result.returncode == 0, f"probe failed with exit code {result.returncode}"
    # Said once for each guard whose machine's name could not be taken, and for no other.
    refused = [line for line in result.stderr.split(b"\r\n") if b"is refused to this user" in line]
    assert [line.split(b" ")[3] for line in refused] == [
        b"Global\\VkProbe\\NoSuchSpace", b"Global\\VkProbeGuardNotAMutex",
        b"Global\\VkProbeGuardRefused"], refused


CLOSING_TAIL = (b" while the recorder is being written; the program waits up to 4.5 s for this "
                b"step to end, and a step that takes longer is cut off: then run the updater "
                b"again.\r\n")
CLOSING_LINE = b"probe: the console is closing" + CLOSING_TAIL


def run_the_probe_to_its_end(wine, work, how, phase, step_ms, hook):
    """The probe ended (how: --close-console or --end-session) during a step (or a wait) of
    step_ms; see windows_probe.cpp. Returns the exit code, standard output, standard error and the
    end hook's note (or None)."""
    marker = os.path.join(work, "hook.txt")
    if os.path.exists(marker):
        os.remove(marker)
    with open(os.devnull, "rb") as null:
        result = subprocess.run(
            [wine.wine, wine.exe("vk_windows_probe.exe"), how, phase, str(step_ms), hook,
             windows_path(marker)],
            env=wine.env, cwd=work, stdin=null, capture_output=True, timeout=PROGRAM_TIMEOUT_S)
    note = None
    if os.path.exists(marker):
        with open(marker, encoding="latin-1") as file:
            note = file.read()
    return result.returncode, result.stdout.decode("latin-1"), result.stderr, note


def close_the_console(wine, work, phase, step_ms, hook):
    """The probe's console closed during a step (or a wait) of step_ms."""
    return run_the_probe_to_its_end(wine, work, "--close-console", phase, step_ms, hook)


def milliseconds(text, before):
    return int(text.split(before)[1].split(" ms")[0])


def case_window_closed_during_a_short_write(wine, work):
    """The step ends, then the program ends as after a held Ctrl+C; with an end hook (the
    simulated recorder's files) the hook runs after the step."""
    for hook in ("none", "hook"):
        code, out, err, note = close_the_console(wine, work, "write", 300, hook)
        assert code == CTRL_C_EXIT, (hook, code, out, err)
        assert "step done" in out and "went on" not in out and "system ended" not in out, out
        assert err.count(CLOSING_LINE) == 1, err
        if hook == "hook":
            assert note is not None and note.endswith("step done\n"), note
        else:
            assert note is None, note


def case_window_closed_during_a_long_write(wine, work):
    """A step that would outlast the system's 5 s: without an end hook the handler gives the
    process back to the system after 4.5 s; with one the program ends at its next check point,
    its hook run, before the system would."""
    code, out, err, note = close_the_console(wine, work, "write", 8000, "none")
    assert code == 99 and "step done" not in out, (code, out, err)
    assert 4400 <= milliseconds(out, "program ") <= 4950, out
    assert err.count(CLOSING_LINE) == 1 and note is None, (err, note)
    code, out, err, note = close_the_console(wine, work, "write", 8000, "hook")
    assert code == CTRL_C_EXIT and "step done" not in out, (code, out, err)
    assert note is not None and note.endswith("step not done\n"), note
    assert 4400 <= milliseconds(note, "hook ") <= 4950, note


def case_window_closed_outside_a_write(wine, work):
    """Outside a write the program ends at once, its end hook run."""
    code, out, err, note = close_the_console(wine, work, "wait", 8000, "hook")
    assert code == CTRL_C_EXIT and "step done" not in out, (code, out, err)
    assert CLOSING_LINE not in err, err
    assert note is not None and milliseconds(note, "hook ") < 1000, note


class Display:
    """An X server of its own (Debian's Xvfb) for the time of a case, and a Wine prefix beside the
    case's whose programs use it: Wine makes windows only where it has a display, and asks them at
    a session's end (wineboot --end-session). The prefix is kept for the next case; its wineserver,
    and with it Wine's desktop on this display, ends with the case."""

    def __init__(self, wine):
        self.xvfb = shutil.which("Xvfb")
        if not self.xvfb:
            raise Skipped("Xvfb is not installed (Debian package xvfb)")
        self.wine = Wine.__new__(Wine)
        self.wine.__dict__.update(wine.__dict__)
        self.wine.prefix = wine.prefix + "-display"
        self.wine.env = dict(wine.env, WINEPREFIX=self.wine.prefix)
        self.server = None

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen([self.xvfb, "-displayfd", str(write_end), "-nolisten", "tcp"],
                                       pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.__exit__(None, None, None)
            raise AssertionError("Xvfb did not start")
        self.wine.env["DISPLAY"] = ":" + number
        self.wine.start_server()
        return self.wine

    def __exit__(self, *exception):
        self.wine.stop_server()
        if self.server is not None:
            self.server.terminate()
            self.server.wait(timeout=PROGRAM_TIMEOUT_S)


def end_the_session(wine):
    """wineboot --end-session: the session's end asked of every window; 1 when one refused."""
    return wine_tool(wine, "wineboot", "--end-session")


SESSION_LINE = b"probe: the session is ending" + CLOSING_TAIL


def end_the_probes_session(wine, work, phase, step_ms, hook):
    """The probe's session ended during a step (or a wait) of step_ms, asked through its hidden
    window."""
    return run_the_probe_to_its_end(wine, work, "--end-session", phase, step_ms, hook)


def case_session_end_during_a_write(wine, work):
    """A logoff during a write is refused with the reason; when it comes all the same it is held
    as a closed console is: the step ends, then the program (its hook run); a step that would
    outlast the system's time is cut off after 4.5 s."""
    with Display(wine) as shown:
        code, out, err, note = end_the_probes_session(shown, work, "write", 300, "hook")
        assert "asked: refused" in out, out
        assert code == CTRL_C_EXIT, (code, out, err)
        assert "step done" in out and "went on" not in out and "system ended" not in out, out
        assert err.count(SESSION_LINE) == 1, err
        assert note is not None and note.endswith("step done\n"), note
        start = time.monotonic()
        code, out, err, note = end_the_probes_session(shown, work, "write", 8000, "none")
        took = time.monotonic() - start
        assert "asked: refused" in out, out
        assert code == CTRL_C_EXIT and "step done" not in out, (code, out, err)
        assert 4.4 <= took <= 7, f"the program ended {took:.1f} s after the session's end"
        assert err.count(SESSION_LINE) == 1 and note is None, (err, note)


def case_session_end_reason_shown_during_a_write(wine, work):
    """The reason shown against a logoff while the write lasts, withdrawn when it ends (Wine keeps
    no reason: the probe sees the program's calls through a function of its own)."""
    with Display(wine) as shown:
        with open(os.devnull, "rb") as null:
            result = subprocess.run([shown.wine, shown.exe("vk_windows_probe.exe"),
                                     "--shutdown-reason"], env=shown.env, cwd=work, stdin=null,
                                    capture_output=True, timeout=PROGRAM_TIMEOUT_S)
        sys.stdout.write(result.stdout.decode("latin-1"))
        assert result.returncode == 0, f"checks failed ({result.returncode})"


def case_session_end_outside_a_write(wine, work):
    """Outside a write the session may end, and the program ends with it at once, its hook run."""
    with Display(wine) as shown:
        start = time.monotonic()
        code, out, err, note = end_the_probes_session(shown, work, "wait", 8000, "hook")
        assert "asked: may end" in out, out
        assert code == CTRL_C_EXIT and "step done" not in out, (code, out, err)
        assert SESSION_LINE not in err, err
        assert note is not None and milliseconds(note, "hook ") < 1000, note
        assert time.monotonic() - start < 5, "the program did not end at once"


def case_logoff_refused_during_a_write(wine, work):
    """Through Wine's own session end: refused while vkupdate-sim.exe writes (wineboot gives up
    with 1), and the run goes on exactly as without it; at the last prompt the session may end,
    and the program ends with it, its report written."""
    with Display(wine) as shown:
        report_file = os.path.join(work, "report.json")
        run = Run(shown, work, "sim", shown.exe("vkupdate-sim.exe"),
                  SLOW_WRITE + ["--report", report_file])
        try:
            into_the_write(run)
            assert end_the_session(shown) == 1, "the logoff was not refused"
            assert run.child.isalive(), "the program ended during the write"
            expected = UP_TO_WRITE + "Replacing firmware...OK\n" + EXIT_KEY
            run.wait_for(expected)
            assert errors(run) == b"", f"standard error: {errors(run)!r}"
            assert end_the_session(shown) == 0, "the logoff was refused outside the write"
            check(run, run.finish(), CTRL_C_EXIT, expected)
            assert report(report_file)["recorder"]["firmwareVersion"] == "1.5"
        finally:
            run.stop()


def case_logoff_ends_a_waiting_vkupdate(wine, work):
    """vkupdate.exe has the same window: waiting for the recorder, it ends with the session."""
    with Display(wine) as shown:
        run = Run(shown, work, "vkupdate", shown.exe("vkupdate.exe"))
        try:
            run.wait_for(BANNER + NOT_CONNECTED)
            assert end_the_session(shown) == 0, "the logoff was refused outside a write"
            check(run, run.finish(), CTRL_C_EXIT, BANNER + NOT_CONNECTED)
        finally:
            run.stop()


def case_console_set_up_for_the_run(wine, work):
    """QuickEdit off for the run, the close button greyed and the title saying so while the
    recorder is written, all put back (the probe in a console of its own; the close button through
    a function of the test's: Wine's console has no window)."""
    run = Run(wine, work, "probe", wine.exe("vk_windows_probe.exe"), ["--desktop"])
    code = run.finish()
    sys.stdout.write(run.output().decode("latin-1"))
    assert code == 0, f"desktop checks failed ({code})"


def case_console_put_back_at_every_end(wine, work):
    """The user's input mode and the console's title as they were after a run that ends well, one
    ended by Ctrl+C and one that refuses its options (the probe runs the program in its console
    and shows the console's state before and after)."""
    sim = windows_path(wine.exe("vkupdate-sim.exe"))
    # vkupdate.exe has no end hook: Ctrl+C in its wait ends it by the system's default handling
    # (whose exit code under Wine is 0).
    updater = windows_path(wine.exe("vkupdate.exe"))
    for name, args, keys, codes in (
            ("declined", [sim], [(OFFER, b"n")], ["exit 0"]),
            ("ctrl_c", [sim, "--plug-after-ms", "never"], [(NOT_CONNECTED, CTRL_C)],
             ["exit c000013a"]),
            ("refused", [sim, "--slot", "12"], [(None, b"x")], ["exit 2"]),
            ("vkupdate_ctrl_c", [updater], [(NOT_CONNECTED, CTRL_C)], ["exit 0", "exit c000013a"])):
        run = Run(wine, work, name, wine.exe("vk_windows_probe.exe"), ["--console-around", *args])
        for after, key in keys:
            deadline = time.monotonic() + PROGRAM_TIMEOUT_S
            while time.monotonic() < deadline:
                if after is None and b"Press any key" in errors(run):
                    break
                if after is not None and crlf(after) in run.output():
                    break
                time.sleep(0.02)
            run.child.send(key)
        assert run.finish() == 0, name
        lines = run.output().decode("latin-1").split("\r\n")
        states = [line for line in lines if line.startswith("mode ")]
        assert any(code in lines for code in codes), (name, lines)
        assert len(states) == 2 and states[0] == states[1], (name, states)
        assert "mode 1f7 title the user's title" == states[0], (name, states)


def case_messages_on_the_console_read_right(wine, work):
    """A message on standard error that carries a name outside the code page, written to the
    console itself: the console shows it as it is (the bytes to a file are unchanged elsewhere)."""
    folder = "Z:\\\u03a9none\\sub"
    run = Run(wine, work, "sim", wine.exe("vkupdate-sim.exe"),
              ["--state", folder + "\\s.json"], errors_to_console=True)
    try:
        run.child.expect("Press any key", timeout=PROGRAM_TIMEOUT_S)
        shown = screen_text(run.child.before)
        run.child.send(b"x")
        assert run.finish() == 2
    finally:
        run.stop()
    assert "\u03a9none\\sub" in shown, f"the console shows {shown!r}"


def screen_text(data):
    """What a terminal shows of Wine's console output: its escape sequences left out."""
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "", text)


def wine_tool(wine, *arguments):
    """A Wine command-line tool; its result code, its chatter dropped."""
    with open(os.devnull, "r+b") as null:
        return subprocess.run([wine.wine, *arguments], env=wine.env, stdin=null, stdout=null,
                              stderr=null, timeout=PROGRAM_TIMEOUT_S).returncode


class StandInDriver:
    """The stand-in EZ-USB driver (fake_ezusb_driver.c), loaded by Wine's device host as a kernel
    service for the time of a case: \\\\.\\ezusb-0 another device, \\\\.\\ezusb-1 the recorder's ids."""

    SERVICE = "vkfakeezusb"

    def __init__(self, wine, work):
        self.wine = wine
        self.work = work
        self.driver = wine.exe("vk_fake_ezusb.sys")
        if not os.path.exists(self.driver):
            raise Skipped(f"{self.driver} is missing (a mingw-w64 build with its ddk headers "
                          "makes it)")

    def __enter__(self):
        wine_tool(self.wine, "net", "stop", self.SERVICE)
        wine_tool(self.wine, "sc", "delete", self.SERVICE)
        assert wine_tool(self.wine, "sc", "create", self.SERVICE, "type=", "kernel", "start=",
                         "demand", "binPath=", "Z:" + self.driver.replace("/", "\\")) == 0, \
            "sc create failed"
        if wine_tool(self.wine, "net", "start", self.SERVICE) != 0:
            self.__exit__(None, None, None)
            raise AssertionError("the stand-in driver did not start")
        return self

    def __exit__(self, *exception):
        wine_tool(self.wine, "net", "stop", self.SERVICE)
        wine_tool(self.wine, "sc", "delete", self.SERVICE)

    def probe(self, *arguments, timeout=PROGRAM_TIMEOUT_S):
        with open(os.devnull, "rb") as null:
            try:
                return subprocess.run([self.wine.wine, self.wine.exe("vk_windows_probe.exe"),
                                       *arguments], env=self.wine.env, cwd=self.work, stdin=null,
                                      capture_output=True, timeout=timeout)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"the probe {arguments} did not end within {timeout} s")

    def fail(self, status, kind, pending=0):
        """From now on the recorder meets calls of kind (a request code, 0xFD every vendor request,
        0xFE every open of its name, 0xFC every descriptor read) with status, or leaves them pending
        until cancelled."""
        result = self.probe("--ezusb-set", hex(status), hex(kind), str(pending))
        assert result.returncode == 0, "the stand-in driver did not take its settings"

    def opens(self):
        """The driver's count of opens, the count's own included."""
        result = self.probe("--ezusb-opens")
        assert result.returncode == 0, "the stand-in driver did not give its counts"
        return int(result.stdout)


def case_real_driver_wait_sleeps(wine, work):
    """vkupdate.exe waiting for the recorder sleeps between its presence tests (each opens both of
    the stand-in driver's names): at most one test per wake-up, every 100 ms where the system does
    not report arrivals (as under Wine), instead of one per millisecond; a recorder that turns up
    is found and identified."""
    with StandInDriver(wine, work) as driver:
        driver.fail(0xC000009D, 0xFC)  # the recorder looks away
        run = Run(wine, work, "vkupdate", wine.exe("vkupdate.exe"))
        try:
            run.wait_for(BANNER + NOT_CONNECTED)
            # The counts are read by programs that take a while to start on a busy machine: the
            # tests counted fall between the two reads, at most the whole time from the first
            # start to the second end.
            start = time.monotonic()
            first = driver.opens()
            time.sleep(2)
            tests = (driver.opens() - first - 1) / 2
            took = time.monotonic() - start
            print(f"{tests} presence tests in {took:.1f} s")
            assert 2 <= tests <= took * 10 + 5, f"{tests} presence tests in {took:.1f} s"
            driver.fail(0, 0)  # it turns up
            expected = BANNER + NOT_CONNECTED + CONNECTED + "Current Boot Loader version: 2.1\n"
            deadline = time.monotonic() + PROGRAM_TIMEOUT_S
            while crlf(expected) not in run.output() and time.monotonic() < deadline:
                time.sleep(0.02)
            assert run.output().startswith(crlf(expected)), f"output {run.output()!r}"
            run.key(OFFER, ESC)
            assert run.finish() == 0
        finally:
            run.stop()


def case_ezusb_driver_steps(wine, work):
    """The driver link over the EZ-USB driver steps, against the stand-in driver: device names,
    records, buffers, counts, handles closed; calls left pending are cancelled after their time."""
    with StandInDriver(wine, work) as driver:
        result = driver.probe("--ezusb", timeout=90)  # several calls take their full 5 s
        sys.stdout.write(result.stdout.decode("latin-1"))
        assert result.returncode == 0, f"driver-step checks failed ({result.returncode})"


# How vkupdate.exe names what the driver reported: each status that the stand-in driver fails
# every vendor request with, the cause in the reason line and the advice. The identification's
# GetBootLoaderVersion is the first request whose failure counts.
KEEP = "Keep the recorder plugged in and run the updater again."
PLUG = "Plug the recorder in again and run the updater again."
DRIVER_FAILURES = {
    # name: (NTSTATUS, left pending, cause, advice)
    "unsuccessful": (0xC0000001, 0, "refused by the recorder", KEEP),  # a stalled request
    "io_timeout": (0xC00000B5, 0, "timed out", KEEP),
    "left_pending": (0, 1, "timed out", KEEP),  # cancelled by vkupdate.exe after 5 s
    "device_not_connected": (0xC000009D, 0, "the recorder is gone", PLUG),
    "device_removed": (0xC00002B6, 0, "the recorder is gone", PLUG),
    "device_not_ready": (0xC00000A3, 0, "the recorder is gone", PLUG),
    "no_such_device": (0xC000000E, 0, "the recorder is gone", PLUG),
    "cancelled": (0xC0000120, 0, "the recorder is gone", PLUG),  # not by vkupdate.exe
    "access_denied": (0xC0000022, 0, "access to the recorder was denied", KEEP),
    "device_data_error": (0xC000009C, 0, "an error on the USB bus", KEEP),
}
NO_BOOT_LOADER = "Boot Loader not found. Firmware loading is not possible.\n"
# Wine lists no device node for the stand-in driver's devices: where the recorder sits is unknown.
PLACE_UNKNOWN = ("vkupdate: where the recorder is connected cannot be told (the system lists no "
                 "single USB device node with its ids): a recorder plugged in while this one "
                 "restarts could not be told apart from it. Keep only this recorder connected until "
                 "the update is done.\n")


def driver_failure_case(name):
    status, pending, cause, advice = DRIVER_FAILURES[name]

    def case(wine, work):
        with StandInDriver(wine, work) as driver:
            driver.fail(status, 0xFD, pending)
            run = Run(wine, work, "vkupdate", wine.exe("vkupdate.exe"))
            expected = BANNER + CONNECTED + NO_BOOT_LOADER + EXIT_KEY
            run.key(expected, b" ")
            check(run, run.finish(), 0, expected)
            line = f"vkupdate: GetBootLoaderVersion failed: {cause}. {advice}\n"
            assert errors(run) == crlf(PLACE_UNKNOWN + line), f"standard error: {errors(run)!r}"

    case.__doc__ = f"A driver that fails every request with {name}: '{cause}' in the reason line."
    return case


class Skipped(Exception):
    pass


CASES = {name[len("case_"):]: function for name, function in globals().items()
         if name.startswith("case_")}
CASES.update({f"ezusb_failure_{name}": driver_failure_case(name) for name in DRIVER_FAILURES})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["start-server", "stop-server", "case", "list"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--windows-build", required=False, default="")
    parser.add_argument("--prefix", required=False, default="")
    args = parser.parse_args()
    if args.action == "list":
        print(";".join(sorted(CASES)))
        return 0
    wine = Wine(args)
    reason = wine.missing()
    if reason:
        print(reason)
        return 0 if args.action != "case" else SKIP
    if args.action == "start-server":
        wine.start_server()
        return 0
    if args.action == "stop-server":
        wine.stop_server()
        return 0
    with tempfile.TemporaryDirectory(prefix="vkupdate-wine.") as work:
        try:
            CASES[args.name](wine, work)
        except AssertionError as failure:
            print(f"FAILED {args.name}: {failure}")
            return 1
        except Skipped as reason:
            print(f"skipped {args.name}: {reason}")
            return SKIP
    print(f"passed {args.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
