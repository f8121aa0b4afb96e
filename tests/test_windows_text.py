"""On Windows, links in any script reach yt-dlp as the characters given.

Piped as UTF-8, under each ANSI code page that Windows may run in: by the
program as shipped, whose manifest makes UTF-8 its code page, and by the
same program without the manifest, as Windows before 10 1903 runs it, where
what the code page cannot carry is refused and never altered.  And typed at
a console, wine's in a terminal made by tmux, where Ctrl-C can be typed too.

FT_WINE names wine, FT_PROGRAM the shipped build, FT_PROGRAM_WITHOUT_MANIFEST
the other, FT_STANDIN_DIR the folder of the stand-in yt-dlp.  wine takes its
ANSI code page from the locale that LANG names when that locale is there:
each is compiled into a folder given as LOCPATH."""

import os
import shlex
import subprocess
import time

import pytest

from conftest import PROGRAM, STANDIN_DIR, WINE_RUN, compiled_locales, read_runs, windows_path
from test_console import A, P, REFUSED, args, carried, check_random_tokens, dl, expected

WITHOUT_MANIFEST = os.environ.get("FT_PROGRAM_WITHOUT_MANIFEST", "")
# The ANSI code page that wine gives a program under each locale.
CODE_PAGES = {1252: "en_US.UTF-8", 932: "ja_JP.UTF-8", 936: "zh_CN.UTF-8", 949: "ko_KR.UTF-8",
              950: "zh_TW.UTF-8"}
# The builds, each with the code page its command line is passed in: the
# shipped one always in UTF-8, the other in the locale's.
BUILDS = ["shipped", "without manifest"]
RUNS = [(build, code_page) for build in BUILDS for code_page in CODE_PAGES]

NON_ASCII = [link.encode() for link in [
    "https://x.test/café/naïve/Ærø",  # accented Latin
    "https://x.test/Жж/привет",  # Cyrillic
    "https://x.test/Ελληνικά",  # Greek
    "https://www.youtube.com/@日本語チャンネル",  # CJK
    "https://x.test/한국어",  # Hangul
    "https://x.test/🎵🎶",  # emoji, beyond the 16-bit range
    "https://x.test/a\u00a0b",  # a no-break space
    # Characters whose second byte is \ in Shift-JIS (ソ), GBK (淺) and Big5
    # (許): last in the link, and before a trailing run of backslashes.
    "https://x.test/ソ", "https://x.test/ソ\\", "https://x.test/淺", "https://x.test/淺\\",
    "https://x.test/許", "https://x.test/許\\\\",
]]


@pytest.fixture(scope="session")
def locpath(tmp_path_factory):
    return compiled_locales(tmp_path_factory.mktemp("locales"),
                            {name: (name.split(".")[0], "UTF-8") for name in CODE_PAGES.values()})


def run_as(build, code_page, locpath):
    """The program of that build, the environment that gives it the code
    page, and the legacy code page its command line is passed in, or None
    for UTF-8."""
    if build == "shipped":
        return PROGRAM, {"LANG": CODE_PAGES[code_page], "LOCPATH": locpath}, None
    return WITHOUT_MANIFEST, {"LANG": CODE_PAGES[code_page], "LOCPATH": locpath}, code_page


@pytest.mark.parametrize("build,code_page", RUNS, ids=[f"{b}-{c}" for b, c in RUNS])
def test_non_ascii_links_arrive_as_given(console, locpath, build, code_page):
    program, env, legacy = run_as(build, code_page, locpath)
    r = console(b"\n".join(NON_ASCII) + b"\n" + A + b"\n", program=program, extra_env=env)
    passable = carried(NON_ASCII, legacy)
    passed = [link for link in NON_ASCII if link in passable] + [A]
    cannot = REFUSED + f"it holds characters that code page {code_page} cannot carry".encode()
    stdout = [P]
    for link in NON_ASCII + [A]:
        stdout += [dl(link), b"", P] if link in passed else [P]
    assert r.outcome() == expected(stdout, [cannot] * (len(NON_ASCII) + 1 - len(passed)),
                                   0 if len(passed) == len(NON_ASCII) + 1 else 1, passed)


@pytest.mark.parametrize("build,code_page", RUNS, ids=[f"{b}-{c}" for b, c in RUNS])
def test_random_tokens_arrive_intact_or_are_refused(console, locpath, build, code_page):
    program, env, legacy = run_as(build, code_page, locpath)
    check_random_tokens(console, 200, program=program, extra_env=env, code_page=legacy)


def wait_until(done, what, shown, seconds=60):
    """Waits for done() to be true; fails with what was awaited and what
    shown() gives when it is not, within seconds."""
    deadline = time.monotonic() + seconds
    while not done():
        assert time.monotonic() < deadline, f"waited {seconds} s for {what}: {shown()}"
        time.sleep(0.1)


@pytest.fixture
def terminal(wine_env, tmp_path):
    """Starts the program under wine in a terminal made by tmux, with
    C.UTF-8 (under a locale that is not there, wine's console drops the high
    bit of every byte).  Yields (type, screen, ended, log): type(keys) types
    keys and Enter, or Ctrl-C for "C-c"; screen() gives the lines shown,
    trailing blanks cut; ended() tells whether the program has ended; log
    is where the stand-in records its runs."""
    cwd, log, ended = tmp_path / "cwd", tmp_path / "runs.log", tmp_path / "ended"
    cwd.mkdir()
    env = dict(wine_env, LANG="C.UTF-8", STANDIN_LOG=str(log), WINEPATH=windows_path(STANDIN_DIR))
    env.pop("LC_ALL", None)
    tmux = ["tmux", "-u", "-S", str(tmp_path / "tmux.socket"), "-f", "/dev/null"]
    command = shlex.join([*WINE_RUN, PROGRAM]) + f"; touch {shlex.quote(str(ended))}; sleep 600"
    subprocess.run([*tmux, "new-session", "-d", "-x", "120", "-y", "30", "-c", str(cwd), command],
                   env=env, check=True)

    def screen():
        shown = subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True, check=True)
        return [line.rstrip() for line in shown.stdout.decode().rstrip("\n").split("\n")]

    def type_keys(keys):
        if keys == "C-c":
            subprocess.run([*tmux, "send-keys", "C-c"], check=True)
        else:
            subprocess.run([*tmux, "send-keys", "-l", keys], check=True)
            subprocess.run([*tmux, "send-keys", "Enter"], check=True)

    try:
        wait_until(lambda: screen()[0] == PROMPT, "the prompt", screen)
        yield type_keys, screen, ended.exists, log
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)


PROMPT = P.decode().rstrip()  # as a terminal shows it
TYPED = ["https://x.test/café/Жж", "https://www.youtube.com/@日本語🎵"]
INTERRUPTED, NEVER = "https://x.test/sleep", "https://x.test/never"


def test_typed_at_a_console(terminal):
    """Links typed at a console arrive as typed, a character beyond 16 bits
    (two UTF-16 units) too; Ctrl-C while a download runs ends the program
    before the next link."""
    type_keys, screen, ended, log = terminal
    for count, keys in enumerate([TYPED[0], TYPED[1], f"{INTERRUPTED} {NEVER}"], 1):
        type_keys(keys)
        wait_until(lambda: len(read_runs(log)) == count, f"{keys} to reach yt-dlp", screen)
    time.sleep(0.5)
    # wine's console shows a character beyond 16 bits as two U+FFFD.
    assert [line for line in screen() if line] == [
        PROMPT, TYPED[0], f"[download] {TYPED[0]}", PROMPT,
        TYPED[1].replace("🎵", "\ufffd\ufffd"), f"[download] {TYPED[1]}".replace("🎵", "\ufffd\ufffd"),
        PROMPT, f"{INTERRUPTED} {NEVER}"]
    type_keys("C-c")
    wait_until(ended, "the program to end", screen)
    # The console ends the program from a thread of its own, which may come
    # a few milliseconds after cmd.exe has returned: part of the next prompt
    # may show first, but the next link never runs.
    assert read_runs(log) == [args(link.encode()) for link in TYPED + [INTERRUPTED]]


def test_ctrl_c_at_the_prompt_ends_the_program(terminal):
    type_keys, screen, ended, log = terminal
    type_keys(TYPED[0])
    wait_until(lambda: screen()[-1] == PROMPT and read_runs(log), "the prompt again", screen)
    type_keys("C-c")
    wait_until(ended, "the program to end", screen)
