"""Runs the built program as a user does: bytes on standard input; standard
output, standard error, exit status and the stand-in downloader's record of
its arguments out.  FT_PROGRAM names the program, FT_STANDIN_DIR the folder
of the stand-in yt-dlp; under wine (wine.py), a Windows build.

console runs it once with input given whole; interrupt() sends it a
signal once it is ready for one, as a terminal, a supervisor or kill
would."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

import pytest

from conftest import files_below, wait_until
from namespaces import child_of
from wine import WINE, WINE_RUN, windows_path

PROGRAM = os.environ.get("FT_PROGRAM", "")
STANDIN_DIR = os.environ.get("FT_STANDIN_DIR", "")


@dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int
    runs: list  # one list of arguments for each downloader run
    files: list  # the files below the working folder afterwards, by relative path

    def outcome(self):
        """Everything a case compares, in one value, so that a failure shows
        the whole of it at once."""
        return {"stdout": self.stdout.decode("latin-1").split("\n"),
                "stderr": self.stderr.decode("latin-1").split("\n"),
                "status": self.status, "runs": self.runs, "files": self.files}


def read_runs(log):
    if not os.path.exists(log):
        return []
    with open(log, "rb") as f:
        records = f.read().split(b"\n")
    assert records[-1] == b"", "the last run record is cut short"
    return [record.split(b"\0")[:-1] for record in records[:-1]]


def standin_env(log):
    """The environment of a Linux run whose yt-dlp is the stand-in, which
    records its runs in log."""
    return dict(os.environ, STANDIN_LOG=str(log), PATH=STANDIN_DIR + os.pathsep + os.environ["PATH"])


def compiled_locales(folder, locales):
    """Compiles each locale of locales, {name: (source, charmap)}, with
    localedef into folder, for LOCPATH, and checks that each is in force
    with its own encoding, so that no case can pass under the C locale."""
    for name, (source, charmap) in locales.items():
        made = subprocess.run(["localedef", "--no-warnings=ascii", "-i", source, "-f", charmap,
                               str(folder / name)], capture_output=True, text=True)
        assert made.returncode == 0, f"localedef {name}: {made.stdout}{made.stderr}" \
            " (Debian: apt-get install locales)"
        shown = subprocess.run(["locale", "charmap"], capture_output=True, text=True,
                               env=dict(os.environ, LOCPATH=str(folder), LC_ALL=name))
        assert shown.stdout.strip() == charmap and shown.stderr == "", shown
    return str(folder)


@pytest.fixture
def console(tmp_path, wine_env):
    """console(stdin, standin=True, wrap=(), extra_env=None, program=None,
    stdout=subprocess.PIPE, child=None) runs the program (or another build
    of it) once, after the command wrap (under wine, a Windows command) and
    with extra_env added to its environment, in a fresh working folder that
    holds one file, existing.webm, and returns a Result.  stdin is the bytes
    typed, or a file to read from; stdout, where standard output goes;
    child, a function that the child process calls before it starts the
    program, to close a file or ignore a signal.
    console.cmd_alters(texts, extra_env) tells which texts cmd.exe would
    alter in such a run under wine."""
    log = str(tmp_path / "runs.log")

    def environment(search, extra_env):
        if WINE:
            env = dict(wine_env, STANDIN_LOG=log, WINEPATH=windows_path(search))
        elif search == STANDIN_DIR:
            env = standin_env(log)
        else:
            env = dict(os.environ, STANDIN_LOG=log, PATH=search)
        env.update(extra_env or {})
        return env

    def run(stdin, standin=True, timeout=600, wrap=(), extra_env=None, program=None, stdout=subprocess.PIPE,
            child=None):
        cwd = tmp_path / "cwd"
        # A test's second run starts afresh too.
        shutil.rmtree(cwd, ignore_errors=True)
        if os.path.exists(log):
            os.remove(log)
        cwd.mkdir()
        (cwd / "existing.webm").write_bytes(b"")
        # Without the stand-in, the search path is one empty folder.
        search = STANDIN_DIR
        if not standin:
            search = str(tmp_path / "empty")
            os.makedirs(search, exist_ok=True)
        argv = [*(WINE_RUN if WINE else []), *wrap, program or PROGRAM]
        typed = isinstance(stdin, bytes)
        p = subprocess.run(argv, input=stdin if typed else None, stdin=None if typed else stdin, stdout=stdout,
                           stderr=subprocess.PIPE, preexec_fn=child, cwd=cwd, env=environment(search, extra_env),
                           timeout=timeout)
        out, err = p.stdout or b"", p.stderr
        if WINE:
            out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
        return Result(out, err, p.returncode, read_runs(log), files_below(cwd))

    def cmd_alters(texts, extra_env=None):
        """Which of texts the real cmd.exe, under wine in the environment of
        such a run, alters between double quotes: each is run as the command
        line of a cmd /c of its own, echo "text", as the program's command
        line is run.  A character that is no printable ASCII stands as # in
        the text asked about: no variable's name holds one, and the console's
        code page, through which cmd.exe reads a file, could not carry it."""
        asked = tmp_path / "asked"
        asked.mkdir(exist_ok=True)
        shown = [b'"' + re.sub(rb"[^\x20-\x7e]", b"#", text) + b'"' for text in texts]
        # A batch file turns %% into %, and so hands each cmd /c the text
        # as it is, to expand as a command line.
        (asked / "ask.bat").write_bytes(b"".join(b"@cmd /c echo " + line.replace(b"%", b"%%") + b"\r\n"
                                                 for line in shown))
        said = subprocess.run([*WINE_RUN, "cmd", "/c", "ask.bat"], capture_output=True, check=True,
                              cwd=asked, env=environment(STANDIN_DIR, extra_env)).stdout.split(b"\r\n")
        assert len(said) == len(texts) + 1, said
        return [echoed != line for echoed, line in zip(said, shown)]
    run.cmd_alters = cmd_alters
    return run


def interrupt(argv, stdin, ready, sig=signal.SIGINT, to="job", settle=0, on_exit=lambda: None, **popen):
    """Starts argv as a job of its own, a process group, writes stdin, and
    waits until ready(the standard output so far) is true, then settle
    seconds.  Then it sends sig: to the whole job, as a terminal sends
    Ctrl-C ("job"); to argv's own process alone ("process"); or to the one
    child of argv's process ("child"), the program that unshare or nsenter
    started.  Then it ends the input, and calls on_exit() the moment argv's
    own process has ended, before its output is read to the end, which
    what it started may still hold open.  Returns (stdout, stderr,
    status)."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         process_group=0, **popen)
    out, err = [], []
    readers = [threading.Thread(target=read_into, args=pair, daemon=True)
               for pair in ((p.stdout, out), (p.stderr, err))]
    for reader in readers:
        reader.start()
    try:
        try:
            p.stdin.write(stdin)
            p.stdin.flush()
        except BrokenPipeError:
            pass
        wait_until(lambda: ready(b"".join(out)), "what was to be signalled to be ready",
                   lambda: b"".join(out) + b"".join(err))
        time.sleep(settle)
        if to == "job":
            os.killpg(p.pid, sig)
        else:
            os.kill(child_of(p.pid) if to == "child" else p.pid, sig)
        p.stdin.close()
        p.wait(timeout=30)
        on_exit()
        for reader in readers:
            reader.join(30)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    return b"".join(out), b"".join(err), p.returncode


def read_into(stream, chunks):
    for chunk in iter(lambda: stream.read1(65536), b""):
        chunks.append(chunk)
