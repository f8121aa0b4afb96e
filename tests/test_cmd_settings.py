"""On Windows, a link means what it says whatever the user's cmd.exe
settings: the registry can turn on delayed expansion, which expands !NAME!
even between double quotes, and name an AutoRun command that every cmd.exe
runs first.  wine's cmd.exe reads neither, so a stand-in
(tests/standin_cmd.cpp) applies both as `cmd /?` documents them, and hands
the command to wine's own.  It stands in a wine prefix of these tests' own
as the system folder's cmd.exe, which is also %COMSPEC% there.

FT_PROGRAM names the Windows build, FT_STANDIN_DIR the folder of the
stand-in yt-dlp, FT_STANDIN_CMD the stand-in cmd.exe, FT_WINE wine."""

import glob
import os
import shutil
import subprocess

import pytest

from conftest import missing, unable
from program import PROGRAM, STANDIN_DIR
from wine import WINE_RUN, windows_path
from dialogue import STORE, STORED, expected, transcript

STANDIN_CMD = os.environ.get("FT_STANDIN_CMD", "")
KEY = r"Software\Microsoft\Command Processor"


@pytest.fixture(scope="module")
def settings(wine_env, tmp_path_factory):
    """A wine prefix whose system folder holds the stand-in as cmd.exe, and
    wine's own cmd.exe as C:\\real\\wcmd.exe: a copy under another name,
    which wine runs as it is, as it runs the stand-in in place of its
    builtin cmd.exe when cmd.exe=n is overridden.  Yields (the environment
    of a run there, a function that sets the registry's values)."""
    builtin = sorted(glob.glob("/usr/lib/*/wine/x86_64-windows/cmd.exe") +
                     glob.glob("/usr/lib/wine/x86_64-windows/cmd.exe"))
    if not builtin:
        unable(missing("/usr/lib/wine/wine64"))
    prefix = tmp_path_factory.mktemp("cmd-settings-prefix")
    env = dict(wine_env, WINEPREFIX=str(prefix))
    subprocess.run([*WINE_RUN, "wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.copy(STANDIN_CMD, prefix / "drive_c/windows/system32/cmd.exe")
    (prefix / "drive_c/real").mkdir()
    shutil.copy(builtin[0], prefix / "drive_c/real/wcmd.exe")

    def registry(values):
        """Sets the values, {(hive, name): value}, of the key, with nothing
        else under it in either hive."""
        for hive in ("HKLM", "HKCU"):
            subprocess.run([*WINE_RUN, "reg", "delete", f"{hive}\\{KEY}", "/f"], env=env,
                           capture_output=True)
        for (hive, name), value in values.items():
            kind = "REG_DWORD" if isinstance(value, int) else "REG_SZ"
            subprocess.run([*WINE_RUN, "reg", "add", f"{hive}\\{KEY}", "/v", name, "/t", kind,
                            "/d", str(value), "/f"], env=env, check=True, capture_output=True)
    try:
        yield dict(env, WINEDLLOVERRIDES=env["WINEDLLOVERRIDES"] + ";cmd.exe=n",
                   REAL_CMD="C:\\real\\wcmd.exe"), registry
    finally:
        subprocess.run([shutil.which("wineserver") or "/usr/lib/wine/wineserver", "-k"], env=env)


# What the stand-in itself makes of `cmd SWITCHES /c echo [!OS!]` with the
# registry's values: first, that it expands when it should, so that a
# program that passes below is one that kept it from expanding.
STAND_IN = [
    ("nothing set", [], {}, ["[!OS!]"]),
    ("DelayedExpansion in HKCU", [], {("HKCU", "DelayedExpansion"): 1}, ["[Windows_NT]"]),
    ("DelayedExpansion in HKLM", [], {("HKLM", "DelayedExpansion"): 1}, ["[Windows_NT]"]),
    ("HKCU's DelayedExpansion wins", [], {("HKCU", "DelayedExpansion"): 0, ("HKLM", "DelayedExpansion"): 1},
     ["[!OS!]"]),
    ("/v:off wins", ["/v:off"], {("HKCU", "DelayedExpansion"): 1}, ["[!OS!]"]),
    ("AutoRun, HKLM's first", [], {("HKLM", "AutoRun"): "echo machine", ("HKCU", "AutoRun"): "echo user"},
     ["machine", "user", "[!OS!]"]),
    ("/d leaves AutoRun out", ["/d"], {("HKCU", "AutoRun"): "echo user"}, ["[!OS!]"]),
]


@pytest.mark.parametrize("switches,values,said", [case[1:] for case in STAND_IN],
                         ids=[case[0] for case in STAND_IN])
def test_the_stand_in_applies_the_registry(settings, tmp_path, switches, values, said):
    env, registry = settings
    registry(values)
    shown = subprocess.run([*WINE_RUN, "cmd", *switches, "/c", "echo", "[!OS!]"], env=env, cwd=tmp_path,
                           capture_output=True, timeout=60)
    assert (shown.stdout.decode().split("\r\n"), shown.returncode) == (said + [""], 0), shown.stderr


# Links that delayed expansion would alter, then one that the stand-in
# yt-dlp stores below the folder where the program was started.
LINKS = [b"https://x.test/!OS!", b"https://x.test/a^b!", b"https://www.youtube.com/watch?v=a!b^c&list=!x!",
         b"https://x.test/!OS!^!x!", STORE]
# An AutoRun that prints, and moves cmd.exe to another folder.
AUTORUN = "echo AutoRun ran&cd /d C:\\"


@pytest.mark.parametrize("hive", ["HKCU", "HKLM"])
def test_links_arrive_as_given_whatever_the_registry_says(settings, console, hive):
    """With delayed expansion on and an AutoRun: each link arrives as given,
    AutoRun neither prints nor moves where the download lands."""
    env, registry = settings
    registry({(hive, "DelayedExpansion"): 1, (hive, "AutoRun"): AUTORUN})
    r = console(b"\n".join(LINKS) + b"\n", extra_env=env)
    assert r.outcome() == expected(*transcript((link, None) for link in LINKS), stored=[STORED])
    assert not os.path.exists(os.path.join(env["WINEPREFIX"], "drive_c/fernhollow_tracks"))


def test_a_comspec_that_names_another_program_is_not_run(settings, console):
    """%COMSPEC% may name another command processor, whose rules are not
    those the program checks links by: here a program that notes how it
    was run, as the stand-in yt-dlp does.  The program runs the system
    folder's cmd.exe all the same."""
    env, registry = settings
    registry({})
    other = windows_path(os.path.join(STANDIN_DIR, "yt-dlp.exe"))
    r = console(b"\n".join(LINKS[:2]) + b"\n", wrap=["cmd", "/c", "set", f"COMSPEC={other}&&"],
                extra_env=env, program=windows_path(PROGRAM))
    assert r.outcome() == expected(*transcript((link, None) for link in LINKS[:2]))
