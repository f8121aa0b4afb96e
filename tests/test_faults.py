"""The program under the faults that a command-line tool meets, against the
built program (under wine, the Windows build) and the stand-in
downloader: standard input that cannot be read, standard output that
cannot be written, a downloader that reads standard input, signals sent to
the program alone, SIGCHLD ignored.  Nothing is lost, nothing is left
running, and no status says that all went well when it did not."""

import errno
import fcntl
import os
import pty
import signal
import subprocess
import termios

import pytest

from conftest import PROGRAM, WINE, as_sh, standin_env, wait_until
from dialogue import A, B, P, dl, expected, per_platform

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


@pytest.fixture
def terminal(tmp_path):
    """The program run with a terminal as its standard input, whose
    foreground process group it leads, as a shell starts it there; its
    standard output and error a pipe.  Yields (the terminal's other side,
    to type at, the process, the stand-in's log)."""
    if WINE:
        pytest.skip("a Windows program's console is typed at in test_windows_text.py")
    typed_at, terminal = pty.openpty()
    log = tmp_path / "runs.log"

    def lead_the_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen([PROGRAM], stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         preexec_fn=lead_the_terminal, cwd=tmp_path, env=standin_env(log))
    os.close(terminal)
    try:
        yield typed_at, p, log
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
        os.close(typed_at)


def test_a_downloader_may_ask_at_the_terminal(terminal):
    """The downloader, in a process group of its own, gets the terminal
    when it reads there, as yt-dlp does to ask for a password, and the
    program takes it back for the next link."""
    typed_at, p, log = terminal
    os.write(typed_at, STDIN + b"\n")
    wait_until(log.exists, "the downloader to start")
    assert p.stdout.readline() == P + b"\n"
    os.write(typed_at, b"secret\n")
    said = [p.stdout.readline() for _ in range(4)]
    os.write(typed_at, A + b"\n")
    said += [p.stdout.readline() for _ in range(3)]
    os.write(typed_at, b"\x04")  # Ctrl-D
    assert p.wait(timeout=30) == 0
    assert said == [line + b"\n" for line in [b"[stdin] terminal: secret", dl(STDIN), b"", P, dl(A), b"", P]]


# A signal sent to the program alone while a downloader runs that catches
# it and takes two seconds to end; then the stand-in has ended, and the
# program ends by that signal.
@pytest.mark.skipif(bool(WINE), reason="Windows has no such signals")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("shell", ["dash", "bash", "mksh"])
def test_a_signal_to_the_program_alone_ends_its_download_first(tmp_path, shell, sig):
    log, ended = tmp_path / "runs.log", tmp_path / "runs.log.ended"
    link = b"https://youtu.be/sleep-catch-linger"
    p = subprocess.Popen([*as_sh(shell), PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=tmp_path, env=standin_env(log))
    try:
        p.stdin.write(link + b" " + A + b"\n")
        p.stdin.flush()
        wait_until(log.exists, "the download to start")
        os.kill(p.pid, sig)
        assert p.wait(timeout=30) == -sig
        assert ended.exists()  # the download had ended before the program did
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
    assert (out, err) == (P + b"\n", b"ERROR: Interrupted by user\n")
    assert log.read_bytes().count(b"\n") == 1  # the second link never ran


@pytest.mark.skipif(bool(WINE), reason="Windows has no such signals")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_at_the_prompt_ends_the_program_at_once(tmp_path, sig):
    log = tmp_path / "runs.log"
    p = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=tmp_path,
                         env=standin_env(log))
    p.stdin.write(A + b"\n")
    p.stdin.flush()
    assert [p.stdout.readline() for _ in range(4)] == [P + b"\n", dl(A) + b"\n", b"\n", P + b"\n"]
    os.kill(p.pid, sig)
    assert p.wait(timeout=10) == -sig
    p.stdin.close()
    p.stdout.close()


def processes():
    """Every process, as /proc says: {pid: (state, parent, process group)},
    where state "T" is stopped."""
    seen = {}
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as f:
                state, parent, group = f.read().rsplit(")", 1)[1].split()[:3]
        except (FileNotFoundError, ProcessLookupError):
            continue
        seen[int(name)] = (state, int(parent), int(group))
    return seen


@pytest.mark.skipif(bool(WINE), reason="Windows has no such signals")
def test_ctrl_z_stops_the_download_with_the_program_and_fg_goes_on_with_both(tmp_path):
    """The download runs in a process group of its own, which Ctrl-Z at
    the terminal, sent to the program's group, does not reach: the program
    passes it on, and SIGCONT, which fg sends the program's group, too."""
    log = tmp_path / "runs.log"
    p = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=tmp_path,
                         env=standin_env(log), start_new_session=True)

    def states():
        """The program's state, and those of the download's processes."""
        seen = processes()
        groups = {group for _, parent, group in seen.values() if parent == p.pid}
        return seen[p.pid][0], sorted(state for state, _, group in seen.values() if group in groups)

    try:
        p.stdin.write(b"https://youtu.be/sleep\n")
        p.stdin.flush()
        wait_until(log.exists, "the download to start")
        assert "T" not in states()[1]
        os.killpg(p.pid, signal.SIGTSTP)
        wait_until(lambda: states()[0] == "T" and set(states()[1]) == {"T"}, "both to stop", states)
        os.killpg(p.pid, signal.SIGCONT)
        wait_until(lambda: states()[0] != "T" and "T" not in states()[1], "both to go on", states)
    finally:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


@pytest.mark.skipif(bool(WINE), reason="Windows has no SIGCHLD")
def test_started_with_sigchld_ignored_every_download_counts(console):
    r = console(A + b" " + B + b"\n", child=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert r.outcome() == expected([P, dl(A), b"", P, dl(B), b"", P], [], 0, [A, B])
