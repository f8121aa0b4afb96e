"""What every test shares: what a test needs of this machine, and how it is
skipped, or failed under CI, where that is missing; waiting; the files a
run left.  The rest stands in modules by concern, whose fixtures are
registered below: program.py runs the program, wine.py runs Windows
builds, namespaces.py gives a run namespaces of its own, media.py serves
files on 127.0.0.1, service.py the video service, terminal.py types into
a terminal, releases.py holds what the tests of start share."""

import functools
import glob
import importlib
import os
import shutil
import subprocess
import time

import pytest

# The checks that the tests share say, when they fail, what differs.
pytest.register_assert_rewrite("dialogue")


def pytest_sessionfinish(session, exitstatus):
    """Ends with 77, which CTest reports as skipped, when every test was
    skipped: a run that checked nothing must not count as passed."""
    stats = session.config.pluginmanager.get_plugin("terminalreporter").stats
    if exitstatus == 0 and stats.get("skipped") and not stats.get("passed"):
        session.exitstatus = 77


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


def wait_until(done, what, shown=lambda: "", seconds=60):
    """Waits for done() to be true; fails with what was awaited and what
    shown() gives when it is not, within seconds."""
    deadline = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < deadline, f"waited {seconds} s for {what}: {shown()}"
        time.sleep(0.05)


def without_proxies():
    """This environment less its proxies, which would stand between a
    downloader and the servers of 127.0.0.1 that the tests start."""
    return {name: value for name, value in os.environ.items() if "proxy" not in name.lower()}


def files_below(folder):
    """Every file below folder, by its path from there, / between names."""
    return sorted(os.path.relpath(os.path.join(at, name), folder).replace(os.sep, "/")
                  for at, _, names in os.walk(folder) for name in names)


pytest_plugins = ["wine", "program", "media", "service", "releases"]
