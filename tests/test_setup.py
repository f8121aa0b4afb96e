"""What start does around the program: it fetches a current yt-dlp and deno,
checks them, and installs them, yt-dlp unpacked and compiled once; or, when
that cannot be done, says so and starts the program with what there is.
The release folders and the user are those of releases.py."""

import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import need, unable
from media import Site, downloads, served
from namespaces import SHELLS
from program import interrupt
from releases import (DENO_MACOS, DENO_MIN, DENO_SUM, DENO_ZIP, FETCHED_DENO, FETCHED_YTDLP,
                      FETCH_DENO, FETCH_FOLDER, FETCH_ZIPIMPORT, FIRST_DAY, FOLDER, FOLDER_WHY,
                      INSTALLED, INSTALLED_DENO, INSTALLED_FOLDER, KEEPING, LOOK, LOOK_DENO, MACOS,
                      NEEDED, NEWER_DENO, NEWER_INSTALLED, NEWER_YTDLP, NO_DENO, ONE_FILE, P, PYTHON, SHIPPED_FINGERPRINT,
                      SIG, SUMS, TOO_OLD, ZIPIMPORT, a_day_later, age_marks, assert_lines, braces,
                      deno_zip, filled, folder_of, found_versions, good_release, gpg, lines,
                      newer_ytdlp, nothing_installed, real_release, script, set_deno, set_sums,
                      sha256, sign, sourced, user, USERS_OWN, YTDLP_MIN, days_after, zipimport_release)

pytestmark = pytest.mark.usefixtures("release_for_this_processor")


def tamper_binary(release, keys, tmp_path):
    release.files["yt-dlp/" + ZIPIMPORT] += b"echo pwned\n"


def tamper_sums(release, keys, tmp_path):
    sums = release.files["yt-dlp/SHA2-256SUMS"].decode()
    release.files["yt-dlp/SHA2-256SUMS"] = sums.replace(
        sha256(release.files["yt-dlp/" + ZIPIMPORT]), sha256(b"#!/bin/sh\necho pwned\n")).encode()


def sign_with_other_key(release, keys, tmp_path):
    sign(release, keys["other"][0], tmp_path)


def drop_asset_line(release, keys, tmp_path):
    sums = release.files["yt-dlp/SHA2-256SUMS"].decode().splitlines(keepends=True)
    release.files["yt-dlp/SHA2-256SUMS"] = "".join(
        line for line in sums if line.split()[1] != ZIPIMPORT).encode()
    sign(release, keys["release"][0], tmp_path)


def cut_short_each_time(release, keys, tmp_path):
    release.failing["yt-dlp/" + ZIPIMPORT] = ["cut"] * 3


def cut_short_once(release, keys, tmp_path):
    release.failing["yt-dlp/" + ZIPIMPORT] = ["cut"]


def unavailable_once(release, keys, tmp_path):
    release.failing["deno/" + DENO_ZIP] = [503]


def not_found(release, keys, tmp_path):
    release.failing["yt-dlp/" + ZIPIMPORT] = [404]


def tamper_deno_zip(release, keys, tmp_path):
    release.files["deno/" + DENO_ZIP] += b"\0"


@dataclass
class Case:
    name: str
    tamper: object  # tamper(release, keys, tmp_path), or None
    stderr: list  # lines, as lines() takes them
    bin: list
    env: dict = field(default_factory=dict)
    installed: str = ""  # the release file of the yt-dlp installed, if one is
CUT_SHORT = ["start: could not fetch {base}/yt-dlp/" + ZIPIMPORT + ": curl: (18) <why>; trying again"]
CLOSED = {"FERNHOLLOW_YTDLP_RELEASES": "http://127.0.0.1:{closed}/yt-dlp",
          "FERNHOLLOW_DENO_RELEASES": "http://127.0.0.1:{closed}/deno"}
NO_SUMS = nothing_installed("could not fetch http://127.0.0.1:{closed}/yt-dlp/SHA2-256SUMS: <curl>")
NOT_SIGNED = nothing_installed("SHA2-256SUMS has no good signature by yt-dlp's release key {fpr}")
ON_MACOS = {arch: {"PATH": f"{{tmp}}/darwin-{arch}:{{tmp}}/oldbin:/usr/bin:/bin"} for arch in DENO_MACOS}
CASES = [
    Case("python3 older than 3.10 takes the release with its own Python", None,
         FETCH_FOLDER + INSTALLED_FOLDER + FETCH_DENO + INSTALLED_DENO,
         ["deno", "yt-dlp"], {"PATH": "{tmp}/python39:{tmp}/oldbin:/usr/bin:/bin"}, FOLDER),
    Case("macOS on arm64, python3 older than 3.10", None,
         ["start: fetching {base}/yt-dlp/" + MACOS + " <size>, " + FOLDER_WHY,
          "start: installed yt-dlp " + YTDLP_MIN + " in {bin} (" + MACOS + ", with its own Python)",
          "start: fetching {base}/deno/" + DENO_MACOS["arm64"] + " <size>"] + INSTALLED_DENO,
         ["deno", "yt-dlp"], {"PATH": "{tmp}/python39:" + ON_MACOS["arm64"]["PATH"]}, MACOS),
    Case("macOS on x86_64", None,
         FETCH_ZIPIMPORT + INSTALLED + ["start: fetching {base}/deno/" + DENO_MACOS["x86_64"]
                                        + " <size>"] + INSTALLED_DENO,
         ["deno", "yt-dlp"], ON_MACOS["x86_64"], ZIPIMPORT),
    Case("tampered binary", tamper_binary,
         FETCH_ZIPIMPORT + nothing_installed(ZIPIMPORT + " does not match its SHA-256 (damaged or tampered)")
         + TOO_OLD, []),
    Case("tampered sums file", tamper_sums, NOT_SIGNED + TOO_OLD, []),
    Case("signed by another key", sign_with_other_key, NOT_SIGNED + TOO_OLD, []),
    Case("no line for the asset", drop_asset_line,
         nothing_installed("SHA2-256SUMS has no single line for " + ZIPIMPORT) + TOO_OLD, []),
    # A large file that fails in a way that may pass is fetched again, up
    # to three times in all.
    Case("download cut short each time", cut_short_each_time,
         FETCH_ZIPIMPORT + CUT_SHORT * 2
         + nothing_installed("could not fetch {base}/yt-dlp/" + ZIPIMPORT + ": curl: (18) <why>") + TOO_OLD, []),
    Case("download cut short once", cut_short_once, FETCH_ZIPIMPORT + CUT_SHORT + INSTALLED + FETCH_DENO + INSTALLED_DENO,
         ["deno", "yt-dlp"], installed=ZIPIMPORT),
    Case("server unavailable once", unavailable_once,
         FETCH_ZIPIMPORT + INSTALLED + FETCH_DENO + ["start: could not fetch {base}/deno/" + DENO_ZIP
                                                     + ": curl: (22) The requested URL returned error: 503; trying again"] + INSTALLED_DENO,
         ["deno", "yt-dlp"], installed=ZIPIMPORT),
    Case("file not found, not tried again", not_found,
         FETCH_ZIPIMPORT + nothing_installed("could not fetch {base}/yt-dlp/" + ZIPIMPORT + ": curl: (22) The requested URL returned error: 404")
         + TOO_OLD, []),
    Case("deno zip with a wrong hash", tamper_deno_zip,
         FETCH_ZIPIMPORT + INSTALLED + FETCH_DENO
         + nothing_installed(DENO_ZIP + " does not match its SHA-256 (damaged or tampered)") + NO_DENO,
         ["yt-dlp"], installed=ZIPIMPORT),
    Case("unreachable server", None, NO_SUMS + TOO_OLD, [], CLOSED),
    Case("server that never answers", None,
         nothing_installed("could not fetch http://127.0.0.1:{silent}/yt-dlp/SHA2-256SUMS: <curl>") + TOO_OLD,
         [], {"FERNHOLLOW_YTDLP_RELEASES": "http://127.0.0.1:{silent}/yt-dlp",
              "FERNHOLLOW_DENO_RELEASES": "http://127.0.0.1:{silent}/deno"}),
    Case("fetching turned off", None, TOO_OLD, [], {"FERNHOLLOW_NO_FETCH": "1"}),
    Case("a current yt-dlp without deno", None, FETCH_DENO + INSTALLED_DENO, ["deno"],
         {"PATH": "{tmp}/currentbin:/usr/bin:/bin"}),
    Case("another's yt-dlp, 100 days old", None,
         ["start: yt-dlp " + YTDLP_MIN + " in {tmp}/agedbin is 100 days old, and the video service breaks old "
          "releases: update it with '/usr/bin/python3 -m pip install -U yt-dlp', or remove it, so that start "
          "installs its own, checked, and keeps it current"] + FETCH_DENO + INSTALLED_DENO, ["deno"],
         {"PATH": "{tmp}/agedbin:/usr/bin:/bin"}),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_each_fetch_outcome_then_the_program_starts(checkout, keys, server, ports, tmp_path,
                                                    case):
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    if case.tamper:
        case.tamper(release, keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    values = braces(env, base, keys, ports, release)
    env.update(filled(case.env, values))

    r = run(checkout)
    assert_lines(r.stderr, lines(case.stderr, **values))
    assert (r.stdout, r.status) == (P, 0)  # the program started, and ended with the input
    assert r.bin == case.bin
    assert r.lib == ([folder_of(release.files["yt-dlp/" + case.installed])] if case.installed else [])
    if "FERNHOLLOW_NO_FETCH" in case.env:
        assert requests == []
    # Never the one-file build; on macOS, nothing for Linux.
    assert "yt-dlp/" + ONE_FILE not in requests
    if "darwin" in case.env.get("PATH", ""):
        assert [path for path in requests if "linux" in path] == []


@pytest.mark.parametrize("shell", SHELLS)
def test_fetch_install_and_the_programs_path(checkout, keys, server, tmp_path, shell):
    """Under each shell that may be /bin/sh: both tools are installed
    whole, the program finds them first on its PATH, a second run fetches
    nothing, and a day later start fetches only what tells it that nothing
    is newer."""
    need(SHELLS[shell])
    argv = [SHELLS[shell], "sh"] if shell == "busybox sh" else [SHELLS[shell]]
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    bin = env["FERNHOLLOW_BIN"]

    r = run(checkout, "https://youtu.be/aaaa\n", argv)
    assert_lines(r.stderr, lines(FIRST_DAY, bin=bin, base=base))
    assert (r.stdout, r.status) == (P + "\n" + P, 0)
    assert r.bin == ["deno", "yt-dlp"]
    assert all(os.access(os.path.join(bin, tool), os.X_OK) for tool in r.bin)
    assert r.lib == [folder_of(release.files["yt-dlp/" + ZIPIMPORT])]
    assert r.tools_log == [f"zipimport yt-dlp={bin}/yt-dlp deno={bin}/deno "
                           f"deno {DENO_MIN} (stable, release, x86_64-unknown-linux-gnu)"]

    fetched = len(requests)
    again = run(checkout, "", argv)
    assert (again.stderr, again.stdout, again.status, again.bin) == ("", P, 0, r.bin)
    assert len(requests) == fetched

    age_marks(tmp_path)
    later = run(checkout, "", argv)
    assert_lines(later.stderr, lines(LOOK + LOOK_DENO))
    assert later.status == 0
    assert requests[fetched:] == ["yt-dlp/SHA2-256SUMS", "yt-dlp/SHA2-256SUMS.sig",
                                  f"deno/{DENO_ZIP}.sha256sum"]
    assert later.tools_log == r.tools_log  # -U never ran


def newer_ytdlp_that_does_not_compile(release, keys, tmp_path):
    newer_ytdlp(release, keys, tmp_path, broken=True)


def newer_ytdlp_that_is_no_zip(release, keys, tmp_path):
    release.files["yt-dlp/" + ZIPIMPORT] = f"#!/usr/bin/env python3\nprint('{NEWER_YTDLP}')\n".encode()
    set_sums(release, keys, tmp_path)


def newer_ytdlp_not_as_signed(release, keys, tmp_path):
    newer_ytdlp(release, keys, tmp_path)
    release.files["yt-dlp/" + ZIPIMPORT] += b"echo pwned\n"


def newer_deno(release, keys, tmp_path):
    set_deno(release, deno_zip(NEWER_DENO))


def newer_deno_not_as_listed(release, keys, tmp_path):
    newer_deno(release, keys, tmp_path)
    release.files["deno/" + DENO_ZIP] += b"\0"


@dataclass
class DayLater:
    name: str
    change: object  # change(release, keys, tmp_path), made after the first run
    stderr: list  # of the run a day later: lines, as lines() takes them
    requests: list  # that run's requests
    versions: tuple = (YTDLP_MIN, DENO_MIN)  # of yt-dlp and deno installed after it
    env: dict = field(default_factory=dict)
    newer: bool = False  # the newer yt-dlp unpacked, beside the one before
DAY_LATER = [
    DayLater("a newer signed yt-dlp is installed", newer_ytdlp,
             LOOK + FETCH_ZIPIMPORT + NEWER_INSTALLED + LOOK_DENO, FETCHED_YTDLP, (NEWER_YTDLP, DENO_MIN),
             newer=True),
    DayLater("a newer yt-dlp that is no zip is refused", newer_ytdlp_that_is_no_zip,
             LOOK + FETCH_ZIPIMPORT + nothing_installed("could not unpack " + ZIPIMPORT + ": {no_zip}", KEEPING)
             + LOOK_DENO, FETCHED_YTDLP),
    DayLater("a newer yt-dlp that does not compile is refused", newer_ytdlp_that_does_not_compile,
             LOOK + FETCH_ZIPIMPORT + nothing_installed("could not compile yt-dlp for python3 " + PYTHON
                                                        + ": SyntaxError: invalid syntax", KEEPING)
             + LOOK_DENO, FETCHED_YTDLP),
    DayLater("a newer yt-dlp that is not the signed one is refused", newer_ytdlp_not_as_signed,
             LOOK + FETCH_ZIPIMPORT + nothing_installed(ZIPIMPORT + " does not match its SHA-256 "
                                                        "(damaged or tampered)", KEEPING) + LOOK_DENO,
             FETCHED_YTDLP),
    DayLater("sums signed by another key are refused", sign_with_other_key,
             LOOK + nothing_installed("SHA2-256SUMS has no good signature by yt-dlp's release key {fpr}",
                                      KEEPING) + LOOK_DENO, [SUMS, SIG, DENO_SUM]),
    DayLater("a newer deno is installed", newer_deno,
             LOOK + LOOK_DENO + FETCH_DENO + ["start: installed deno " + NEWER_DENO + " in {bin}"], FETCHED_DENO,
             (YTDLP_MIN, NEWER_DENO)),
    DayLater("a newer deno that is not the listed one is refused", newer_deno_not_as_listed,
             LOOK + LOOK_DENO + FETCH_DENO + nothing_installed(DENO_ZIP + " does not match its SHA-256 "
                                                               "(damaged or tampered)", "keeping deno " + DENO_MIN),
             FETCHED_DENO),
    DayLater("offline, nothing changes", None,
             LOOK + nothing_installed("could not fetch http://127.0.0.1:{closed}/yt-dlp/SHA2-256SUMS: <curl>",
                                      KEEPING), [], env=CLOSED),
    DayLater("the user's own yt-dlp is left alone", None, LOOK_DENO, [DENO_SUM],
             (USERS_OWN, DENO_MIN), {"PATH": "{tmp}/currentbin:/usr/bin:/bin"}),
]


@pytest.mark.parametrize("case", DAY_LATER, ids=[c.name for c in DAY_LATER])
def test_a_day_later(checkout, keys, server, ports, tmp_path, case):
    """A day after start installed yt-dlp and deno, it checks them against
    the current release, through the signed sums for yt-dlp; a newer yt-dlp
    is unpacked beside the one before, which a yt-dlp started a moment ago
    may still be reading, and what fails a check, or cannot be unpacked or
    compiled, leaves the one before as it was.  -U is never run."""
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    env.update(filled({k: v for k, v in case.env.items() if k == "PATH"},
                      braces(env, base, keys, ports, release)))
    first = run(checkout)
    assert first.status == 0, first.stderr

    age_marks(tmp_path)
    if case.change:
        case.change(release, keys, tmp_path)
    values = braces(env, base, keys, ports, release)
    env.update(filled(case.env, values))
    del requests[:]
    r = run(checkout)
    assert_lines(r.stderr, lines(case.stderr, **values))
    assert (r.stdout, r.status) == (P, 0)
    assert requests == case.requests
    assert r.tools_log == []  # -U never ran
    assert found_versions(env) == case.versions
    assert r.lib == (sorted(first.lib + [folder_of(release.files["yt-dlp/" + ZIPIMPORT])]) if case.newer
                     else first.lib)
    assert r.bin == first.bin


# How long ago start last looked for newer releases, in seconds, and
# whether it looks again.
LOOK_AGES = [("moments ago", 5, False), ("a minute less than a day ago", 86400 - 60, False),
             ("a minute more than a day ago", 86400 + 60, True)]


@pytest.mark.parametrize("seconds,looks", [case[1:] for case in LOOK_AGES], ids=[case[0] for case in LOOK_AGES])
def test_the_look_for_newer_releases_is_made_once_a_day(checkout, keys, server, tmp_path, seconds, looks):
    base, serve, requests = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    assert run(checkout).status == 0
    age_marks(tmp_path, seconds / 3600)
    del requests[:]
    r = run(checkout)
    assert (r.stderr.splitlines(), r.stdout, r.status) == ((LOOK + LOOK_DENO if looks else []), P, 0)
    assert requests == ([SUMS, SIG, DENO_SUM] if looks else [])


def code_loaded(tmp_path, env):
    """Runs the installed yt-dlp for a link, as the program does, with
    Python saying where each module's code came from; returns the files of
    the folder of yt-dlp that code came from, and whether Python wrote any
    compiled file."""
    said = subprocess.run([f"{env['FERNHOLLOW_BIN']}/yt-dlp", "https://youtu.be/aaaa"],
                          env=dict(env, PATH=f"{env['FERNHOLLOW_BIN']}:{env['PATH']}",
                                   PYTHONVERBOSE="1"), capture_output=True, text=True).stderr
    lib = str(tmp_path / "lib/fernhollow_tracks")
    loaded = re.findall(r"^# code object from '?(.+?)'?$", said, re.M)
    return sorted(os.path.relpath(path, lib) for path in loaded if path.startswith(lib)), \
        "# wrote" in said


# Where Python finds a compiled module for a tag: below its package.
def compiled_modules(folder, tag):
    return sorted(os.path.normpath(f"{folder}/{package}/__pycache__/{module}.{tag}.pyc")
                  for package, module in [
                      (".", "__main__"), ("yt_dlp", "__init__"), ("yt_dlp", "version"),
                      ("yt_dlp/extractor", "__init__"), ("yt_dlp/extractor", "youtube")])


# A python3 of the same program whose compiled files carry another tag, as
# those of another version of Python do.
OTHER_PYTHON3 = """#!/bin/sh
[ "$1" != -I ] || shift  # this one takes its tag from PYTHONPATH even so
PYTHONPATH={tag} exec /usr/bin/python3 "$@"
"""


def test_the_zipimport_release_is_compiled_once_for_its_python3(checkout, keys, server, tmp_path):
    """Installed from the zipimport release, yt-dlp runs a link on code
    compiled at install, and compiles nothing itself.  When its python3
    becomes another version, the next start compiles it again for that one,
    once, and removes what was compiled for the one before."""
    base, serve, _ = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    (tmp_path / "py").mkdir()
    (tmp_path / "py/python3").symlink_to("/usr/bin/python3")
    env["PATH"] = f"{tmp_path}/py:{env['PATH']}"
    folder = folder_of(release.files["yt-dlp/" + ZIPIMPORT])
    tag = sys.implementation.cache_tag

    r = run(checkout)
    assert r.lib == [folder], r.stderr
    assert (tmp_path / "bin/yt-dlp").read_text() == f"""#!/bin/sh
# Written by fernhollow_tracks' start: yt-dlp from the zipimport release, compiled for python3 {PYTHON}.
exec '{tmp_path}/py/python3' '{tmp_path}/lib/fernhollow_tracks/{folder}' "$@"
"""
    assert code_loaded(tmp_path, env) == (compiled_modules(folder, tag), False)

    (tmp_path / "tag").mkdir()
    (tmp_path / "tag/sitecustomize.py").write_text(
        "import sys\nsys.implementation.cache_tag = 'cpython-399'\n")
    (tmp_path / "py/python3").unlink()
    script(tmp_path / "py/python3", OTHER_PYTHON3.format(tag=tmp_path / "tag"))
    again = run(checkout)
    assert_lines(again.stderr, lines(
        ["start: compiled yt-dlp " + YTDLP_MIN + " again, for python3 " + PYTHON + ", which has taken the place "
         "of the python3 it was compiled for"]))
    assert code_loaded(tmp_path, env) == (compiled_modules(folder, "cpython-399"), False)
    assert [str(path) for path in (tmp_path / "lib").rglob(f"*.{tag}.pyc")] == []
    assert run(checkout).stderr == ""


def test_a_start_cut_short_while_it_compiles_keeps_the_yt_dlp_before(checkout, keys, server,
                                                                    tmp_path):
    """Ctrl-C while start compiles a newer yt-dlp, one of 3000 modules:
    the yt-dlp before still runs, and nothing of the newer one is left."""
    _, env, run, first = a_day_later(checkout, keys, server, tmp_path, 3000)

    lib = tmp_path / "lib/fernhollow_tracks"
    _, err, status = interrupt(["sh", str(checkout / "start")], b"", lambda out: bool(list(lib.glob(".new.*"))),
                               cwd=tmp_path, env=env)
    assert status != 0, err
    assert (sorted(os.listdir(lib)), sorted(os.listdir(tmp_path / "bin"))) == (first.lib, first.bin)
    assert os.listdir(tmp_path / "tmp") == []
    assert found_versions(env) == (YTDLP_MIN, DENO_MIN)


def test_a_real_zipimport_yt_dlp_is_installed_and_downloads(checkout, keys, server, media_server,
                                                            tmp_path):
    """Debian's yt-dlp made into the zipimport form and served signed:
    start installs it compiled, and the program downloads a real link with
    it."""
    base, serve, _ = server
    release = real_release(keys, tmp_path, NEWER_YTDLP)
    serve(release)
    media_base, media, _ = media_server
    env, run = user(tmp_path, base)

    r = run(checkout, f"{media_base}/Evening%20Song.mpd\n")
    said = "".join(line for line in r.stderr.splitlines(keepends=True) if line.startswith("start:"))
    assert_lines(said, lines(
        FETCH_ZIPIMPORT + NEWER_INSTALLED + FETCH_DENO
        + INSTALLED_DENO, bin=env["FERNHOLLOW_BIN"], base=base))
    assert r.lib == [folder_of(release.files["yt-dlp/" + ZIPIMPORT])]
    assert downloads(tmp_path) == {"Evening Song.webm": media["Evening Song"]}, r.stderr
    assert r.status == 0


def system_without(tmp_path, names):
    """A folder that stands for this system's command folders, less names."""
    system = tmp_path / "system"
    system.mkdir()
    for folder in ("/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        for name in os.listdir(folder):
            if name not in names and not (system / name).exists():
                (system / name).symlink_to(os.path.join(folder, name))
    return system


def test_without_apt_get_start_names_what_is_missing(checkout, keys, server, tmp_path):
    """On a system without apt-get, a missing curl is named with what it is
    for, and the program still starts."""
    base, serve, requests = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    env["PATH"] = env["PATH"].split(":")[0] + f":{system_without(tmp_path, ('curl', 'apt-get'))}"

    r = run(checkout)
    assert_lines(r.stderr, lines(
        ["start: missing: curl (fetches yt-dlp and deno over HTTPS); "
         "install them with this system's package manager"] + TOO_OLD, bin=env["FERNHOLLOW_BIN"]))
    assert (r.stdout, r.status, r.bin, requests) == (P, 0, [], [])


def test_a_python3_that_cannot_import_mutagen_is_named(checkout, keys, server, tmp_path):
    """start's yt-dlp runs on the python3 first on PATH, here a venv's,
    which the system's mutagen does not serve: start says so, and how to
    install it there, and the program starts all the same."""
    base, serve, _ = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(venv)], check=True)
    env["PATH"] = f"{venv}/bin:{env['PATH']}"
    python = f"{venv}/bin/python3"

    r = run(checkout)
    assert_lines(r.stderr, lines(FIRST_DAY + [
        f"start: yt-dlp's python3, {python}, cannot import mutagen, with which yt-dlp embeds cover art in "
        f".opus, .ogg and .flac files: install it for that python3 ({python} -m pip install mutagen)"],
        bin=env["FERNHOLLOW_BIN"], base=base))
    assert (r.stdout, r.status) == (P, 0)


def test_version_says_the_program_and_the_tools_it_would_run(checkout, tmp_path):
    """Three lines, and nothing installed, fetched or built: the tools in
    start's bin folder first, as the program finds them."""
    env, _ = user(tmp_path, "http://127.0.0.1:9")
    calls = stand_in_apt_get(tmp_path, env, ("g++",))
    before = sorted(os.listdir(checkout))
    version = re.search(r"^project\(fernhollow_tracks VERSION ([0-9.]+)",
                        (checkout / "CMakeLists.txt").read_text(), re.M)[1]

    def said():
        p = subprocess.run(["sh", str(checkout / "start"), "--version"], capture_output=True, text=True,
                           cwd=tmp_path, env=env, timeout=60)
        return p.stdout.splitlines(), p.stderr, p.returncode

    program = f"fernhollow_tracks {version} in {checkout}"
    assert said() == ([program, f"yt-dlp 2023.03.04 in {tmp_path}/oldbin/yt-dlp", "deno: none on PATH"], "", 0)
    bin = Path(env["FERNHOLLOW_BIN"])
    script(bin / "yt-dlp", "#!/bin/sh\necho 2026.12.06\n")
    script(bin / "deno", "#!/bin/sh\necho 'deno 2.5.6 (stable, release, x86_64-unknown-linux-gnu)'\n")
    assert said() == ([program, f"yt-dlp 2026.12.06 in {bin}/yt-dlp", f"deno 2.5.6 in {bin}/deno"], "", 0)
    assert not calls.exists()
    assert sorted(os.listdir(checkout)) == before
    assert [sorted(os.listdir(tmp_path / folder)) for folder in ("bin", "home", "tmp")] == [["deno", "yt-dlp"], [], []]


# Stand-ins for apt-get and sudo that note each call in $FT_CALLS.  apt-get
# says a lot, as the real one does; "install" puts each package that
# $FT_PACKAGES holds into $FT_SYSTEM, or, with FT_APT_FAILS set, fails.
APT_GET = """#!/bin/sh
echo "apt-get $*" >>"$FT_CALLS"
case " $* " in
*" install "*)
	i=0
	while [ $i -lt 300 ]; do echo "Unpacking package-$i ..."; i=$((i + 1)); done
	if [ -n "$FT_APT_FAILS" ]; then echo "E: Unable to locate package $5"; exit 100; fi
	for package; do
		[ ! -e "$FT_PACKAGES/$package" ] || ln -s "$FT_PACKAGES/$package" "$FT_SYSTEM/$package"
	done
	;;
*) echo "Hit:1 http://deb.debian.org/debian bookworm InRelease" ;;
esac
"""
SUDO = """#!/bin/sh
echo "sudo $*" >>"$FT_CALLS"
exec "$@"
"""


def stand_in_apt_get(tmp_path, env, lacks, system_ytdlp="2023.03.04"):
    """Puts the stand-ins for apt-get and sudo into a system that lacks
    what lacks names, and this machine's yt-dlp: the user's old one stands
    first on PATH, or, where yt-dlp is lacking, apt-get installs the
    system's own, which says it is system_ytdlp.  Returns the file where
    they note their calls."""
    system = system_without(tmp_path, (*lacks, "yt-dlp", "apt-get", "sudo"))
    script(system / "apt-get", APT_GET)
    script(system / "sudo", SUDO)
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "unzip").symlink_to("/usr/bin/unzip")
    script(packages / "yt-dlp", f"#!/bin/sh\necho {system_ytdlp}\n")
    path = str(system) if "yt-dlp" in lacks else f"{tmp_path / 'oldbin'}:{system}"
    env.update(PATH=path, FT_SYSTEM=str(system), FT_PACKAGES=str(packages),
               FT_CALLS=str(tmp_path / "calls"))
    return tmp_path / "calls"


@dataclass
class AptCase:
    """A first run of start on a system that lacks what lacks names, and
    whose own yt-dlp package says it is system_ytdlp."""
    name: str
    lacks: tuple
    stderr: list  # lines, as lines() takes them
    env: dict = field(default_factory=dict)
    system_ytdlp: str = "2023.03.04"
    apt_get_runs: bool = True
INSTALLING_UNZIP = ["start: installing with apt-get: unzip (unpacks deno and yt-dlp's folder release)"]
INSTALLING_YTDLP = ["start: installing with apt-get: yt-dlp (the system's own yt-dlp, when no current "
                    "one can be fetched)"]
APT = [
    AptCase("apt-get installs what fetching needs", ("unzip",), INSTALLING_UNZIP + FIRST_DAY),
    AptCase("apt-get fails", ("unzip",),
            INSTALLING_UNZIP + [f"    Unpacking package-{i} ..." for i in range(286, 300)]
            + ["    E: Unable to locate package unzip",
               "start: apt-get could not install: unzip (the whole output is in {log})"] + TOO_OLD,
            {"FT_APT_FAILS": "1"}),
    # A bare machine that cannot reach the release hosts.
    AptCase("no yt-dlp, and none to fetch", ("yt-dlp",), NO_SUMS + INSTALLING_YTDLP + TOO_OLD, CLOSED),
    # A system whose own yt-dlp is current, as Debian's is in sid: deno is
    # then made sure of.
    AptCase("no yt-dlp to fetch, and the system's own is current", ("yt-dlp",),
            NO_SUMS + INSTALLING_YTDLP + FETCH_DENO + INSTALLED_DENO,
            {"FERNHOLLOW_YTDLP_RELEASES": CLOSED["FERNHOLLOW_YTDLP_RELEASES"]}, NEWER_YTDLP),
    AptCase("no yt-dlp, and fetching turned off", ("yt-dlp",),
            ["start: yt-dlp is missing: " + NEEDED + "; put the current yt-dlp from "
             "https://github.com/yt-dlp/yt-dlp/releases in {bin}"], {"FERNHOLLOW_NO_FETCH": "1"},
            apt_get_runs=False),
]


@pytest.mark.parametrize("case", APT, ids=[c.name for c in APT])
def test_a_fresh_run_shows_starts_own_lines(checkout, keys, server, ports, tmp_path, case):
    """apt-get's output and the build's go to build-start/start.log, whose
    end is shown when apt-get fails; what is wrong with the downloader comes
    last, right above the prompt.  With fetching turned off, nothing is
    installed, not even the system's own yt-dlp."""
    check_fresh_run(case, checkout, keys, server, ports, tmp_path)


# A user who is not root, for whom apt-get must go through sudo.
NOBODY = 65534


def test_a_user_who_is_not_root_installs_through_sudo(checkout, keys, server, ports):
    """The first of those cases, run by a user who is not root."""
    if os.geteuid() != 0:
        pytest.skip("the cases above ran as a user who is not root already")
    # Below a folder that the user can reach, which pytest's are not.
    tmp = Path(tempfile.mkdtemp(prefix="fernhollow-user-"))
    try:
        tmp.chmod(0o755)
        shutil.copytree(checkout, tmp / "checkout", ignore=shutil.ignore_patterns("build-start"))
        check_fresh_run(APT[0], tmp / "checkout", keys, server, ports, tmp, NOBODY)
    finally:
        shutil.rmtree(tmp)


def check_fresh_run(case, checkout, keys, server, ports, tmp, uid=0):
    """A first run of start in case, as the user of uid."""
    base, serve, requests = server
    release = good_release(keys, tmp)
    serve(release)
    env, run = user(tmp, base)
    calls = stand_in_apt_get(tmp, env, case.lacks, case.system_ytdlp)
    log = checkout / "build-start/start.log"
    values = braces(env, base, keys, ports, release, log=log)
    env.update(filled(case.env, values))
    shutil.rmtree(checkout / "build-start", ignore_errors=True)  # the whole build, this time
    prefix = ()
    if uid:
        subprocess.run(["chown", "-R", f"{uid}:{uid}", str(tmp), str(checkout)], check=True)
        prefix = ("setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups")

    r = run(checkout, prefix=prefix)
    assert_lines(r.stderr, lines(case.stderr, **values))
    assert (r.stdout, r.status) == (P, 0)
    kept = log.read_text()
    assert "Build files have been written" in kept  # cmake's own words
    if not case.apt_get_runs:
        assert (calls.exists(), requests) == (False, [])
        return
    assert "Hit:1 http://deb.debian.org" in kept and "Unpacking package-0 ..." in kept
    # sudo notes its call, then runs apt-get, which notes its own.
    as_root = [["apt-get", "update"], ["apt-get", "install"]]
    through_sudo = [["sudo", "apt-get"], ["apt-get", "update"], ["sudo", "env"], ["apt-get", "install"]]
    assert [call.split()[:2] for call in calls.read_text().splitlines()] == \
        (as_root if os.geteuid() == 0 and not uid else through_sudo)
    # What apt-get installed is noted, for start --uninstall to name.
    noted = tmp / "home/.local/state/fernhollow_tracks/installed-with-apt-get"
    assert (noted.read_text().split() if noted.exists() else []) == \
        ([] if "FT_APT_FAILS" in case.env else list(case.lacks))
# A command, an argument, and the first line it writes on standard output
# or on standard error, and its status.
HELP = [("start", "--help", "Usage: start [--help | --version | --install | --uninstall]", "", 0),
        ("start", "-h", "Usage: start [--help | --version | --install | --uninstall]", "", 0),
        ("start", "--frobnicate", "", "start: unknown argument --frobnicate (start --help says what start does)", 2),
        ("start", "https://youtu.be/aaaa", "",
         "start: unknown argument https://youtu.be/aaaa (start --help says what start does)", 2),
        ("test", "--help", "Usage: ./test [--help] [NAME...]", "", 0),
        ("test", "--verbose", "", "test: unknown option --verbose (./test --help says what it does)", 2)]


@pytest.mark.parametrize("command,argument,stdout,stderr,status", HELP, ids=[f"{c[0]} {c[1]}" for c in HELP])
def test_help_and_unknown_arguments_touch_nothing(checkout, tmp_path, command, argument, stdout, stderr, status):
    """--help says what the command does; any other argument is refused in
    one line, as ./test refuses any option.  Either way nothing is
    installed, fetched or built."""
    env, _ = user(tmp_path, "http://127.0.0.1:9")
    calls = stand_in_apt_get(tmp_path, env, ("g++", "unzip"))
    before = sorted(os.listdir(checkout))

    p = subprocess.run(["sh", str(checkout / command), argument], capture_output=True, text=True,
                       cwd=tmp_path, env=env, timeout=60)
    assert (p.stdout.split("\n")[0], p.stderr.rstrip("\n"), p.returncode) == (stdout, stderr, status)
    assert not calls.exists()
    assert sorted(os.listdir(checkout)) == before
    assert [os.listdir(tmp_path / folder) for folder in ("bin", "home", "tmp")] == [[], [], []]


def test_a_long_fetch_shows_progress_on_a_terminal_only(checkout, keys, server, tmp_path):
    """yt-dlp, 300 KB, comes at 64 KB a quarter second: on a terminal curl's
    progress bar shows; through a pipe only start's lines do."""
    base, serve, _ = server
    release = good_release(keys, tmp_path)
    release.files["yt-dlp/" + ZIPIMPORT] = zipimport_release(padding=300000)
    set_sums(release, keys, tmp_path)
    release.trickled["yt-dlp/" + ZIPIMPORT] = (65536, 0.25)
    serve(release)
    env, run = user(tmp_path, base)
    said = lines(FIRST_DAY, bin=env["FERNHOLLOW_BIN"], base=base)

    piped = run(checkout)
    assert_lines(piped.stderr, said)

    for folder in ("bin", "home"):
        shutil.rmtree(tmp_path / folder)
        (tmp_path / folder).mkdir()
    shown = subprocess.run(["script", "-q", "-e", "-c", f"sh {checkout}/start", "/dev/null"],
                           input=b"", capture_output=True, cwd=tmp_path, env=env, timeout=120)
    screen = shown.stdout.decode()
    assert shown.returncode == 0, screen
    assert re.search(r"#{20,} +100\.0%", screen), screen
    assert re.search(said[0], screen) and re.search(said[1], screen), screen


# How large a file is, as start says it fetches it: in the unit that
# shows it in three digits or fewer; nothing where the server names no
# size.
SIZES = [(0, ""), (999, " (999 bytes)"), (1000, " (1 KB)"), (1499, " (1 KB)"), (1501, " (2 KB)"),
         (999_499, " (999 KB)"), (1_000_000, " (1.0 MB)"), (2_960_000, " (3.0 MB)"),
         (34_567_890, " (34.6 MB)")]


def test_the_size_of_a_large_file_is_said(tmp_path):
    """Each size of the table, from the Content-Length of a server's answer
    to HEAD, as one line of fetch_large each."""
    with served() as (base, serve, _):
        serve(Site({f"{size}.bin": b"\0" * size for size, _ in SIZES}))
        said = sourced("; ".join(f'fetch_large {base}/{size}.bin "{tmp_path}/{size}.bin"' for size, _ in SIZES))
    assert said.stderr.splitlines() == [f"test: fetching {base}/{size}.bin{shown}" for size, shown in SIZES]


# A pytest file of one case that passes and one skipped, and a test that
# skips whole, as CTest runs them: their CTest lines, by name.
CTEST_TESTS = {
    "cases": 'add_test(cases "/usr/bin/python3" "-m" "pytest" "-q" "-rs" "-p" "no:cacheprovider" '
             '"{tmp_path}/test_cases.py")\n',
    "wholly_skipped": 'add_test(wholly_skipped "/bin/sh" "-c" "echo \'SKIPPED [3] test_x.py:12: not as root\'; '
                      'exit 77")\nset_tests_properties(wholly_skipped PROPERTIES SKIP_RETURN_CODE 77)\n',
}
CASES_SKIPPED = re.escape("test: cases skipped [1] ../test_cases.py:9: no wine here")
COUNTED = r"test: cases: 1 passed, 1 skipped in [0-9.]+s"
WHOLLY_SKIPPED = re.escape("test: wholly_skipped skipped [3] test_x.py:12: not as root")
NONE_PASSED = "test: no test passed: every one was skipped"
# The tests there are, the names given, pytest's options, and how run_tests
# ends: its status and its lines, as patterns.
SKIPS = [("one passes", ["cases", "wholly_skipped"], [], "", 0, [COUNTED, CASES_SKIPPED, WHOLLY_SKIPPED]),
         ("none passes", ["wholly_skipped"], [], "", 1, [WHOLLY_SKIPPED, NONE_PASSED]),
         ("the one named passes", ["cases", "wholly_skipped"], ["cases"], "", 0, [COUNTED, CASES_SKIPPED]),
         ("the one named skips", ["cases", "wholly_skipped"], ["wholly_skipped"], "", 1,
          [WHOLLY_SKIPPED, NONE_PASSED]),
         ("some cases picked", ["cases"], [], "-k runs", 0, [r"test: cases: 1 passed, 1 deselected in [0-9.]+s"]),
         ("no such test", ["cases", "wholly_skipped"], ["cases", "case"], "", 2,
          [re.escape("test: no test is named case; the tests are: cases wholly_skipped")])]


@pytest.mark.parametrize("tests,names,options,status,said", [case[1:] for case in SKIPS],
                         ids=[case[0] for case in SKIPS])
def test_the_tests_named_run_and_the_reason_of_every_skip_is_said(tmp_path, tests, names, options, status, said):
    """run_tests, which ./test runs, runs every test or those named.  It
    says how many cases of each pytest counted, those deselected too; and,
    as CTest counts a test whose cases were skipped as passed, and one that
    skipped whole as skipped, without a reason, each reason after the
    summary; it fails where no test passed."""
    (tmp_path / "test_cases.py").write_text(
        "import pytest\n\n\ndef test_runs():\n    pass\n\n\n"
        "def test_needs_wine():\n    pytest.skip('no wine here')\n")
    build = tmp_path / "build"
    build.mkdir()
    (build / "CTestTestfile.cmake").write_text("".join(CTEST_TESTS[test].format(tmp_path=tmp_path)
                                                       for test in tests))
    r = sourced(f'PYTEST_ADDOPTS="{options}" run_tests "{build}" ' + " ".join(names))
    assert r.returncode == status, r.stderr
    assert_lines(r.stderr, said)


# What a release host out of reach costs start, in seconds, at least and
# less than: one that refuses, nothing to speak of; one that never takes
# the connection, the 5 seconds a connection is given; one that takes it
# and never answers, the 8 that a small file is given.  On the first day
@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A certificate for 127.0.0.1, made now, and its key: (certificate
    file, an ssl.SSLContext that serves it)."""
    folder = tmp_path_factory.mktemp("tls")
    need("openssl")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", folder / "key.pem",
                    "-out", folder / "cert.pem"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(folder / "cert.pem", folder / "key.pem")
    return folder / "cert.pem", context


# Release folders that start must not fetch from, and the line that says
# so: plain http off this machine, another scheme, and https whose answer
# is a redirect to plain http (here to the release server).
REFUSED_HOSTS = [
    ("plain http elsewhere", "http://mirror.example.org/yt-dlp",
     "not fetching http://mirror.example.org/yt-dlp/SHA2-256SUMS: only https is used"),
    ("a file", "file://{tmp}/yt-dlp", "not fetching file://{tmp}/yt-dlp/SHA2-256SUMS: only https is used"),
    ("https that redirects to http", "{tls}/yt-dlp",
     "could not fetch {tls}/yt-dlp/SHA2-256SUMS: curl: (1) <why>"),
]


@pytest.mark.parametrize("releases,why", [case[1:] for case in REFUSED_HOSTS],
                         ids=[case[0] for case in REFUSED_HOSTS])
def test_only_https_or_this_machine_is_fetched_from(checkout, keys, server, certificate, tmp_path,
                                                    releases, why):
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    serve(release)
    (tmp_path / "yt-dlp").mkdir()
    for name, data in release.files.items():  # for file://, which must not be read
        if name.startswith("yt-dlp/"):
            (tmp_path / name).write_bytes(data)
    cert, context = certificate
    with served(context) as (tls, serve_tls, tls_requests):
        serve_tls(Site(moved={path: f"{base}/{path}" for path in release.files}))
        env, run = user(tmp_path, base)
        values = braces(env, base, keys, {}, release, tls=tls)
        env.update(FERNHOLLOW_YTDLP_RELEASES=releases.format(**values), CURL_CA_BUNDLE=str(cert))
        r = run(checkout)
    assert_lines(r.stderr, lines(["start: " + why + "; nothing installed"] + TOO_OLD, **values))
    assert (r.stdout, r.status, r.bin, requests) == (P, 0, [], [])
    assert tls_requests == (["yt-dlp/SHA2-256SUMS"] if releases.startswith("{tls}") else [])


# deno is not asked after a yt-dlp that failed.
OUT_OF_REACH = {"closed": (0, 3), "dropped": (5, 7), "silent": (8, 10)}


@pytest.mark.parametrize("port", OUT_OF_REACH)
def test_a_release_host_out_of_reach_costs_seconds_only(ports, tmp_path, port):
    """The time of the step that makes sure of the downloader, alone."""
    env, _ = user(tmp_path, f"http://127.0.0.1:{ports[port]}")
    began = time.monotonic()
    r = sourced("ensure_downloader", env=env)
    seconds = time.monotonic() - began
    assert_lines(r.stderr, lines(["test: could not fetch http://127.0.0.1:{port}/yt-dlp/SHA2-256SUMS: <curl>; "
                                  "nothing installed", TOO_OLD[0].replace("start:", "test:")],
                                 port=ports[port], bin=env["FERNHOLLOW_BIN"]))
    least, less_than = OUT_OF_REACH[port]
    assert least <= seconds < less_than


def test_a_day_later_the_deno_host_is_not_asked_after_the_yt_dlp_host_was_out_of_reach(
        checkout, keys, server, ports, tmp_path):
    """Both tools are due for a look: yt-dlp's host never takes the
    connection, and costs its 5 seconds; deno's, which would answer, is
    then not asked, for it would most likely cost as much again."""
    base, serve, requests = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    assert run(checkout).status == 0
    age_marks(tmp_path)
    env["FERNHOLLOW_YTDLP_RELEASES"] = f"http://127.0.0.1:{ports['dropped']}/yt-dlp"
    del requests[:]
    began = time.monotonic()
    r = sourced("ensure_downloader", env=env)
    seconds = time.monotonic() - began
    assert_lines(r.stderr, lines([line.replace("start:", "test:") for line in LOOK + nothing_installed(
        "could not fetch http://127.0.0.1:{dropped}/yt-dlp/SHA2-256SUMS: <curl>", KEEPING)], **ports))
    assert requests == []
    assert 5 <= seconds < 7


# Versions older than the least ever was, the least, and newer ones.
GATES = [("yt-dlp", "2023.03.04", False), ("yt-dlp", "2025.11.12", False),
         ("yt-dlp", YTDLP_MIN, True), ("yt-dlp", YTDLP_MIN + ".232010", True),
         ("yt-dlp", NEWER_YTDLP, True), ("yt-dlp", "Usage: yt-dlp [OPTIONS] URL", False),
         ("deno", "deno 1.46.3 (stable, release, x86_64-unknown-linux-gnu)", False),
         ("deno", "deno 2.2.15 (stable, release, x86_64-unknown-linux-gnu)", False),
         ("deno", f"deno {DENO_MIN} (stable, release, x86_64-unknown-linux-gnu)", True),
         ("deno", "deno 10.0.1 (stable, release, x86_64-unknown-linux-gnu)", True)]


@pytest.mark.parametrize("tool,says,accepted", GATES, ids=[f"{t}: {s}" for t, s, _ in GATES])
def test_version_gates(tmp_path, tool, says, accepted):
    script(tmp_path / tool, f"#!/bin/sh\necho '{says}'\n")
    minimum = {"yt-dlp": "$YTDLP_MIN", "deno": "$DENO_MIN"}[tool]
    assert (sourced(f'current_version {tool} "{minimum}"', tmp_path).returncode == 0) == accepted


# How a yt-dlp of another's came, as start tells it from the file first on
# PATH: what that is a link to, below the folder of the test, or None; its
# first line; whether dpkg knows it; and how start says to update it.
ROUTES = [
    ("pip", None, "#!/usr/bin/python3", False, "update it with '/usr/bin/python3 -m pip install -U yt-dlp'"),
    ("pip, through env", None, "#!/usr/bin/env python3.12", False,
     "update it with '/usr/bin/env python3.12 -m pip install -U yt-dlp'"),
    ("pipx", ".local/share/pipx/venvs/yt-dlp/bin/yt-dlp", "#!/x/venvs/yt-dlp/bin/python", False,
     "update it with 'pipx upgrade yt-dlp'"),
    ("Homebrew", "Cellar/yt-dlp/2026.1.1/bin/yt-dlp", "#!/opt/homebrew/opt/python/bin/python3", False,
     "update it with 'brew upgrade yt-dlp'"),
    ("a package of the system", None, "#!/usr/bin/python3", True,
     "update it with 'apt-get install --only-upgrade yt-dlp' as root"),
    ("none that can be told", None, "\x7fELF", False, "update it as it was installed"),
]


@pytest.mark.parametrize("target,first_line,packaged,update", [case[1:] for case in ROUTES],
                         ids=[case[0] for case in ROUTES])
@pytest.mark.parametrize("days", [0, 90, 91, 400])
def test_another_s_yt_dlp_growing_old_is_said_with_how_to_update_it(tmp_path, target, first_line, packaged,
                                                                    update, days):
    """More than 90 days after its version, which is its date: the video
    service breaks old releases, and start never updates what it did not
    install."""
    bin = tmp_path / "bin"
    bin.mkdir()
    program = bin / "yt-dlp"
    if target:
        (tmp_path / target).parent.mkdir(parents=True)
        script(tmp_path / target, first_line + "\n")
        program.symlink_to(tmp_path / target)
    else:
        script(program, first_line + "\n")
    script(bin / "dpkg", f"#!/bin/sh\nexit {0 if packaged else 1}\n")
    today = "2027.02.01"
    version = days_after(today, -days) + ".1"
    r = sourced(f'growing_old {version} {today}', bin)
    said = [] if days <= 90 else [
        f"test: yt-dlp {version} in {bin} is {days} days old, and the video service breaks old releases: "
        f"{update}, or remove it, so that start installs its own, checked, and keeps it current"]
    assert (r.stderr.splitlines(), r.stdout, r.returncode) == (said, "", 0)


def test_the_documents_name_the_least_versions():
    """Where README.md or a document of docs/ says which yt-dlp or deno the
    video service needs, it names the versions of the one file that holds
    them, as start does."""
    checkout = Path(__file__).resolve().parent.parent
    named = {(doc.name, tool, version)
             for doc in [checkout / "README.md", *sorted((checkout / "docs").glob("*.md"))]
             for tool, version in re.findall(r"\b(yt-dlp|deno)\s+([0-9][0-9.]*[0-9])\s+or\s+later", doc.read_text())}
    assert {(tool, version) for _, tool, version in named} == {("yt-dlp", YTDLP_MIN), ("deno", DENO_MIN)}, named


# The npm package deno carries the real binary.  This one is pinned, so
# that every run gets the same: the first at or above the least version
# whose package holds the deno it names (deno@2.3.0's says it is 2.4.0).
DENO_FROM_NPM = "2.3.1"


def test_a_real_deno_from_npm_passes_the_gate(tmp_path):
    """The gate reads the real deno's own words."""
    need("npm")
    reached = subprocess.run(["npm", "ping"], capture_output=True, text=True, timeout=120)
    if reached.returncode != 0:
        unable("the npm registry cannot be reached: " + (reached.stderr.strip().splitlines() or ["npm ping failed"])[-1])
    p = subprocess.run(["npm", "install", "--prefix", str(tmp_path), "--no-audit", "--no-fund",
                        "deno@" + DENO_FROM_NPM], capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    found = sourced('current_version deno "$DENO_MIN"', tmp_path / "node_modules/.bin")
    assert (found.stdout, found.returncode) == (DENO_FROM_NPM + "\n", 0), found.stderr


def test_the_shipped_key_is_the_pinned_one(tmp_path):
    """The key in the tree, as start hands it to gpgv, is yt-dlp's release
    key with the pinned fingerprint."""
    packets = tmp_path / "key.gpg"
    made = sourced(f'key_packets "$(release_key)" >{packets}')
    assert made.returncode == 0, made.stderr
    (tmp_path / "gnupg").mkdir(mode=0o700)
    shown = gpg(tmp_path / "gnupg", "--with-colons", "--show-keys", str(packets), text=True).stdout
    assert re.findall(r"^fpr:+([0-9A-F]{40}):", shown, re.M)[0] == SHIPPED_FINGERPRINT
