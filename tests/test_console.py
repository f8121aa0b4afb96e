"""The console dialogue, end to end: each case types its input into the
built program and compares the whole transcript (standard output and
standard error), the exit status, and every byte of every argument that
reached the stand-in downloader."""

import signal
from dataclasses import dataclass, field

import pytest

from conftest import PLATFORM, PROGRAM, WINE, bound_over_sh, ctrl_c_during, standin_env
from dialogue import (A, B, C, EXPAND, FORMAT, HOSTILE, INTERRUPTED, NOT_UTF8, OUTPUT, P, STORE, STORED, TOO_LONG,
                      ZERO_BYTE, check_ctrl_c, check_random_tokens, dl, expected, per_platform, refused, text,
                      transcript)
BOM = b"\xef\xbb\xbf"  # the UTF-8 byte-order mark


def missing(link):
    """The command processor's complaint when yt-dlp is not on the path."""
    if PLATFORM == "linux":
        return b"sh: 1: exec: yt-dlp: not found"
    # wine's cmd; Windows itself says "'yt-dlp' is not recognized as ...".
    return (b"Can't recognize 'yt-dlp --output \"" + OUTPUT + b"\" -f \"" + FORMAT + b"\" -- \""
            + link + b"\"' as an internal or external command, or batch script.")


@dataclass
class Case:
    name: str
    stdin: bytes
    links: list  # the links that reach the downloader, in order
    stdout: list  # lines
    stderr: list = field(default_factory=list)
    status: int = 0
    standin: bool = True  # the stand-in yt-dlp is on the path
    stored: list = field(default_factory=list)  # files the downloader stored


LONGEST = b"https://youtu.be/" + b"a" * 917
# Each byte escaped, as the longest command there is: on Linux ' becomes
# '\'', on Windows a trailing run of \ is doubled.
ESCAPED = per_platform(b"'", b"\\") * 934

CASES = [
    # The dialogue as a user meets it.
    Case("one link", A + b"\n", [A], [P, dl(A), b"", P]),
    Case("the download lands below the working folder", STORE + b"\n", [STORE],
         [P, dl(STORE), b"", P], stored=[STORED]),
    Case("no input at all", b"", [], [P]),
    Case("blank lines write no prompt", b"\n\n \n" + A + b"\n\n\n", [A], [P, dl(A), b"", P]),
    Case("blanks and tabs around a link", b" \t " + A + b"\t \n", [A], [P, dl(A), b"", P]),
    Case("two links on one line", A + b" " + B + b"\n", [A, B],
         [P, dl(A), b"", P, dl(B), b"", P]),
    Case("several lines in one go", A + b"\n" + B + b"\n" + C + b"\n", [A, B, C],
         [P, dl(A), b"", P, dl(B), b"", P, dl(C), b"", P]),
    Case("last link without a line end", A, [A], [P, dl(A), b"", P]),
    Case("Windows line ends", A + b"\r\n" + B + b"\r\n", [A, B],
         [P, dl(A), b"", P, dl(B), b"", P]),
    Case("link with & ? =", b"https://www.youtube.com/watch?v=a-b_c&list=PL1&t=42s\n",
         [b"https://www.youtube.com/watch?v=a-b_c&list=PL1&t=42s"],
         [P, dl(b"https://www.youtube.com/watch?v=a-b_c&list=PL1&t=42s"), b"", P]),
    Case("longest accepted link", LONGEST + b"\n", [LONGEST], [P, dl(LONGEST), b"", P]),
    Case("longest link, every byte escaped", ESCAPED + b"\n", [ESCAPED], [P, dl(ESCAPED), b"", P]),
    Case("downloader missing from the path", A + b"\n" + B + b"\n", [],
         [P, b"", P, b"", P], [missing(A), missing(B)], 1, standin=False),
    Case("a failed run sets the exit status", b"https://youtu.be/fail " + A + b"\n", [b"https://youtu.be/fail", A],
         [P, b"", P, dl(A), b"", P],
         [b"ERROR: [generic] https://youtu.be/fail: unable to download"], 1),

    # Links that look like options reach the downloader as links.
    Case("option-like links", b"-x --batch-file=- " + A + b"\n", [b"-x", b"--batch-file=-", A],
         [P, dl(b"-x"), b"", P, dl(b"--batch-file=-"), b"", P, dl(A), b"", P]),

    # Too long: refused once, consumed whole, the next link runs.
    Case("935 characters", LONGEST + b"a " + A + b"\n", [A],
         [P, P, dl(A), b"", P], [refused(TOO_LONG, LONGEST)], 1),
    Case("5000 characters", b"x" * 5000 + b"\n" + A + b"\n", [A],
         [P, P, dl(A), b"", P], [refused(TOO_LONG, b"x" * 934)], 1),
    Case("too long at the end of input", b"x" * 2000, [], [P, P], [refused(TOO_LONG, b"x" * 934)], 1),

    # Bytes the command line cannot carry.
    Case("zero byte", b"https://youtu.be/a\0b " + A + b"\n", [A],
         [P, P, dl(A), b"", P], [refused(ZERO_BYTE, b"https://youtu.be/a\0b")], 1),
    # A control character, which could drive the terminal, is shown as \xNN.
    Case("escape character in a refused link", b"https://youtu.be/\x1b[2Ja\0b\n", [], [P, P],
         [b"fernhollow_tracks: link refused: it holds a zero byte: https://youtu.be/\\x1B[2Ja\\x00b"], 1),
    # A byte-order mark at the very start of input is no part of the first
    # link; anywhere else it is part of the word it stands in.
    Case("byte-order mark before the first link", BOM + A + b"\n", [A], [P, dl(A), b"", P]),
    Case("byte-order mark, then white space", BOM + b"\n " + A + b"\n", [A], [P, dl(A), b"", P]),
    Case("byte-order mark alone", BOM, [], [P]),
    Case("byte-order mark later", A + b" " + BOM + B + b"\n", [A, BOM + B],
         [P, dl(A), b"", P, dl(BOM + B), b"", P]),
    Case("the start of a byte-order mark", b"\xef\xbb" + A + b"\n",
         per_platform([b"\xef\xbb" + A], []),
         per_platform([P, dl(b"\xef\xbb" + A), b"", P], [P, P]),
         per_platform([], [refused(NOT_UTF8, b"\xef\xbb" + A)]), per_platform(0, 1)),
    # Only a Ctrl-Z typed at a console ends the input on Windows: in a file
    # or a pipe it is a byte like any other, and the links after it arrive.
    Case("Ctrl-Z", A + b"\x1a " + B + b"\r\n\x1a\r\n" + C + b"\r\n", [A + b"\x1a", B, b"\x1a", C],
         [P, dl(A + b"\x1a"), b"", P, dl(B), b"", P, dl(b"\x1a"), b"", P, dl(C), b"", P]),
]

# Each hostile link, then a plain one.
for link, refusal in HOSTILE:
    stdout, stderr, status, links = transcript([(link, refusal), (A, None)])
    CASES.append(Case("hostile " + repr(link), link + b" " + A + b"\n", links, stdout, stderr, status))

# References cmd.exe expands even between double quotes, each with the
# part that Windows names in its refusal.
CMD_REFERENCES = [(b"%PATH%", b"%PATH%"), (b"%path:~0,3%", b"%path:~0,3%"), (b"%CD%", b"%CD%"),
                  (b"%RANDOM%", b"%RANDOM%"), (b"%PATH:a=b%", b"%PATH:a=b%"),
                  (b"%=ExitCode%", b"%=ExitCode%"), (b"x%20%PATH%", b"%PATH%"),
                  (b"%SystemRoot%\\x", b"%SystemRoot%")]
LINKS = [link for link, _ in CMD_REFERENCES]
CASES.append(Case(
    "cmd variable references", b" ".join(LINKS) + b"\n",
    per_platform(LINKS, []),
    per_platform([P] + [line for link in LINKS for line in (dl(link), b"", P)],
                 [P] * (len(LINKS) + 1)),
    per_platform([], [refused(EXPAND + ref, link) for link, ref in CMD_REFERENCES]),
    per_platform(0, 1)))


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_console(console, case):
    r = console(case.stdin, standin=case.standin)
    assert r.outcome() == expected(case.stdout, case.stderr, case.status, case.links, case.stored)


def test_command_processor_that_cannot_start(console, tmp_path):
    """Each link then fails with one line that says why, and the next one is
    still taken."""
    if PLATFORM == "linux":
        not_a_shell = tmp_path / "not-a-shell"
        not_a_shell.write_bytes(b"")
        not_a_shell.chmod(0o644)
        r = console(A + b" " + B + b"\n", wrap=bound_over_sh(str(not_a_shell)))
        why = b"fernhollow_tracks: cannot run /bin/sh: Permission denied"
    else:
        r = console(A + b" " + B + b"\n", extra_env={"WINEDLLOVERRIDES": "cmd.exe=d"})
        # In Windows' own words, as wine says them for a cmd.exe turned off.
        why = b"fernhollow_tracks: cannot run C:\\windows\\system32\\cmd.exe: Module not found."
    assert r.outcome() == expected([P, b"", P, b"", P], [why, why], 1, [])


def test_random_tokens_arrive_intact_or_are_refused(console):
    check_random_tokens(console, 300 if WINE else 1000)


@pytest.mark.skipif(bool(WINE), reason="Ctrl-C reaches a Windows program only at a console: "
                    "test_windows_text.py types it into one")
@pytest.mark.parametrize("standin", INTERRUPTED)
def test_ctrl_c_while_downloading_ends_the_program(tmp_path, standin):
    check_ctrl_c(tmp_path, standin)


@pytest.mark.skipif(bool(WINE), reason="Ctrl-C reaches a Windows program only at a console: "
                    "test_windows_text.py types it into one")
def test_ctrl_c_at_the_prompt_after_a_download_ends_the_program(tmp_path):
    """The program records Ctrl-C only while a download runs; back at the
    prompt, Ctrl-C ends it at once."""
    log = tmp_path / "runs.log"
    out, err, status = ctrl_c_during([PROGRAM], A + b"\n", log.exists, 0.5, cwd=tmp_path,
                                     env=standin_env(log))
    assert (out, err, status) == (text(P, dl(A), b"", P), b"", -signal.SIGINT)
