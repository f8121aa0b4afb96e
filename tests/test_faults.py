"""The program under the faults that a command-line tool meets, against the
built program (under wine, the Windows build) and the stand-in
downloader: standard input that cannot be read, standard output that
cannot be written, a downloader that reads standard input, signals sent to
the program alone, the program as pid 1 of a container, SIGCHLD ignored.
Nothing is lost, nothing is left running, and no status says that all
went well when it did not.  How the program meets a terminal, a shell
and its jobs, test_job_control.py shows."""

import errno
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import (PID_NAMESPACE, PROGRAM, WINE, as_sh, need, read_runs, standin_env, unable, unshare_refused,
                      wait_until)
from dialogue import A, B, P, dl, expected, failures, per_platform, text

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
    assert (out, err) == (P + b"\n", interrupted(link))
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


def interrupted(link):
    """What a session says on standard error whose one link, to a stand-in
    that catches the signal, a signal interrupted."""
    return text(b"ERROR: Interrupted by user", *failures(1, [link], interrupted=True))


def in_pid_namespace(*command):
    """The argv that runs command as pid 1 of a pid namespace of its own,
    as a container's entry point, the namespace ending with it.  Needs
    root."""
    if os.geteuid() != 0:
        unable("a pid namespace of its own needs root (unshare --pid)")
    if unshare_refused(*PID_NAMESPACE):
        unable(f"no pid namespace with a /proc of its own here: {unshare_refused(*PID_NAMESPACE)}")
    return ["unshare", *PID_NAMESPACE, "--kill-child", *command]


def child_of(pid):
    """The pid of the one child of process pid, once it has one."""
    children = f"/proc/{pid}/task/{pid}/children"
    wait_until(lambda: open(children).read().split(), f"process {pid} to start its child")
    return int(open(children).read().split()[0])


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


# As pid 1, the system ignores a signal whose action is the default: the
# program ends by each all the same, with 128 and its number, and no later
# link runs.
@pytest.mark.skipif(bool(WINE), reason="Windows has no such signals")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_as_pid_1_a_signal_ends_the_download_then_the_program(tmp_path, sig):
    log, ended = tmp_path / "runs.log", tmp_path / "runs.log.ended"
    p = subprocess.Popen(in_pid_namespace(PROGRAM), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=tmp_path, env=standin_env(log))
    try:
        p.stdin.write(b"https://youtu.be/sleep-catch-linger " + A + b"\n")
        p.stdin.flush()
        wait_until(log.exists, "the download to start")
        os.kill(child_of(p.pid), sig)
        assert p.wait(timeout=30) == 128 + sig
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
    assert (out, err, ended.exists()) == (P + b"\n", interrupted(b"https://youtu.be/sleep-catch-linger"), True)
    assert len(read_runs(log)) == 1


@pytest.mark.skipif(bool(WINE), reason="Windows has no such signals")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_as_pid_1_a_signal_at_the_prompt_ends_the_program(tmp_path, sig):
    p = subprocess.Popen(in_pid_namespace(PROGRAM), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=tmp_path, env=standin_env(tmp_path / "runs.log"))
    try:
        assert p.stdout.readline() == P + b"\n"
        os.kill(child_of(p.pid), sig)
        assert p.wait(timeout=10) == 128 + sig
    finally:
        if p.poll() is None:
            p.kill()
        p.communicate()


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


@pytest.mark.skipif(bool(WINE), reason="Windows has no such signals")
def test_under_a_pid_1_that_reaps_nothing_a_signal_ends_the_program(tmp_path):
    """As under docker exec in a container whose pid 1 is sleep: what the
    download leaves ends as a process that nobody reaps, for which the
    program does not wait."""
    log, ended = tmp_path / "runs.log", tmp_path / "runs.log.ended"
    init = subprocess.Popen(in_pid_namespace("sleep", "infinity"))
    try:
        p = subprocess.Popen(["nsenter", "--target", str(child_of(init.pid)), "--pid", PROGRAM],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                             env=standin_env(log))
        try:
            p.stdin.write(b"https://youtu.be/sleep-catch-orphan " + A + b"\n")
            p.stdin.flush()
            wait_until(log.exists, "the download to start")
            time.sleep(0.5)  # what it left has ended
            os.kill(child_of(p.pid), signal.SIGTERM)
            assert p.wait(timeout=10) == -signal.SIGTERM
            out, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
    finally:
        init.kill()
        init.wait()
    assert (out, err, ended.exists()) == (P + b"\n", interrupted(b"https://youtu.be/sleep-catch-orphan"), True)
    assert len(read_runs(log)) == 1
