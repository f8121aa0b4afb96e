"""The Windows program as it is released: the zip that the package target
makes, its SHA-256 and manifests beside it, what the program says of
itself, the same zip from every build of the same commit, and the program
unpacked from it at work under wine.  Last, the set-up that Visual Studio
would build, with clang-cl, lld-link and llvm-rc in place of cl, link and
rc.

FT_CHECKOUT names the checkout, FT_WINE wine, FT_STANDIN_DIR the folder of
the Windows stand-in yt-dlp."""

import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

from conftest import imported, need, unable
from dialogue import A, B, STORE, STORED, expected, transcript
from releases import DENO_MIN, YTDLP_MIN

CHECKOUT = os.environ.get("FT_CHECKOUT", "")
ZIP = "fernhollow_tracks-1.0.0-win64.zip"
HOMEPAGE = "https://github.com/fernhollow/fernhollow_tracks"
RELEASE_URL = HOMEPAGE + "/releases/download/v1.0.0"
WINGET = "Fernhollow.FernhollowTracks"
MANIFESTS = [f"{WINGET}.installer.yaml", f"{WINGET}.locale.en-US.yaml", f"{WINGET}.yaml",
             "fernhollow_tracks.json"]
NO_HOMEPAGE = ("-- No winget or Scoop manifests: FERNHOLLOW_HOMEPAGE, the project's https:// home page, "
               "is not set")
# Who packs the second build: a user who is not root, where the tests run as
# root.
NOBODY = 65534


def commit_time():
    return int(subprocess.run(["git", "-C", CHECKOUT, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, check=True).stdout)


def package_build(checkout, folder, tz, umask, *options, uid=0):
    """Configures checkout for Windows in folder and runs the package
    target, in time zone tz with umask, as the user of uid; returns what the
    target printed."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    env.update(TZ=tz, HOME=str(folder.parent))
    configure = ["cmake", "-S", str(checkout), "-B", str(folder),
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(checkout, "cmake/x86_64-w64-mingw32.cmake"),
                 *options]
    build = ["cmake", "--build", str(folder), "--target", "package"]
    as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] if uid else []
    p = subprocess.run([*as_user, "sh", "-c", f"umask {umask} && {shlex.join(configure)} && {shlex.join(build)}"],
                       capture_output=True, text=True, env=env, timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout


@pytest.fixture(scope="session")
def builds(tmp_path_factory):
    """Two package builds of the same commit: the first of the checkout in a
    short folder, at UTC with umask 022, told where the zip will be
    published and where the project's home is; the second of a copy of the
    checkout, git's history with it, in a folder of a longer path, a few
    seconds later, in New Zealand's time with umask 077, told no home page,
    on a tmpfs where there is one, which lists a folder's files in another
    order than ext4, and packed by a user who is not root where the tests
    run as root.  Yields their folders and what each package target
    printed."""
    first = tmp_path_factory.mktemp("w") / "windows"
    output = package_build(CHECKOUT, first, "UTC", "022", "-DFERNHOLLOW_RELEASE_URL=" + RELEASE_URL,
                           "-DFERNHOLLOW_HOMEPAGE=" + HOMEPAGE)
    time.sleep(2)  # a zip keeps times to two seconds
    other = Path(tempfile.mkdtemp(prefix="a-build-folder-whose-path-is-longer-",
                                  dir="/dev/shm" if os.path.isdir("/dev/shm") else None))
    try:
        shutil.copytree(CHECKOUT, other / "checkout", symlinks=True,
                        ignore=shutil.ignore_patterns("build", "build-*", "__pycache__"))
        uid = NOBODY if os.geteuid() == 0 else 0
        if uid:
            subprocess.run(["chown", "-R", f"{uid}:{uid}", str(other)], check=True)
        second = other / "windows"
        later_output = package_build(other / "checkout", second, "Pacific/Auckland", "077",
                                     "-DFERNHOLLOW_RELEASE_URL=" + RELEASE_URL, uid=uid)
        yield (first, output), (second, later_output)
    finally:
        shutil.rmtree(other)


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def crlf(text):
    return text.replace("\n", "\r\n")


def test_the_zip_holds_the_program_its_licence_and_a_readme(builds):
    (folder, _), _ = builds
    zip_path = folder / ZIP
    with zipfile.ZipFile(zip_path) as z:
        names = [entry.filename for entry in z.infolist()]
        times = {entry.date_time for entry in z.infolist()}
        licence, readme = z.read("LICENSE.txt").decode(), z.read("README.txt").decode()
    assert names == ["LICENSE.txt", "README.txt", "fernhollow_tracks.exe"]
    assert (folder / (ZIP + ".sha256")).read_text() == f"{sha256(zip_path)}  {ZIP}\n"
    # The commit's time, in UTC, to the two seconds that a zip keeps.
    made = time.gmtime(commit_time())
    assert times == {(*made[:5], made.tm_sec // 2 * 2)}
    assert licence == crlf(open(os.path.join(CHECKOUT, "LICENSE")).read())
    assert "\n" not in readme.replace("\r\n", "")
    assert readme.startswith("fernhollow_tracks 1.0.0\r\n")
    assert f"The program needs yt-dlp {YTDLP_MIN} or later, with deno {DENO_MIN} or later," in readme


def released(folder):
    """What a package build left beside the zip, less its work files."""
    return sorted(name for name in os.listdir(folder) if name.startswith(ZIP) or name in MANIFESTS)


def test_two_builds_of_the_same_commit_make_the_same_zip(builds):
    (first, _), (second, later_output) = builds
    assert (first / ZIP).read_bytes() == (second / ZIP).read_bytes()
    assert released(first) == sorted([ZIP, ZIP + ".sha256", *MANIFESTS])
    # Without the project's home: the zip alone, and why.
    assert released(second) == [ZIP, ZIP + ".sha256"]
    assert NO_HOMEPAGE in later_output.splitlines()


def test_the_program_imports_only_what_every_windows_has(builds):
    (folder, _), _ = builds
    shown = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(folder / "fernhollow_tracks.exe")],
                           capture_output=True, text=True, check=True).stdout
    assert re.findall(r"DLL Name: (\S+)", shown) == ["KERNEL32.dll", "msvcrt.dll"]


def test_the_program_says_what_it_is_and_when_it_was_made(builds):
    """Its version resource, as Explorer shows it, read by pefile; and the
    PE header's time stamp, which is the commit's."""
    (folder, _), _ = builds
    pefile = imported("pefile")
    with zipfile.ZipFile(folder / ZIP) as z:
        pe = pefile.PE(data=z.read("fernhollow_tracks.exe"))
    strings = {key.decode(): value.decode()
               for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
               for table in info.StringTable for key, value in table.entries.items()}
    assert strings == {
        "CompanyName": "The fernhollow_tracks developers",
        "FileDescription": "fernhollow_tracks: the audio of videos, with yt-dlp",
        "FileVersion": "1.0.0",
        "InternalName": "fernhollow_tracks",
        "LegalCopyright": "Copyright (c) 2026 The fernhollow_tracks developers. MIT License.",
        "OriginalFilename": "fernhollow_tracks.exe",
        "ProductName": "fernhollow_tracks",
        "ProductVersion": "1.0.0",
    }
    fixed = pe.VS_FIXEDFILEINFO[0]
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == (1 << 16 | 0, 0 << 16 | 0)  # 1.0.0.0
    assert pe.FILE_HEADER.TimeDateStamp == commit_time()


@pytest.fixture(scope="session")
def published_elsewhere(tmp_path_factory):
    """A package build whose home page is not on GitHub, and whose zip is
    published in a folder that holds every version."""
    folder = tmp_path_factory.mktemp("elsewhere") / "windows"
    package_build(CHECKOUT, folder, "UTC", "022", "-DFERNHOLLOW_RELEASE_URL=" + ELSEWHERE["release"] + "/",
                  "-DFERNHOLLOW_HOMEPAGE=" + ELSEWHERE["home"])
    return folder


ON_GITHUB = {"home": HOMEPAGE, "release": RELEASE_URL, "checkver": "github",
             "autoupdate": HOMEPAGE + "/releases/download/v$version/fernhollow_tracks-$version-win64.zip"}
ELSEWHERE = {"home": "https://fernhollow.example.org/tracks",
             "release": "https://downloads.example.org/fernhollow_tracks",
             "checkver": {"url": "https://fernhollow.example.org/tracks",
                          "regex": "fernhollow_tracks-([\\d.]+)-win64\\.zip"},
             "autoupdate": "https://downloads.example.org/fernhollow_tracks/fernhollow_tracks-$version-win64.zip"}


@pytest.mark.parametrize("where", ["on GitHub", "elsewhere"])
def test_the_manifests_install_the_zip_with_yt_dlp_and_deno(builds, published_elsewhere, where):
    """winget's three manifests, as winget reads them, every value a string,
    and Scoop's, its keys in the order of Scoop's Main bucket; the licence
    that they name is published beside the zip."""
    yaml = imported("yaml")
    (folder, _), _ = builds
    host = ON_GITHUB
    if where == "elsewhere":
        folder, host = published_elsewhere, ELSEWHERE
    zip_sha256 = sha256(folder / ZIP)
    version, locale, installer = (yaml.load((folder / f"{WINGET}{part}.yaml").read_text(), Loader=yaml.BaseLoader)
                                  for part in ("", ".locale.en-US", ".installer"))
    scoop = json.loads((folder / "fernhollow_tracks.json").read_text())
    with zipfile.ZipFile(folder / ZIP) as z:
        assert (folder / "LICENSE.txt").read_bytes() == z.read("LICENSE.txt")
    commit_day = time.strftime("%Y-%m-%d", time.gmtime(commit_time()))

    assert version == {"PackageIdentifier": WINGET, "PackageVersion": "1.0.0", "DefaultLocale": "en-US",
                       "ManifestType": "version", "ManifestVersion": "1.12.0"}
    assert locale == {
        "PackageIdentifier": WINGET, "PackageVersion": "1.0.0", "PackageLocale": "en-US",
        "Publisher": "The fernhollow_tracks developers", "PublisherUrl": host["home"],
        "PackageName": "fernhollow_tracks", "PackageUrl": host["home"],
        "License": "MIT", "LicenseUrl": host["release"] + "/LICENSE.txt",
        "Copyright": "Copyright (c) 2026 The fernhollow_tracks developers",
        "ShortDescription": "Paste a video's link, get its audio, with yt-dlp.",
        "Description": "A console program to keep open for fetching the audio of videos: paste a link at its "
                       "prompt, and it runs yt-dlp for the audio-only stream (format 251), which lands in "
                       ".\\fernhollow_tracks\\ below the folder it was started in.",
        "Moniker": "fernhollow_tracks", "Tags": ["audio", "youtube", "yt-dlp"],
        "ManifestType": "defaultLocale", "ManifestVersion": "1.12.0"}
    assert installer == {
        "PackageIdentifier": WINGET, "PackageVersion": "1.0.0", "InstallerType": "zip",
        "NestedInstallerType": "portable",
        "NestedInstallerFiles": [{"RelativeFilePath": "fernhollow_tracks.exe",
                                  "PortableCommandAlias": "fernhollow_tracks"}],
        "Commands": ["fernhollow_tracks"],
        "Dependencies": {"PackageDependencies": [
            {"PackageIdentifier": "yt-dlp.yt-dlp", "MinimumVersion": YTDLP_MIN},
            {"PackageIdentifier": "DenoLand.Deno", "MinimumVersion": DENO_MIN}]},
        "ReleaseDate": commit_day,
        "Installers": [{"Architecture": "x64", "InstallerUrl": f"{host['release']}/{ZIP}",
                        "InstallerSha256": zip_sha256.upper()}],
        "ManifestType": "installer", "ManifestVersion": "1.12.0"}
    assert list(scoop.items()) == [
        ("version", "1.0.0"), ("description", "Paste a video's link, get its audio, with yt-dlp."),
        ("homepage", host["home"]), ("license", "MIT"),
        ("notes", f"fernhollow_tracks needs yt-dlp {YTDLP_MIN} or later and deno {DENO_MIN} or later: "
                  "'scoop update yt-dlp deno' brings them up to date."),
        ("depends", ["main/yt-dlp", "main/deno"]),
        ("architecture", {"64bit": {"url": f"{host['release']}/{ZIP}", "hash": zip_sha256}}),
        ("bin", "fernhollow_tracks.exe"),
        ("checkver", host["checkver"]),
        ("autoupdate", {"architecture": {"64bit": {"url": host["autoupdate"]}}, "hash": {"url": "$url.sha256"}})]


def test_the_unpacked_program_downloads_into_the_folder_it_was_started_in(builds, console, tmp_path):
    """Unpacked into a folder of its own and started under wine in another,
    with the stand-in yt-dlp on PATH, as a user runs it."""
    (folder, _), _ = builds
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(folder / ZIP) as z:
        z.extractall(unpacked)
    r = console(A + b" " + STORE + b"\n" + B + b"\n", program=str(unpacked / "fernhollow_tracks.exe"))
    assert r.outcome() == expected(*transcript([(A, None), (STORE, None), (B, None)]),
                                   stored=[STORED])


def visual_studio_stand_ins():
    """clang-cl, lld-link and llvm-rc of the newest LLVM that has all three."""
    need("/usr/lib/llvm-*/bin/clang-cl", "lld-link", "llvm-rc")
    for folder in sorted(glob.glob("/usr/lib/llvm-*/bin"), key=lambda f: int(f.split("-")[1].split("/")[0]),
                         reverse=True):
        tools = [os.path.join(folder, tool) for tool in ("clang-cl", "lld-link", "llvm-rc")]
        if all(os.path.exists(tool) for tool in tools):
            return tools
    unable("no one LLVM of /usr/lib/llvm-* has all of clang-cl, lld-link and llvm-rc")


def test_configured_as_visual_studio_would_build_it(tmp_path):
    """What MSVC's cl, link and rc would be given.  Nothing links: there
    is no Windows SDK here.  The program is compiled with the static
    runtime and none of GCC's own options, and the version resource
    compiles."""
    clang_cl, lld_link, llvm_rc = visual_studio_stand_ins()
    build = tmp_path / "msvc"
    subprocess.run(["cmake", "-S", CHECKOUT, "-B", str(build), "-G", "Ninja", "-DCMAKE_SYSTEM_NAME=Windows",
                    "-DCMAKE_CXX_COMPILER=" + clang_cl, "-DCMAKE_LINKER=" + lld_link,
                    "-DCMAKE_RC_COMPILER=" + llvm_rc, "-DCMAKE_CXX_COMPILER_WORKS=ON",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], capture_output=True, check=True)
    commands = {os.path.basename(c["file"]): c["command"].split()
                for c in json.loads((build / "compile_commands.json").read_text())}
    program = commands["fernhollow_tracks.cpp"]
    assert "-MT" in program and "/O2" in program and "/W4" in program, program
    link = re.search(r"^build fernhollow_tracks\.exe: .*\n((?:  .*\n)*)",
                     (build / "build.ninja").read_text(), re.M).group(1).split()
    gcc_only = {"-Wall", "-Wextra", "-static", "-s"}
    assert [option for option in program + link
            if option in gcc_only or option.startswith("-ffile-prefix-map")] == []

    resource = "CMakeFiles/fernhollow_tracks.dir/fernhollow_tracks.rc.res"
    made = subprocess.run(["ninja", "-C", str(build), resource], capture_output=True, text=True)
    assert made.returncode == 0, made.stdout + made.stderr
    compiled = (build / resource).read_bytes()
    for text in ("VS_VERSION_INFO", "fernhollow_tracks.exe", "1.0.0"):
        assert text.encode("utf-16-le") in compiled, text
