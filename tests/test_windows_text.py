"""On Windows, links in any script reach yt-dlp as the characters given.

Piped as UTF-8, under each ANSI code page that Windows may run in: the
command line goes to cmd.exe as UTF-16, so no code page is involved and
every character arrives, on every version of Windows.  And typed at a
console, wine's in a terminal made by tmux, where Ctrl-C can be typed too.

FT_WINE names wine, FT_PROGRAM the Windows build, FT_STANDIN_DIR the folder
of the stand-in yt-dlp.  wine takes its ANSI code page from the locale that
LANG names when that locale is there: each is compiled into a folder given
as LOCPATH."""

import shlex
import subprocess
import time

import pytest

from conftest import wait_until
from dialogue import A, EXPAND, P, args, check_random_tokens, expected, listed, transcript
from program import PROGRAM, STANDIN_DIR, compiled_locales, read_runs
from terminal import Terminal
from wine import WINE_RUN, windows_path

# The ANSI code page that wine gives a program under each locale.
CODE_PAGES = {1252: "en_US.UTF-8", 932: "ja_JP.UTF-8", 936: "zh_CN.UTF-8", 949: "ko_KR.UTF-8",
              950: "zh_TW.UTF-8"}

NON_ASCII = [link.encode() for link in [
    "https://x.test/café/naïve/Ærø",  # accented Latin
    "https://x.test/Жж/привет",  # Cyrillic
    "https://x.test/Ελληνικά",  # Greek
    "https://www.youtube.com/@日本語チャンネル",  # CJK
    "https://x.test/한국어",  # Hangul
    "https://x.test/עברית/ไทย",  # Hebrew and Thai, in none of the five code pages
    "https://x.test/🎵🎶",  # emoji, beyond the 16-bit range
    "https://x.test/a\u00a0b",  # a no-break space
    # Characters whose second byte is \ in Shift-JIS (ソ), GBK (淺) and Big5
    # (許): last in the link, and before a trailing run of backslashes.
    "https://x.test/ソ", "https://x.test/ソ\\", "https://x.test/淺", "https://x.test/淺\\",
    "https://x.test/許", "https://x.test/許\\\\",
    # Fullwidth quotes and percent signs, which a best-fit conversion to an
    # ANSI code page would make into " and %, and so into syntax.
    "https://x.test/＂&echo.>pwned&＂", "https://x.test/％PATH％",
]]


@pytest.fixture(scope="session")
def locpath(tmp_path_factory):
    return compiled_locales(tmp_path_factory.mktemp("locales"),
                            {name: (name.split(".")[0], "UTF-8") for name in CODE_PAGES.values()})


@pytest.mark.parametrize("code_page", CODE_PAGES)
def test_non_ascii_links_arrive_as_given(console, locpath, code_page):
    r = console(b"\n".join(NON_ASCII) + b"\n" + A + b"\n",
                extra_env={"LANG": CODE_PAGES[code_page], "LOCPATH": locpath})
    assert r.outcome() == expected(*transcript((link, None) for link in NON_ASCII + [A]))


@pytest.mark.parametrize("code_page", CODE_PAGES)
def test_random_tokens_arrive_intact_or_are_refused(console, locpath, code_page):
    check_random_tokens(console, 200, extra_env={"LANG": CODE_PAGES[code_page], "LOCPATH": locpath})


# Why cmd.exe cannot start, in Windows' own words, in the language of each
# code page's locale, as wine says them for a cmd.exe turned off.
CANNOT_RUN = {1252: "Module not found.", 932: "モジュールが見つかりません。", 936: "找不到模块。",
              949: "모듈을 찾을 수 없습니다.", 950: "找不到模組。"}


@pytest.mark.parametrize("code_page", CODE_PAGES)
def test_why_cmd_exe_cannot_start_is_said_in_the_users_language(console, locpath, code_page):
    r = console(A + b"\n", extra_env={"LANG": CODE_PAGES[code_page], "LOCPATH": locpath,
                                      "WINEDLLOVERRIDES": "cmd.exe=d"})
    why = "fernhollow_tracks: cannot run C:\\windows\\system32\\cmd.exe: " + CANNOT_RUN[code_page]
    assert r.outcome() == expected(
        [P, b"", P], [why.encode(), *listed(b"1 of 1 link failed; paste these to try again:", A)], 1, [])


# A variable whose name is not ASCII, and a name of the same script that
# nothing sets.
SET, UNSET = "ÄPFEL", "ÖL"


def test_a_variable_named_in_any_script_is_not_expanded(console, locpath):
    """cmd.exe would expand it even between double quotes, in either case.
    wine takes no such name from Linux, so cmd.exe sets it and starts the
    program."""
    links = [f"https://x.test/%{SET}%".encode(), f"https://x.test/%{SET.lower()}%".encode(),
             f"https://x.test/%{UNSET}%".encode()]
    r = console(b"\n".join(links) + b"\n", wrap=["cmd", "/c", "set", f"{SET}=expanded&&"],
                program=windows_path(PROGRAM),
                extra_env={"LANG": CODE_PAGES[932], "LOCPATH": locpath})
    refused = [EXPAND + link[len(b"https://x.test/"):] for link in links[:2]]
    assert r.outcome() == expected(*transcript(zip(links, refused + [None])))


@pytest.fixture
def terminal(wine_env, tmp_path, request):
    """The program under wine in a Terminal, with C.UTF-8 (under a locale
    that is not there, wine's console drops the high bit of every byte),
    and the environment that the test's parameter adds, if any; .log is
    where the stand-in records its runs, .ended() the program's exit
    status once it has ended, else None."""
    (tmp_path / "cwd").mkdir()
    log, ended = tmp_path / "runs.log", tmp_path / "ended"
    env = dict(wine_env, LANG="C.UTF-8", STANDIN_LOG=str(log), WINEPATH=windows_path(STANDIN_DIR),
               **getattr(request, "param", {}))
    env.pop("LC_ALL", None)
    # Ctrl-Z is for the console to read, not the terminal's to suspend wine by.
    terminal = Terminal(tmp_path, f"stty susp undef; {shlex.join([*WINE_RUN, PROGRAM])}; "
                                  f"echo $? >{shlex.quote(str(ended))}; sleep 600", env, width=120, height=100)
    terminal.log = log
    terminal.ended = lambda: int(ended.read_text()) if ended.exists() and ended.read_text().endswith("\n") else None
    try:
        wait_until(lambda: terminal.lines()[0] == PROMPT, "the prompt", terminal.lines)
        yield terminal
    finally:
        terminal.close()


def typed(terminal, keys):
    """Types keys and Enter, or Ctrl-Z and Enter for "C-z", where the
    prompt's line end has put the cursor: the C runtime writes that a
    character at a time, and wine draws each."""
    wait_until(terminal.at_line_start, "the cursor at the start of a line", terminal.lines)
    if keys == "C-z":
        terminal.press("C-z")
        terminal.press("Enter")
    else:
        terminal.type(keys)


def ended_by_ctrl_c(terminal):
    """Presses Ctrl-C, and waits for the program to end."""
    terminal.press("C-c")
    wait_until(lambda: terminal.ended() is not None, "the program to end", terminal.lines)


PROMPT = P.decode().rstrip()  # as a terminal shows it
# How a program that Ctrl-C ends exits: with STATUS_CONTROL_C_EXIT,
# 0xC000013A, as Windows and wine 10 say, of which a Linux parent sees the
# last byte; wine 8 says 0.  A crash gives another status.
CTRL_C_STATUSES = {0xC000013A & 0xFF, 0}
WINE_8 = subprocess.run([*WINE_RUN, "--version"], capture_output=True, text=True).stdout.startswith("wine-8.")
TYPED = ["https://x.test/café/Жж", "https://www.youtube.com/@日本語🎵"]
FAILING, INTERRUPTED, NEVER = "https://x.test/fail/Жж", "https://x.test/sleep", "https://x.test/never"


def on_screen(lines):
    """The lines as wine's console shows them: a character beyond 16 bits
    as two U+FFFD."""
    return [line.replace("🎵", "\ufffd\ufffd") for line in lines]


def test_typed_at_a_console(terminal):
    """Links typed at a console arrive as typed, a character beyond 16 bits
    (two UTF-16 units) too; Ctrl-C while a download runs ends the program
    once the download has ended, and the next link never runs.  Last come
    the links that failed, the one interrupted last."""
    for count, keys in enumerate(TYPED, 2):
        typed(terminal, keys)
        wait_until(lambda: terminal.lines().count(PROMPT) == count, "the prompt again", terminal.lines)
    typed(terminal, f"{FAILING} {INTERRUPTED} {NEVER}")
    wait_until(lambda: len(read_runs(terminal.log)) == 4, f"{INTERRUPTED} to reach yt-dlp", terminal.lines)
    time.sleep(0.5)
    assert terminal.screen() == on_screen([
        PROMPT, TYPED[0], f"[download] {TYPED[0]}", PROMPT, TYPED[1], f"[download] {TYPED[1]}", PROMPT,
        f"{FAILING} {INTERRUPTED} {NEVER}", f"ERROR: [generic] {FAILING}: unable to download", PROMPT])
    ended_by_ctrl_c(terminal)
    ran = [run[-1].decode() for run in read_runs(terminal.log)]
    # Windows' cmd.exe waits for the download that Ctrl-C interrupts, and
    # the program hears of Ctrl-C meanwhile.  wine 8's cmd.exe ends at once,
    # with 0: the console's thread may then tell the program only once
    # cmd.exe has ended, when the download seems to have arrived, or even
    # once the next link has started, which is then listed as interrupted.
    outcomes = [(TYPED + [FAILING, INTERRUPTED], ["2 of 4 links failed, the last interrupted", FAILING, INTERRUPTED])]
    if WINE_8:
        outcomes += [(TYPED + [FAILING, INTERRUPTED], ["1 of 4 links failed", FAILING]),
                     (TYPED + [FAILING, INTERRUPTED, NEVER],
                      ["2 of 5 links failed, the last interrupted", FAILING, NEVER])]
    said = [(links, [f"fernhollow_tracks: {head}; paste these to try again:", *failed])
            for links, (head, *failed) in outcomes]
    assert any((ran, terminal.screen()[-len(lines):]) == (links, lines) for links, lines in said), \
        (ran, terminal.screen())
    assert terminal.ended() in CTRL_C_STATUSES


def test_ctrl_c_at_the_prompt_ends_the_program(terminal):
    """At once, after the links that failed."""
    typed(terminal, FAILING)
    wait_until(lambda: terminal.lines()[-1] == PROMPT and read_runs(terminal.log), "the prompt again",
               terminal.lines)
    ended_by_ctrl_c(terminal)
    assert terminal.screen()[-2:] == ["fernhollow_tracks: 1 of 1 link failed; paste these to try again:", FAILING]
    assert terminal.ended() in CTRL_C_STATUSES


def test_ctrl_c_while_the_program_writes(terminal):
    """The console's handler runs in a thread of its own: Ctrl-C typed while
    the program refuses one word after another, never waiting, ends it
    between two of its lines, and the links that failed come last, whole.
    Nothing is said after them."""
    words = [f'"{i}' for i in range(200)]
    typed(terminal, " ".join([FAILING, *words]))
    wait_until(lambda: any("link refused" in line for line in terminal.lines()), "the first refusal",
               terminal.lines)
    ended_by_ctrl_c(terminal)
    shown = terminal.screen()
    said = shown[shown.index(f"ERROR: [generic] {FAILING}: unable to download") + 1:]
    refusals = [line for line in said[:-2] if line.startswith("fernhollow_tracks: ")]
    assert refusals == [f"fernhollow_tracks: link refused: it holds a double quote: {word}"
                        for word in words[:len(refusals)]], said
    # The C runtime writes the prompt to a console a character at a time,
    # and wine 8's console, when busy, at times draws one of them as blank.
    assert all(drawn_from(line, PROMPT) for line in said[:-2] if line not in refusals), said
    assert said[-2:] == [f"fernhollow_tracks: {1 + len(refusals)} of {1 + len(refusals)} links failed, "
                         f"{len(refusals)} of them refused as said above; paste these to try again:", FAILING]
    assert len(refusals) < len(words), "Ctrl-C came after the last word"
    assert terminal.ended() in CTRL_C_STATUSES


def drawn_from(line, text):
    """Whether line is text less some of its characters."""
    rest = iter(text)
    return all(c in rest for c in line)


def test_ctrl_z_typed_at_a_console_ends_the_input(terminal):
    """As in any console program; in a file or a pipe the byte is a byte
    like any other (test_console.py)."""
    typed(terminal, TYPED[0])
    wait_until(lambda: terminal.lines().count(PROMPT) == 2, "the prompt again", terminal.lines)
    typed(terminal, "C-z")
    wait_until(lambda: terminal.ended() is not None, "the program to end", terminal.lines)
    assert (terminal.ended(), read_runs(terminal.log)) == (0, [args(TYPED[0].encode())])


def test_the_links_that_failed_when_the_input_ends(terminal):
    """Three links pasted at once, one of which fails, then Ctrl-Z: the
    one that failed, as characters, ready to be pasted again."""
    typed(terminal, " ".join([TYPED[0], FAILING, TYPED[1]]))
    wait_until(lambda: terminal.lines().count(PROMPT) == 4, "the prompt after the third", terminal.lines)
    typed(terminal, "C-z")
    wait_until(lambda: terminal.ended() is not None, "the program to end", terminal.lines)
    assert terminal.screen()[-2:] == ["fernhollow_tracks: 1 of 3 links failed; paste these to try again:", FAILING]
    assert terminal.ended() == 1


@pytest.mark.parametrize("terminal", [{"WINEDLLOVERRIDES": "cmd.exe=d"}], indirect=True)
def test_why_cmd_exe_cannot_start_is_shown_at_a_console(terminal):
    typed(terminal, TYPED[0])
    wait_until(lambda: terminal.lines().count(PROMPT) == 2, "the prompt again", terminal.lines)
    assert terminal.screen() == [
        PROMPT, TYPED[0], "fernhollow_tracks: cannot run C:\\windows\\system32\\cmd.exe: Module not found.",
        PROMPT]
    assert read_runs(terminal.log) == []
