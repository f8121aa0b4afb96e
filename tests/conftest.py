"""Runs the built program as a user does: bytes on standard input; standard
output, standard error, exit status and the stand-in downloader's record of
its arguments out.

FT_PROGRAM names the program, FT_STANDIN_DIR the folder of the stand-in
yt-dlp; FT_WINE, when set, names wine, which then runs a Windows build.

as_sh(shell) gives the command that runs a program with that shell at
/bin/sh, for that run only; served() starts an HTTP server on 127.0.0.1,
and media_server serves media with it for the real yt-dlp."""

import contextlib
import functools
import glob
import importlib
import mimetypes
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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


@functools.lru_cache(maxsize=None)
def unshare_refused(*options):
    """Why unshare cannot make the namespaces that its options ask for, or
    "" where it can.  In a chroot, whose root is no mount point, it can
    make neither a mount namespace whose mounts stay private nor a pid
    namespace with a /proc of its own."""
    p = subprocess.run(["unshare", *options, "true"], capture_output=True, text=True)
    if p.returncode == 0:
        return ""
    return p.stderr.strip() or f"unshare exited with {p.returncode}"


PRIVATE_MOUNTS = ("--mount", "--propagation", "private")
PID_NAMESPACE = ("--pid", "--fork", "--mount-proc")


def as_sh(shell):
    """The argv prefix that runs a program with SHELLS[shell] at /bin/sh."""
    need(SHELLS[shell])
    return bound_over_sh(SHELLS[shell])


def bound_over_sh(path):
    """The argv prefix that runs a program with the file at path bound over
    /bin/sh, for that run only."""
    return bound_over(path, "/bin/sh")


def bound_over(path, target):
    """The argv prefix that runs a program with the file at path bound over
    the file at target in a mount namespace of its own, so nothing else on
    the machine sees it.  unshare and sh both exec, so the program keeps the
    process that the caller started.  Needs root."""
    if os.geteuid() != 0:
        unable(f"putting another file at {target} needs root (unshare -m, mount --bind)")
    if unshare_refused(*PRIVATE_MOUNTS):
        unable(f"no private mount namespace here, so nothing can be put at {target} "
               f"without the whole machine seeing it: {unshare_refused(*PRIVATE_MOUNTS)}")
    return ["unshare", *PRIVATE_MOUNTS, "/bin/sh", "-c",
            'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", path, target]


def imported(module):
    """The Python module of that name, from Debian's package."""
    try:
        return importlib.import_module(module)
    except ImportError:
        unable(missing(next(check for check in test_packages()
                            if os.path.basename(check) in (module, module + ".py"))))


@functools.lru_cache(maxsize=None)
def test_packages():
    """What a test may need, from the table of setup/packages.sh that ./test
    installs by: {what shows it is there, a command or an absolute path
    where * stands for a version: (its Debian package, what it is for)}."""
    table = subprocess.run(["sh", "-c", '. "$1/setup/packages.sh" && needs_table', "sh",
                            os.path.dirname(os.path.dirname(os.path.abspath(__file__)))],
                           capture_output=True, text=True, check=True).stdout
    rows = [line.split("|") for line in table.splitlines()]
    return {check: (package, why) for purpose, check, package, _, why in rows if purpose == "tests"}


def need(*checks):
    """Skips the test, or fails it under CI, unless each of checks, as the
    table of test_packages() names it, is there."""
    for check in checks:
        if not (glob.glob(check) if check.startswith("/") else shutil.which(check)):
            unable(missing(check))


def missing(check):
    """What a test that lacks check says: what it is for, and its package."""
    package, why = test_packages()[check]
    return f"missing {check} (Debian package {package}: {why}); ./test installs it"


def unable(why):
    """Skips a test that this machine cannot run, with the reason; under CI,
    which must run them all, fails it instead."""
    if os.environ.get("CI"):
        pytest.fail(why)
    pytest.skip(why)


def standin_env(log):
    """The environment of a Linux run whose yt-dlp is the stand-in, which
    records its runs in log."""
    return dict(os.environ, STANDIN_LOG=str(log), PATH=STANDIN_DIR + os.pathsep + os.environ["PATH"])


def without_proxies():
    """This environment less its proxies, which would stand between a
    downloader and the servers of 127.0.0.1 that the tests start."""
    return {name: value for name, value in os.environ.items() if "proxy" not in name.lower()}


def wait_until(done, what, shown=lambda: "", seconds=60):
    """Waits for done() to be true; fails with what was awaited and what
    shown() gives when it is not, within seconds."""
    deadline = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < deadline, f"waited {seconds} s for {what}: {shown()}"
        time.sleep(0.05)


def ctrl_c_during(argv, stdin, started, settle, on_exit=lambda: None, **popen):
    """Starts argv as a job of its own, a process group, types stdin, waits
    until started() is true, then settle seconds, and sends Ctrl-C to the
    whole process group as a terminal does; calls on_exit() the moment
    argv's own process has ended, before its output is read to the end,
    which what it started may still hold open.  Returns (stdout, stderr,
    status)."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, process_group=0, **popen)
    try:
        p.stdin.write(stdin)
        p.stdin.flush()
        wait_until(started, "what was to be interrupted to start")
        time.sleep(settle)
        os.killpg(p.pid, signal.SIGINT)
        p.wait(timeout=30)
        on_exit()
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
    """console(stdin, standin=True, wrap=(), extra_env=None, program=None,
    stdout=subprocess.PIPE, child=None) runs the program (or another build
    of it) once, after the command wrap (under wine, a Windows command) and
    with extra_env added to its environment, in a fresh working folder that
    holds one file, existing.webm, and returns a Result.  stdin is the bytes
    typed, or a file to read from; stdout, where standard output goes;
    child, a function that the child process calls before it starts the
    program, to close a file or ignore a signal.
    console.cmd_alters(texts, extra_env) tells which texts cmd.exe would
    alter in such a run under wine."""
    log = str(tmp_path / "runs.log")

    def environment(search, extra_env):
        if WINE:
            env = dict(wine_env, STANDIN_LOG=log, WINEPATH=windows_path(search))
        elif search == STANDIN_DIR:
            env = standin_env(log)
        else:
            env = dict(os.environ, STANDIN_LOG=log, PATH=search)
        env.update(extra_env or {})
        return env

    def run(stdin, standin=True, timeout=600, wrap=(), extra_env=None, program=None, stdout=subprocess.PIPE,
            child=None):
        cwd = tmp_path / "cwd"
        # A test's second run starts afresh too.
        shutil.rmtree(cwd, ignore_errors=True)
        if os.path.exists(log):
            os.remove(log)
        cwd.mkdir()
        (cwd / "existing.webm").write_bytes(b"")
        # Without the stand-in, the search path is one empty folder.
        search = STANDIN_DIR
        if not standin:
            search = str(tmp_path / "empty")
            os.makedirs(search, exist_ok=True)
        argv = [*(WINE_RUN if WINE else []), *wrap, program or PROGRAM]
        typed = isinstance(stdin, bytes)
        p = subprocess.run(argv, input=stdin if typed else None, stdin=None if typed else stdin, stdout=stdout,
                           stderr=subprocess.PIPE, preexec_fn=child, cwd=cwd, env=environment(search, extra_env),
                           timeout=timeout)
        out, err = p.stdout or b"", p.stderr
        if WINE:
            out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
        return Result(out, err, p.returncode, read_runs(log), files_below(cwd))

    def cmd_alters(texts, extra_env=None):
        """Which of texts the real cmd.exe, under wine in the environment of
        such a run, alters between double quotes: each is run as the command
        line of a cmd /c of its own, echo "text", as the program's command
        line is run.  A character that is no printable ASCII stands as # in
        the text asked about: no variable's name holds one, and the console's
        code page, through which cmd.exe reads a file, could not carry it."""
        asked = tmp_path / "asked"
        asked.mkdir(exist_ok=True)
        shown = [b'"' + re.sub(rb"[^\x20-\x7e]", b"#", text) + b'"' for text in texts]
        # A batch file turns %% into %, and so hands each cmd /c the text
        # as it is, to expand as a command line.
        (asked / "ask.bat").write_bytes(b"".join(b"@cmd /c echo " + line.replace(b"%", b"%%") + b"\r\n"
                                                 for line in shown))
        said = subprocess.run([*WINE_RUN, "cmd", "/c", "ask.bat"], capture_output=True, check=True,
                              cwd=asked, env=environment(STANDIN_DIR, extra_env)).stdout.split(b"\r\n")
        assert len(said) == len(texts) + 1, said
        return [echoed != line for echoed, line in zip(said, shown)]
    run.cmd_alters = cmd_alters
    return run


MANIFEST = """<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"
     mediaPresentationDuration="PT2S" minBufferTime="PT1S">
  <Period>
{streams}  </Period>
</MPD>
"""
STREAM = """    <AdaptationSet mimeType="audio/{kind}"{lang}>
      <Representation id="{id}" codecs="{codecs}" bandwidth="160000" audioSamplingRate="48000">
        <BaseURL>{media}</BaseURL>
      </Representation>
    </AdaptationSet>
"""


def manifest(*streams):
    """A DASH manifest of audio streams, each (its format's id, the file
    that holds it) or (id, file, language), as a dubbed video has one audio
    track a language: Opus in WebM, or AAC in MP4 for a file of .m4a."""
    return MANIFEST.format(streams="".join(
        STREAM.format(id=id, media=media, kind="mp4" if media.endswith(".m4a") else "webm",
                      codecs="mp4a.40.2" if media.endswith(".m4a") else "opus",
                      lang="".join(f' lang="{lang}"' for lang in language))
        for id, media, *language in streams)).encode()


@pytest.fixture
def media_server():
    """A small site of DASH manifests for yt-dlp's generic extractor: an
    audio Representation with id="251" is the stream that "-f 251" selects,
    and the file is named from the manifest's URL, so /Evening%20Song.mpd
    is saved as Evening Song.webm.  Yields (base URL, media bytes by name,
    the requests seen).  The media of "Slow Song" trickles out at 2 KiB a
    tenth of a second, so a download of it can be interrupted."""
    site, media = Site(), {}
    for title, stream in [("Evening Song", "251"), ("Morning Song", "251"),
                          ("Night Song", "251"), ("No Opus", "140"), ("Slow Song", "251")]:
        name = title.replace(" ", "-") + ".webm"
        media[title] = os.urandom(400000 if title == "Slow Song" else 20000)
        site.files[name] = media[title]
        site.files[title + ".mpd"] = manifest((stream, name))
    site.trickled["Slow-Song.webm"] = (2048, 0.1)
    with served() as (base, serve, requests):
        serve(site)
        yield base, media, requests


@dataclass
class Site:
    """What a server of served() answers: files by their path below it, the
    path taken as the request's less its query, its %XX decoded."""
    files: dict = field(default_factory=dict)
    # path: how the next requests for it fail, in turn: "cut" (half of it
    # sent, with the whole length announced, then the connection closed) or
    # an HTTP status
    failing: dict = field(default_factory=dict)
    trickled: dict = field(default_factory=dict)  # path: (bytes, seconds), sent so many at a time
    held: set = field(default_factory=set)  # answered once go is set, so that a test can act meanwhile
    moved: dict = field(default_factory=dict)  # path: the URL it redirects to
    go: threading.Event = field(default_factory=threading.Event)


@contextlib.contextmanager
def served(tls=None):
    """An HTTP server on a free port of 127.0.0.1, stopped however the test
    ends; HTTPS with tls, an ssl.SSLContext that holds its certificate.
    Yields (base URL, a function that sets the Site it serves, the
    requests seen: each path as asked, less the first /, "HEAD " before
    those that asked for the headers only)."""
    state = {"site": Site()}
    requests = []

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def do_HEAD(self):
            self.do_GET(body=False)

        def do_GET(self, body=True):
            asked = self.path[1:]
            requests.append(asked if body else "HEAD " + asked)
            site, path = state["site"], urllib.parse.unquote(asked.split("?")[0])
            if path in site.moved:
                self.send_response(302)
                self.send_header("Location", site.moved[path])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path not in site.files:
                self.send_error(404)
                return
            data = site.files[path]
            if body and path in site.held:
                site.go.wait(300)
            how = site.failing[path].pop(0) if body and site.failing.get(path) else None
            if how not in (None, "cut"):
                self.send_error(how)
                return
            self.send_response(200)
            self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if not body:
                return
            if how == "cut":
                data = data[:len(data) // 2]
            chunk, pause = site.trickled.get(path, (len(data) or 1, 0))
            try:
                for at in range(0, len(data), chunk):
                    self.wfile.write(data[at:at + chunk])
                    time.sleep(pause)
            except OSError:
                pass  # the client is gone

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if tls:
        httpd.socket = tls.wrap_socket(httpd.socket, server_side=True)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield (f"{'https' if tls else 'http'}://127.0.0.1:{httpd.server_address[1]}",
               lambda site: state.update(site=site), requests)
    finally:
        state["site"].go.set()
        httpd.shutdown()
        httpd.server_close()


def downloads(cwd):
    """What yt-dlp stored below cwd: {file name: bytes}."""
    folder = cwd / "fernhollow_tracks"
    return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.exists() else {}


# The release folders and the user that the tests of start share, with
# their fixtures.
pytest_plugins = ["releases"]
