"""The console dialogue, end to end: each case types its input into the
built program and compares the whole transcript (standard output and
standard error), the exit status, and every byte of every argument that
reached the stand-in downloader."""

from dataclasses import dataclass, field

import pytest

from dialogue import (A, B, C, EXPAND, FORMAT, HOSTILE, NOT_UTF8, OUTPUT, P, STORE, STORED, TITLE, TOO_LONG,
                      ZERO_BYTE, args, check_random_tokens, dl, expected, failed, listed, per_platform, refused,
                      transcript)
from namespaces import bound_over_sh
from wine import PLATFORM, WINE

BOM = b"\xef\xbb\xbf"  # the UTF-8 byte-order mark


def missing(link):
    """The command processor's complaint when yt-dlp is not on the path."""
    if PLATFORM == "linux":
        return b"sh: 1: exec: yt-dlp: not found"
    # wine's cmd; Windows itself says "'yt-dlp' is not recognized as ...".
    return (b"Can't recognize 'yt-dlp --parse-metadata \"" + TITLE + b"\" --output \"" + OUTPUT + b"\" -f \""
            + FORMAT + b"\" --no-playlist -- \"" + link + b"\"' as an internal or external command, or batch script.")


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


FAIL, FAIL2 = b"https://youtu.be/fail", b"https://youtu.be/fail-again"  # the stand-in fails them
LONGEST = b"https://youtu.be/" + b"a" * 917
TOO_LONG_REFUSED = b"fernhollow_tracks: link refused: " + TOO_LONG + b": "
ZERO_BYTE_REFUSED = b"fernhollow_tracks: link refused: " + ZERO_BYTE + b": "
ONE_OF_ONE_REFUSED = listed(b"1 of 1 link failed, 1 of them refused as said above")
ONE_OF_TWO_REFUSED = listed(b"1 of 2 links failed, 1 of them refused as said above")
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
         [P, b"", P, b"", P],
         [missing(A), missing(B), *listed(b"2 of 2 links failed; paste these to try again:", A, B)], 1,
         standin=False),
    Case("a failed run sets the exit status", FAIL + b" " + A + b"\n", [FAIL, A],
         [P, b"", P, dl(A), b"", P],
         [failed(FAIL), *listed(b"1 of 2 links failed; paste these to try again:", FAIL)], 1),

    # When the input ends, the links that failed, to be pasted again: those
    # whose download failed, in the order given, and how many were refused,
    # whose lines stand above.
    Case("the links that failed", b" ".join([A, FAIL, b"x\0y", B, FAIL2, b"https://youtu.be/\x01fail"]) + b"\n",
         [A, FAIL, B, FAIL2, b"https://youtu.be/\x01fail"],
         [P, dl(A), b"", P, b"", P, P, dl(B), b"", P, b"", P, b"", P],
         [failed(FAIL), refused(ZERO_BYTE, b"x\0y"), failed(FAIL2), failed(b"https://youtu.be/\x01fail"),
          *listed(b"4 of 6 links failed, 1 of them refused as said above; paste these to try again:", FAIL, FAIL2,
                  b"https://youtu.be/\x01fail")], 1),

    # Links that look like options reach the downloader as links.
    Case("option-like links", b"-x --batch-file=- " + A + b"\n", [b"-x", b"--batch-file=-", A],
         [P, dl(b"-x"), b"", P, dl(b"--batch-file=-"), b"", P, dl(A), b"", P]),

    # Too long: refused once, consumed whole, the next link runs.
    Case("935 characters", LONGEST + b"a " + A + b"\n", [A], [P, P, dl(A), b"", P],
         [TOO_LONG_REFUSED + b"https://youtu.be/" + b"a" * 59 + b"...", *ONE_OF_TWO_REFUSED], 1),
    Case("5000 characters", b"x" * 5000 + b"\n" + A + b"\n", [A], [P, P, dl(A), b"", P],
         [TOO_LONG_REFUSED + b"x" * 76 + b"...", *ONE_OF_TWO_REFUSED], 1),
    Case("too long at the end of input", b"x" * 2000, [], [P, P],
         [TOO_LONG_REFUSED + b"x" * 76 + b"...", *ONE_OF_ONE_REFUSED], 1),

    # Bytes the command line cannot carry.
    Case("zero byte", b"https://youtu.be/a\0b " + A + b"\n", [A], [P, P, dl(A), b"", P],
         [ZERO_BYTE_REFUSED + b"https://youtu.be/a\\x00b", *ONE_OF_TWO_REFUSED], 1),
    # A control character, which could drive the terminal, is shown as \xNN.
    Case("escape character in a refused link", b"https://youtu.be/\x1b[2Ja\0b\n", [], [P, P],
         [ZERO_BYTE_REFUSED + b"https://youtu.be/\\x1B[2Ja\\x00b", *ONE_OF_ONE_REFUSED], 1),
    # A refused word is named whole up to 80 bytes, else cut after 76, or
    # fewer, at the start of a character.
    Case("a refused word of 80 bytes", b"https://youtu.be/" + b"a" * 62 + b"\0\n", [], [P, P],
         [ZERO_BYTE_REFUSED + b"https://youtu.be/" + b"a" * 62 + b"\\x00", *ONE_OF_ONE_REFUSED], 1),
    Case("a refused word of 81 bytes", b"https://youtu.be/" + b"a" * 63 + b"\0\n", [], [P, P],
         [ZERO_BYTE_REFUSED + b"https://youtu.be/" + b"a" * 59 + b"...", *ONE_OF_ONE_REFUSED], 1),
    Case("a refused word cut before a character of three bytes",
         b"https://x.test/" + b"a" * 60 + "€bbbbb".encode() + b"\0\n", [], [P, P],
         [ZERO_BYTE_REFUSED + b"https://x.test/" + b"a" * 60 + b"...", *ONE_OF_ONE_REFUSED], 1),
    Case("a refused word cut before a character of four bytes",
         b"https://x.test/" + b"a" * 58 + "🎵yyyy".encode() + b"\0\n", [], [P, P],
         [ZERO_BYTE_REFUSED + b"https://x.test/" + b"a" * 58 + b"...", *ONE_OF_ONE_REFUSED], 1),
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
         per_platform([], [refused(NOT_UTF8, b"\xef\xbb" + A), *ONE_OF_ONE_REFUSED]), per_platform(0, 1)),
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
    per_platform([], [*(refused(EXPAND + ref, link) for link, ref in CMD_REFERENCES),
                      *listed(b"8 of 8 links failed, 8 of them refused as said above")]),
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
    assert r.outcome() == expected([P, b"", P, b"", P],
                                   [why, why, *listed(b"2 of 2 links failed; paste these to try again:", A, B)], 1, [])


def test_random_tokens_arrive_intact_or_are_refused(console):
    check_random_tokens(console, 300 if WINE else 1000)


def test_the_failed_links_pasted_again_run_exactly_those(console):
    """The lines of the list, selected and pasted at the prompt, are those
    links again, and no other word."""
    sent = [A, FAIL, b"x\0y", B, FAIL2, b"y" * 935]
    said = console(b"\n".join(sent) + b"\n").stderr.split(b"\n")
    pasted = said[said.index(b"fernhollow_tracks: 4 of 6 links failed, 2 of them refused as said above; "
                             b"paste these to try again:") + 1:]
    assert console(b"\n".join(pasted)).runs == [args(FAIL), args(FAIL2)]


def test_a_list_longer_than_the_program_keeps(console):
    """The list keeps 1 MiB, of whole lines: the links that fail beyond are
    counted, and named only by yt-dlp's lines.  Each link here fills it
    fastest, its control characters shown as \\xNN, four bytes each: 286
    lines of 3,659 bytes fit."""
    links = [(b"https://youtu.be/fail-%03d-" % i).ljust(934, b"\x01") for i in range(300)]
    r = console(b"\n".join(links) + b"\n")
    assert r.stderr.split(b"\n")[300:] == [
        *listed(b"300 of 300 links failed; paste these to try again:", *links[:286]),
        b"fernhollow_tracks: and 14 more failed, more than this list keeps; yt-dlp's lines above name them", b""]
    assert (r.status, len(r.runs)) == (1, 300)
