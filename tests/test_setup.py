"""What start does around the program: it fetches a current yt-dlp and deno,
checks them, and installs them, yt-dlp unpacked and compiled once; or, when
that cannot be done, says so and starts the program with what there is.

A server on 127.0.0.1 (served, from conftest) is laid out like the two
release folders.  Its
SHA2-256SUMS is signed with a throwaway key, which takes the place of the
shipped key in a copy of the checkout; the key in the tree is never
touched.  The released yt-dlp and deno are small programs that say their
version and note where the program found them: the zipimport release a
Python package, the releases that bring their own Python a script beside
an _internal folder.

FT_CHECKOUT names the checkout."""

import functools
import hashlib
import io
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import (SHELL_PACKAGES, SHELLS, Site, ctrl_c_during, downloads, served, unable,
                      wait_until, without_proxies)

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
pytestmark = pytest.mark.skipif(not ARCH, reason=f"no yt-dlp or deno release for {platform.machine()}")
NEEDED = "the video service needs yt-dlp 2025.11.12 or later with deno 2.3.0 or later"
PYTHON = "%d.%d" % sys.version_info[:2]  # /usr/bin/python3, on the users' PATH below
# What start says, a line a string.  lines() fills in, once, the names in
# braces: bin, the folder above it tmp, the release server base, the
# throwaway key's fingerprint fpr, the ports closed and silent, the log, and
# the sizes that sizes() gives, such as zipimport_size.
FOLDER_WHY = "the release that brings its own Python, as there is no python3 3.10 or later here"
FETCH_ZIPIMPORT = ["start: fetching {base}/yt-dlp/yt-dlp {zipimport_size}, the zipimport release, "
                   "to be compiled once for python3 " + PYTHON]
FETCH_FOLDER = ["start: fetching {base}/yt-dlp/" + FOLDER + " {folder_size}, " + FOLDER_WHY]
FETCH_DENO = ["start: fetching {base}/deno/" + DENO_ZIP + " {deno_size}"]
INSTALLED = ["start: installed yt-dlp 2025.11.12 in {bin} (the zipimport release, compiled for python3 "
             + PYTHON + ")"]
INSTALLED_FOLDER = ["start: installed yt-dlp 2025.11.12 in {bin} (" + FOLDER + ", with its own Python)"]
INSTALLED_DENO = ["start: installed deno 2.5.0 in {bin}"]
FIRST_DAY = FETCH_ZIPIMPORT + INSTALLED + FETCH_DENO + INSTALLED_DENO


def nothing_installed(why, keeping=""):
    """The line that says why a step failed, and what stays."""
    return ["start: " + why + "; nothing installed" + (", " + keeping if keeping else "")]


def zipimport_release(version="2025.11.12", broken=False, padding=0, modules=0):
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


def folder_release(name, version="2025.11.12"):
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


def released_deno(version="2.5.0"):
    return f"""#!/bin/sh
echo 'deno {version} (stable, release, x86_64-unknown-linux-gnu)'
echo 'v8 13.0.245.12-rusty'
"""


def deno_zip(version="2.5.0"):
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
    if not shutil.which("gpg"):
        unable("gpg is missing (Debian: apt-get install gpg)")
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
    for part in ("start", "test", "CMakeLists.txt", "setup", "src", "cmake"):
        source = os.path.join(CHECKOUT, part)
        (shutil.copytree if os.path.isdir(source) else shutil.copy2)(source, copy / part)
    home, fingerprint = keys["release"]
    (copy / "setup/yt-dlp-release-signing.asc").write_bytes(gpg(home, "--armor", "--export").stdout)
    downloader = copy / "setup/downloader.sh"
    assert SHIPPED_FINGERPRINT in downloader.read_text()
    downloader.write_text(downloader.read_text().replace(SHIPPED_FINGERPRINT, fingerprint))
    return copy


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def folder_of(release_file):
    """The folder in which start unpacks that release file of yt-dlp."""
    return "yt-dlp-" + sha256(release_file)[:12]


def shown_size(n):
    """A file's size as start says it."""
    return f"({n / 1e6:.1f} MB)" if n >= 1e6 else f"({n / 1e3:.0f} KB)" if n >= 1e3 else f"({n} bytes)"


def sizes(release):
    """The sizes that the FETCH_ lines show."""
    return {name: shown_size(len(release.files[path])) for name, path in [
        ("zipimport_size", "yt-dlp/" + ZIPIMPORT), ("folder_size", "yt-dlp/" + FOLDER),
        ("macos_size", "yt-dlp/" + MACOS), ("deno_size", "deno/" + DENO_ZIP),
        *[(f"deno_{arch}_size", "deno/" + zip) for arch, zip in DENO_MACOS.items()]]}


def good_release(keys, tmp_path):
    """yt-dlp 2025.11.12 in each of its forms and deno 2.5.0 for Linux and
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
    yt-dlp of the user's own, a python3 that says it is 3.9, and a uname
    that says macOS on arm64 or on x86_64, for a case to put first on PATH.
    Returns (env, run) where run starts the checkout's start under a shell,
    after the command prefix, with stdin."""
    old = tmp_path / "oldbin"
    old.mkdir()
    script(old / "yt-dlp", "#!/bin/sh\necho 2023.03.04\n")
    (tmp_path / "currentbin").mkdir()
    script(tmp_path / "currentbin/yt-dlp", "#!/bin/sh\necho 2025.12.01\n")
    (tmp_path / "python39").mkdir()
    script(tmp_path / "python39/python3",
           '#!/bin/sh\ncase $2 in *executable*) echo "$0" ;; *) echo 3.9 ;; esac\n')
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
    with values filled in, <curl> standing for curl's own words, and <no
    space> for a tool's words that hold the system's for a full disk."""
    return [re.escape(line.format(**values)).replace(re.escape("<curl>"), "curl: .+")
            .replace(re.escape("<no space>"), ".*No space left on device.*") for line in said]


def assert_lines(stderr, patterns):
    got = stderr.splitlines()
    assert len(got) == len(patterns) and all(re.fullmatch(p, g) for p, g in zip(patterns, got)), \
        stderr


def braces(env, base, keys, ports, release, **more):
    """What expected lines and a case's variables name in braces: start's
    bin folder and the one above it, the release server, the throwaway
    key's fingerprint, the ports, the sizes of the release files, and what
    python3 says of a file that is no zip."""
    return dict(bin=env["FERNHOLLOW_BIN"], tmp=os.path.dirname(env["FERNHOLLOW_BIN"]), base=base,
                fpr=keys["release"][1], **ports, **sizes(release), no_zip=no_zip(), **more)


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


def truncate_binary(release, keys, tmp_path):
    release.truncated.add("yt-dlp/" + ZIPIMPORT)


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
         ["start: fetching {base}/yt-dlp/" + MACOS + " {macos_size}, " + FOLDER_WHY,
          "start: installed yt-dlp 2025.11.12 in {bin} (" + MACOS + ", with its own Python)",
          "start: fetching {base}/deno/" + DENO_MACOS["arm64"] + " {deno_arm64_size}"] + INSTALLED_DENO,
         ["deno", "yt-dlp"], {"PATH": "{tmp}/python39:" + ON_MACOS["arm64"]["PATH"]}, MACOS),
    Case("macOS on x86_64", None,
         FETCH_ZIPIMPORT + INSTALLED + ["start: fetching {base}/deno/" + DENO_MACOS["x86_64"]
                                        + " {deno_x86_64_size}"] + INSTALLED_DENO,
         ["deno", "yt-dlp"], ON_MACOS["x86_64"], ZIPIMPORT),
    Case("tampered binary", tamper_binary,
         FETCH_ZIPIMPORT + nothing_installed(ZIPIMPORT + " does not match its SHA-256 (damaged or tampered)")
         + TOO_OLD, []),
    Case("tampered sums file", tamper_sums, NOT_SIGNED + TOO_OLD, []),
    Case("signed by another key", sign_with_other_key, NOT_SIGNED + TOO_OLD, []),
    Case("no line for the asset", drop_asset_line,
         nothing_installed("SHA2-256SUMS has no single line for " + ZIPIMPORT) + TOO_OLD, []),
    Case("truncated download", truncate_binary,
         FETCH_ZIPIMPORT + nothing_installed("could not fetch {base}/yt-dlp/" + ZIPIMPORT + ": <curl>")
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
]


@pytest.fixture
def ports():
    """A port where nothing listens, and one that takes connections and
    never answers."""
    with socket.socket() as closed, socket.socket() as silent:
        closed.bind(("127.0.0.1", 0))
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        yield {"closed": closed.getsockname()[1], "silent": silent.getsockname()[1]}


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


def age_marks(tmp_path, hours=25):
    """Makes start's last look for newer releases that many hours old."""
    then = time.time() - hours * 3600
    for mark in (tmp_path / "home/.local/state/fernhollow_tracks").iterdir():
        os.utime(mark, (then, then))


@pytest.mark.parametrize("shell", SHELLS)
def test_fetch_install_and_the_programs_path(checkout, keys, server, tmp_path, shell):
    """Under each shell that may be /bin/sh: both tools are installed
    whole, the program finds them first on its PATH, a second run fetches
    nothing, and a day later start fetches only what tells it that nothing
    is newer."""
    if not os.path.exists(SHELLS[shell]):
        unable(f"{SHELLS[shell]} is missing (Debian: apt-get install {SHELL_PACKAGES})")
    argv = [SHELLS[shell], "sh"] if shell == "busybox sh" else [SHELLS[shell]]
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    bin = env["FERNHOLLOW_BIN"]

    r = run(checkout, "https://youtu.be/aaaa\n", argv)
    assert_lines(r.stderr, lines(FIRST_DAY, bin=bin, base=base, **sizes(release)))
    assert (r.stdout, r.status) == (P + "\n" + P, 0)
    assert r.bin == ["deno", "yt-dlp"]
    assert all(os.access(os.path.join(bin, tool), os.X_OK) for tool in r.bin)
    assert r.lib == [folder_of(release.files["yt-dlp/" + ZIPIMPORT])]
    assert r.tools_log == [f"zipimport yt-dlp={bin}/yt-dlp deno={bin}/deno "
                           "deno 2.5.0 (stable, release, x86_64-unknown-linux-gnu)"]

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


def newer_ytdlp(release, keys, tmp_path, **how):
    release.files["yt-dlp/" + ZIPIMPORT] = zipimport_release("2025.12.08", **how)
    set_sums(release, keys, tmp_path)


def newer_ytdlp_that_does_not_compile(release, keys, tmp_path):
    newer_ytdlp(release, keys, tmp_path, broken=True)


def newer_ytdlp_that_is_no_zip(release, keys, tmp_path):
    release.files["yt-dlp/" + ZIPIMPORT] = b"#!/usr/bin/env python3\nprint('2025.12.08')\n"
    set_sums(release, keys, tmp_path)


def newer_ytdlp_not_as_signed(release, keys, tmp_path):
    newer_ytdlp(release, keys, tmp_path)
    release.files["yt-dlp/" + ZIPIMPORT] += b"echo pwned\n"


def newer_deno(release, keys, tmp_path):
    set_deno(release, deno_zip("2.6.6"))


def newer_deno_not_as_listed(release, keys, tmp_path):
    newer_deno(release, keys, tmp_path)
    release.files["deno/" + DENO_ZIP] += b"\0"


LOOK = ["start: looking for a newer yt-dlp (once a day)"]
LOOK_DENO = ["start: looking for a newer deno (once a day)"]
KEEPING = "keeping yt-dlp 2025.11.12"
SUMS, SIG = "yt-dlp/SHA2-256SUMS", "yt-dlp/SHA2-256SUMS.sig"
DENO_SUM = f"deno/{DENO_ZIP}.sha256sum"
HEAD_ZIPIMPORT, HEAD_DENO = f"HEAD yt-dlp/{ZIPIMPORT}", f"HEAD deno/{DENO_ZIP}"
FETCHED_YTDLP = [SUMS, SIG, HEAD_ZIPIMPORT, "yt-dlp/" + ZIPIMPORT, DENO_SUM]
FETCHED_DENO = [SUMS, SIG, DENO_SUM, HEAD_DENO, "deno/" + DENO_ZIP]


@dataclass
class DayLater:
    name: str
    change: object  # change(release, keys, tmp_path), made after the first run
    stderr: list  # of the run a day later: lines, as lines() takes them
    requests: list  # that run's requests
    versions: tuple = ("2025.11.12", "2.5.0")  # of yt-dlp and deno installed after it
    env: dict = field(default_factory=dict)
    newer: bool = False  # the newer yt-dlp unpacked, beside the one before


NEWER_INSTALLED = [line.replace("2025.11.12", "2025.12.08") for line in INSTALLED]


DAY_LATER = [
    DayLater("a newer signed yt-dlp is installed", newer_ytdlp,
             LOOK + FETCH_ZIPIMPORT + NEWER_INSTALLED + LOOK_DENO, FETCHED_YTDLP, ("2025.12.08", "2.5.0"),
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
             LOOK + LOOK_DENO + FETCH_DENO + ["start: installed deno 2.6.6 in {bin}"], FETCHED_DENO,
             ("2025.11.12", "2.6.6")),
    DayLater("a newer deno that is not the listed one is refused", newer_deno_not_as_listed,
             LOOK + LOOK_DENO + FETCH_DENO + nothing_installed(DENO_ZIP + " does not match its SHA-256 "
                                                               "(damaged or tampered)", "keeping deno 2.5.0"),
             FETCHED_DENO),
    DayLater("offline, nothing changes", None,
             LOOK + nothing_installed("could not fetch http://127.0.0.1:{closed}/yt-dlp/SHA2-256SUMS: <curl>",
                                      KEEPING), [], env=CLOSED),
    DayLater("the user's own yt-dlp is left alone", None, LOOK_DENO, [DENO_SUM],
             ("2025.12.01", "2.5.0"), {"PATH": "{tmp}/currentbin:/usr/bin:/bin"}),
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


def found_versions(env):
    """The versions of the yt-dlp and deno that start's program finds."""
    path = f"{env['FERNHOLLOW_BIN']}:{env['PATH']}"
    said = [subprocess.run([shutil.which(tool, path=path), "--version"], capture_output=True,
                           text=True).stdout.split("\n")[0] for tool in ("yt-dlp", "deno")]
    return said[0], said[1].split()[1]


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
    assert (tmp_path / "bin/yt-dlp").read_text().splitlines()[-1] == \
        f"exec '{tmp_path}/py/python3' '{tmp_path}/lib/fernhollow_tracks/{folder}' \"$@\""
    assert code_loaded(tmp_path, env) == (compiled_modules(folder, tag), False)

    (tmp_path / "tag").mkdir()
    (tmp_path / "tag/sitecustomize.py").write_text(
        "import sys\nsys.implementation.cache_tag = 'cpython-399'\n")
    (tmp_path / "py/python3").unlink()
    script(tmp_path / "py/python3", OTHER_PYTHON3.format(tag=tmp_path / "tag"))
    again = run(checkout)
    assert_lines(again.stderr, lines(
        ["start: compiled yt-dlp 2025.11.12 again, for python3 " + PYTHON + ", which has taken the place "
         "of the python3 it was compiled for"]))
    assert code_loaded(tmp_path, env) == (compiled_modules(folder, "cpython-399"), False)
    assert [str(path) for path in (tmp_path / "lib").rglob(f"*.{tag}.pyc")] == []
    assert run(checkout).stderr == ""


def test_a_start_cut_short_while_it_compiles_keeps_the_yt_dlp_before(checkout, keys, server,
                                                                    tmp_path):
    """Ctrl-C while start compiles a newer yt-dlp, one of 3000 modules:
    the yt-dlp before still runs, and nothing of the newer one is left."""
    base, serve, _ = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    first = run(checkout)
    age_marks(tmp_path)
    newer_ytdlp(release, keys, tmp_path, modules=3000)

    lib = tmp_path / "lib/fernhollow_tracks"
    _, err, status = ctrl_c_during(["sh", str(checkout / "start")], b"",
                                   lambda: bool(list(lib.glob(".new.*"))), 0, cwd=tmp_path, env=env)
    assert status != 0, err
    assert (sorted(os.listdir(lib)), sorted(os.listdir(tmp_path / "bin"))) == (first.lib, first.bin)
    assert os.listdir(tmp_path / "tmp") == []
    assert found_versions(env) == ("2025.11.12", "2.5.0")


class Started:
    """start, run in the background in a session of its own, with no input
    but its end, and its standard error kept in a file to read meanwhile."""

    def __init__(self, checkout, env, cwd, name):
        self.err = cwd / f"{name}.stderr"
        with open(self.err, "wb") as err:
            self.process = subprocess.Popen(["sh", str(checkout / "start")], stdin=subprocess.DEVNULL,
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
    assert_lines(err, lines(FIRST_DAY, bin=env["FERNHOLLOW_BIN"], base=base, **sizes(release)))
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
    package = debian_ytdlp()
    base, serve, _ = server
    release = good_release(keys, tmp_path)
    release.files["yt-dlp/" + ZIPIMPORT] = zipimport_from(package, "2026.12.01")
    set_sums(release, keys, tmp_path)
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
        release.files["yt-dlp/" + ZIPIMPORT] = zipimport_from(package, "2026.12.02")
        set_sums(release, keys, tmp_path)
        updated = run(checkout)
    finally:
        download.send_signal(signal.SIGCONT)
        out, err = download.communicate(timeout=300)
    assert downloads(cwd) == {"Evening Song.webm": media["Evening Song"]}, err.decode()
    assert download.returncode == 0
    assert "installed yt-dlp 2026.12.02" in updated.stderr, updated.stderr
    assert len(updated.lib) == 2

    age_marks(tmp_path)
    newer_ytdlp(release, keys, tmp_path)
    third = run(checkout)
    assert third.lib == sorted([folder_of(release.files["yt-dlp/" + ZIPIMPORT]),
                                *[folder for folder in updated.lib if folder not in first.lib]]), third.stderr


@pytest.mark.parametrize("step", ["fetching", "compiling"])
def test_a_start_killed_leaves_what_the_next_one_removes(checkout, keys, server, tmp_path, step):
    """SIGKILL to the whole of start while it fetches a newer yt-dlp, or
    compiles one of 3000 modules: what it left, the next start removes, and
    as the look for a newer release was cut short, it looks again, and
    installs."""
    base, serve, requests = server
    release = good_release(keys, tmp_path)
    serve(release)
    env, run = user(tmp_path, base)
    first = run(checkout)
    age_marks(tmp_path)
    newer_ytdlp(release, keys, tmp_path, modules=3000 if step == "compiling" else 0)
    release.held = {"yt-dlp/" + ZIPIMPORT} if step == "fetching" else set()
    lib = tmp_path / "lib/fernhollow_tracks"
    del requests[:]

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
                                 bin=env["FERNHOLLOW_BIN"], base=base, **sizes(release)))
    assert r.lib == sorted(first.lib + [folder_of(release.files["yt-dlp/" + ZIPIMPORT])])
    assert r.bin == first.bin


def mounted(folder, size):
    """A tmpfs of size mounted on folder, as root."""
    if os.geteuid() != 0:
        unable("mounting a small file system needs root")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "fernhollow-test", str(folder)], check=True)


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
    ("unpacking", "lib", lambda: zipimport_release("2025.12.08", padding=4000000),
     lambda release_file: on_disk(release_file) + 1000000, f"could not unpack {ZIPIMPORT}: <no space>"),
    ("compiling", "lib", lambda: zipimport_release("2025.12.08", modules=600),
     lambda release_file: on_disk(release_file) + unpacked_size(release_file) + 256000,
     f"could not compile yt-dlp for python3 {PYTHON}: <no space>"),
    ("writing the launcher", "bin", lambda: zipimport_release("2025.12.08"), lambda release_file: 0,
     "could not write {bin}/yt-dlp: <no space>"),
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
                                     bin=env["FERNHOLLOW_BIN"], base=base, **sizes(release)))
        assert (r.lib, r.bin) == (first.lib, sorted(first.bin + (["filler"] if disk == "bin" else [])))
        assert (tmp_path / "bin/yt-dlp").read_text() == launcher
        assert found_versions(env) == ("2025.11.12", "2.5.0")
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


def debian_ytdlp():
    """The yt_dlp package of Debian's yt-dlp."""
    package = "/usr/lib/python3/dist-packages/yt_dlp"
    if not os.path.isdir(package):
        unable(f"{package} is missing (Debian: apt-get install yt-dlp)")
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


def test_a_real_zipimport_yt_dlp_is_installed_and_downloads(checkout, keys, server, media_server,
                                                            tmp_path):
    """Debian's yt-dlp made into the zipimport form and served signed:
    start installs it compiled, and the program downloads a real link with
    it."""
    package = debian_ytdlp()
    base, serve, _ = server
    release = good_release(keys, tmp_path)
    release.files["yt-dlp/" + ZIPIMPORT] = zipimport_from(package, "2026.12.01")
    set_sums(release, keys, tmp_path)
    serve(release)
    media_base, media, _ = media_server
    env, run = user(tmp_path, base)

    r = run(checkout, f"{media_base}/Evening%20Song.mpd\n")
    said = "".join(line for line in r.stderr.splitlines(keepends=True) if line.startswith("start:"))
    assert_lines(said, lines(
        FETCH_ZIPIMPORT + [line.replace("2025.11.12", "2026.12.01") for line in INSTALLED] + FETCH_DENO
        + INSTALLED_DENO, bin=env["FERNHOLLOW_BIN"], base=base, **sizes(release)))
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
            {"FERNHOLLOW_YTDLP_RELEASES": CLOSED["FERNHOLLOW_YTDLP_RELEASES"]}, "2026.12.06"),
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


HELP = [("start", "--help", 0), ("start", "-h", 0), ("start", "--frobnicate", 2),
        ("start", "https://youtu.be/aaaa", 2), ("test", "--help", 0), ("test", "--verbose", 2)]


@pytest.mark.parametrize("command,argument,status", HELP, ids=[f"{c} {a}" for c, a, _ in HELP])
def test_help_and_unknown_arguments_touch_nothing(checkout, tmp_path, command, argument, status):
    """--help says what the command does; any other argument is refused in
    one line.  Either way nothing is installed, fetched or built."""
    env, _ = user(tmp_path, "http://127.0.0.1:9")
    calls = stand_in_apt_get(tmp_path, env, ("g++", "unzip"))
    before = sorted(os.listdir(checkout))

    p = subprocess.run(["sh", str(checkout / command), argument], capture_output=True, text=True,
                       cwd=tmp_path, env=env, timeout=60)
    assert p.returncode == status
    if status == 0:
        assert (p.stdout.split("\n")[0], p.stderr) == (f"Usage: {'./' * (command == 'test')}{command} [--help]", "")
    else:
        how = {"start": "start --help says what start does", "test": "./test --help says what it does"}
        assert (p.stdout, p.stderr) == ("", f"{command}: unknown argument {argument} ({how[command]})\n")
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
    said = lines(FIRST_DAY, bin=env["FERNHOLLOW_BIN"], base=base, **sizes(release))
    assert re.fullmatch(r"\(30[0-9] KB\)", sizes(release)["zipimport_size"])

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


def test_the_reason_of_every_skip_is_said(tmp_path):
    """CTest counts a test whose cases were skipped as passed, and one that
    skipped whole as skipped, without a reason; run_tests, which ./test
    runs, says each reason after the summary."""
    (tmp_path / "test_cases.py").write_text(
        "import pytest\n\n\ndef test_runs():\n    pass\n\n\n"
        "def test_needs_wine():\n    pytest.skip('no wine here')\n")
    build = tmp_path / "build"
    build.mkdir()
    (build / "CTestTestfile.cmake").write_text(
        f'add_test(cases "/usr/bin/python3" "-m" "pytest" "-q" "-rs" "-p" "no:cacheprovider" '
        f'"{tmp_path}/test_cases.py")\n'
        'add_test(wholly_skipped "/bin/sh" "-c" "echo \'SKIPPED [3] test_x.py:12: not as root\'; exit 77")\n'
        "set_tests_properties(wholly_skipped PROPERTIES SKIP_RETURN_CODE 77)\n")
    r = sourced(f'run_tests "{build}"')
    assert (r.returncode, r.stderr) == (0, "test: cases skipped [1] ../test_cases.py:9: no wine here\n"
                                           "test: wholly_skipped skipped [3] test_x.py:12: not as root\n")


def sourced(command, path=None, env=None):
    """Runs command in sh after sourcing the checkout's set-up routines,
    in env or this environment, with path, if given, first on PATH."""
    return subprocess.run(["sh", "-c", 'here=$1 me=test; for part in common packages runs downloader tests; '
                           'do . "$here/setup/$part.sh"; done; ' + command,
                           "sh", CHECKOUT], capture_output=True, text=True,
                          env=env or dict(os.environ, PATH=f"{path}:/usr/bin:/bin" if path else "/usr/bin:/bin"))


# What a release host out of reach may cost start, on the first day: a
# refused connection costs nothing, and one that is taken and never
# answered the 8 seconds that a small file is given, with a second to
# spare.  The deno host is not asked after.
OUT_OF_REACH = {"closed": 1, "silent": 8 + 1}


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
    assert seconds < OUT_OF_REACH[port]


GATES = [("yt-dlp", "2023.03.04", False), ("yt-dlp", "2025.10.22", False),
         ("yt-dlp", "2025.11.12", True), ("yt-dlp", "2025.11.12.232010", True),
         ("yt-dlp", "2026.01.02", True), ("yt-dlp", "Usage: yt-dlp [OPTIONS] URL", False),
         ("deno", "deno 1.46.3 (stable, release, x86_64-unknown-linux-gnu)", False),
         ("deno", "deno 2.2.15 (stable, release, x86_64-unknown-linux-gnu)", False),
         ("deno", "deno 2.3.0 (stable, release, x86_64-unknown-linux-gnu)", True),
         ("deno", "deno 10.0.1 (stable, release, x86_64-unknown-linux-gnu)", True)]


@pytest.mark.parametrize("tool,says,accepted", GATES, ids=[f"{t}: {s}" for t, s, _ in GATES])
def test_version_gates(tmp_path, tool, says, accepted):
    script(tmp_path / tool, f"#!/bin/sh\necho '{says}'\n")
    minimum = {"yt-dlp": "$YTDLP_MIN", "deno": "$DENO_MIN"}[tool]
    assert (sourced(f'current_version {tool} "{minimum}"', tmp_path).returncode == 0) == accepted


def test_a_real_deno_from_npm_passes_the_gate(tmp_path):
    """The npm package deno carries the real binary."""
    if not shutil.which("npm"):
        unable("npm is missing (Debian: apt-get install npm)")
    reached = subprocess.run(["npm", "ping"], capture_output=True, text=True, timeout=120)
    if reached.returncode != 0:
        unable("the npm registry cannot be reached: " + (reached.stderr.strip().splitlines() or ["npm ping failed"])[-1])
    p = subprocess.run(["npm", "install", "--prefix", str(tmp_path), "--no-audit", "--no-fund",
                        "deno"], capture_output=True, text=True, timeout=600)
    assert p.returncode == 0, p.stderr
    found = sourced('current_version deno "$DENO_MIN"', tmp_path / "node_modules/.bin")
    assert found.returncode == 0, found.stderr
    assert re.fullmatch(r"\d+\.\d+\.\d+\n", found.stdout)


def test_the_shipped_key_is_the_pinned_one(tmp_path):
    """The key in the tree, as start hands it to gpgv, is yt-dlp's release
    key with the pinned fingerprint."""
    packets = tmp_path / "key.gpg"
    made = sourced(f'key_packets "$YTDLP_KEY" >{packets}')
    assert made.returncode == 0, made.stderr
    (tmp_path / "gnupg").mkdir(mode=0o700)
    shown = gpg(tmp_path / "gnupg", "--with-colons", "--show-keys", str(packets), text=True).stdout
    assert re.findall(r"^fpr:+([0-9A-F]{40}):", shown, re.M)[0] == SHIPPED_FINGERPRINT
