"""Windows builds under wine.  FT_WINE, when set, names wine, which then
runs the Windows build that FT_PROGRAM names."""

import os
import shutil
import subprocess

import pytest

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


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")
