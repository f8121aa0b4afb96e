"""The program under the faults that a command-line tool meets, against the
built program (under wine, the Windows build) and the stand-in
downloader: standard input that cannot be read, standard output that
cannot be written, a downloader that reads standard input; every signal,
from a terminal, a process or a container's manager, in one table; the
signals the program was started with; a call that sets it up failing.
Nothing is lost, nothing is left running, and no status says that all
went well when it did not.  How the program meets a terminal, a shell
and its jobs, test_job_control.py shows."""

import contextlib
import errno
import os
import re
import signal
import subprocess

import pytest

from conftest import need, wait_until
from dialogue import (A, B, C, CAUGHT, CTRL_C, P, Sent, check_sent, dl, downloading, expected, failed, listed,
                      per_platform, prompted)
from namespaces import as_sh, child_of, in_pid_namespace
from program import PROGRAM, standin_env
from wine import WINE

CANNOT_READ = b"fernhollow_tracks: cannot read standard input: "
CANNOT_WRITE = b"fernhollow_tracks: cannot write standard output: "
STDIN = b"https://youtu.be/stdin"  # the stand-in reads its standard input


def closed(fd):
    return lambda: os.close(fd)


def system_says(error, windows):
    """What the system says of an error: on Linux, of the errno; on
    Windows in its own words, here wine's."""
    return per_platform(os.strerror(error), windows).encode()


# Standard input that cannot be read, as each reaches the program: closed;
# a folder; opened for writing alone, as nohup leaves it at a terminal.
# The program ends, failed, at once, with the system's reason.
UNREADABLE = [
    ("closed", None, closed(0), system_says(errno.EBADF, "Invalid function.")),
    ("a folder", "folder", None, system_says(errno.EISDIR, "Invalid function.")),
    ("write-only", "write-only", None, system_says(errno.EBADF, "Invalid handle.")),
]


@pytest.mark.parametrize("opened,child,why", [case[1:] for case in UNREADABLE],
                         ids=[case[0] for case in UNREADABLE])
def test_standard_input_that_cannot_be_read(console, tmp_path, opened, child, why):
    stdin = {None: subprocess.DEVNULL, "folder": os.open(tmp_path, os.O_RDONLY),
             "write-only": os.open(os.devnull, os.O_WRONLY)}[opened]
    r = console(stdin, child=child)
    assert r.outcome() == expected([P], [CANNOT_READ + why], 1, [])


# Standard output that cannot be written: a full disk; closed; a pipe whose
# reader has gone, with SIGPIPE ignored.  The downloads still run, all of
# them; the reason is said once, and the status says that something failed.
UNWRITABLE = [
    ("a full disk", "/dev/full", None, system_says(errno.ENOSPC, "Disk full.")),
    ("closed", None, closed(1), system_says(errno.EBADF, "Invalid handle.")),
    ("a pipe without a reader", "pipe", lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN),
     system_says(errno.EPIPE, "Pipe not connected.")),
]


@pytest.mark.parametrize("where,child,why", [case[1:] for case in UNWRITABLE],
                         ids=[case[0] for case in UNWRITABLE])
def test_standard_output_that_cannot_be_written(console, where, child, why):
    if where == "pipe":
        reader, stdout = os.pipe()
        os.close(reader)
    else:
        stdout = open(where, "wb") if where else None
    r = console(A + b" " + B + b"\n", stdout=stdout, child=child)
    assert r.outcome() == expected([], [CANNOT_WRITE + why], 1, [A, B])


def test_a_downloader_that_reads_standard_input_takes_no_link(console):
    """Links piped in are the program's alone: the downloader reads the
    null device.  The list is longer than what the program reads ahead."""
    links = [b"https://youtu.be/%05d" % i for i in range(400)]
    r = console(STDIN + b"\n" + b"\n".join(links) + b"\n")
    assert r.outcome() == expected([P, b"[stdin] 0 bytes", dl(STDIN), b"", P]
                                   + [line for link in links for line in (dl(link), b"", P)], [], 0,
                                   [STDIN, *links])


@pytest.mark.skipif(bool(WINE), reason="valgrind runs Linux programs")
def test_no_allocation_per_link(tmp_path):
    """What every download shares is made once: a list of 300 links costs
    as many allocations as one of 10."""
    need("valgrind")
    counts = []
    for count in (10, 300):
        links = b"".join(b"https://youtu.be/%05d\n" % i for i in range(count))
        p = subprocess.run(["valgrind", PROGRAM], input=links, capture_output=True, cwd=tmp_path,
                           env=standin_env(tmp_path / "runs.log"), timeout=300)
        counts.append(re.search(rb"total heap usage: ([0-9,]+) allocs", p.stderr).group(1))
    assert counts[0] == counts[1], counts


@pytest.mark.skipif(bool(WINE), reason="Windows has no SIGCHLD")
def test_started_with_sigchld_ignored_every_download_counts(console):
    r = console(A + b" " + B + b"\n", child=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert r.outcome() == expected([P, dl(A), b"", P, dl(B), b"", P], [], 0, [A, B])


def states_of_children(pid):
    """The states of the children of process pid, as /proc says; "Z" is a
    process that has ended and is not reaped."""
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        children = f.read().split()
    states = []
    for child in children:
        try:
            with open(f"/proc/{child}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            pass
    return states


@pytest.mark.skipif(bool(WINE), reason="Windows has no such processes")
def test_as_pid_1_the_program_reaps_what_a_download_left(tmp_path):
    """What a download leaves running becomes the child of pid 1 when the
    download ends: the program reaps it while it waits for the next."""
    log = tmp_path / "runs.log"
    p = subprocess.Popen(in_pid_namespace(PROGRAM), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         cwd=tmp_path, env=standin_env(log))
    try:
        program = child_of(p.pid)
        p.stdin.write(b"https://youtu.be/orphan\n")
        p.stdin.flush()
        said = [p.stdout.readline() for _ in range(4)]
        wait_until(lambda: states_of_children(program) == ["Z"], "what the download left to end",
                   lambda: states_of_children(program))
        p.stdin.write(A + b"\n")
        p.stdin.flush()
        said += [p.stdout.readline() for _ in range(3)]
        assert states_of_children(program) == []
        said += [p.communicate(timeout=10)[0], p.returncode]
    finally:
        if p.poll() is None:
            p.kill()
    assert said == [line + b"\n" for line in [P, dl(b"https://youtu.be/orphan"), b"", P, dl(A), b"", P]] + [b"", 0]


def entered_pid_namespace(stack):
    """nsenter's argv into the pid namespace of a pid 1 that reaps nothing,
    as under docker exec in a container whose pid 1 is sleep."""
    init = subprocess.Popen(in_pid_namespace("sleep", "infinity"))
    stack.callback(init.wait)
    stack.callback(init.kill)
    return ["nsenter", "--target", str(child_of(init.pid)), "--pid"]


def ignoring(sig):
    return lambda: signal.signal(sig, signal.SIG_IGN)


LINGER = b"https://youtu.be/sleep-catch-linger"  # a download that catches a signal, and takes 2 s to end
INTERRUPTED = b"1 of 1 link failed, the last interrupted; paste these to try again:"
TERM_HUP = [("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP)]
# Links that fill the list fastest (test_console.py): 286 fit.
FULL = [(b"https://youtu.be/fail-%03d-" % i).ljust(934, b"\x01") for i in range(286)]
LONG_INTERRUPTED = b"https://youtu.be/sleep-catch-".ljust(934, b"\x01")
SIGNALS = [
    *CTRL_C,
    Sent("Ctrl-C during the third of five links", [A, b"https://youtu.be/fail", b"https://youtu.be/sleep-catch", B, C],
         signal.SIGINT, downloading(3), "job", [P, dl(A), b"", P, b"", P],
         [failed(b"https://youtu.be/fail"), CAUGHT,
          *listed(b"2 of 3 links failed, the last interrupted; paste these to try again:", b"https://youtu.be/fail",
                  b"https://youtu.be/sleep-catch")], -signal.SIGINT, 3, True),
    Sent("Ctrl-C at the prompt after a failed link", [A, b"https://youtu.be/fail"], signal.SIGINT, prompted(3), "job",
         [P, dl(A), b"", P, b"", P],
         [failed(b"https://youtu.be/fail"),
          *listed(b"1 of 2 links failed; paste these to try again:", b"https://youtu.be/fail")], -signal.SIGINT, 2),
    # The interrupted link is listed last, and said to be, only where the
    # list has room for it.
    Sent("Ctrl-C during a download that the full list has no room for", [*FULL, LONG_INTERRUPTED], signal.SIGINT,
         downloading(287), "job", [P] + [b"", P] * 286,
         [*map(failed, FULL), CAUGHT, *listed(b"287 of 287 links failed; paste these to try again:", *FULL),
          b"fernhollow_tracks: and 1 more failed, more than this list keeps; yt-dlp's lines above name them"],
         -signal.SIGINT, 287, True),
    # A signal that a process sent to the program alone (kill, a service
    # manager, a lost ssh session) is passed on to the download, under each
    # /bin/sh; the program ends by it once the download has ended.
    *(Sent(f"{name} to the program alone during a download, {shell} at /bin/sh", [LINGER, A], sig, downloading(1),
           "process", [P], [CAUGHT, *listed(INTERRUPTED, LINGER)], -sig, 1, True,
           wrap=lambda stack, shell=shell: as_sh(shell))
      for shell in ("dash", "bash", "mksh") for name, sig in TERM_HUP),
    *(Sent(f"{name} to the program alone at the prompt", [A], sig, prompted(2), "process", [P, dl(A), b"", P], [],
           -sig, 1) for name, sig in TERM_HUP),
    # As pid 1, as a container's entry point, where the system ignores a
    # signal whose action is the default: the program ends by each all the
    # same, with 128 and its number.
    *(Sent(f"as pid 1, {name} during a download", [LINGER, A], sig, downloading(1), "child", [P],
           [CAUGHT, *listed(INTERRUPTED, LINGER)], 128 + sig, 1, True, wrap=lambda stack: in_pid_namespace())
      for name, sig in TERM_HUP),
    *(Sent(f"as pid 1, {name} at the prompt", [], sig, prompted(1), "child", [P], [], 128 + sig, 0,
           wrap=lambda stack: in_pid_namespace())
      for name, sig in [("SIGINT", signal.SIGINT), *TERM_HUP]),
    # What the download leaves ends as a process that nobody reaps, for
    # which the program does not wait.
    Sent("under a pid 1 that reaps nothing, SIGTERM during a download that left a process",
         [b"https://youtu.be/sleep-catch-orphan", A], signal.SIGTERM, downloading(1), "child", [P],
         [CAUGHT, *listed(INTERRUPTED, b"https://youtu.be/sleep-catch-orphan")], -signal.SIGTERM, 1, True,
         settle=0.5, wrap=entered_pid_namespace),
    # A signal that the program was started with ignored, as a background
    # job ignores Ctrl-C and nohup SIGHUP, stays ignored, for the download
    # too.
    Sent("started with Ctrl-C ignored, Ctrl-C during a download", [b"https://youtu.be/slow", A], signal.SIGINT,
         downloading(1), "job", [P, dl(b"https://youtu.be/slow"), b"", P, dl(A), b"", P], [], 0, 2,
         child=ignoring(signal.SIGINT)),
    Sent("started with SIGHUP ignored, SIGHUP at the prompt", [A], signal.SIGHUP, prompted(2), "process",
         [P, dl(A), b"", P], [], 0, 1, child=ignoring(signal.SIGHUP)),
]


@pytest.mark.skipif(bool(WINE), reason="Ctrl-C reaches a Windows program only at a console, which "
                    "test_windows_text.py types it into; and Windows has no other such signals")
@pytest.mark.parametrize("case", SIGNALS, ids=[case.name for case in SIGNALS])
def test_a_signal(tmp_path, case):
    with contextlib.ExitStack() as stack:
        check_sent(tmp_path, case, case.wrap(stack) if case.wrap else ())


# The signals that the program was started with blocked, which each
# download is started with too, whatever the program blocks meanwhile.
BLOCKED = [("none", set(), b"none"), ("SIGUSR1", {signal.SIGUSR1}, b"10"),
           ("SIGINT and SIGTERM", {signal.SIGINT, signal.SIGTERM}, b"2 15")]


@pytest.mark.skipif(bool(WINE), reason="Windows has no signal masks")
@pytest.mark.parametrize("blocked,said", [case[1:] for case in BLOCKED], ids=[case[0] for case in BLOCKED])
def test_the_download_is_started_with_the_signals_blocked_that_the_program_was(console, blocked, said):
    link = b"https://youtu.be/blocked"
    r = console(link + b"\n", child=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, blocked))
    assert r.outcome() == expected([P, b"[blocked] " + said, dl(link), b"", P], [], 0, [link])


# Each call that sets the program up, failing, and the line that says so.
SET_UP = [("sigaction", "Invalid argument"), ("sigprocmask", "Invalid argument"),
          ("posix_spawn_file_actions_init", "Cannot allocate memory"),
          ("posix_spawn_file_actions_addopen", "Cannot allocate memory"),
          ("posix_spawnattr_init", "Cannot allocate memory"), ("posix_spawnattr_setflags", "Invalid argument"),
          ("posix_spawnattr_setsigmask", "Invalid argument")]


@pytest.mark.skipif(bool(WINE), reason="the calls are Linux's")
@pytest.mark.parametrize("call,why", SET_UP, ids=[call for call, _ in SET_UP])
def test_a_call_that_sets_the_program_up_fails(console, call, why):
    """Said in one line before the first prompt, status 1, and nothing runs."""
    r = console(A + b"\n", extra_env={"LD_PRELOAD": os.environ["FT_FAIL_CALL"], "FAIL_CALL": call})
    assert r.outcome() == expected([], [f"fernhollow_tracks: cannot start: {call}: {why}".encode()], 1, [])
