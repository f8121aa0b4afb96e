"""start run in several terminals at once, during a download, killed, or
on a full disk: one set-up at a time, nothing fetched twice, no download
broken, nothing left behind.  The release folders and the user are those
of releases.py."""

import io
import os
import re
import shutil
import signal
import subprocess
import threading
import zipfile
from pathlib import Path

import pytest

from conftest import unable, wait_until
from media import downloads
from namespaces import SHELLS
from releases import (DENO_MIN, DENO_SUM, DENO_ZIP, FETCH_ZIPIMPORT, FIRST_DAY, HEAD_DENO,
                      HEAD_ZIPIMPORT, KEEPING, LOOK, LOOK_DENO, NEWER_INSTALLED, NEWER_YTDLP, P, PYTHON, SIG,
                      SUMS, ZIPIMPORT, a_day_later, age_marks, assert_lines, debian_ytdlp,
                      folder_of, found_versions, good_release, lines,
                      nothing_installed, real_release, set_sums, user, YTDLP_MIN, zipimport_from,
                      zipimport_release)

pytestmark = pytest.mark.usefixtures("release_for_this_processor")


class Started:
    """start, run in the background in a session of its own, with no input
    but its end, and its standard error kept in a file to read meanwhile."""

    def __init__(self, checkout, env, cwd, name, shell="sh"):
        self.err = cwd / f"{name}.stderr"
        with open(self.err, "wb") as err:
            self.process = subprocess.Popen([shell, str(checkout / "start")], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=err, cwd=cwd, env=env,
                                            start_new_session=True)
        self.pid = self.process.pid

    def stderr(self):
        return self.err.read_text()

    def finished(self):
        """(stdout, stderr, status) once it has ended."""
        out, _ = self.process.communicate(timeout=600)
        return out.decode(), self.stderr(), self.process.returncode


def waiting_for(run):
    return f"start: waiting for another start (pid {run.pid}) to finish\n"


def copy_of(checkout, folder):
    """The checkout again, never built."""
    shutil.copytree(checkout, folder, ignore=shutil.ignore_patterns("build-start"))
    return folder


def release_build(checkout):
    """The build type start's build has, and whether its compiler is told
    to optimise."""
    cache = (checkout / "build-start/CMakeCache.txt").read_text()
    flags = (checkout / "build-start/CMakeFiles/fernhollow_tracks.dir/flags.make").read_text()
    return re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", cache, re.M).group(1), "-O3 -DNDEBUG" in flags


@pytest.mark.parametrize("shared", ["checkout", "bin folder"])
def test_two_starts_at_once_set_up_once(checkout, keys, server, tmp_path, shared):
    """Two starts at once on a checkout never built, both due to install:
    the one that comes second waits while the first fetches, says so, and
    then finds current what the first installed.  A day later, both due to
    look for newer releases, the one that comes second finds the look made.
    Each file is fetched once, the build is the one the README promises,
    and a log holds one run's lines.  Two checkouts that share a bin folder
    wait for each other likewise.  The server holds the file that the first
    fetches until the second waits."""
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    release.held.add("yt-dlp/" + ZIPIMPORT)
    serve(release)
    env, _ = user(tmp_path, base)
    first_checkout = copy_of(checkout, tmp_path / "checkout")
    second_checkout = first_checkout if shared == "checkout" else copy_of(checkout, tmp_path / "other")

    def both(held):
        """Runs both, the first until the server holds its request for held."""
        first = Started(first_checkout, env, tmp_path, "first")
        wait_until(lambda: held in requests, f"the first start to fetch {held}", first.stderr, 300)
        second = Started(second_checkout, env, tmp_path, "second")
        wait_until(lambda: "waiting" in second.stderr(), "the second start to wait", second.stderr, 300)
        release.go.set()
        return first.finished(), second.finished(), waiting_for(first)

    (out, err, status), second, waiting = both("yt-dlp/" + ZIPIMPORT)
    assert_lines(err, lines(FIRST_DAY, bin=env["FERNHOLLOW_BIN"], base=base))
    assert (out, status) == (P, 0)
    assert second == (P, waiting, 0)
    assert requests == [SUMS, SIG, HEAD_ZIPIMPORT, "yt-dlp/" + ZIPIMPORT, DENO_SUM, HEAD_DENO,
                        "deno/" + DENO_ZIP]
    folder = folder_of(release.files["yt-dlp/" + ZIPIMPORT])
    lib = tmp_path / "lib/fernhollow_tracks"
    assert (sorted(os.listdir(lib)), sorted(os.listdir(tmp_path / "bin"))) == ([folder], ["deno", "yt-dlp"])
    assert [name for name in os.listdir(lib / folder) if "yt-dlp" in name or ".new" in name] == []
    assert os.listdir(tmp_path / "tmp") == []
    for built in {first_checkout, second_checkout}:
        assert release_build(built) == ("Release", True)
        # Each log holds the lines of one run: the last to set up that checkout.
        assert (built / "build-start/start.log").read_text().count("-- Configuring done") == 1

    age_marks(tmp_path)
    release.held, release.go = {SUMS}, threading.Event()
    del requests[:]
    (out, err, status), second, waiting = both(SUMS)
    assert_lines(err, lines(LOOK + LOOK_DENO))
    assert (out, status) == (P, 0)
    assert second == (P, waiting, 0)
    assert requests == [SUMS, SIG, DENO_SUM]


def newest_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].split()[0]


# Run as the Python of a yt-dlp starts, before it reads a file of yt-dlp's
# folder: the process stops itself, as a machine under load might stop it
# for a while.
STOP_AT_START = "import os, signal\nos.kill(os.getpid(), signal.SIGSTOP)\n"


def test_an_update_leaves_a_running_yt_dlp_its_files(checkout, keys, server, media_server, tmp_path):
    """Debian's yt-dlp, made into the zipimport form: a download started
    through the launcher stops before Python has read anything of yt-dlp,
    start installs a newer release meanwhile, and once it goes on the
    download completes, from the folder of the release before.  A third
    release removes the first: two folders at most."""
    base, serve, _ = server
    release = real_release(keys, tmp_path, NEWER_YTDLP)
    serve(release)
    media_base, media, _ = media_server
    env, run = user(tmp_path, base)
    first = run(checkout)
    assert first.status == 0, first.stderr

    stop = tmp_path / "stop"
    stop.mkdir()
    (stop / "sitecustomize.py").write_text(STOP_AT_START)
    cwd = tmp_path / "music"
    cwd.mkdir()
    download = subprocess.Popen([f"{env['FERNHOLLOW_BIN']}/yt-dlp", "--ignore-config", "--no-cache-dir",
                                 "-f", "251", "--output", "./fernhollow_tracks/%(title)s.%(ext)s", "--",
                                 f"{media_base}/Evening%20Song.mpd"],
                                cwd=cwd, env=dict(env, PYTHONPATH=str(stop)), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    try:
        wait_until(lambda: newest_state(download.pid) == "T", "the download to stop")
        age_marks(tmp_path)
        release.files["yt-dlp/" + ZIPIMPORT] = zipimport_from(debian_ytdlp(), NEWER_YTDLP + ".1")
        set_sums(release, keys, tmp_path)
        updated = run(checkout)
    finally:
        download.send_signal(signal.SIGCONT)
        out, err = download.communicate(timeout=300)
    assert downloads(cwd) == {"Evening Song.webm": media["Evening Song"]}, err.decode()
    assert download.returncode == 0
    assert f"installed yt-dlp {NEWER_YTDLP}.1" in updated.stderr, updated.stderr
    assert len(updated.lib) == 2

    age_marks(tmp_path)
    release.files["yt-dlp/" + ZIPIMPORT] = zipimport_release(NEWER_YTDLP + ".2")
    set_sums(release, keys, tmp_path)
    third = run(checkout)
    assert third.lib == sorted([folder_of(release.files["yt-dlp/" + ZIPIMPORT]),
                                *[folder for folder in updated.lib if folder not in first.lib]]), third.stderr


@pytest.mark.parametrize("step", ["fetching", "compiling"])
def test_a_start_killed_leaves_what_the_next_one_removes(checkout, keys, server, tmp_path, step):
    """SIGKILL to the whole of start while it fetches a newer yt-dlp, or
    compiles one of 3000 modules: what it left, the next start removes, and
    as the look for a newer release was cut short, it looks again, and
    installs."""
    release, env, run, first = a_day_later(checkout, keys, server, tmp_path,
                                           3000 if step == "compiling" else 0)
    release.held = {"yt-dlp/" + ZIPIMPORT} if step == "fetching" else set()
    lib = tmp_path / "lib/fernhollow_tracks"
    base, _, requests = server

    killed = Started(checkout, env, tmp_path, "killed")
    if step == "fetching":
        wait_until(lambda: "yt-dlp/" + ZIPIMPORT in requests, "start to fetch", killed.stderr)
    else:
        wait_until(lambda: list(lib.glob(".new.*/yt_dlp/extractor/__pycache__/*.pyc")), "start to compile",
                   killed.stderr)
    os.killpg(killed.pid, signal.SIGKILL)
    killed.finished()
    release.go.set()
    assert [name for name in os.listdir(lib) if name.startswith(".")] != [], os.listdir(lib)  # what it left

    r = run(checkout)
    assert_lines(r.stderr, lines(LOOK + FETCH_ZIPIMPORT + NEWER_INSTALLED + LOOK_DENO,
                                 bin=env["FERNHOLLOW_BIN"], base=base))
    assert r.lib == sorted(first.lib + [folder_of(release.files["yt-dlp/" + ZIPIMPORT])])
    assert r.bin == first.bin


# A shell that has a trap run while it waits for $(...), and one that runs
# it once $(...) has ended, as dash, bash, mksh, posh and busybox sh do: what
# SIGTERM to start's own process stops, and what start has done by then.
TERM_ALONE = [("zsh", "stops the step it is at", False), ("dash", "lets the step end first", True)]


@pytest.mark.parametrize("shell,how,installed", TERM_ALONE, ids=[f"{s} {h}" for s, h, _ in TERM_ALONE])
def test_a_start_sent_term_alone_ends_with_nothing_left_running(checkout, keys, server, tmp_path, shell,
                                                               how, installed):
    """SIGTERM to start's own process alone, while it compiles a newer
    yt-dlp of 3000 modules: start ends by that signal, nothing that it ran
    runs on, and it leaves no work of its own; the newer yt-dlp is
    installed whole, or not at all."""
    release, env, run, first = a_day_later(checkout, keys, server, tmp_path, 3000)
    lib = tmp_path / "lib/fernhollow_tracks"

    started = Started(checkout, env, tmp_path, "stopped", SHELLS[shell])
    wait_until(lambda: list(lib.glob(".new.*/yt_dlp/extractor/__pycache__/*.pyc")), "start to compile",
               started.stderr)
    os.kill(started.pid, signal.SIGTERM)
    out, err, status = started.finished()
    assert (status, in_session(started.pid)) == (-signal.SIGTERM, []), err
    newer = folder_of(release.files["yt-dlp/" + ZIPIMPORT])
    assert sorted(os.listdir(lib)) == sorted(first.lib + [newer] * installed), err
    assert found_versions(env) == (NEWER_YTDLP if installed else YTDLP_MIN, DENO_MIN)


def in_session(sid):
    """The processes that still run in the session sid, as a terminal's."""
    running = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(") ", 1)[1].split()
        except (OSError, IndexError):
            continue  # ended meanwhile
        if int(fields[3]) == sid and fields[0] != "Z":
            running.append(stat.parent.name)
    return running


def mounted(folder, size):
    """A tmpfs of size mounted on folder, as root."""
    if os.geteuid() != 0:
        unable("mounting a small file system needs root")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=755", "fernhollow-test", str(folder)],
                   check=True)


def fill_up(folder, leaving):
    """Fills the file system of folder until only leaving bytes are free."""
    free = os.statvfs(folder)
    with open(folder / "filler", "wb") as f:
        f.write(b"\0" * max(free.f_bavail * free.f_frsize - leaving, 0))


def on_disk(data):
    """What data takes on a file system of 4 KiB blocks."""
    return -(-len(data) // 4096) * 4096


def unpacked_size(release_file):
    with zipfile.ZipFile(io.BytesIO(release_file)) as z:
        return sum(-(-entry.file_size // 4096) * 4096 for entry in z.infolist())


# A full disk at each step of an update, the newer release made to need
# what is not there at that step: (step, where the small file system is
# mounted, the newer release, the bytes it leaves free, the reason said).
FULL = [
    ("unpacking", "lib", lambda: zipimport_release(NEWER_YTDLP, padding=4000000),
     lambda release_file: on_disk(release_file) + 1000000, f"could not unpack {ZIPIMPORT}: <no space>"),
    ("compiling", "lib", lambda: zipimport_release(NEWER_YTDLP, modules=600),
     lambda release_file: on_disk(release_file) + unpacked_size(release_file) + 256000,
     f"could not compile yt-dlp for python3 {PYTHON}: <no space>"),
    ("writing the launcher", "bin", lambda: zipimport_release(NEWER_YTDLP), lambda release_file: 0,
     "could not install {bin}/yt-dlp: <no space>"),
]


@pytest.mark.parametrize("step,disk,newer,leaving,why", FULL, ids=[case[0] for case in FULL])
def test_a_full_disk_keeps_the_yt_dlp_before(checkout, keys, server, tmp_path, step, disk, newer, leaving,
                                             why):
    """An update that finds the disk full: start says so in the tool's own
    words, removes what it made, and the yt-dlp before still runs."""
    base, serve, _ = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    (tmp_path / disk).mkdir(exist_ok=True)
    mounted(tmp_path / disk, "64m")
    try:
        first = run(checkout)
        assert first.status == 0, first.stderr
        launcher = (tmp_path / "bin/yt-dlp").read_text()
        age_marks(tmp_path)
        release.files["yt-dlp/" + ZIPIMPORT] = newer()
        set_sums(release, keys, tmp_path)
        fill_up(tmp_path / disk, leaving(release.files["yt-dlp/" + ZIPIMPORT]))

        r = run(checkout)
        assert_lines(r.stderr, lines(LOOK + FETCH_ZIPIMPORT + nothing_installed(why, KEEPING) + LOOK_DENO,
                                     bin=env["FERNHOLLOW_BIN"], base=base))
        assert (r.lib, r.bin) == (first.lib, sorted(first.bin + (["filler"] if disk == "bin" else [])))
        assert (tmp_path / "bin/yt-dlp").read_text() == launcher
        assert found_versions(env) == (YTDLP_MIN, DENO_MIN)
    finally:
        subprocess.run(["umount", "--lazy", str(tmp_path / disk)])


def test_a_failed_build_shows_its_first_error(checkout, tmp_path):
    """The line that says why a build failed stands above the many that
    follow it: start shows it, then the end of the output."""
    broken = copy_of(checkout, tmp_path / "checkout")
    source = broken / "src/fernhollow_tracks.cpp"
    source.write_text("#error the first error\n" + source.read_text() + "".join(
        f"static int unused_{i}(int x) {{ int y; return x; }}\n" for i in range(20)))
    env, _ = user(tmp_path, "http://127.0.0.1:9")
    p = subprocess.run(["sh", str(broken / "start")], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, cwd=tmp_path, env=env, timeout=600)
    said = p.stderr.splitlines()
    assert p.returncode == 1
    assert re.fullmatch(r"    .*fernhollow_tracks\.cpp:1:2: error: #error the first error", said[0]), p.stderr
    assert said[1] == "    ..."
    assert said[2:-1] == ["    " + line for line in
                          (broken / "build-start/start.log").read_text().splitlines()[-15:]]
    assert said[-1] == f"start: building the program failed (the whole output is in {broken}/build-start/start.log)"
