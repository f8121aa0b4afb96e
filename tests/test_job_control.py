"""The program as a job of an interactive shell, as people run it: bash and
dash in a terminal that tmux makes, the program started at the shell's
prompt, keys typed.  Whatever the terminal and the shell do to the job
(Ctrl-Z, bg, fg, Ctrl-C, kill %1, a question at the terminal) reaches the
download as it reaches the program.  Each case ends with nothing left
running that it started, and the terminal's modes as they were.

A download that asks is the stand-in, which asks as yt-dlp does, or the
real yt-dlp (FT_YTDLP) with --username in its configuration file, which
then asks for the password before it fetches from media_server."""

import os
import shlex
import signal
import time
from dataclasses import dataclass

import pytest

from conftest import need, wait_until, without_proxies
from dialogue import A
from program import PROGRAM, STANDIN_DIR, read_runs
from terminal import Terminal

YTDLP = os.environ.get("FT_YTDLP", "")
# How each shell is started, as a user's login would, less its start-up files.
INTERACTIVE = {"bash": ["/bin/bash", "--norc", "--noprofile", "-i"], "dash": ["/bin/dash", "-i"]}
PS1 = "sh> "
PROMPT = "Enter youtube link :"  # as the terminal shows it


@dataclass
class Asker:
    """A download that asks at the terminal: the link, given the media
    server's address, the question, and a line shown once the answer is
    taken."""
    link: object
    question: str
    answered: str


ASKERS = {
    "stand-in": Asker(lambda base: "https://youtu.be/ask", "Password:", "[ask] secret"),
    "yt-dlp": Asker(lambda base: base + "/Evening%20Song.mpd", "Type account password and press [Return]:",
                    "Evening Song.webm"),
}


def idle(terminal, seconds=60):
    """Waits until the shell prompts for a command again."""
    wait_until(lambda: terminal.screen()[-1:] == [PS1.rstrip()], "the shell's prompt", terminal.screen, seconds)


def status(terminal):
    """The exit status of the last command, as the shell says it."""
    said = len([line for line in terminal.screen() if line.startswith("status ")])
    terminal.type("echo status $?")
    terminal.wait_for("status ", said + 1)
    idle(terminal)
    return int([line for line in terminal.screen() if line.startswith("status ")][-1].split()[1])


def started_by(marker):
    """Every process whose environment holds marker, as /proc says:
    {pid: (its name, state)}, where state "T" is stopped."""
    seen = {}
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if marker.encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/stat") as f:
                comm, rest = f.read().split(" (", 1)[1].rsplit(") ", 1)
        except OSError:  # gone, or not this user's to read
            continue
        seen[int(name)] = (comm, rest.split()[0])
    return seen


@pytest.fixture
def job(tmp_path, request):
    """job(asker=None, command=None) starts a terminal whose command is
    the interactive shell of the test's parameter, or command, with the
    program on PATH as fernhollow_tracks, in a working folder of its own,
    and yields it, a Terminal with the stand-in's log as .log and the
    processes that the case left running as .left().  With an asker of
    the real yt-dlp, that yt-dlp comes first on PATH and asks, and the
    media server stands at .base.  Afterwards it checks that nothing the
    case started runs on, and that the terminal's modes are as they were
    once the shell first prompted."""
    need("tmux")
    opened = []

    def start(asker=None, command=None):
        (tmp_path / "cwd").mkdir()
        (tmp_path / "bin").mkdir()
        os.symlink(PROGRAM, tmp_path / "bin" / "fernhollow_tracks")
        home, marker = tmp_path / "home", f"FT_JOB={tmp_path}"
        env = dict(without_proxies(), HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), TERM="xterm",
                   SHELL="/bin/sh", PS1=PS1, STANDIN_LOG=str(tmp_path / "runs.log"), FT_JOB=str(tmp_path),
                   PATH=os.pathsep.join([str(tmp_path / "bin"), STANDIN_DIR, os.environ["PATH"]]))
        env.pop("ENV", None)
        base = None
        if asker is ASKERS["yt-dlp"]:
            need("/usr/bin/yt-dlp")
            base = request.getfixturevalue("media_server")[0]
            (home / ".config/yt-dlp").mkdir(parents=True)
            (home / ".config/yt-dlp/config").write_text("--username someone\n")
            env["PATH"] = os.pathsep.join([str(tmp_path / "bin"), os.path.dirname(YTDLP), os.environ["PATH"]])
        if command is None:
            shell = request.node.callspec.params["shell"]
            need(INTERACTIVE[shell][0])
            command = INTERACTIVE[shell]
        terminal = Terminal(tmp_path, command, env)
        opened.append(terminal)
        terminal.log, terminal.base = tmp_path / "runs.log", base
        terminal.left = lambda: {pid: seen for pid, seen in started_by(marker).items()
                                 if str(pid) not in (terminal.server, terminal.pane)}
        if command is INTERACTIVE.get(request.node.callspec.params.get("shell")):
            idle(terminal)
            terminal.modes_before = terminal.modes()
        return terminal

    yield start
    for terminal in opened:
        try:
            wait_until(lambda: terminal.left() == {}, "nothing left running", terminal.left, 10)
            if hasattr(terminal, "modes_before"):
                assert terminal.modes() == terminal.modes_before
        finally:
            try:
                for pid in terminal.left():
                    os.kill(pid, signal.SIGKILL)
            finally:
                terminal.close()


def answered(terminal, asker):
    """Waits for the question, answers it, and waits for the answer to be
    taken."""
    terminal.wait_for(asker.question)
    terminal.type("secret")
    terminal.wait_for(asker.answered)


SHELLS = pytest.mark.parametrize("shell", INTERACTIVE)
ASKING = pytest.mark.parametrize("asker", ASKERS.values(), ids=ASKERS)


@SHELLS
@ASKING
def test_a_question_while_links_are_piped(job, shell, asker):
    """The question is yt-dlp's to ask at the terminal, whatever the
    program reads its links from."""
    terminal = job(asker)
    terminal.type(f"printf '%s\\n' {shlex.quote(asker.link(terminal.base))} | fernhollow_tracks")
    answered(terminal, asker)
    idle(terminal)
    assert status(terminal) == 0


@SHELLS
def test_stty_tostop_with_links_piped(job, shell):
    """With tostop, the terminal stops a job in the background that writes
    to it; the download, in the foreground with the program, writes as it
    goes."""
    terminal = job()
    terminal.type(f"stty tostop; printf '%s\\n' https://youtu.be/slow {A.decode()} | fernhollow_tracks; "
                  "echo status $?; stty -tostop")
    terminal.wait_for("status ")
    idle(terminal)
    assert [line for line in terminal.screen() if line.startswith(("[download]", "status"))] == [
        "[download] https://youtu.be/slow", f"[download] {A.decode()}", "status 0"]


def typed_at_the_program(terminal, link):
    terminal.type("fernhollow_tracks")
    terminal.wait_for(PROMPT)
    terminal.type(link)


def download_started(terminal):
    """Waits until the download runs.  Until then the program may not have
    read the link, which the terminal drops from its input at Ctrl-Z."""
    wait_until(lambda: "yt-dlp" in {name for name, _ in terminal.left().values()}, "the download to start",
               terminal.screen)


def the_shell_answers(terminal):
    """Waits for the shell's prompt, and for a command typed there to run."""
    idle(terminal)
    terminal.type("echo ready-$((6 * 7))")
    terminal.wait_for("ready-42")


@SHELLS
@ASKING
def test_ctrl_z_while_the_download_asks_then_fg(job, shell, asker):
    """Ctrl-Z stops the whole job and gives the shell its terminal back; fg
    goes on with the question."""
    terminal = job(asker)
    typed_at_the_program(terminal, asker.link(terminal.base))
    terminal.wait_for(asker.question)
    terminal.press("C-z")
    the_shell_answers(terminal)
    terminal.type("fg")
    time.sleep(0.5)
    answered(terminal, asker)
    terminal.wait_for(PROMPT, 2)
    terminal.press("C-d")
    idle(terminal)
    assert status(terminal) == 0


@SHELLS
@ASKING
def test_ctrl_z_then_bg_then_a_question_then_fg(job, shell, asker):
    """In the background the job stops where the download asks, until fg.
    The download took the terminal's modes in the background, where they
    may be those of the shell's line editor, in which Enter gives no line
    feed: the answer ends with Ctrl-J, as it must for any program that
    asks so, and the program ends with Ctrl-C."""
    terminal = job(asker)
    link = asker.link(terminal.base)
    typed_at_the_program(terminal, "https://youtu.be/slow-ask" if asker is ASKERS["stand-in"] else link)
    download_started(terminal)
    terminal.press("C-z")
    the_shell_answers(terminal)
    terminal.type("bg")
    wait_until(lambda: "T" in {state for _, state in terminal.left().values()}, "the job to stop",
               terminal.screen)
    terminal.type("fg")
    terminal.wait_for(asker.question)
    time.sleep(0.5)
    terminal.type("secret", then="C-j")
    terminal.wait_for(asker.answered)
    terminal.wait_for(PROMPT, 2)
    terminal.press("C-c")
    idle(terminal)
    assert status(terminal) == 128 + signal.SIGINT


@SHELLS
def test_the_download_reads_the_terminal_that_the_program_reads(job, shell):
    """What is typed while the download runs is the download's to read, on
    its standard input, as it is for a command that a shell starts."""
    terminal = job()
    typed_at_the_program(terminal, "https://youtu.be/stdin")
    download_started(terminal)
    terminal.type("abc")
    terminal.press("C-d")
    terminal.wait_for("[stdin] 4 bytes")
    terminal.wait_for(PROMPT, 2)
    terminal.press("C-d")
    idle(terminal)
    assert status(terminal) == 0


@SHELLS
def test_ctrl_z_where_no_shell_can_continue_the_job(job, shell):
    """In script -qc, as over ssh -t, the job is a process group that no
    shell controls, which the system does not stop at Ctrl-Z: the download
    goes on."""
    terminal = job()
    terminal.type("script -qc fernhollow_tracks /dev/null")
    terminal.wait_for(PROMPT)
    terminal.type("https://youtu.be/slow")
    wait_until(terminal.log.exists, "the download to start", terminal.screen)
    terminal.press("C-z")
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        assert "T" not in {state for _, state in terminal.left().values()}, terminal.left()
    terminal.wait_for(PROMPT, 2)
    terminal.press("C-d")
    idle(terminal)
    assert status(terminal) == 0


@ASKING
def test_as_the_terminals_own_command(job, asker):
    """tmux starts the program in place of a shell, with SIGTTIN and
    SIGTTOU ignored."""
    terminal = job(asker, command=["fernhollow_tracks"])
    terminal.wait_for(PROMPT)
    terminal.type(asker.link(terminal.base))
    answered(terminal, asker)
    terminal.wait_for(PROMPT, 2)
    terminal.press("C-d")
    wait_until(lambda: terminal.left() == {}, "the program to end", terminal.screen)


@SHELLS
def test_kill_9_of_the_job(job, shell):
    """A list run in the background, and killed."""
    terminal = job()
    terminal.type("printf '%s\\n' https://youtu.be/sleep | fernhollow_tracks &")
    wait_until(terminal.log.exists, "the download to start", terminal.screen)
    terminal.type("kill -9 %1")
    wait_until(lambda: terminal.left() == {}, "the whole job to end", terminal.left, 10)


@SHELLS
def test_timeout_s_kill(job, shell):
    terminal = job()
    terminal.type("printf '%s\\n' https://youtu.be/sleep | timeout -s KILL 2 fernhollow_tracks")
    idle(terminal)
    assert status(terminal) == 128 + signal.SIGKILL
    wait_until(lambda: terminal.left() == {}, "the whole job to end", terminal.left, 10)


@SHELLS
def test_ctrl_c_with_a_helper_that_ignores_it(job, shell):
    """A helper that the download left running, as a script's "&" does,
    ignores Ctrl-C; the program ends by Ctrl-C once the download itself
    has ended, not when the helper does, 30 seconds later."""
    terminal = job()
    typed_at_the_program(terminal, "https://youtu.be/sleep-catch-helper")
    helper = terminal.log.with_name("runs.log.helper")
    wait_until(helper.exists, "the helper to start", terminal.screen)
    terminal.press("C-c")
    idle(terminal, seconds=10)
    try:
        assert status(terminal) == 128 + signal.SIGINT
        # The terminal echoes Ctrl-C as ^C.
        assert [line for line in terminal.screen() if "Interrupted" in line] == ["^CERROR: Interrupted by user"]
    finally:
        os.kill(int(helper.read_text()), signal.SIGKILL)
    assert len(read_runs(terminal.log)) == 1


@SHELLS
def test_the_links_that_failed_when_the_input_ends(job, shell):
    """Three links pasted, one failing, then Ctrl-D: the one that failed,
    ready to be pasted again."""
    terminal = job()
    terminal.type("fernhollow_tracks")
    terminal.wait_for(PROMPT)
    links = [A.decode(), "https://youtu.be/fail", "https://youtu.be/bbbb"]
    terminal.paste("".join(link + "\n" for link in links))
    terminal.wait_for(PROMPT, 4)
    terminal.press("C-d")
    idle(terminal)
    assert terminal.screen()[-3:] == ["fernhollow_tracks: 1 of 3 links failed; paste these to try again:",
                                      links[1], PS1.rstrip()]
    assert status(terminal) == 1
