"""start as users habitually run it: through a symbolic link on PATH, by
root and then by a user or the other way round, in a checkout that is not
theirs, after a start was killed and its pid went to another process,
without a home, from a folder that downloads cannot land in, and sourced
instead of run.

Each case runs a copy of the checkout's start as a real user of this
machine, root or nobody (uid 65534, through setpriv), in folders that the
files' real owners hold; the user database is this machine's, or one
bound over /etc/passwd for the run alone.  Fetching is turned off, and the
yt-dlp on PATH is an old one, so that what start says of the downloader is
one line.  It needs root.

FT_CHECKOUT names the checkout, FT_STANDIN_DIR the stand-in yt-dlp's
folder."""

import os
import re
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import need, unable, wait_until
from namespaces import PID_NAMESPACE, SHELLS, bound_over, unshare_refused
from program import STANDIN_DIR
from releases import NEEDED, NOBODY, P, script



def too_old(folder):
    return ("start: yt-dlp 2023.03.04 is too old: " + NEEDED + "; put the current yt-dlp from "
            "https://github.com/yt-dlp/yt-dlp/releases in " + folder)


def building_in(cache, checkout, why):
    """The line that says where start builds instead of the checkout: a
    folder of the checkout's name and a number, which stands for its
    place."""
    return re.compile(re.escape(f"start: building in {cache}/fernhollow_tracks/{checkout.name}-")
                      + r"[0-9]+" + re.escape(f", as {why}"))


def assert_said(stderr, expected):
    """stderr is the lines expected: each the text itself, or a pattern."""
    got = stderr.splitlines()
    assert len(got) == len(expected) and all(
        line.fullmatch(said) if isinstance(line, re.Pattern) else line == said
        for line, said in zip(expected, got)), stderr


@pytest.mark.parametrize("shell", SHELLS)
def test_a_symbolic_link_on_path_leads_to_the_checkout(place, shell):
    """A link to start in a folder on PATH, through a relative link to an
    absolute one, run from another folder: by name with /bin/sh, and by
    the link's path under each shell that may be /bin/sh."""
    need(SHELLS[shell])
    checkout = place.checkout(0)
    (place.top / "links").mkdir()
    (place.top / "links/start").symlink_to(checkout / "start")
    (place.top / "bin").mkdir()
    (place.top / "bin/fernhollow").symlink_to("../links/start")
    argv = [SHELLS[shell], "sh"] if shell == "busybox sh" else [SHELLS[shell]]

    by_name = place.run(["sh", "-c", "fernhollow"], PATH=f"{place.top}/bin:{place.top}/oldbin:/usr/bin:/bin")
    by_path = place.run([*argv, str(place.top / "bin/fernhollow")])
    for out, err, status in (by_name, by_path):
        assert (out, status) == (P, 0), err
        assert_said(err, [too_old(str(place.bin(0)))])
    assert os.listdir(place.top / "music") == []


@dataclass
class Turns:
    """Starts of the same checkout, by root (0) or the user, in turn."""
    name: str
    owner: int  # of the checkout
    turns: list  # (uid, what that start says: "build" for the line that names where it builds)
    root_build_start: bool = False  # the checkout holds a build-start of root's, as an earlier start left
    builds_in_checkout: int = -1  # whose build-start the checkout holds afterwards, or -1 for none


TURNS = [
    Turns("root, then the user, in the user's checkout", NOBODY, [(0, "build"), (NOBODY, "")],
          builds_in_checkout=NOBODY),
    Turns("the user, then root, then the user, in root's checkout", 0,
          [(NOBODY, "build"), (0, ""), (NOBODY, "")], builds_in_checkout=0),
    Turns("the user, after an earlier start of root's in the user's checkout", NOBODY,
          [(NOBODY, "build"), (NOBODY, "")], root_build_start=True, builds_in_checkout=0),
]


@pytest.mark.parametrize("case", TURNS, ids=[c.name for c in TURNS])
def test_each_user_builds_where_it_may(place, case):
    """start builds in the checkout's build-start where the checkout is the
    user's own, and else in a folder of the user's own, which it names the
    first time: so root leaves nothing in a user's checkout, and a user
    needs no root for a checkout of root's."""
    checkout = place.checkout(case.owner)
    if case.root_build_start:
        (checkout / "build-start").mkdir()
        (checkout / "build-start/start.log").write_text("")
    for uid, says in case.turns:
        why = f"{checkout}/build-start belongs to root" if case.root_build_start else \
            f"{checkout} belongs to {'root' if case.owner == 0 else 'nobody'}"
        out, err, status = place.run([str(checkout / "start")], uid)
        assert (out, status) == (P, 0), err
        assert_said(err, ([building_in(place.home(uid) / ".cache", checkout, why)] if says else [])
                    + [too_old(str(place.bin(uid)))])
    built = checkout / "build-start"
    assert (built.stat().st_uid if built.exists() else -1) == case.builds_in_checkout
    if case.builds_in_checkout == -1:
        assert not built.exists()


def test_a_lock_whose_pid_another_process_has_is_taken_over(place):
    """A start that runs as pid 1 of a pid namespace is killed while it
    holds its locks; the next runs in a new namespace, whose pid 1 is
    another process, that lives: the locks are taken over, not waited on."""
    if unshare_refused(*PID_NAMESPACE):
        unable(f"no pid namespace with a /proc of its own here: {unshare_refused(*PID_NAMESPACE)}")
    checkout = place.checkout(0)
    # Where start installed before, so that it holds the bin folder's lock
    # while it asks yt-dlp its version, fetching or not.
    (place.top / "lib/fernhollow_tracks").mkdir(parents=True)
    (place.top / "slow").mkdir()
    asked = place.top / "asked"
    script(place.top / "slow/yt-dlp", f"#!/bin/sh\ntouch {asked}\nsleep 600\n")
    namespace = ["unshare", *PID_NAMESPACE]
    first = subprocess.Popen([*namespace, "sh", str(checkout / "start")], cwd=place.top / "music",
                             env=place.environment(0, PATH=f"{place.top}/slow:/usr/bin:/bin"),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        wait_until(asked.exists, "start to ask the slow yt-dlp its version", seconds=120)
    finally:
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
    locks = [checkout / "build-start/start.lock", place.top / "lib/fernhollow_tracks/start.lock"]
    assert [os.readlink(lock).split()[0] for lock in locks] == ["1", "1"]

    began = time.monotonic()
    out, err, status = place.run([*namespace, "sh", "-c", f'sh {checkout}/start; echo "status $?"'], timeout=60)
    assert (out, status) == (P + "status 0\n", 0), err
    assert_said(err, [too_old(str(place.bin(0)))])
    assert time.monotonic() - began < 30
    assert [lock.exists() or lock.is_symlink() for lock in locks] == [False, False]


def test_a_live_start_is_waited_for_and_said_again_after_30_seconds(place):
    """A lock of a start before these, which names its pid alone, held by
    a process that lives: start waits, says so, and says again after 30
    seconds which file holds it; once that process ends, it goes on."""
    checkout = place.checkout(0)
    (checkout / "build-start").mkdir()
    lock = checkout / "build-start/start.lock"
    holder = subprocess.Popen(["sleep", "600"])
    try:
        lock.symlink_to(str(holder.pid))
        waiting = subprocess.Popen([str(checkout / "start")], cwd=place.top / "music", env=place.environment(0),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(33)
    finally:
        holder.kill()
        holder.wait()
    out, err = waiting.communicate(timeout=60)
    assert (out.decode(), waiting.returncode) == (P, 0), err
    assert_said(err.decode(), [f"start: waiting for another start (pid {holder.pid}) to finish",
                               f"start: still waiting, after 30 seconds, for pid {holder.pid}, which holds {lock}",
                               too_old(str(place.bin(0)))])


@dataclass
class Homeless:
    name: str
    uid: int
    home: str  # HOME, or None where it is not set
    database_home: str  # what the user database names as the home of uid
    stderr: list  # lines, {top} for the place's folder; "build FOLDER" where start builds in FOLDER


# What start says where the user has no home to install in.
NO_HOME = ("and the user database names no home folder of nobody's: nothing can be installed; "
           "set HOME to a folder of your own, or FERNHOLLOW_BIN and XDG_STATE_HOME")
HOMELESS = [
    Homeless("HOME unset, a home in the user database", NOBODY, None, "{top}/dbhome",
             [too_old("{top}/dbhome/.local/bin")]),
    Homeless("HOME unset, no home in the user database", NOBODY, None, "/nonexistent",
             ["start: HOME is not set, " + NO_HOME, too_old("a folder on PATH")]),
    Homeless("HOME that is no folder", NOBODY, "/nonexistent", "/nonexistent",
             ["start: HOME (/nonexistent) is not a folder of yours, " + NO_HOME, too_old("a folder on PATH")]),
    # As sudo -E leaves it: root's things go to root's home.
    Homeless("root with the user's HOME", 0, "{top}/userhome", "{top}/roothome",
             ["build {top}/roothome/.cache", too_old("{top}/rootbin")]),
]


@pytest.mark.parametrize("case", HOMELESS, ids=[c.name for c in HOMELESS])
def test_without_a_home_of_its_own(place, case):
    """HOME unset, or no folder of the user's: start takes the home that
    the user database names, or says in one line that it has none and what
    to set, and names no folder below /.  The user database is this
    machine's with the home of uid changed, bound over /etc/passwd for the
    run alone."""
    top = str(place.top)
    (place.top / "dbhome").mkdir()
    os.chown(place.top / "dbhome", NOBODY, NOBODY)
    checkout = place.checkout(NOBODY)
    passwd = place.top / "passwd"
    passwd.write_text("".join(
        ":".join(fields[:5] + [case.database_home.format(top=top)] + fields[6:]) + "\n"
        if fields[2] == str(case.uid) else line
        for line in open("/etc/passwd") for fields in [line.rstrip("\n").split(":")]))
    home = case.home.format(top=top) if case.home else None
    out, err, status = place.run([str(checkout / "start")], case.uid, prefix=bound_over(str(passwd), "/etc/passwd"),
                                 HOME=home)
    assert (out, status) == (P, 0), err
    assert_said(err, [building_in(Path(line[len("build "):].format(top=top)), checkout, f"{checkout} belongs to nobody")
                      if line.startswith("build ") else line.format(top=top) for line in case.stderr])
    assert os.listdir(place.top / "userhome") == []


@dataclass
class Landing:
    name: str
    uid: int
    made: object  # made(cwd): what the folder to start in holds
    why: str  # why downloads cannot land, {cwd} for that folder; "" where they can
    stored: str  # what the stand-in yt-dlp said of the link "store", or "" where it stored the file


def roots_folder(cwd):
    os.chown(cwd, 0, 0)


def a_file_in_the_way(cwd):
    (cwd / "fernhollow_tracks").write_text("")


def a_folder_of_roots(cwd):
    (cwd / "fernhollow_tracks").mkdir()


LANDINGS = [
    Landing("a folder of root's, for the user", NOBODY, roots_folder, "nobody cannot write in {cwd}",
            "ERROR: unable to create directory fernhollow_tracks: Permission denied"),
    Landing("fernhollow_tracks a file", 0, a_file_in_the_way, "{cwd}/fernhollow_tracks is not a folder",
            "ERROR: unable to open for writing: fernhollow_tracks/Stored.webm: Not a directory"),
    Landing("fernhollow_tracks a folder of root's, for the user", NOBODY, a_folder_of_roots,
            "nobody cannot write in {cwd}/fernhollow_tracks",
            "ERROR: unable to open for writing: fernhollow_tracks/Stored.webm: Permission denied"),
    Landing("the user's own folder", NOBODY, lambda cwd: None, "", ""),
]


@pytest.mark.parametrize("case", LANDINGS, ids=[c.name for c in LANDINGS])
def test_a_folder_that_downloads_cannot_land_in_is_named(place, case):
    """The line before the prompt names the folder and what to do; the
    program starts all the same, and yt-dlp, here the stand-in, fails as
    it would on each link."""
    checkout = place.checkout(case.uid)
    # The stand-in, where the user can run it.
    shutil.copytree(STANDIN_DIR, place.top / "standins")
    cwd = place.top / "music"
    case.made(cwd)
    out, err, status = place.run([str(checkout / "start")], case.uid, cwd=cwd, stdin=b"https://youtu.be/store\n",
                                 PATH=f"{place.top}/standins:/usr/bin:/bin")
    home = place.home(case.uid)
    expected = [f"start: yt-dlp is missing: {NEEDED}; put the current yt-dlp from "
                f"https://github.com/yt-dlp/yt-dlp/releases in {place.bin(case.uid)}"]
    if case.why:
        expected.append(f"start: downloads cannot land in {cwd}/fernhollow_tracks: {case.why.format(cwd=cwd)};"
                        f" start from a folder of your own, such as {home}")
    if case.stored:
        expected += [case.stored, "fernhollow_tracks: 1 of 1 link failed; paste these to try again:",
                     "https://youtu.be/store"]
    assert_said(err, expected)
    assert (out, status) == ((P + "\n" + P, 1) if case.stored else (P + "[download] https://youtu.be/store\n\n" + P, 0))
    assert (cwd / "fernhollow_tracks/Stored.webm").exists() == (not case.stored)


@pytest.mark.parametrize("shell", SHELLS)
def test_sourced_start_says_so_and_the_shell_goes_on(place, shell):
    """. start, in the checkout: one line, nothing built, and the shell
    that sourced it goes on."""
    need(SHELLS[shell])
    checkout = place.checkout(0)
    argv = [SHELLS[shell], "sh"] if shell == "busybox sh" else [SHELLS[shell]]
    out, err, status = place.run([*argv, "-c", ". ./start; echo the shell goes on"], cwd=checkout)
    assert (out, err, status) == ("the shell goes on\n", "start: run start as a program, ./start or by its path, "
                                  "not with '.'; nothing was done\n", 0)
    assert not (checkout / "build-start").exists()
