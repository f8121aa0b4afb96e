"""What the program says and what reaches the downloader: the words that
the tests of the console dialogue share, and the checks that several of
them run.  Each compares a session's whole outcome (standard output,
standard error, exit status, every argument of every downloader run, the
working folder) in one assertion."""

import os
import random
import re
import signal
import time
from dataclasses import dataclass

from program import PROGRAM, Result, interrupt, read_runs, standin_env
from wine import PLATFORM, WINE

P = b"Enter youtube link : "
# The title as yt-dlp makes it fit for a file name, in a field of its own,
# which the file's name takes, cut to 200 bytes.
TITLE = b"%(title)S:%(file_title)s"
OUTPUT = {"linux": b"fernhollow_tracks/%(file_title).200B.%(ext)s",
          "windows": b"fernhollow_tracks\\%(file_title).200B.%(ext)s"}[PLATFORM]
# The audio stream of format 251, of the original language on a dubbed
# video, of the formats that are no HLS stream, which a live stream alone
# is (test_real_download.py asks yt-dlp which stream it gives).
FORMAT = b"(ba[format_id^=251][format_note*=original]/ba[format_note*=original]/251/ba[format_id^=251-])" \
    b"[protocol!*=m3u8]"
# Why a link is refused, as the line that refuses it says.
DOUBLE_QUOTE = b"it holds a double quote"
NOT_UTF8 = b"it is not valid UTF-8 text"
TOO_LONG = b"it is longer than 934 characters"
ZERO_BYTE = b"it holds a zero byte"
EXPAND = b"cmd.exe would expand "
A, B, C = b"https://youtu.be/aaaa", b"https://youtu.be/bbbb", b"https://youtu.be/cccc"
STORE = b"https://youtu.be/store"  # the stand-in stores a file as yt-dlp would
STORED = "fernhollow_tracks/Stored.webm"  # where, below the working folder


def per_platform(linux, windows):
    return {"linux": linux, "windows": windows}[PLATFORM]


def text(*lines):
    return b"".join(line + b"\n" for line in lines)


def dl(link):
    """What the stand-in prints for a link it was given."""
    return b"[download] " + link


def args(link):
    return [b"--parse-metadata", TITLE, b"--output", OUTPUT, b"-f", FORMAT, b"--no-playlist", b"--", link]


def expected(stdout, stderr, status, links, stored=()):
    """The outcome of a session that printed these lines and ran these
    links, with nothing new in the working folder but the files stored."""
    return Result(text(*stdout), text(*stderr), status, [args(link) for link in links],
                  sorted(["existing.webm", *stored])).outcome()


def shown(word):
    """A word as every line of the program shows it: each control character
    in it as \\xNN, which cannot move a terminal's cursor."""
    return re.sub(rb"[\x00-\x1f\x7f]", lambda m: b"\\x%02X" % m.group()[0], word)


def refused(why, word):
    """The line that refuses a word of at most 80 bytes, which it shows
    whole, for why.  The cut of a longer one is the console table's to
    show."""
    assert len(word) <= 80, word
    return b"fernhollow_tracks: link refused: " + why + b": " + shown(word)


def listed(head, *links):
    """The lines that the program says last: head, the line that says how
    many links failed, then each link as the list shows it."""
    return [b"fernhollow_tracks: " + head, *map(shown, links)]


def transcript(sent):
    """What a session prints and runs that sends each (link, why) of sent,
    where why is why the link is refused, or None for a link that reaches
    the downloader, which does not fail it: the arguments of expected()."""
    return session((link, why and refused(why, link)) for link, why in sent)


def session(sent):
    """transcript(), of each (link, the line that refuses it, or None)."""
    stdout, stderr, links, read = [P], [], [], 0
    for link, refusal in sent:
        read += 1
        if refusal:
            stdout.append(P)
            stderr.append(refusal)
        else:
            stdout += [dl(link), b"", P]
            links.append(link)
    if stderr:
        stderr += listed(b"%d of %d links failed, %d of them refused as said above"
                         % (len(stderr), read, len(stderr)))
    return stdout, stderr, 1 if stderr else 0, links


# Text the command processor would act on if it ever saw it outside quotes,
# each with the line that refuses it, or None where it arrives.  Nothing
# may run, expand or glob: the working folder must hold only existing.webm
# afterwards.  On Windows a link must be UTF-8 text, since yt-dlp takes
# characters, not bytes.
HOSTILE = [
    (b"$(touch${IFS}pwned)", None),
    (b"`touch${IFS}pwned`", None),
    (b"$HOME${PATH}$0$$", None),
    (b"'single'quotes'", None),
    (b"*", None),
    (b'"*"', per_platform(None, DOUBLE_QUOTE)),
    (b'";touch${IFS}pwned;"', per_platform(None, DOUBLE_QUOTE)),
    (b'\\";touch${IFS}pwned;\\"', per_platform(None, DOUBLE_QUOTE)),
    (b"x&echo.>pwned&|^()<>!PATH!;", None),
    (b"https://x.test/%20a%3D%3D?q=%25x", None),
    (b"https://x.test/%zz%/100%", None),
    (b"https://x.test/dir\\", None),
    (b"dir\\\\\\", None),
    (b"https://x.test/\xc3\xa9t\xe9\x80\xff\x01\x7f", per_platform(None, NOT_UTF8)),
    # In Big5, GBK, GB18030 and Shift-JIS a byte from 0x81 up followed by \
    # or ` is one character to bash and ksh93: a backslash that should
    # escape the next byte would be swallowed.
    (b"\xa4`touch${IFS}pwned;\xa4`", per_platform(None, NOT_UTF8)),
    (b"\x81\\$(touch${IFS}pwned)\xfe\\", per_platform(None, NOT_UTF8)),
    (b"\x95\\'\xe0'\\;touch${IFS}pwned;'", per_platform(None, NOT_UTF8)),
    # In GB18030 such a byte and a digit start a four-byte character.
    (b"x\x9d7", per_platform(None, NOT_UTF8)),
    (b"\x817'\x817'$(touch${IFS}pwned)\x817", per_platform(None, NOT_UTF8)),
    # Characters whose second byte is \ in Shift-JIS, a \ after them, and syntax.
    ("ソ表\\$(touch${IFS}pwned)&echo.>pwned&ソ\\".encode(), None),
]

HOSTILE_PIECES = [b'"', b"'", b"$", b"`", b"\\", b"%", b"!", b"^", b"&", b"|", b";", b"*",
                  b"-", b"%PATH%", b"%CD%", b"$(touch${IFS}pwned)", b";touch${IFS}pwned;",
                  b"`touch${IFS}pwned`", b"&echo.>pwned&", b'"&echo.>pwned&"']


SHELL_METACHARACTERS = b"\\`$\"'|&;<>()*?[]~#=%!{}^"
# Characters by script, from each of the code pages that Windows may run
# the command line in, some of whose second byte there is \, and some from
# none of them.
SCRIPTS = [[c.encode() for c in script]
           for script in ["éÆøß€", "ЖжλΩ", "日本語ソ表能淺許功", "한국어", "\u00a0\ufeff🎵"]]


def random_token(rng, text=False):
    """Any bytes but white space, mixed with pieces of command syntax, with lead bytes of double-byte
    encodings put before a shell metacharacter, and with characters of many
    scripts in UTF-8.  With text, as Windows takes links, the token is UTF-8
    text of one or two scripts, less the lead bytes, and most tokens hold
    neither a double quote nor a reference that cmd.exe expands, so that
    long ones can pass too; but one in ten has a random byte in place of
    another, which mostly makes it no text."""
    excluded = b" \t\n\v\f\r"
    alphabet = [bytes([b]) for b in range(1, 0x80 if text else 0x100) if b not in excluded]
    pieces, characters = HOSTILE_PIECES, sum(SCRIPTS, [])
    if text:
        characters = sum(rng.sample(SCRIPTS, rng.randint(1, 2)), [])
        if rng.random() < 0.7:
            pieces = [piece for piece in HOSTILE_PIECES
                      if b'"' not in piece and piece not in (b"%PATH%", b"%CD%")]
    size = rng.choice([rng.randint(1, 40), rng.randint(1, 934)])
    token = b""
    while len(token) < size:
        draw = rng.random()
        if draw < 0.2:
            token += rng.choice(pieces)
        elif draw < 0.4 and not text:
            token += bytes([rng.randint(0x81, 0xFE), rng.choice(SHELL_METACHARACTERS)])
        elif draw < 0.6:
            token += rng.choice(characters)
        else:
            token += rng.choice(alphabet)
    if not text:
        return token[:size]
    token = token[:size].decode("utf-8", "ignore").encode() or b"x"  # whole characters
    if rng.random() < 0.1:
        at = rng.randrange(len(token))
        token = token[:at] + bytes([rng.randint(0x80, 0xFF)]) + token[at + 1:]
    return token


def check_random_tokens(console, count, wrap=(), extra_env=None):
    """Sends count random tokens in one session: the links that reach the
    downloader are exactly the tokens, in order, less those that Windows
    refuses for a stated reason, which it says, each in a line; nothing
    else runs.  FT_SEED set to the seed printed first runs the same tokens
    again."""
    seed = int(os.environ.get("FT_SEED", time.time_ns() % 1000000))
    print(f"FT_SEED={seed}", flush=True)
    rng = random.Random(seed)
    tokens = [random_token(rng, text=bool(WINE)) for _ in range(count)]
    # A blank line first: at the very start of input a byte-order mark
    # would be dropped from the first token.
    r = console(b"\n" + b"\n".join(tokens) + b"\n", wrap=wrap, extra_env=extra_env)
    refusals = windows_refusals(console, tokens, r, extra_env) if WINE else [None] * count
    assert r.outcome() == expected(*session(zip(tokens, refusals)))


def windows_refusals(console, tokens, r, extra_env):
    """The line that refused each token on Windows, or None for one that
    reached the downloader, each checked against the
    real cmd.exe: a token that reached it is one that cmd.exe leaves as it
    is; one refused holds a double quote, or bytes that are no UTF-8 text,
    or a reference %NAME% that cmd.exe expands, as the line says.  The line
    shows the token whole, or, over 80 bytes, 73 to 76 of its bytes up to
    the start of a character, and "...".  The list that ends the session
    says how many were refused."""
    arrived = [run[-1] for run in r.runs]
    said = iter(r.stderr.split(b"\n"))
    reasons, lines = [], [None] * len(tokens)
    for token in tokens:
        if arrived[:1] == [token]:
            arrived.pop(0)
            reasons.append(None)
            continue
        line = next(said)
        assert line.startswith(b"fernhollow_tracks: link refused: "), (token, line)
        why, word = line[len(b"fernhollow_tracks: link refused: "):].split(b": ", 1)
        if len(token) > 80:
            kept = [n for n in range(73, 77) if word == shown(token[:n]) + b"..." and token[n] & 0xC0 != 0x80]
            assert kept, (token, line)
        else:
            assert word == shown(token), (token, line)
        reasons.append(why)
        lines[len(reasons) - 1] = line
    asked, altered = [], []
    for token, why in zip(tokens, reasons):
        if b'"' in token:
            assert why == DOUBLE_QUOTE, token
        elif not is_utf8(token):
            assert why == NOT_UTF8, token
        elif why is None:
            if token.count(b"%") >= 2:
                asked.append(token)
                altered.append(False)
        else:
            reference = why[len(EXPAND):]
            assert why.startswith(EXPAND) and re.fullmatch(rb"%[^%]+%", reference) \
                and reference in token, (token, why)
            # Windows' cmd.exe keeps =C: and =ExitCode and the like, as
            # %=ExitCode% shows; wine's keeps none.
            if not reference.startswith(b"%="):
                asked.append(reference)
                altered.append(True)
    assert console.cmd_alters(asked, extra_env) == altered, asked
    return lines


def is_utf8(token):
    try:
        token.decode()
    except UnicodeDecodeError:
        return False
    return True


def failed(link):
    """What the stand-in says of a link that it fails."""
    return b"ERROR: [generic] " + link + b": unable to download"


@dataclass
class Sent:
    """A signal sent to a session of the program, on Linux, and what the
    session shows then: sig is sent once ready(standard output so far,
    runs recorded so far) is true, then settle seconds, to whom interrupt()
    says, after the links, given on one line.  The stand-in, once it has
    written its record of a run, waits for the signal where its link says
    so."""
    name: str
    links: list
    sig: int
    ready: object
    to: str
    stdout: list  # lines
    stderr: list  # lines
    status: int
    runs: int  # how many downloads ran
    ended_first: bool = False  # a download caught the signal, and had ended when the program did
    settle: float = 0
    wrap: object = None  # wrap(stack): the argv before the program's, its clean-up put on the ExitStack
    child: object = None  # called in the child before the program starts: to ignore or block a signal


def downloading(n):
    """Ready once the nth download has started."""
    return lambda out, runs: len(runs) >= n


def prompted(n):
    """Ready once the program has prompted n times."""
    return lambda out, runs: out.count(P + b"\n") >= n


def check_sent(tmp_path, case, wrap=()):
    log, ended = tmp_path / "runs.log", tmp_path / "runs.log.ended"  # the stand-in makes ended as it ends
    seen_at_exit = []
    out, err, status = interrupt([*wrap, PROGRAM], b" ".join(case.links) + b"\n",
                                 lambda out: case.ready(out, read_runs(log)), case.sig, case.to, case.settle,
                                 lambda: seen_at_exit.append(ended.exists()), cwd=tmp_path, env=standin_env(log),
                                 preexec_fn=case.child)
    assert (out, err, status, len(read_runs(log)), seen_at_exit) == (
        text(*case.stdout), text(*case.stderr), case.status, case.runs, [case.ended_first])


CAUGHT = b"ERROR: Interrupted by user"  # what the stand-in says when it caught a signal
# Ctrl-C, sent to the whole job as a terminal does, while the first of two
# links downloads, to a downloader that dies of it; to one that catches
# it and exits 1, as the real yt-dlp does; and to one that then takes two
# seconds to end.  The program ends by it, once the downloader has ended,
# and the second link never runs.
CTRL_C = [Sent(f"Ctrl-C during a download, to a downloader that {how}", [link, A], signal.SIGINT, downloading(1),
               "job", [P], [*said, *listed(b"1 of 1 link failed, the last interrupted; paste these to try again:",
                                           link)], -signal.SIGINT, 1, bool(said))
          for how, link, said in [("dies of it", b"https://youtu.be/sleep", []),
                                  ("catches it", b"https://youtu.be/sleep-catch", [CAUGHT]),
                                  ("lingers", b"https://youtu.be/sleep-catch-linger", [CAUGHT])]]
