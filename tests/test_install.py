"""The program as a command on PATH with a manual page, and removing all
that start made: start --install and start --uninstall, by root with the
tools that start fetched from a release server on 127.0.0.1, and by a user
who is not root, in throwaway homes; the manual page itself; and cmake
--install.

FT_CHECKOUT names the checkout, FT_PROGRAM the built program, FT_STANDIN_DIR
the stand-in yt-dlp's folder."""

import os
import subprocess
from pathlib import Path

from conftest import files_below, need
from dialogue import FORMAT, OUTPUT, P, TITLE, ZERO_BYTE, args, listed, refused
from program import PROGRAM, read_runs, standin_env
from releases import CHECKOUT, NOBODY, good_release, script, user

PAGE = Path(CHECKOUT) / "docs/fernhollow_tracks.1"


def start(checkout, *arguments, env, cwd, prefix=()):
    """Runs checkout's start with arguments; returns (stdout, stderr lines,
    status)."""
    p = subprocess.run([*prefix, "sh", str(checkout / "start"), *arguments], capture_output=True, cwd=cwd,
                       env=env, timeout=600, stdin=subprocess.DEVNULL)
    return p.stdout.decode(), p.stderr.decode().splitlines(), p.returncode


def shown_by_man(env, cwd, prefix=()):
    """What man fernhollow_tracks shows, as plain text, as man finds the
    page for the folders on PATH."""
    need("man")
    p = subprocess.run([*prefix, "man", "fernhollow_tracks"], capture_output=True, cwd=cwd, timeout=60,
                       env={**{name: value for name, value in env.items() if name != "MANPATH"},
                            "MANPAGER": "cat", "MANWIDTH": "100"})
    return p.stdout.decode(), p.stderr.decode()


def not_on_path(bin):
    return (f"start: {bin} is not on your PATH, so the shell cannot find fernhollow_tracks there: add the line "
            f'export PATH="{bin}:$PATH" to your shell\'s start-up file (~/.profile, ~/.bashrc, ~/.zshrc) '
            "and open a new terminal")


def installed(bin, checkout):
    page = Path(bin).parent / "share/man/man1/fernhollow_tracks.1"
    return [f"start: installed the command, {bin}/fernhollow_tracks, a link to {checkout}/start",
            f"start: installed its manual page, {page}, a link to {checkout}/docs/fernhollow_tracks.1"]


def left(checkout, built, *more):
    return ([f"start: left {checkout}, the checkout, and the program built in its build-start/: remove them "
             "yourself if you wish" if built else f"start: left {checkout}, the checkout: remove it yourself if "
             "you wish",
             "start: left the downloads, in the fernhollow_tracks/ folders where you started the program: "
             "they are yours"] + list(more))


def test_root_installs_the_command_and_uninstall_removes_all_that_start_made(checkout, keys, server,
                                                                           tmp_path):
    """After a start that fetched yt-dlp and deno: the command by name in
    another folder, its page by man; then every file start made is gone,
    and what is left is said."""
    base, serve, requests = server
    serve(good_release(keys, tmp_path))
    env, run = user(tmp_path, base)
    assert run(checkout).status == 0
    bin, home = tmp_path / "bin", tmp_path / "home"
    config = home / ".config/yt-dlp/config"
    config.parent.mkdir(parents=True)
    config.write_text("--no-playlist\n")
    state = home / ".local/state/fernhollow_tracks"
    (state / "installed-with-apt-get").write_text("unzip\ncurl\nunzip\n")

    assert start(checkout, "--install", env=env, cwd=tmp_path) == \
        ("", installed(bin, checkout) + [not_on_path(bin)], 0)
    # Again: nothing changes.
    page = tmp_path / "share/man/man1/fernhollow_tracks.1"
    assert start(checkout, "--install", env=env, cwd=tmp_path) == \
        ("", [f"start: {bin}/fernhollow_tracks, the command, is in place already",
              f"start: {page}, its manual page, is in place already", not_on_path(bin)], 0)

    on_path = dict(env, PATH=f"{bin}:{env['PATH']}")
    elsewhere = tmp_path / "music"
    elsewhere.mkdir()
    p = subprocess.run(["fernhollow_tracks"], capture_output=True, cwd=elsewhere, env=on_path, timeout=600,
                       stdin=subprocess.DEVNULL)
    assert (p.stdout.decode(), p.stderr.decode(), p.returncode) == (P.decode() + "\n", "", 0)
    shown, said = shown_by_man(on_path, elsewhere)
    assert "fernhollow_tracks — fetch the audio of videos, a link at a time, with yt-dlp" in shown, said

    out, err, status = start(checkout, "--uninstall", env=env, cwd=elsewhere)
    assert (out, err, status) == ("", [
        f"start: removed the command, {bin}/fernhollow_tracks",
        f"start: removed its manual page, {page}",
        f"start: removed yt-dlp, {bin}/yt-dlp",
        f"start: removed deno, {bin}/deno",
        f"start: removed {tmp_path}/lib/fernhollow_tracks, where start unpacks yt-dlp",
        f"start: removed {state}, what start knew of what it installed"]
        + left(checkout, True, f"start: left {config}, yt-dlp's configuration file: it is yours",
               "start: left the packages that apt-get installed for fernhollow_tracks, which other programs "
               "may need too: curl unzip; to remove them: apt-get remove curl unzip"), 0)
    assert [files_below(folder) for folder in (home, bin, tmp_path / "lib", tmp_path / "share")] == \
        [[".config/yt-dlp/config"], [], [], []]

    assert start(checkout, "--uninstall", env=env, cwd=elsewhere) == ("", [
        "start: nothing that start made is left for root to remove"]
        + left(checkout, True, f"start: left {config}, yt-dlp's configuration file: it is yours"), 0)


def test_a_user_installs_the_command_and_uninstall_leaves_nothing(place):
    """A user who is not root, in a checkout of root's, which start builds
    in the user's ~/.cache: the command by name, its page by man, and after
    --uninstall nothing of the project's in the home."""
    checkout = place.checkout(0)
    bin, home = place.bin(NOBODY), place.home(NOBODY)
    out, err, status = place.run(["sh", str(checkout / "start"), "--install"], NOBODY)
    assert (out, err.splitlines(), status) == ("", installed(bin, checkout) + [not_on_path(bin)], 0)

    on_path = f"{bin}:{place.top}/oldbin:/usr/bin:/bin"
    out, err, status = place.run(["fernhollow_tracks"], NOBODY, PATH=on_path)
    assert (out, status) == (P.decode() + "\n", 0), err
    shown, said = shown_by_man(place.environment(NOBODY, PATH=on_path), place.top / "music",
                               prefix=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"])
    assert "fernhollow_tracks — fetch the audio of videos, a link at a time, with yt-dlp" in shown, said

    out, err, status = place.run(["sh", str(checkout / "start"), "--uninstall"], NOBODY)
    cache = home / ".cache/fernhollow_tracks"
    assert (out, err.splitlines(), status) == ("", [
        f"start: removed the command, {bin}/fernhollow_tracks",
        f"start: removed its manual page, {home}/.local/share/man/man1/fernhollow_tracks.1",
        f"start: removed {cache}, where start built checkouts not yours"] + left(checkout, False), 0)
    assert files_below(home) == []


def test_a_users_own_files_of_those_names_are_left_as_they_are(place):
    """A command of the user's own named fernhollow_tracks, and a yt-dlp that
    start did not install, in the folder where start would put its own."""
    checkout = place.checkout(0)
    bin = place.bin(NOBODY)
    bin.mkdir(parents=True)
    own = {name: script(bin / name, f"#!/bin/sh\necho {name} of the user's own\n").read_text()
           for name in ("fernhollow_tracks", "yt-dlp")}
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(place.home(NOBODY))], check=True)

    out, err, status = place.run(["sh", str(checkout / "start"), "--install"], NOBODY)
    assert (out, err.splitlines(), status) == ("", [
        f"start: {bin}/fernhollow_tracks is not start's, so it is left as it is, and the command is not "
        "installed"], 1)
    out, err, status = place.run(["sh", str(checkout / "start"), "--uninstall"], NOBODY)
    assert (out, err.splitlines(), status) == ("", [
        f"start: left {bin}/fernhollow_tracks: start did not make it",
        f"start: left {bin}/yt-dlp: start did not make it",
        "start: nothing that start made is left for nobody to remove"] + left(checkout, False), 0)
    assert {path.name: path.read_text() for path in bin.iterdir()} == own


def test_the_manual_page_is_clean_and_says_what_the_program_says(tmp_path):
    """mandoc finds nothing to fault, and the page, as man renders it, shows
    the prompt, the command line, a refusal and the links that failed as a
    run of the program prints and passes them."""
    need("mandoc")
    lint = subprocess.run(["mandoc", "-Tlint", str(PAGE)], capture_output=True, text=True)
    # A note on this machine's index of pages, which lists no yt-dlp(1)
    # until makewhatis runs, is none on the page.
    faults = [line for line in (lint.stdout + lint.stderr).splitlines() if "mandoc.db" not in line]
    assert (faults, lint.returncode) == ([], 0)

    log = tmp_path / "runs.log"
    word = b"https://x/a\0b"
    p = subprocess.run([PROGRAM], input=word + b" https://youtu.be/aaaa\n", capture_output=True, cwd=tmp_path,
                       env=standin_env(log), timeout=60)
    (arguments,) = read_runs(log)
    assert arguments[:-1] == args(b"")[:-1]
    assert p.stderr.splitlines() == [refused(ZERO_BYTE, word),
                                     *listed(b"1 of 2 links failed, 1 of them refused as said above")]

    need("man")
    shown = subprocess.run(["man", "-l", str(PAGE)], capture_output=True, check=True,
                           env=dict(os.environ, MANPAGER="cat", MANWIDTH="200")).stdout
    shown = b" ".join(shown.split())  # the words, however lines break
    assert P.strip() in shown
    assert b" \\ ".join([b'exec yt-dlp --parse-metadata "' + TITLE + b'"', b'--output "' + OUTPUT + b'"',
                          b'-f "' + FORMAT + b'"', b"--no-playlist -- 'link'"]) in shown
    assert refused(ZERO_BYTE, word) in shown
    # Its example of the links that failed, as the program says them.
    assert b"fernhollow_tracks: 2 of 40 links failed; paste these to try again:" in shown
    for said in (b"fernhollow_tracks: cannot read standard input: ", b"fernhollow_tracks: cannot write standard "
                 b"output: "):
        assert said in shown


def test_cmake_install_puts_the_program_its_page_and_its_licence(tmp_path):
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", CHECKOUT, "-B", str(build), "-DFERNHOLLOW_TESTS=OFF"], check=True,
                   capture_output=True)
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path / "usr")], check=True,
                   capture_output=True)
    assert files_below(tmp_path / "usr") == [
        "bin/fernhollow_tracks", "share/doc/fernhollow_tracks/LICENSE", "share/doc/fernhollow_tracks/README.md",
        "share/man/man1/fernhollow_tracks.1"]
    assert (tmp_path / "usr/share/man/man1/fernhollow_tracks.1").read_bytes() == PAGE.read_bytes()
