"""What the tests of start share: a user of this machine and the release
folders that start fetches from, with what start says of them; and a
place where root and a user who is not root run start in turn.

A server on 127.0.0.1 (served, from conftest) is laid out like the two
release folders.  Its SHA2-256SUMS is signed with a throwaway key, which
takes the place of the shipped key in a copy of the checkout; the key in
the tree is never touched.  The released yt-dlp and deno are small programs
that say their version and note where the program found them: the
zipimport release a Python package, the releases that bring their own
Python a script beside an _internal folder.

FT_CHECKOUT names the checkout."""

import datetime
import functools
import hashlib
import io
import os
import platform
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import missing, need, unable, without_proxies
from media import Site, served

CHECKOUT = os.environ.get("FT_CHECKOUT", "")
SHIPPED_FINGERPRINT = "AC0CBBE6848D6A873464AF4E57CF65933B5A7581"
P = "Enter youtube link : \n"
ARCH = {"x86_64": "x86_64", "aarch64": "aarch64"}.get(platform.machine(), "")


# yt-dlp's release files: the zipimport release, for a python3 of 3.10 or
# later; the releases that bring their own Python as a folder, for Linux
# and macOS; and the one-file build, which unpacks itself on every run and
# is never to be fetched.
ZIPIMPORT = "yt-dlp"
FOLDER = {"x86_64": "yt-dlp_linux.zip", "aarch64": "yt-dlp_linux_aarch64.zip"}.get(ARCH, "")
MACOS = "yt-dlp_macos.zip"
ONE_FILE = {"x86_64": "yt-dlp_linux", "aarch64": "yt-dlp_linux_aarch64"}.get(ARCH, "")
DENO_ZIP = f"deno-{ARCH}-unknown-linux-gnu.zip"
DENO_MACOS = {"arm64": "deno-aarch64-apple-darwin.zip", "x86_64": "deno-x86_64-apple-darwin.zip"}
PYTHON = "%d.%d" % sys.version_info[:2]  # /usr/bin/python3, on the users' PATH below


def least_versions():
    """The least versions of yt-dlp and deno that start accepts, from the
    one file of the checkout that holds them."""
    with open(os.path.join(os.path.dirname(__file__), "../setup/least-versions.sh")) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if re.match(r"[A-Z_]+=", line))


def days_after(version, days):
    """The date so many days after the version, which is a date, as a
    version: 2026.11.28 is 100 days after 2026.08.20."""
    return (datetime.date(*map(int, version.split(".")[:3])) + datetime.timedelta(days)).strftime("%Y.%m.%d")


def later(version):
    """A version a whole step after version: 2026.11.12 after 2025.11.12."""
    first, _, rest = version.partition(".")
    return f"{int(first) + 1}.{rest}"


LEAST = least_versions()
YTDLP_MIN, DENO_MIN = LEAST["YTDLP_MIN"], LEAST["DENO_MIN"]
NEEDED = f"the video service needs yt-dlp {YTDLP_MIN} or later with deno {DENO_MIN} or later"
# What the releases of the test server say they are: the least versions,
# and newer ones; and a current yt-dlp of the user's own, a nightly build.
NEWER_YTDLP, NEWER_DENO = later(YTDLP_MIN), later(DENO_MIN)
# A current yt-dlp of the user's own, released today.
USERS_OWN = time.strftime("%Y.%m.%d", time.gmtime()) + ".232010"


# What start says, a line a string.  lines() fills in, once, the names in
# braces: bin, the folder above it tmp, the release server base, the
# throwaway key's fingerprint fpr, the ports closed and silent, and the
# log; <size> stands for the size of a file as start says it, which
# test_setup.py's table of sizes checks.
FOLDER_WHY = "the release that brings its own Python, as there is no python3 3.10 or later here"
FETCH_ZIPIMPORT = ["start: fetching {base}/yt-dlp/yt-dlp <size>, the zipimport release, "
                   "to be compiled once for python3 " + PYTHON]
FETCH_FOLDER = ["start: fetching {base}/yt-dlp/" + FOLDER + " <size>, " + FOLDER_WHY]
FETCH_DENO = ["start: fetching {base}/deno/" + DENO_ZIP + " <size>"]
INSTALLED = ["start: installed yt-dlp " + YTDLP_MIN + " in {bin} (the zipimport release, compiled for python3 "
             + PYTHON + ")"]
INSTALLED_FOLDER = ["start: installed yt-dlp " + YTDLP_MIN + " in {bin} (" + FOLDER + ", with its own Python)"]
INSTALLED_DENO = ["start: installed deno " + DENO_MIN + " in {bin}"]
FIRST_DAY = FETCH_ZIPIMPORT + INSTALLED + FETCH_DENO + INSTALLED_DENO


def nothing_installed(why, keeping=""):
    """The line that says why a step failed, and what stays."""
    return ["start: " + why + "; nothing installed" + (", " + keeping if keeping else "")]


def zipimport_release(version=YTDLP_MIN, broken=False, padding=0, modules=0):
    """The zipimport release of a yt-dlp that says its version and, for a
    link, imports its extractor for the video service as the real one does,
    and notes which yt-dlp and deno the program's PATH found; -U, which start
    must never run, it notes too.  broken adds a module that does not
    compile; padding, that many bytes that do not compress; modules, that
    many more modules."""
    sources = {
        "__main__.py": "import yt_dlp\nyt_dlp.main()\n",
        "yt_dlp/version.py": f"__version__ = '{version}'\n",
        "yt_dlp/extractor/__init__.py": "",
        "yt_dlp/extractor/youtube.py": "NAME = 'youtube'\n",
        "yt_dlp/__init__.py": """import os, shutil, subprocess, sys
from .version import __version__


def main():
    if sys.argv[1:] == ["--version"]:
        print(__version__)
        return
    from .extractor import youtube
    deno = subprocess.run(["deno", "--version"], capture_output=True, text=True).stdout
    note = f"zipimport yt-dlp={shutil.which('yt-dlp')} deno={shutil.which('deno')} {deno.splitlines()[0]}"
    with open(os.environ["FT_TOOLS_LOG"], "a") as log:
        print("-U" if sys.argv[1:] == ["-U"] else note, file=log)
"""}
    if broken:
        sources["yt_dlp/extractor/broken.py"] = "def (\n"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in sources.items():
            z.writestr(name, text)
        if padding:
            z.writestr("yt_dlp/padding.bin", os.urandom(padding))
        for i in range(modules):
            z.writestr(f"yt_dlp/extractor/site{i}.py", "".join(
                f"def f{j}(x):\n    return [x * {j} for x in range(x)]\n" for j in range(40)))
    return b"#!/usr/bin/env python3\n" + buffer.getvalue()


def folder_release(name, version=YTDLP_MIN):
    """A release that brings its own Python: the program, named as the zip
    less .zip, beside its _internal folder, without which it notes nothing."""
    program = f"""#!/bin/sh
case $1 in
--version) echo {version} ;;
-U) echo -U >>"$FT_TOOLS_LOG" ;;
*) [ ! -d "$(dirname "$0")/_internal" ] ||
	echo "{name} yt-dlp=$(command -v yt-dlp) deno=$(command -v deno) $(deno --version | head -n 1)" >>"$FT_TOOLS_LOG" ;;
esac
"""
    return zipped({name[:-len(".zip")]: (program, 0o755), "_internal/base_library.zip": ("", 0o644)})


def released_deno(version=DENO_MIN):
    return f"""#!/bin/sh
echo 'deno {version} (stable, release, x86_64-unknown-linux-gnu)'
echo 'v8 13.0.245.12-rusty'
"""


def deno_zip(version=DENO_MIN):
    return zipped({"deno": (released_deno(version), 0o755), "denort": ("not to be unpacked", 0o755)})


def zipped(files):
    """A zip of {name: (text, mode)}, with the modes that unzip sets."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, (text, mode) in files.items():
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            z.writestr(info, text)
    return buffer.getvalue()


def script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def gpg(home, *args, **kwargs):
    return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--quiet", *args],
                          check=True, capture_output=True, **kwargs)


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """Two throwaway signing keys: 'release' stands for yt-dlp's, 'other'
    for anybody else's.  Yields {name: (gnupg home, fingerprint)}."""
    need("gpg")
    made = {}
    for name in ("release", "other"):
        home = tmp_path_factory.mktemp("gnupg-" + name)
        home.chmod(0o700)
        gpg(home, "--passphrase", "", "--quick-gen-key", f"{name} <{name}@test.invalid>",
            "ed25519", "sign", "never")
        colons = gpg(home, "--with-colons", "--list-keys", text=True).stdout
        made[name] = (home, re.search(r"^fpr:+([0-9A-F]{40}):", colons, re.M).group(1))
    yield made
    for home, _ in made.values():
        subprocess.run(["gpgconf", "--homedir", str(home), "--kill", "all"])


@pytest.fixture(scope="session")
def checkout(tmp_path_factory, keys):
    """A copy of what start uses, with the throwaway release key shipped and
    pinned in place of yt-dlp's."""
    copy = tmp_path_factory.mktemp("checkout")
    for part in ("start", "test", "CMakeLists.txt", "setup", "src", "cmake", "docs"):
        source = os.path.join(CHECKOUT, part)
        (shutil.copytree if os.path.isdir(source) else shutil.copy2)(source, copy / part)
    home, fingerprint = keys["release"]
    (copy / "setup/yt-dlp-release-signing.asc").write_bytes(gpg(home, "--armor", "--export").stdout)
    pinned = copy / "setup/fetching.sh"
    assert SHIPPED_FINGERPRINT in pinned.read_text()
    pinned.write_text(pinned.read_text().replace(SHIPPED_FINGERPRINT, fingerprint))
    return copy


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def folder_of(release_file):
    """The folder in which start unpacks that release file of yt-dlp."""
    return "yt-dlp-" + sha256(release_file)[:12]


def good_release(keys, tmp_path):
    """yt-dlp of the least version in each of its forms and deno likewise for Linux and
    macOS, with decoy lines in the sums for assets whose names contain
    theirs."""
    release = Site({"yt-dlp/" + ZIPIMPORT: zipimport_release(),
                       "yt-dlp/" + FOLDER: folder_release(FOLDER),
                       "yt-dlp/" + MACOS: folder_release(MACOS),
                       "yt-dlp/" + ONE_FILE: b"#!/bin/sh\necho the one-file build\n"})
    for zip in [DENO_ZIP, *DENO_MACOS.values()]:
        set_deno(release, deno_zip(), zip)
    set_sums(release, keys, tmp_path)
    return release


def real_release(keys, tmp_path, version):
    """good_release, with Debian's yt-dlp made into the zipimport release,
    saying it is version."""
    release = good_release(keys, tmp_path)
    release.files["yt-dlp/" + ZIPIMPORT] = zipimport_from(debian_ytdlp(), version)
    set_sums(release, keys, tmp_path)
    return release


def set_sums(release, keys, tmp_path):
    """The release's SHA2-256SUMS for what it holds, and decoys, signed."""
    ytdlp = {path.split("/")[1]: data for path, data in release.files.items()
             if path.startswith("yt-dlp/") and "SHA2-256SUMS" not in path}
    decoys = {"yt-dlp_linux_armv7l.zip": b"armv7l", "yt-dlp.exe": b"exe", "yt-dlp_win.zip": b"win",
              "yt-dlp.tar.gz": b"source", "yt-dlp_macos": b"macos"}
    release.files["yt-dlp/SHA2-256SUMS"] = "".join(
        f"{sha256(data)}  {name}\n" for name, data in [*decoys.items(), *ytdlp.items()]).encode()
    sign(release, keys["release"][0], tmp_path)


def set_deno(release, zip_data, zip=DENO_ZIP):
    release.files["deno/" + zip] = zip_data
    release.files["deno/" + zip + ".sha256sum"] = f"{sha256(zip_data)}  {zip}\n".encode()


def sign(release, home, tmp_path):
    sums = tmp_path / "SHA2-256SUMS"
    sums.write_bytes(release.files["yt-dlp/SHA2-256SUMS"])
    sig = tmp_path / "SHA2-256SUMS.sig"
    sig.unlink(missing_ok=True)
    gpg(home, "--detach-sign", "--output", str(sig), str(sums))
    release.files["yt-dlp/SHA2-256SUMS.sig"] = sig.read_bytes()


@pytest.fixture
def release_for_this_processor():
    """For the tests of start, which fetch the releases for this processor."""
    if not ARCH:
        unable(f"yt-dlp and deno have no release for {platform.machine()}")


@pytest.fixture
def server():
    """Serves the release folders, a Site, on 127.0.0.1: yields (base URL,
    a function that sets the Site, the requests seen)."""
    with served() as server:
        yield server


@dataclass
class Run:
    stdout: str
    stderr: str
    status: int
    bin: list  # what the install folder holds
    lib: list  # what the folder of unpacked yt-dlp beside it holds
    tools_log: list  # what the released yt-dlp noted


def user(tmp_path, base):
    """A user of this machine whose PATH holds an old yt-dlp and no deno,
    with start's own folders below tmp_path, and beside them a current
    yt-dlp of the user's own; one of the least version, installed with pip,
    with a date that says it is 100 days later; a python3 that says it is
    3.9, and a uname
    that says macOS on arm64 or on x86_64, for a case to put first on PATH.
    Returns (env, run) where run starts the checkout's start under a shell,
    after the command prefix, with stdin."""
    old = tmp_path / "oldbin"
    old.mkdir()
    script(old / "yt-dlp", "#!/bin/sh\necho 2023.03.04\n")
    (tmp_path / "currentbin").mkdir()
    script(tmp_path / "currentbin/yt-dlp", f"#!/bin/sh\necho {USERS_OWN}\n")
    (tmp_path / "agedbin").mkdir()
    script(tmp_path / "agedbin/yt-dlp", f"#!/usr/bin/python3\nprint('{YTDLP_MIN}')\n")
    script(tmp_path / "agedbin/date", f"#!/bin/sh\necho {days_after(YTDLP_MIN, 100)}\n")
    (tmp_path / "python39").mkdir()
    script(tmp_path / "python39/python3",
           '#!/bin/sh\ncase $* in *executable*) echo "$0" ;; *) echo 3.9 ;; esac\n')
    for arch in DENO_MACOS:
        (tmp_path / f"darwin-{arch}").mkdir()
        script(tmp_path / f"darwin-{arch}/uname", f"#!/bin/sh\n[ \"$1\" = -m ] && echo {arch} || echo Darwin\n")
    for folder in ("home", "bin", "tmp"):
        (tmp_path / folder).mkdir()
    env = without_proxies()
    env.update(PATH=f"{old}:/usr/bin:/bin:/usr/sbin:/sbin", HOME=str(tmp_path / "home"),
               TMPDIR=str(tmp_path / "tmp"), FERNHOLLOW_BIN=str(tmp_path / "bin"),
               FERNHOLLOW_YTDLP_RELEASES=base + "/yt-dlp", FERNHOLLOW_DENO_RELEASES=base + "/deno",
               FT_TOOLS_LOG=str(tmp_path / "tools.log"))
    env.pop("XDG_STATE_HOME", None)

    def run(checkout, stdin="", shell=("/bin/sh",), prefix=()):
        p = subprocess.run([*prefix, *shell, str(checkout / "start")], input=stdin.encode(),
                           capture_output=True, cwd=tmp_path, env=env, timeout=600)
        assert os.listdir(tmp_path / "tmp") == [], "start left its work folder behind"
        log = tmp_path / "tools.log"
        lib = tmp_path / "lib/fernhollow_tracks"
        return Run(p.stdout.decode(), p.stderr.decode(), p.returncode,
                   sorted(os.listdir(tmp_path / "bin")), sorted(os.listdir(lib)) if lib.exists() else [],
                   log.read_text().splitlines() if log.exists() else [])
    return env, run


def lines(said, **values):
    """Expected standard error, from the lines said: one pattern a line,
    with values filled in, <curl> standing for curl's own words, <why> for
    those after curl's error number, <no space> for a tool's words that
    hold the system's for a full disk, and <size> for a file's size as
    start says it."""
    return [re.escape(line.format(**values)).replace(re.escape("<curl>"), "curl: .+")
            .replace(re.escape("<why>"), ".+")
            .replace(re.escape("<no space>"), ".*No space left on device.*")
            .replace(re.escape("<size>"), r"\([0-9.]+ (bytes|KB|MB)\)") for line in said]


def assert_lines(stderr, patterns):
    got = stderr.splitlines()
    assert len(got) == len(patterns) and all(re.fullmatch(p, g) for p, g in zip(patterns, got)), \
        stderr


def braces(env, base, keys, ports, release, **more):
    """What expected lines and a case's variables name in braces: start's
    bin folder and the one above it, the release server, the throwaway
    key's fingerprint, the ports, and what python3 says of a file that is
    no zip."""
    return dict(bin=env["FERNHOLLOW_BIN"], tmp=os.path.dirname(env["FERNHOLLOW_BIN"]), base=base,
                fpr=keys["release"][1], **ports, no_zip=no_zip(), **more)


@functools.lru_cache(maxsize=None)
def no_zip():
    """The last line of what python3 -m zipfile, with which start unpacks,
    says of a file that is no zip; its words differ between versions."""
    said = subprocess.run([shutil.which("python3", path="/usr/bin"), "-m", "zipfile", "-e", __file__,
                           os.devnull], capture_output=True, text=True).stderr
    return said.strip().splitlines()[-1]


def filled(variables, values):
    return {name: value.format(**values) for name, value in variables.items()}
TOO_OLD = ["start: yt-dlp 2023.03.04 is too old: " + NEEDED +
           "; put the current yt-dlp from https://github.com/yt-dlp/yt-dlp/releases in {bin}"]
NO_DENO = ["start: deno is missing: " + NEEDED +
           "; put the current deno from https://github.com/denoland/deno/releases in {bin}"]


@pytest.fixture
def ports():
    """Ports of 127.0.0.1: closed, where nothing listens, which refuses at
    once; silent, which takes connections and never answers; and dropped,
    which takes none and never says so, as a host out of reach: its queue
    of one connection is full, and the system drops every further try."""
    with socket.socket() as closed, socket.socket() as silent, socket.socket() as dropped, \
            socket.socket() as queued:
        closed.bind(("127.0.0.1", 0))
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        dropped.bind(("127.0.0.1", 0))
        dropped.listen(0)
        queued.connect(dropped.getsockname())
        yield {"closed": closed.getsockname()[1], "silent": silent.getsockname()[1],
               "dropped": dropped.getsockname()[1]}


def age_marks(tmp_path, hours=25):
    """Makes start's last look for newer releases that many hours old."""
    then = time.time() - hours * 3600
    for mark in (tmp_path / "home/.local/state/fernhollow_tracks").iterdir():
        os.utime(mark, (then, then))


def newer_ytdlp(release, keys, tmp_path, **how):
    release.files["yt-dlp/" + ZIPIMPORT] = zipimport_release(NEWER_YTDLP, **how)
    set_sums(release, keys, tmp_path)
LOOK = ["start: looking for a newer yt-dlp (once a day)"]
LOOK_DENO = ["start: looking for a newer deno (once a day)"]
KEEPING = "keeping yt-dlp " + YTDLP_MIN
SUMS, SIG = "yt-dlp/SHA2-256SUMS", "yt-dlp/SHA2-256SUMS.sig"
DENO_SUM = f"deno/{DENO_ZIP}.sha256sum"
HEAD_ZIPIMPORT, HEAD_DENO = f"HEAD yt-dlp/{ZIPIMPORT}", f"HEAD deno/{DENO_ZIP}"
FETCHED_YTDLP = [SUMS, SIG, HEAD_ZIPIMPORT, "yt-dlp/" + ZIPIMPORT, DENO_SUM]
FETCHED_DENO = [SUMS, SIG, DENO_SUM, HEAD_DENO, "deno/" + DENO_ZIP]
NEWER_INSTALLED = ["start: installed yt-dlp " + NEWER_YTDLP + " in {bin} (the zipimport release, compiled "
                   "for python3 " + PYTHON + ")"]


def found_versions(env):
    """The versions of the yt-dlp and deno that start's program finds."""
    path = f"{env['FERNHOLLOW_BIN']}:{env['PATH']}"
    said = [subprocess.run([shutil.which(tool, path=path), "--version"], capture_output=True,
                           text=True).stdout.split("\n")[0] for tool in ("yt-dlp", "deno")]
    return said[0], said[1].split()[1]


def debian_ytdlp():
    """The yt_dlp package of Debian's yt-dlp."""
    package = "/usr/lib/python3/dist-packages/yt_dlp"
    if not os.path.isdir(package):
        unable(missing("/usr/bin/yt-dlp"))
    return package


def zipimport_from(package, version):
    """yt-dlp's zipimport file made as its release build makes it, from the
    yt_dlp package at package: the package and its __main__.py at the root
    of a zip that starts with a line for env python3.  version takes the
    place of the package's own, so that the version gate accepts it."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for folder, dirs, files in os.walk(package):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in files:
                path = os.path.join(folder, name)
                inside = "yt_dlp/" + os.path.relpath(path, package)
                data = open(path, "rb").read()
                if inside == "yt_dlp/version.py":
                    data = re.sub(rb"__version__ = '[^']*'", f"__version__ = '{version}'".encode(), data)
                z.writestr(inside, data)
        z.write(os.path.join(package, "__main__.py"), "__main__.py")
    return b"#!/usr/bin/env python3\n" + buffer.getvalue()


def sourced(command, path=None, env=None):
    """Runs command in sh after sourcing the checkout's set-up routines,
    in env or this environment, with path, if given, first on PATH."""
    return subprocess.run(["sh", "-c", 'here=$1 me=test; for part in common packages runs folders fetching downloader least-versions tests; '
                           'do . "$here/setup/$part.sh"; done; ' + command,
                           "sh", CHECKOUT], capture_output=True, text=True,
                          env=env or dict(os.environ, PATH=f"{path}:/usr/bin:/bin" if path else "/usr/bin:/bin"))


def a_day_later(checkout, keys, server, tmp_path, modules):
    """A user for whom start installed yt-dlp of the least version a day ago, when
    a newer one of that many more modules has come out.  Returns (release,
    env, run, the first run)."""
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    first = run(checkout)
    age_marks(tmp_path)
    newer_ytdlp(release, keys, tmp_path, modules=modules)
    del requests[:]
    return release, env, run, first


# A user of this machine who is not root, as setpriv makes one.
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


@dataclass
class Place:
    """A folder that both users may reach, with an old yt-dlp, a home and
    a bin folder for root and for nobody, and music, the user's folder to
    start in."""
    top: Path

    def checkout(self, owner, name="checkout"):
        """A copy of the checkout, never built, that owner owns, and that
        others may read, whatever the checkout's own folder lets them."""
        copy = self.top / name
        shutil.copytree(CHECKOUT, copy, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", "build", "build-*", "__pycache__"))
        copy.chmod(0o755)
        subprocess.run(["chown", "-R", f"{owner}:{owner}", str(copy)], check=True)
        return copy

    def home(self, uid):
        return self.top / ("userhome" if uid else "roothome")

    def bin(self, uid):
        """Where start installs for uid: ~/.local/bin for the user; for
        root, not /usr/local/bin, which is the machine's."""
        return self.home(uid) / ".local/bin" if uid else self.top / "rootbin"

    def environment(self, uid, **more):
        env = {"PATH": f"{self.top}/oldbin:/usr/bin:/bin", "HOME": str(self.home(uid)),
               "FERNHOLLOW_NO_FETCH": "1", "LANG": "C.UTF-8"}
        if not uid:
            env["FERNHOLLOW_BIN"] = str(self.bin(uid))
        env.update(more)
        return {name: value for name, value in env.items() if value is not None}

    def run(self, argv, uid=0, cwd=None, stdin=b"", prefix=(), timeout=120, **env):
        """Runs argv as the user of uid, with the environment of that user
        and env (a value None unsets it); returns (stdout, stderr, status)."""
        p = subprocess.run([*prefix, *(AS_NOBODY if uid else []), *argv], input=stdin, capture_output=True,
                           cwd=cwd or self.top / "music", env=self.environment(uid, **env), timeout=timeout)
        return p.stdout.decode(), p.stderr.decode(), p.returncode


@pytest.fixture
def place():
    if os.geteuid() != 0:
        unable("running start as another user needs root (setpriv, chown)")
    top = Path(tempfile.mkdtemp(prefix="fernhollow-habits-"))
    try:
        top.chmod(0o755)
        (top / "oldbin").mkdir()
        script(top / "oldbin/yt-dlp", "#!/bin/sh\necho 2023.03.04\n")
        for folder in ("roothome", "userhome", "music"):
            (top / folder).mkdir()
        for folder in ("userhome", "music"):
            os.chown(top / folder, NOBODY, NOBODY)
        yield Place(top)
    finally:
        shutil.rmtree(top)
