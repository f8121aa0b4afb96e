"""start and the program run as root as often as not.  Here root runs them
while another user, nobody, plants what it can where it can write, and a
release host serves older signed releases: nothing of nobody's runs,
nothing of root's lands where nobody can change it, and no older release
comes back.  The release folders, the users and the checkout are those of
releases.py; the program runs the real yt-dlp (FT_YTDLP)."""

import os
import shutil
import stat
import subprocess

import pytest

from conftest import files_below, need, unable, without_proxies
from media import served
from program import PROGRAM
from releases import (DENO_MIN, FETCH_DENO, FETCH_ZIPIMPORT, FIRST_DAY, LOOK, LOOK_DENO, NEEDED, NEWER_DENO,
                      NEWER_YTDLP, NOBODY, P, TOO_OLD, YTDLP_MIN, ZIPIMPORT, age_marks, assert_lines, deno_zip,
                      good_release, lines, set_deno, set_sums, user, zipimport_release)

YTDLP = os.environ.get("FT_YTDLP", "")


@pytest.fixture(autouse=True)
def as_root(release_for_this_processor):
    if os.geteuid() != 0:
        unable("these cases run start and the program as root, with nobody beside (chown, setpriv)")


def nobodys(*paths):
    """Gives each of paths to nobody, as if nobody had made it."""
    for path in paths:
        os.chown(path, NOBODY, NOBODY)


def planted(folder, name, marker):
    """A file of nobody's in folder: a Python module, or a script where name
    ends in no .py, that makes marker when it runs."""
    path = folder / name
    if name.endswith(".py"):
        path.write_text(f"open({str(marker)!r}, 'w').close()\n")
    else:
        path.write_text(f"#!/bin/sh\n: >'{marker}'\nexec /usr/bin/python3 \"$@\"\n")
        path.chmod(0o755)
    nobodys(path)
    return path


def test_python_takes_no_module_of_the_folder_start_runs_in(checkout, keys, server, tmp_path):
    """Every python3 that start runs, to probe it, to look for mutagen, to
    unpack and to compile yt-dlp, would take these from the current folder
    before its own."""
    base, serve, _ = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    modules = ["mutagen.py", "zipfile.py", "compileall.py"]
    for name in modules:
        planted(tmp_path, name, tmp_path / f"ran-{name}")
    r = run(checkout)
    assert_lines(r.stderr, lines(FIRST_DAY, bin=env["FERNHOLLOW_BIN"], base=base))
    assert (r.stdout, r.status, r.bin) == (P, 0, ["deno", "yt-dlp"])
    assert sorted(path.name for path in tmp_path.glob("ran-*")) == []


def released(version, deno):
    """The change of a release host to serve yt-dlp and deno of these
    versions, signed and listed as a newer release is."""
    def change(release, keys, tmp_path):
        release.files["yt-dlp/" + ZIPIMPORT] = zipimport_release(version)
        set_sums(release, keys, tmp_path)
        set_deno(release, deno_zip(deno))
    return change


# Releases that a host may serve once newer ones are installed: an older
# one, and one older than the least that the video service works with.
OLDER = [("an older release", YTDLP_MIN, DENO_MIN, "no newer than the {} installed"),
         ("a release below the least", "2023.06.21", "1.46.3",
          "older than {}, the least that the video service works with")]


@pytest.mark.parametrize("ytdlp,deno,why", [case[1:] for case in OLDER], ids=[case[0] for case in OLDER])
def test_no_older_release_takes_the_place_of_a_newer_one(checkout, keys, server, tmp_path, ytdlp, deno, why):
    base, serve, _ = server
    release = good_release(keys, tmp_path)
    released(NEWER_YTDLP, NEWER_DENO)(release, keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    assert run(checkout).status == 0
    age_marks(tmp_path)
    released(ytdlp, deno)(release, keys, tmp_path)
    r = run(checkout)
    least = why.startswith("older")
    said = [*LOOK, *FETCH_ZIPIMPORT,
            f"start: the yt-dlp released at {{base}}/yt-dlp is {ytdlp}, {why.format(YTDLP_MIN if least else NEWER_YTDLP)};"
            f" nothing installed, keeping yt-dlp {NEWER_YTDLP}",
            *LOOK_DENO, *FETCH_DENO,
            f"start: the deno released at {{base}}/deno is {deno}, {why.format(DENO_MIN if least else NEWER_DENO)};"
            f" nothing installed, keeping deno {NEWER_DENO}"]
    assert_lines(r.stderr, lines(said, base=base))
    assert (r.stdout, r.status) == (P, 0)
    versions = [subprocess.run([f"{env['FERNHOLLOW_BIN']}/{tool}", "--version"], capture_output=True,
                               text=True).stdout.split("\n")[0] for tool in ("yt-dlp", "deno")]
    assert versions == [NEWER_YTDLP, f"deno {NEWER_DENO} (stable, release, x86_64-unknown-linux-gnu)"]


def writable_by_others(*folders):
    """What below folders, and the folders themselves, a group or every user
    may write, by path."""
    found = []
    for folder in folders:
        for at, dirs, files in os.walk(folder):
            for path in [at, *(os.path.join(at, name) for name in dirs + files)]:
                mode = os.lstat(path).st_mode
                if not stat.S_ISLNK(mode) and mode & (stat.S_IWGRP | stat.S_IWOTH):
                    found.append(path)
    return sorted(set(found))


def test_what_start_makes_under_umask_000_is_the_users_alone(checkout, keys, server, tmp_path):
    """Its build, the program, yt-dlp unpacked and deno, the launcher, the
    marks."""
    base, serve, _ = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    fresh = tmp_path / "checkout"
    shutil.copytree(checkout, fresh, ignore=shutil.ignore_patterns("build-start"))
    r = run(fresh, prefix=["sh", "-c", 'umask 000; exec "$@"', "sh"])
    assert r.status == 0, r.stderr
    made = [fresh / "build-start", tmp_path / "bin", tmp_path / "lib", tmp_path / "home/.local/state"]
    assert writable_by_others(*made) == []


def test_a_folder_that_another_user_can_change_is_not_used(checkout, keys, server, tmp_path):
    """A lib folder that nobody made beforehand, and a bin folder that every
    user can write in: start says which and why, and installs nothing."""
    base, serve, requests = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    lib = tmp_path / "lib/fernhollow_tracks"
    lib.mkdir(parents=True)
    nobodys(lib)
    r = run(checkout)
    assert_lines(r.stderr, lines([f"start: not using {lib}: {lib} belongs to nobody, so another user could change "
                                  "what start keeps there; nothing is installed",
                                  f"start: yt-dlp 2023.03.04 is too old: {NEEDED}; put the current yt-dlp from "
                                  "https://github.com/yt-dlp/yt-dlp/releases in a folder on PATH"]))
    assert (r.stdout, r.status, r.bin, r.lib, requests) == (P, 0, [], [], [])
    shutil.rmtree(tmp_path / "lib")
    (tmp_path / "bin").chmod(0o777)
    r = run(checkout)
    assert_lines(r.stderr, lines([f"start: not using {tmp_path}/bin: every user can write in {tmp_path}/bin, so "
                                  "another user could change what start keeps there; nothing is installed",
                                  f"start: yt-dlp 2023.03.04 is too old: {NEEDED}; put the current yt-dlp from "
                                  "https://github.com/yt-dlp/yt-dlp/releases in a folder on PATH"]))
    assert (r.status, r.bin, requests) == (0, [], [])


def test_a_folder_that_a_group_can_write_is_said_once(checkout, keys, server, tmp_path):
    """As /usr/local was, of group staff: the administrator's choice, said
    once, and start goes on."""
    base, serve, _ = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    for folder in (tmp_path / "bin", tmp_path / "lib"):
        folder.mkdir(exist_ok=True)
        os.chown(folder, 0, NOBODY)
        folder.chmod(0o2775)
    r = run(checkout)
    group = subprocess.run(["id", "-gn", str(NOBODY)], capture_output=True, text=True).stdout.strip()
    assert_lines(r.stderr, lines([f"start: the members of group {group} can write in {tmp_path}/bin, and so change "
                                  f"what start installs in {tmp_path}/bin", *FIRST_DAY],
                                 bin=env["FERNHOLLOW_BIN"], base=base))
    assert (r.stdout, r.status, r.bin) == (P, 0, ["deno", "yt-dlp"])


def test_xdg_folders_of_another_user_are_not_roots(checkout, keys, server, tmp_path):
    """Under sudo -E, XDG_STATE_HOME and XDG_CACHE_HOME are the user's: a
    mark there that names a python3 of the user's does not run, and root
    keeps its marks and builds in its own home."""
    base, serve, _ = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    assert run(checkout).status == 0
    theirs = tmp_path / "theirs"
    (theirs / "state/fernhollow_tracks").mkdir(parents=True)
    (theirs / "cache").mkdir()
    python3 = planted(theirs, "python3", tmp_path / "ran-python3")
    mark = (tmp_path / "home/.local/state/fernhollow_tracks/yt-dlp-fetched").read_text().split("\n")
    (theirs / "state/fernhollow_tracks/yt-dlp-fetched").write_text("\n".join(
        [mark[0], mark[1], str(python3), "cpython-0", ""]))
    nobodys(*(path for path in [theirs, *theirs.rglob("*")]))
    planted_there = files_below(theirs)
    # A checkout of nobody's, which root builds in its cache.
    copy = tmp_path / "nobodys-checkout"
    shutil.copytree(checkout, copy, ignore=shutil.ignore_patterns("build-start"))
    nobodys(*(path for path in [copy, *copy.rglob("*")]))
    env.update(XDG_STATE_HOME=str(theirs / "state"), XDG_CACHE_HOME=str(theirs / "cache"))
    r = run(copy)
    assert r.status == 0, r.stderr
    home = tmp_path / "home"
    assert f"start: XDG_STATE_HOME ({theirs}/state) is not a folder of yours, so start uses {home}/.local/state " \
           "instead" in r.stderr.splitlines()
    assert f"start: XDG_CACHE_HOME ({theirs}/cache) is not a folder of yours, so start uses {home}/.cache " \
           "instead" in r.stderr.splitlines()
    assert (files_below(theirs), list(tmp_path.glob("ran-*"))) == (planted_there, [])
    assert list((home / ".cache/fernhollow_tracks").iterdir()) != []


@pytest.mark.parametrize("owned", ["all of it", "setup/common.sh"])
def test_root_does_not_install_the_command_of_a_checkout_another_user_can_change(checkout, tmp_path, owned):
    env, _ = user(tmp_path, "http://127.0.0.1:9")
    copy = tmp_path / "checkout"
    shutil.copytree(checkout, copy, ignore=shutil.ignore_patterns("build-start"))
    if owned == "all of it":
        nobodys(*(path for path in [copy, *copy.rglob("*")]))
        why = f"{copy}/start belongs to nobody"
    else:
        nobodys(copy / "setup/common.sh")
        why = f"{copy}/setup/common.sh belongs to nobody"
    p = subprocess.run(["sh", str(copy / "start"), "--install"], capture_output=True, text=True, cwd=tmp_path,
                       env=env, timeout=60)
    assert (p.stdout, p.stderr.splitlines(), p.returncode) == ("", [
        f"start: not installing the command: {why}, so another user could change what the command runs, for "
        "root and for every user; install from a checkout that only root can write, or run start --install as "
        "that user, for that user alone"], 1)
    assert sorted(os.listdir(tmp_path / "bin")) == []


def test_plain_http_from_another_host_behind_a_user_name_fetches_nothing(checkout, keys, tmp_path):
    """http://localhost:x@127.0.0.2:PORT names 127.0.0.2, which stands for
    another machine, with a user name of localhost."""
    with served(host="127.0.0.2") as (other, serve, requests):
        serve(good_release(keys, tmp_path))
        env, run = user(tmp_path, "http://127.0.0.1:9")
        elsewhere = "http://localhost:x@" + other.removeprefix("http://")
        env.update(FERNHOLLOW_YTDLP_RELEASES=elsewhere + "/yt-dlp", FERNHOLLOW_DENO_RELEASES=elsewhere + "/deno")
        r = run(checkout)
    assert_lines(r.stderr, lines([f"start: not fetching {elsewhere}/yt-dlp/SHA2-256SUMS: only https is used; "
                                  "nothing installed", *TOO_OLD], bin=env["FERNHOLLOW_BIN"]))
    assert (r.status, r.bin, requests) == (0, [], [])


@pytest.mark.parametrize("script,argument,said", [("start", "", P), ("test", "--help", "Usage: ./test")],
                         ids=["start", "./test"])
def test_cdpath_changes_no_folder_that_start_or_test_looks_in(checkout, tmp_path, script, argument, said):
    """With CDPATH exported and a folder of its holding a folder named as
    the checkout, with a setup/common.sh of nobody's."""
    env, _ = user(tmp_path, "http://127.0.0.1:9")
    place = tmp_path / "place"
    shutil.copytree(checkout, place / "fernhollow_tracks", ignore=shutil.ignore_patterns("build-start"))
    (tmp_path / "cdpath/fernhollow_tracks/setup").mkdir(parents=True)
    planted(tmp_path / "cdpath/fernhollow_tracks/setup", "common.sh", tmp_path / "ran-common.sh")
    env.update(CDPATH=str(tmp_path / "cdpath"), FERNHOLLOW_NO_FETCH="1")
    p = subprocess.run(["sh", f"fernhollow_tracks/{script}", *filter(None, [argument])], capture_output=True,
                       text=True, cwd=place, env=env, timeout=600, stdin=subprocess.DEVNULL)
    assert p.stdout.startswith(said), p.stdout + p.stderr
    assert list(tmp_path.glob("ran-*")) == []


# Folders that the program, as root, runs no yt-dlp in, as another user could
# write there; and the one it does: a folder of another user's that only
# that user can write, as a container's volume is.
FOLDERS = [("of mode 1777, as /tmp", 0o1777, True), ("of mode 777", 0o777, True),
           ("that a group can write", 0o775, True), ("of another user's alone", 0o755, False)]


@pytest.mark.parametrize("mode,refused", [case[1:] for case in FOLDERS], ids=[case[0] for case in FOLDERS])
def test_as_root_the_program_runs_no_yt_dlp_in_a_folder_that_others_can_write(media_server, tmp_path, mode,
                                                                           refused):
    """A yt-dlp.conf of nobody's there would have yt-dlp run its --exec as
    root."""
    need("/usr/bin/yt-dlp")
    base, media, _ = media_server
    top = tmp_path / "top"
    top.mkdir(mode=0o755)
    folder = top / "music"
    folder.mkdir()
    folder.chmod(mode)
    nobodys(folder)
    if refused:
        (folder / "yt-dlp.conf").write_text(f"--exec \"touch {tmp_path}/ran-exec\"\n")
        nobodys(folder / "yt-dlp.conf")
    env = dict(without_proxies(), HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path / "config"),
               PATH=os.path.dirname(YTDLP) + os.pathsep + os.environ["PATH"])
    p = subprocess.run([PROGRAM], input=f"{base}/Evening%20Song.mpd\n".encode(), capture_output=True, cwd=folder,
                       env=env, timeout=300)
    if refused:
        assert (p.stdout, p.stderr.decode().splitlines(), p.returncode) == (b"", [
            f"fernhollow_tracks: not run as root in {folder}, which other users than its owner can write: yt-dlp "
            "would read a yt-dlp.conf that one of them put there, and store below a fernhollow_tracks that one of "
            "them made a link; as root, start it in a folder that only root can write"], 1)
        assert (list(tmp_path.glob("ran-*")), files_below(folder)) == ([], ["yt-dlp.conf"])
    else:
        assert (p.returncode, files_below(folder)) == (0, ["fernhollow_tracks/Evening Song.webm"]), p.stderr
