"""Downloads with the real yt-dlp from a small HTTP server on 127.0.0.1
(media_server), and with the user's configuration file of yt-dlp.

FT_PROGRAM names the program, FT_YTDLP the real yt-dlp, FT_START the
script that builds and starts the program."""

import os
import shutil
import signal
import subprocess

import pytest

from conftest import (PROGRAM, Site, as_sh, ctrl_c_during, downloads, files_below, manifest, served, unable,
                      without_proxies)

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


def codec_of(path):
    """The codec of the one audio stream of the file, as ffprobe names it."""
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           str(path)], capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture(scope="module")
def songs(tmp_path_factory):
    """Real streams of two seconds of a tone that FFmpeg makes, served as
    Real Song, of format 251 alone, and Two Streams, of formats 251 and
    140.  Yields (base URL, the stream of format 251, the requests seen)."""
    if not shutil.which("ffmpeg"):
        unable("ffmpeg is missing (Debian: apt-get install ffmpeg)")
    made = tmp_path_factory.mktemp("songs")
    for name, codec in [("song.webm", "libopus"), ("song.m4a", "aac")]:
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=2", "-c:a", codec, str(made / name)], check=True)
    webm = (made / "song.webm").read_bytes()
    assert codec_of(made / "song.webm") == "opus"
    site = Site({"song.webm": webm, "song.m4a": (made / "song.m4a").read_bytes(),
                 "Real Song.mpd": manifest(("251", "song.webm")),
                 "Two Streams.mpd": manifest(("251", "song.webm"), ("140", "song.m4a"))})
    with served() as (base, serve, requests):
        serve(site)
        yield base, webm, requests


# The user's configuration file of yt-dlp, or None for none, the link, and
# what lands below the working folder: the stream of format 251 as it came,
# or a file whose audio is of that codec.
CONFIGS = [
    ("no file", None, "Real%20Song.mpd", {"fernhollow_tracks/Real Song.webm": "format 251"}),
    ("mp3", "-x --audio-format mp3\n", "Real%20Song.mpd", {"fernhollow_tracks/Real Song.mp3": "mp3"}),
    ("-o and -f of its own", "# elsewhere, as m4a\n-o elsewhere/%(title)s.%(ext)s\n-f 140\n",
     "Two%20Streams.mpd", {"fernhollow_tracks/Two Streams.webm": "format 251"}),
]


@pytest.mark.parametrize("config,link,landed", [case[1:] for case in CONFIGS], ids=[case[0] for case in CONFIGS])
def test_the_users_configuration_file_of_yt_dlp(songs, tmp_path, config, link, landed):
    """Options in ~/.config/yt-dlp/config apply to every link: mp3 through
    FFmpeg.  The program's own -f 251 and output template come after them,
    and win."""
    base, webm, requests = songs
    env = user_env(tmp_path)
    if config is not None:
        (tmp_path / "home/.config/yt-dlp").mkdir(parents=True)
        (tmp_path / "home/.config/yt-dlp/config").write_text(config)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    del requests[:]
    p = subprocess.run([PROGRAM], input=f"{base}/{link}\n".encode(), capture_output=True, cwd=cwd, env=env,
                       timeout=300)
    assert (files_below(cwd), p.returncode) == (sorted(landed), 0), p.stdout.decode() + p.stderr.decode()
    for path, kind in landed.items():
        assert ((cwd / path).read_bytes() == webm) if kind == "format 251" else codec_of(cwd / path) == kind
    assert "song.m4a" not in requests
