"""Downloads with the real yt-dlp from a small HTTP server on 127.0.0.1
(media_server).

FT_PROGRAM names the program, FT_YTDLP the real yt-dlp, FT_START the
script that builds and starts the program."""

import os
import signal
import subprocess

import pytest

from conftest import PROGRAM, as_sh, ctrl_c_during, downloads, without_proxies

YTDLP = os.environ.get("FT_YTDLP", "")
START = os.environ.get("FT_START", "")


def user_env(tmp_path):
    """The real yt-dlp first on the path, and no settings of this machine's
    user or proxies in the way."""
    home = tmp_path / "home"
    home.mkdir()
    env = without_proxies()
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_CACHE_HOME=str(home / ".cache"),
               PATH=os.path.dirname(YTDLP) + os.pathsep + os.environ["PATH"])
    return env


def test_real_downloads_errors_and_exit_status(media_server, tmp_path):
    base, media, requests = media_server
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    query = "/Evening%20Song.mpd?list=PL1&t=42s&q=a?b"
    links = [base + query,
             base + "/Morning%20Song.mpd",
             base + "/No%20Opus.mpd",
             base + "/gone.mpd",
             base + "/Night%20Song.mpd"]
    p = subprocess.run([PROGRAM], input="\n".join(links).encode() + b"\n",
                       capture_output=True, cwd=cwd, env=user_env(tmp_path), timeout=300)
    out, err = p.stdout.decode(), p.stderr.decode()

    assert downloads(cwd) == {"Evening Song.webm": media["Evening Song"],
                              "Morning Song.webm": media["Morning Song"],
                              "Night Song.webm": media["Night Song"]}, out + err
    assert query[1:] in requests
    assert "ERROR: [generic] No Opus: Requested format is not available" in err
    assert "HTTP Error 404" in err
    # Each link has its prompt, and the one after the two errors still downloads.
    cycles = out.split("Enter youtube link : \n")
    assert len(cycles) == len(links) + 2 and cycles[0] == "" and cycles[-1] == ""
    assert "Destination: ./fernhollow_tracks/Night Song.webm" in cycles[5]
    assert p.returncode == 1


def test_start_script_downloads_into_the_current_folder(media_server, tmp_path):
    base, media, _ = media_server
    cwd = tmp_path / "somewhere"
    cwd.mkdir()
    # Debian's yt-dlp serves here; start is told not to fetch a newer one.
    env = dict(user_env(tmp_path), FERNHOLLOW_NO_FETCH="1", FERNHOLLOW_BIN=str(tmp_path / "bin"))
    p = subprocess.run(["sh", START], input=(base + "/Evening%20Song.mpd\n").encode(),
                       capture_output=True, cwd=cwd, env=env, timeout=600)
    assert downloads(cwd) == {"Evening Song.webm": media["Evening Song"]}, p.stderr.decode()
    assert p.returncode == 0


@pytest.mark.parametrize("shell", ["dash", "bash"])
def test_ctrl_c_during_a_download_ends_the_program(media_server, tmp_path, shell):
    """Ctrl-C, sent to the process group as a terminal does, while the
    first of two links downloads: yt-dlp stops, and so does the program,
    by the signal, before the second link.  bash execs yt-dlp, which
    catches Ctrl-C and exits with 1."""
    base, _, requests = media_server
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    out, err, status = ctrl_c_during(
        [*as_sh(shell), PROGRAM], f"{base}/Slow%20Song.mpd {base}/Evening%20Song.mpd\n".encode(),
        lambda: "Slow-Song.webm" in requests, 0.5, cwd=cwd, env=user_env(tmp_path))
    assert status == -signal.SIGINT, err.decode()
    assert "ERROR: Interrupted by user" in err.decode()
    assert out.decode().count("Enter youtube link : ") == 1
    assert not any(path.startswith("Evening") for path in requests)
