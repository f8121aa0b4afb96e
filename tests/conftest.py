"""Runs the built program as a user does: bytes on standard input; standard
output, standard error, exit status and the stand-in downloader's record of
its arguments out.

FT_PROGRAM names the program, FT_STANDIN_DIR the folder of the stand-in
yt-dlp; FT_WINE, when set, names wine, which then runs a Windows build.

as_sh(shell) gives the command that runs a program with that shell at
/bin/sh, for that run only; media_server serves media for the real
yt-dlp."""

import functools
import os
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest

PROGRAM = os.environ.get("FT_PROGRAM", "")
STANDIN_DIR = os.environ.get("FT_STANDIN_DIR", "")
WINE = os.environ.get("FT_WINE", "")
PLATFORM = "windows" if WINE else "linux"
# wine maps each new Windows process's shared data at the fixed address
# 0x7ffe0000.  Its loader sits just below, and the kernel starts the
# loader's heap at a random place up to 1 GiB above it: about once in a
# couple of thousand starts the heap covers that address and the process
# never starts, so cmd.exe or the stand-in silently does not run.  Without
# address randomisation, wine and every process it starts keep the heap
# right after the loader.
WINE_RUN = ["setarch", "-R", WINE]


def pytest_sessionfinish(session, exitstatus):
    """Ends with 77, which CTest reports as skipped, when every test was
    skipped: a run that checked nothing must not count as passed."""
    stats = session.config.pluginmanager.get_plugin("terminalreporter").stats
    if exitstatus == 0 and stats.get("skipped") and not stats.get("passed"):
        session.exitstatus = 77


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int
    runs: list  # one list of arguments for each downloader run
    files: list  # the files below the working folder afterwards, by relative path

    def outcome(self):
        """Everything a case compares, in one value, so that a failure shows
        the whole of it at once."""
        return {"stdout": self.stdout.decode("latin-1").split("\n"),
                "stderr": self.stderr.decode("latin-1").split("\n"),
                "status": self.status, "runs": self.runs, "files": self.files}


def read_runs(log):
    if not os.path.exists(log):
        return []
    with open(log, "rb") as f:
        records = f.read().split(b"\n")
    assert records[-1] == b"", "the last run record is cut short"
    return [record.split(b"\0")[:-1] for record in records[:-1]]


@pytest.fixture(scope="session")
def wine_env(tmp_path_factory):
    """A throw-away wine prefix for the session, its server kept running."""
    if not WINE:
        yield None
        return
    env = dict(os.environ, WINEPREFIX=str(tmp_path_factory.mktemp("wineprefix")),
               WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    subprocess.run([wineserver, "-p"], env=env, check=True)
    subprocess.run([*WINE_RUN, "wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield env
    finally:
        subprocess.run([wineserver, "-k"], env=env)


# The shells that may be /bin/sh, by the name tests print.
SHELLS = {"dash": "/bin/dash", "bash": "/bin/bash", "busybox sh": "/bin/busybox",
          "mksh": "/bin/mksh", "zsh": "/bin/zsh", "posh": "/bin/posh", "ksh93": "/bin/ksh93"}
SHELL_PACKAGES = "busybox mksh zsh posh ksh"


@functools.lru_cache(maxsize=None)
def private_mounts_refused():
    """Why unshare cannot make a mount namespace whose mounts stay private,
    or "" where it can.  In a chroot, whose root is no mount point, it
    cannot."""
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                       capture_output=True, text=True)
    if p.returncode == 0:
        return ""
    return p.stderr.strip() or f"unshare exited with {p.returncode}"


def as_sh(shell):
    """The argv prefix that runs a program with SHELLS[shell] at /bin/sh."""
    if not os.path.exists(SHELLS[shell]):
        unable(f"{SHELLS[shell]} is missing (Debian: apt-get install {SHELL_PACKAGES})")
    return bound_over_sh(SHELLS[shell])


def bound_over_sh(path):
    """The argv prefix that runs a program with the file at path bound over
    /bin/sh in a mount namespace of its own, so nothing else on the machine
    sees it.  unshare and sh both exec, so the program keeps the process
    that the caller started.  Needs root."""
    if os.geteuid() != 0:
        unable("putting another file at /bin/sh needs root (unshare -m, mount --bind)")
    if private_mounts_refused():
        unable("no private mount namespace here, so nothing can be put at /bin/sh "
               f"without the whole machine seeing it: {private_mounts_refused()}")
    return ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            'mount --bind "$1" /bin/sh && shift && exec "$@"', "sh", path]


def unable(why):
    """Skips a test that this machine cannot run, with the reason; under CI,
    which must run them all, fails it instead."""
    if os.environ.get("CI"):
        pytest.fail(why)
    pytest.skip(why)


def wait_until(done, what, shown=lambda: "", seconds=60):
    """Waits for done() to be true; fails with what was awaited and what
    shown() gives when it is not, within seconds."""
    deadline = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < deadline, f"waited {seconds} s for {what}: {shown()}"
        time.sleep(0.05)


def ctrl_c_during(argv, stdin, started, settle, **popen):
    """Starts argv in a session of its own, types stdin, waits until
    started() is true, then settle seconds, and sends Ctrl-C to the whole
    process group as a terminal does.  Returns (stdout, stderr, status)."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True, **popen)
    try:
        p.stdin.write(stdin)
        p.stdin.flush()
        wait_until(started, "what was to be interrupted to start")
        time.sleep(settle)
        os.killpg(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    return out, err, p.returncode


def files_below(folder):
    """Every file below folder, by its path from there, / between names."""
    return sorted(os.path.relpath(os.path.join(at, name), folder).replace(os.sep, "/")
                  for at, _, names in os.walk(folder) for name in names)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def compiled_locales(folder, locales):
    """Compiles each locale of locales, {name: (source, charmap)}, with
    localedef into folder, for LOCPATH, and checks that each is in force
    with its own encoding, so that no case can pass under the C locale."""
    for name, (source, charmap) in locales.items():
        made = subprocess.run(["localedef", "--no-warnings=ascii", "-i", source, "-f", charmap,
                               str(folder / name)], capture_output=True, text=True)
        assert made.returncode == 0, f"localedef {name}: {made.stdout}{made.stderr}" \
            " (Debian: apt-get install locales)"
        shown = subprocess.run(["locale", "charmap"], capture_output=True, text=True,
                               env=dict(os.environ, LOCPATH=str(folder), LC_ALL=name))
        assert shown.stdout.strip() == charmap and shown.stderr == "", shown
    return str(folder)


@pytest.fixture
def console(tmp_path, wine_env):
    """console(stdin, standin=True, wrap=(), extra_env=None, program=None)
    runs the program (or another build of it) once, after the command wrap
    (under wine, a Windows command) and with extra_env added to its
    environment, in a fresh working folder that holds one file,
    existing.webm, and returns a Result.
    console.windows_variables(extra_env) gives the names, in capitals, that
    are set in the environment that cmd.exe has in such a run under wine."""
    log = str(tmp_path / "runs.log")

    def environment(search, extra_env):
        if WINE:
            env = dict(wine_env, STANDIN_LOG=log, WINEPATH=windows_path(search))
        else:
            env = dict(os.environ, STANDIN_LOG=log,
                       PATH=search + os.pathsep + os.environ["PATH"] if search == STANDIN_DIR
                       else search)
        env.update(extra_env or {})
        return env

    def run(stdin, standin=True, timeout=600, wrap=(), extra_env=None, program=None):
        cwd = tmp_path / "cwd"
        cwd.mkdir()
        (cwd / "existing.webm").write_bytes(b"")
        # Without the stand-in, the search path is one empty folder.
        search = STANDIN_DIR
        if not standin:
            search = str(tmp_path / "empty")
            os.mkdir(search)
        argv = [*(WINE_RUN if WINE else []), *wrap, program or PROGRAM]
        p = subprocess.run(argv, input=stdin, capture_output=True, cwd=cwd,
                           env=environment(search, extra_env), timeout=timeout)
        out, err = p.stdout, p.stderr
        if WINE:
            out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
        return Result(out, err, p.returncode, read_runs(log), files_below(cwd))

    def windows_variables(extra_env=None):
        shown = subprocess.run([*WINE_RUN, "cmd", "/c", "set"], capture_output=True, check=True,
                               env=environment(STANDIN_DIR, extra_env)).stdout
        return {line.split(b"=")[0].decode("utf-8", "replace").upper()
                for line in shown.splitlines() if b"=" in line[1:]}
    run.windows_variables = windows_variables
    return run


MANIFEST = """<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"
     mediaPresentationDuration="PT2S" minBufferTime="PT1S">
  <Period>
    <AdaptationSet mimeType="audio/webm">
      <Representation id="{id}" codecs="opus" bandwidth="160000" audioSamplingRate="48000">
        <BaseURL>{media}</BaseURL>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
"""


@pytest.fixture
def media_server(tmp_path):
    """A small site of DASH manifests for yt-dlp's generic extractor: an
    audio Representation with id="251" is the stream that "-f 251" selects,
    and the file is named from the manifest's URL, so /Evening%20Song.mpd
    is saved as Evening Song.webm.

    Serves tmp_path/site on a free port of 127.0.0.1; yields (base URL,
    media bytes by name, the request paths seen).  The media of "Slow Song"
    trickles out at 2 KiB a tenth of a second, so a download of it can be
    interrupted."""
    site = tmp_path / "site"
    site.mkdir()
    media = {}
    for title, stream in [("Evening Song", "251"), ("Morning Song", "251"),
                          ("Night Song", "251"), ("No Opus", "140"), ("Slow Song", "251")]:
        name = title.replace(" ", "-") + ".webm"
        media[title] = os.urandom(400000 if title == "Slow Song" else 20000)
        (site / name).write_bytes(media[title])
        (site / (title + ".mpd")).write_text(MANIFEST.format(id=stream, media=name))

    requests = []

    class Handler(SimpleHTTPRequestHandler):
        def log_message(self, format, *args):
            requests.append(self.path)

        def do_GET(self):
            if not self.path.startswith("/Slow-Song.webm"):
                return super().do_GET()
            body = media["Slow Song"]
            self.send_response(200)
            self.send_header("Content-Type", "audio/webm")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for at in range(0, len(body), 2048):
                    self.wfile.write(body[at:at + 2048])
                    time.sleep(0.1)
            except OSError:
                pass  # the downloader is gone

    httpd = ThreadingHTTPServer(("127.0.0.1", 0),
                                functools.partial(Handler, directory=str(site)))
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}", media, requests
    finally:
        httpd.shutdown()
        httpd.server_close()


def downloads(cwd):
    """What yt-dlp stored below cwd: {file name: bytes}."""
    folder = cwd / "fernhollow_tracks"
    return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.exists() else {}
