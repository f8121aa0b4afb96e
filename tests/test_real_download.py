"""Downloads with the real yt-dlp from a small HTTP server on 127.0.0.1
(media_server), and with the user's configuration file of yt-dlp.

FT_PROGRAM names the program, FT_YTDLP the real yt-dlp, FT_START the
script that builds and starts the program.  FT_MORE_YTDLP may name more
yt-dlp programs, separated by colons, each of which then runs every case
too: a current one run from its source, say, which the tests cannot
fetch."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import files_below, need, unable, without_proxies
from media import Site, downloads, manifest, served
from namespaces import as_sh
from program import PROGRAM, interrupt, read_runs, standin_env
from releases import AS_NOBODY, NOBODY
from service import MEDIA_HOST, PLAYLIST, STORYBOARDS, WATCH, Video, audio_251, live_stream, refusal

YTDLP = os.environ.get("FT_YTDLP", "")
START = os.environ.get("FT_START", "")
YTDLPS = [YTDLP, *filter(None, os.environ.get("FT_MORE_YTDLP", "").split(os.pathsep))]


def version(ytdlp):
    return subprocess.run([ytdlp, "--version"], capture_output=True, text=True).stdout.strip() or ytdlp


@pytest.fixture(scope="module", params=YTDLPS, ids=[f"yt-dlp {version(path)}" for path in YTDLPS])
def ytdlp(request):
    """Each yt-dlp in turn, a program named yt-dlp, as the program runs it."""
    return request.param


def user_env(tmp_path, ytdlp):
    """The yt-dlp first on the path, and no settings of this machine's
    user or proxies in the way."""
    home = tmp_path / "home"
    home.mkdir()
    env = without_proxies()
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_CACHE_HOME=str(home / ".cache"),
               PATH=os.path.dirname(ytdlp) + os.pathsep + os.environ["PATH"])
    return env


def test_real_downloads_errors_and_exit_status(media_server, ytdlp, tmp_path):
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
                       capture_output=True, cwd=cwd, env=user_env(tmp_path, ytdlp), timeout=300)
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
    assert "Destination: fernhollow_tracks/Night Song.webm" in cycles[5]
    assert p.returncode == 1


def test_start_script_downloads_into_the_current_folder(media_server, tmp_path):
    base, media, _ = media_server
    cwd = tmp_path / "somewhere"
    cwd.mkdir()
    # Debian's yt-dlp serves here; start is told not to fetch a newer one.
    env = dict(user_env(tmp_path, YTDLP), FERNHOLLOW_NO_FETCH="1", FERNHOLLOW_BIN=str(tmp_path / "bin"))
    p = subprocess.run(["sh", START], input=(base + "/Evening%20Song.mpd\n").encode(),
                       capture_output=True, cwd=cwd, env=env, timeout=600)
    assert downloads(cwd) == {"Evening Song.webm": media["Evening Song"]}, p.stderr.decode()
    assert p.returncode == 0


@pytest.mark.parametrize("shell", ["dash", "bash"])
def test_ctrl_c_during_a_download_ends_the_program(media_server, ytdlp, tmp_path, shell):
    """Ctrl-C, sent to the process group as a terminal does, while the
    first of two links downloads: yt-dlp stops, and so does the program,
    by the signal, before the second link.  bash execs yt-dlp, which
    catches Ctrl-C and exits with 1."""
    base, _, requests = media_server
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    out, err, status = interrupt(
        [*as_sh(shell), PROGRAM], f"{base}/Slow%20Song.mpd {base}/Evening%20Song.mpd\n".encode(),
        lambda out: "Slow-Song.webm" in requests, settle=0.5, cwd=cwd, env=user_env(tmp_path, ytdlp))
    assert status == -signal.SIGINT, err.decode()
    assert "ERROR: Interrupted by user" in err.decode()
    assert out.decode().count("Enter youtube link : ") == 1
    assert not any(path.startswith("Evening") for path in requests)


def with_config(env, config):
    """env, with a yt-dlp configuration file of these lines."""
    folder = os.path.join(env["XDG_CONFIG_HOME"], "yt-dlp")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config"), "w") as f:
        f.write(config)
    return env


def test_a_live_stream_fails_rather_than_being_recorded(service, ytdlp, tmp_path):
    """Its audio track named "(original)" as it may be: the link fails,
    nothing lands, and no part of the stream is asked for."""
    live_stream(service.site, "lllllllllll", "Live Song")
    env = with_config(user_env(tmp_path, ytdlp), service.config)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    p = subprocess.run([PROGRAM], input=f"{WATCH}lllllllllll\n".encode(), capture_output=True, cwd=cwd, env=env,
                       timeout=300)
    said = p.stdout.decode() + p.stderr.decode()
    assert (p.returncode, files_below(cwd)) == (1, []), said
    assert "ERROR: [youtube] lllllllllll: Requested format is not available. Use --list-formats for a list of " \
           "available formats\n" in said
    assert [request for request in service.requests if "hls_playlist" in request] == []


SONGS = {"aaaaaaaaaaa": "First Song", "bbbbbbbbbbb": "Second Song", "ccccccccccc": "Third Song"}
LIST = "PLfernhollowFernhollowFernhollow01"
# The second video's link as the address bar shows it while a list plays:
# a playlist, and a Mix, the list the service makes of a song.
FROM_A_LIST = [("a playlist", f"{WATCH}bbbbbbbbbbb&list={LIST}&index=2"),
               ("a Mix", f"{WATCH}bbbbbbbbbbb&list=RDbbbbbbbbbbb&start_radio=1")]


@pytest.mark.parametrize("config", ["", "--yes-playlist\n"], ids=["", "--yes-playlist in the configuration"])
@pytest.mark.parametrize("link", [link for _, link in FROM_A_LIST], ids=[name for name, _ in FROM_A_LIST])
def test_a_link_from_a_list_fetches_its_own_video_and_the_lists_link_the_list(service, ytdlp, tmp_path, link, config):
    """yt-dlp would fetch every video of the list that a link names beside
    its video.  The program fetches the one video, whatever yt-dlp's
    configuration says; the list's own link still fetches the whole list."""
    for video_id, title in SONGS.items():
        service.site.videos[video_id] = Video(title, os.urandom(5000))
    service.site.lists.update({LIST: list(SONGS), "RDbbbbbbbbbbb": ["bbbbbbbbbbb", "ccccccccccc", "aaaaaaaaaaa"]})
    env = with_config(user_env(tmp_path, ytdlp), service.config + config)
    landed, said = [], []
    for sent in (link, PLAYLIST + LIST):
        cwd = tmp_path / f"cwd{len(landed)}"
        cwd.mkdir()
        p = subprocess.run([PROGRAM], input=sent.encode() + b"\n", capture_output=True, cwd=cwd, env=env,
                           timeout=300)
        landed.append((downloads(cwd), p.returncode))
        said.append(p.stdout.decode() + p.stderr.decode())
    media = {f"{title}.webm": service.site.videos[video_id].media for video_id, title in SONGS.items()}
    assert landed == [({"Second Song.webm": media["Second Song.webm"]}, 0), (media, 0)], said
    assert "[youtube:tab] Downloading just the video bbbbbbbbbbb because of --no-playlist\n" in said[0]


@dataclass
class Cause:
    """What makes the service fail a link as a section of docs/failures.md
    says: the video, as Video takes it, the link, where it is no video's,
    and whether yt-dlp is signed in with a browser's cookies."""
    video: dict = field(default_factory=dict)
    link: str = WATCH + "abc123defgh"
    signed_in: bool = False
    live: bool = False


def streams(**changes):
    """The streamingData of a video whose one stream of format 251 has these
    changes."""
    return {"expiresInSeconds": "21540", "adaptiveFormats": [
        {**audio_251("abc123defgh", Video("", b"\0" * 5000)), **changes}]}


DRM = streams(drmFamilies=["WIDEVINE"])
DRM["licenseInfos"] = [{"drmFamily": "WIDEVINE"}]
ADULTS = refusal("LOGIN_REQUIRED", "Sign in to confirm your age", "This video may be inappropriate for some users.")
# Each section of docs/failures.md that quotes yt-dlp, by its heading, and
# what makes the service fail as it says.
FAILURES = {
    "`Requested format is not available`": [Cause(live=True)],
    "`Only images are available for download`": [Cause(dict(streaming={"adaptiveFormats": []}, more=STORYBOARDS))],
    "`n challenge solving failed`": [Cause(dict(
        streaming=streams(url=f"https://{MEDIA_HOST}/videoplayback?id=abc123defgh&itag=251&n=aBcDeFgHiJkLmN"),
        more=STORYBOARDS))],
    "`No supported JavaScript runtime could be found`": [Cause()],
    "`This video is drm protected and only images are available for download`": [
        Cause(dict(streaming=DRM, more=STORYBOARDS))],
    "`This video is DRM protected`": [Cause(dict(streaming=DRM))],
    "`Sign in to confirm you’re not a bot`": [Cause(dict(playability=refusal(
        "LOGIN_REQUIRED", "Sign in to confirm you’re not a bot", "This helps protect our community. Learn more")))],
    "`This content isn't available, try again later`": [Cause(dict(playability=refusal(
        "UNPLAYABLE", "This content isn't available, try again later.")))],
    "`HTTP Error 403: Forbidden`": [Cause(dict(refused=403))],
    "`The page needs to be reloaded.`": [Cause(dict(playability=refusal("UNPLAYABLE", "The page needs to be reloaded.")))],
    "`Premieres in 3 hours`, `This live event will begin in 3 hours.`": [
        Cause(dict(playability=refusal("LIVE_STREAM_OFFLINE", reason), details={"isUpcoming": True}))
        for reason in ("Premieres in 3 hours", "This live event will begin in 3 hours.")],
    "`Video unavailable`": [Cause(dict(playability=refusal("ERROR", "Video unavailable", subreason)))
                            for subreason in ("This video has been removed by the uploader",
                                              "This content isn’t available.", None)],
    "`The uploader has not made this video available in your country`": [Cause(dict(playability=refusal(
        "UNPLAYABLE", "Video unavailable", "The uploader has not made this video available in your country")))],
    "`Playback on other websites has been disabled by the video owner`": [Cause(dict(playability=refusal(
        "UNPLAYABLE", "Video unavailable", "Playback on other websites has been disabled by the video owner")))],
    "Private, members-only and age-restricted videos": [
        Cause(dict(playability=refusal("LOGIN_REQUIRED", "Private video",
                                       "Sign in if you've been granted access to this video"))),
        Cause(dict(playability=refusal("UNPLAYABLE", "Join this channel to get access to members-only content like "
                                                     "this video, and other exclusive perks."))),
        Cause(dict(playability=ADULTS))],
    "`This video is age-restricted and YouTube is requiring account age-verification`": [
        Cause(dict(playability=ADULTS), signed_in=True)],
    "`Downloading all uploads of the channel`": [Cause(link="https://www.youtube.com/@fernhollow")],
}
VERSIONS = {"2023.03.04", "2026.08.19"}  # those that docs/failures.md quotes


def quotes(page):
    """(heading, versions, lines) of each block of lines that the page
    quotes from yt-dlp: a block after a paragraph that names the versions
    that print it and ends with a colon, or that says "or:", after one."""
    said, heading, versions = [], None, set()
    for paragraph in page.split("\n\n"):
        if paragraph.startswith("## "):
            heading = paragraph[3:]
        elif paragraph.startswith("    ") and versions:
            said.append((heading, versions, [line[4:] for line in paragraph.split("\n")]))
            continue
        if paragraph != "or:":
            versions = set(re.findall(r"\b20\d\d\.\d\d\.\d\d\b", paragraph)) if paragraph.endswith(":") else set()
    return said


def test_each_line_that_failures_md_quotes_is_one_that_yt_dlp_prints(service, ytdlp, tmp_path):
    """Each such line, where the page says that this yt-dlp prints it, is
    one that it prints through the program for a link that the service
    fails as the page's section says: that line, the id for abc123."""
    page = (Path(__file__).parent.parent / "docs/failures.md").read_text()
    blocks = quotes(page)
    assert {heading for heading, _, _ in blocks} == set(FAILURES)
    assert set().union(*(versions for _, versions, _ in blocks)) <= VERSIONS
    mine = [(heading, lines) for heading, versions, lines in blocks if version(ytdlp) in versions]
    if not mine:
        unable(f"docs/failures.md quotes no line of yt-dlp {version(ytdlp)}")
    cookies = tmp_path / "cookies.txt"
    cookies.write_text("# Netscape HTTP Cookie File\n" + "".join(
        f".youtube.com\tTRUE\t/\tTRUE\t1900000000\t{name}\tfernhollow0123456789/abcdefghij\n"
        for name in ("SAPISID", "__Secure-3PAPISID", "LOGIN_INFO")))
    env = user_env(tmp_path, ytdlp)
    printed = {}
    for heading in {heading for heading, _ in mine}:
        printed[heading] = []
        for n, cause in enumerate(FAILURES[heading]):
            service.site.__init__()
            if cause.live:
                live_stream(service.site, "abc123defgh", "Song")
            else:
                service.site.videos["abc123defgh"] = Video("Song", b"\0" * 5000, **cause.video)
            service.site.channels["fernhollow"] = ["abc123defgh"]
            with_config(env, service.config + (f"--cookies {cookies}\n" if cause.signed_in else ""))
            cwd = tmp_path / f"cwd-{len(printed)}-{n}"
            cwd.mkdir()
            p = subprocess.run([PROGRAM], input=cause.link.encode() + b"\n", capture_output=True, cwd=cwd, env=env,
                               timeout=300)
            # A progress line that yt-dlp writes over ends with a carriage return.
            said = (p.stdout + p.stderr).decode().replace("abc123defgh", "abc123")
            printed[heading] += [line.rstrip() for line in re.split(r"[\r\n]", said)]
    unprinted = [(heading, line) for heading, lines in mine for line in lines
                 if line.rstrip() not in printed[heading]]
    assert unprinted == [], {heading: printed[heading] for heading, _ in unprinted}


def codec_of(path):
    """The codec of the one audio stream of the file, as ffprobe names it."""
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           str(path)], capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture(scope="module")
def songs(tmp_path_factory):
    """Real streams of two seconds of a tone that FFmpeg makes: Opus in
    WebM, of format 251, in two languages, and AAC in MP4, of format 140.
    Served as Real Song, of format 251 alone; Two Streams, of 251 and 140;
    Dubbed Song, an English and a German track of 251 each and an English
    140, as a dubbed video has; and Only M4A, of 140 alone.  Yields (base
    URL, the bytes of each stream by its file name, the requests seen)."""
    need("ffmpeg")
    made = tmp_path_factory.mktemp("songs")
    for name, codec, tone in [("song.webm", "libopus", 440), ("dubbed.webm", "libopus", 660),
                              ("song.m4a", "aac", 440)]:
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        f"sine=frequency={tone}:duration=2", "-c:a", codec, str(made / name)], check=True)
    streams = {path.name: path.read_bytes() for path in made.iterdir()}
    assert codec_of(made / "song.webm") == "opus"
    site = Site({**streams,
                 "Real Song.mpd": manifest(("251", "song.webm")),
                 "Two Streams.mpd": manifest(("251", "song.webm"), ("140", "song.m4a")),
                 "Dubbed Song.mpd": manifest(("251", "song.webm", "en"), ("251", "dubbed.webm", "de"),
                                             ("140", "song.m4a", "en")),
                 "Only M4A.mpd": manifest(("140", "song.m4a"))})
    with served() as (base, serve, requests):
        serve(site)
        yield base, streams, requests


# A video, and the streams of which one lands, byte for byte; none, and a
# failed link, where it has no stream of format 251.
VIDEOS = [
    ("one stream of 251", "Real%20Song.mpd", ["song.webm"]),
    ("a 251 for each language", "Dubbed%20Song.mpd", ["song.webm", "dubbed.webm"]),
    ("no 251", "Only%20M4A.mpd", []),
]


@pytest.mark.parametrize("link,streams", [case[1:] for case in VIDEOS], ids=[case[0] for case in VIDEOS])
def test_the_stream_of_format_251_and_no_other(songs, ytdlp, tmp_path, link, streams):
    """yt-dlp names the 251 streams of a dubbed video 251-0 and 251-1, which
    a bare -f 251 does not find; the program still gets one of them.  No
    other format is ever asked for, not even where there is no 251."""
    base, served_streams, requests = songs
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    del requests[:]
    p = subprocess.run([PROGRAM], input=f"{base}/{link}\n".encode(), capture_output=True, cwd=cwd,
                       env=user_env(tmp_path, ytdlp), timeout=300)
    said = p.stdout.decode() + p.stderr.decode()
    title = urllib.parse.unquote(link)[:-len(".mpd")]
    if streams:
        assert (files_below(cwd), p.returncode) == ([f"fernhollow_tracks/{title}.webm"], 0), said
        landed = (cwd / "fernhollow_tracks" / f"{title}.webm").read_bytes()
        assert [name for name in streams if served_streams[name] == landed] != [], said
    else:
        assert (files_below(cwd), p.returncode) == ([], 1), said
        assert "Requested format is not available" in said
    asked = [path for path in requests if not path.endswith(".mpd")]
    assert len(asked) <= 1 and set(asked) <= set(streams), asked


@pytest.fixture(scope="module")
def format_selection(tmp_path_factory):
    """The format selection that the program passes to yt-dlp, as a run
    against the stand-in records it."""
    folder = tmp_path_factory.mktemp("selection")
    log = folder / "runs.log"
    subprocess.run([PROGRAM], input=b"https://youtu.be/aaaa\n", capture_output=True, cwd=folder,
                   env=standin_env(log), check=True, timeout=60)
    (arguments,) = read_runs(log)
    return arguments[arguments.index(b"-f") + 1].decode()


# Formats as yt-dlp's extractor for the video service makes them: an id
# that is the service's code, "-drc" after it for a variant of compressed
# dynamic range, one stream of each code for each audio track, which yt-dlp
# then names 251-0, 251-1, ...; the track's language, its name and
# "(default)" in the format note, the name saying "original" for the
# original's; language_preference 10 for the original track, 5 for the
# default one, -1 for the others; has_drm for a stream under DRM.  The URL
# names the stream, so that the one chosen can be told.
CODES = {"251": ("webm", "opus", "none", "medium", 3), "249": ("webm", "opus", "none", "low", 2),
         "140": ("m4a", "mp4a.40.2", "none", "medium", 3), "18": ("mp4", "mp4a.40.2", "avc1.42001E", "360p", 6)}
TRACKS_NAMED = {"en": "English (United States) original", "de": "German (Germany)", "fr": "French (France)",
                "es": "Spanish (Spain)"}


def stream(code, language=None, preference=-1, drc=False, drm=False):
    ext, acodec, vcodec, quality, rank = CODES[code]
    format_id = code + ("-drc" if drc else "")
    track = ""
    if language:
        track = TRACKS_NAMED[language] + (" (default)" if preference == 5 else "")
        preference = 10 if "original" in track else preference
    return {"format_id": format_id, "url": f"https://media.invalid/{format_id}.{language or 'und'}",
            "ext": ext, "acodec": acodec, "vcodec": vcodec, "protocol": "https", "container": ext + "_dash",
            "format_note": ", ".join(filter(None, [track, quality, drc and "DRC"])),
            "quality": rank - drc / 2, "source_preference": -1, "tbr": 130, "asr": 48000, "has_drm": drm,
            "language": language, "language_preference": preference}


def live(format_id, note=None, language=None, video=True):
    """A format of a live stream, which the service gives as HLS alone: of
    video and audio, or of audio alone, with the track's name as its note."""
    return {"format_id": format_id, "url": f"https://media.invalid/{format_id}.m3u8", "ext": "mp4",
            "acodec": "mp4a.40.5", "vcodec": "avc1.4d401e" if video else "none", "protocol": "m3u8_native",
            "format_note": note, "language": language}


def post_live(code, language=None, preference=-1):
    """A format of a stream that has just ended, which yt-dlp takes from its
    start, in fragments it asks for in turn."""
    return {**stream(code, language, preference), "protocol": "http_dash_segments_generator", "is_from_start": True}


# A video's formats, and the URL of the stream chosen, or None for none.
TRACKS = [
    ("dubbed: the original's 251", [
        stream("140", "en"), stream("249", "en"), stream("251", "de"), stream("251", "de", drc=True),
        stream("251", "fr"), stream("251", "en", drc=True), stream("251", "en"), stream("251", "es")],
     "https://media.invalid/251.en"),
    ("the original without 251: its best audio, not a dub", [
        stream("249", "en"), stream("140", "en"), stream("251", "de", 5), stream("251", "fr")],
     "https://media.invalid/140.en"),
    ("one dub alone with 251, which keeps the bare id", [
        stream("140", "en"), stream("249", "en"), stream("251", "de"), stream("140", "fr")],
     "https://media.invalid/140.en"),
    ("the original's 251 only of compressed range: that", [
        stream("251", "de", 5), stream("251", "en", drc=True), stream("140", "en"), stream("251", "fr")],
     "https://media.invalid/251-drc.en"),
    ("the original's 251 under DRM: its best audio without", [
        stream("251", "en", drm=True), stream("140", "en"), stream("251", "de")],
     "https://media.invalid/140.en"),
    ("the original of video alone: the default dub's 251, no video", [
        stream("18", "en"), stream("251", "de"), stream("251", "fr", 5)],
     "https://media.invalid/251.fr"),
    ("no original: the default track's 251", [
        stream("251", "de"), stream("251", "fr", 5, drc=True), stream("251", "fr", 5), stream("251", "es")],
     "https://media.invalid/251.fr"),
    ("one track: exactly 251", [
        stream("140"), stream("249"), stream("251", drc=True), stream("251"), stream("18")],
     "https://media.invalid/251.und"),
    ("one track without 251: none", [stream("140"), stream("249"), stream("18")], None),
    ("a live stream: none", [live("91"), live("93")], None),
    ("a live stream whose audio is noted original: none",
     [live("233", "English (original)", "en", video=False), live("251", video=False), live("160")], None),
    ("a stream just ended: its 251, from the start", [
        post_live("140", "en"), post_live("251", "en"), live("233", "English (original)", "en", video=False)],
     "https://media.invalid/251.en"),
]


@pytest.mark.parametrize("formats,chosen", [case[1:] for case in TRACKS], ids=[case[0] for case in TRACKS])
def test_which_track_yt_dlp_chooses(format_selection, ytdlp, tmp_path, formats, chosen):
    """yt-dlp's own format choice, behind the selection that the program
    passes, on the info of a video as its extractor for the service makes
    it, loaded with --load-info-json: no network is asked.  yt-dlp drops
    the extractor's order of formats from a loaded info unless told to
    keep it."""
    info = tmp_path / "info.json"
    info.write_text(json.dumps({
        "id": "vid", "title": "Song", "extractor": "youtube", "extractor_key": "Youtube",
        "webpage_url": "https://www.youtube.com/watch?v=vid", "formats": formats,
        "_format_sort_fields": ("quality", "res", "fps", "hdr:12", "source", "vcodec", "channels", "acodec",
                                "lang", "proto")}))
    p = subprocess.run([ytdlp, "--load-info-json", str(info), "--no-clean-info-json", "-f", format_selection,
                        "--simulate", "--print", "%(url)s"], capture_output=True, text=True, cwd=tmp_path,
                       env=user_env(tmp_path, ytdlp), timeout=120)
    if chosen:
        assert (p.stdout, p.returncode) == (chosen + "\n", 0), p.stderr
    else:
        assert (p.stdout, p.returncode != 0) == ("", True)
        assert "Requested format is not available" in p.stderr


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
def test_the_users_configuration_file_of_yt_dlp(songs, ytdlp, tmp_path, config, link, landed):
    """Options in ~/.config/yt-dlp/config apply to every link: mp3 through
    FFmpeg.  The program's own -f 251 and output template come after them,
    and win."""
    base, streams, requests = songs
    env = user_env(tmp_path, ytdlp)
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
        assert ((cwd / path).read_bytes() == streams["song.webm"]) if kind == "format 251" \
            else codec_of(cwd / path) == kind
    assert "song.m4a" not in requests


def link_to(base, title):
    """A link to the manifest of a video of that title, from which yt-dlp's
    generic extractor takes the title: the title as it is, but what would
    end a word or a path, which is %-encoded."""
    return base + "/" + "".join(f"%{ord(c):02X}" if c in " %/?#" else c for c in title) + ".mpd"


# As yt-dlp makes each character fit for a file name.
WIDENED = {"/": "\u29f8", "|": "\uff5c", ":": "\uff1a", "?": "\uff1f"}


def file_name(title):
    """The name of the file for title: the title as yt-dlp makes it fit for
    a file name, cut to 200 bytes at the start of a character."""
    fit = "".join(WIDENED.get(c, c) for c in title)
    return fit.encode()[:200].decode(errors="ignore")


JAPANESE = "夜の歌を聴きながら遠い町へ行く" * 7
# Titles of 100 characters, the most the service allows, and the 81 to 84
# that Japanese takes to reach the 255 bytes of a name with .webm.part.
TITLES = [
    ("Japanese", JAPANESE[:100]),
    ("Chinese", ("我们一起唱这首关于夜晚的歌" * 8)[:100]),
    ("Korean", ("밤에 부르는 노래를 함께 들어요" * 7)[:100]),
    ("emoji", "🎵🎶" * 50),
    *((f"{n} Japanese", JAPANESE[:n]) for n in (81, 82, 83, 84)),
    ("ASCII, kept whole", ("Evening Song by the River, Live at the Old Mill " * 3)[:99] + "!"),
    ("widened to three bytes", "/|:?" * 25),
]


@pytest.mark.parametrize("title", [title for _, title in TITLES], ids=[name for name, _ in TITLES])
def test_every_title_lands(songs, ytdlp, tmp_path, title):
    """Under a name of at most 200 bytes, which leaves room for every name
    that yt-dlp writes beside it, of valid UTF-8, beginning as the title
    does: a title that fits, whole, a longer one as many whole characters
    as fit.  The stream lands byte for byte."""
    streams = songs[1]
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    with served() as (base, serve, _):
        serve(Site({"song.webm": streams["song.webm"], title + ".mpd": manifest(("251", "song.webm"))}))
        p = subprocess.run([PROGRAM], input=link_to(base, title).encode() + b"\n", capture_output=True, cwd=cwd,
                           env=user_env(tmp_path, ytdlp), timeout=300)
    said = p.stdout.decode() + p.stderr.decode()
    name = file_name(title)
    assert (files_below(cwd), p.returncode) == ([f"fernhollow_tracks/{name}.webm"], 0), said
    assert (cwd / "fernhollow_tracks" / f"{name}.webm").read_bytes() == streams["song.webm"]


@pytest.fixture
def shared(tmp_path):
    """A folder that root and another user may both reach, which the tests'
    own folder may not be, with a copy of the program in it."""
    if os.geteuid() != 0:
        unable("running the program as another user needs root (setpriv, chown)")
    top = Path(tempfile.mkdtemp(prefix="fernhollow-trim-"))
    try:
        top.chmod(0o755)
        shutil.copy(PROGRAM, top / "fernhollow_tracks")
        yield top
    finally:
        shutil.rmtree(top)


@pytest.mark.parametrize("uid", [0, NOBODY], ids=["root", "nobody"])
def test_trim_filenames_in_the_users_configuration(songs, ytdlp, shared, uid):
    """--trim-filenames N cuts the whole path by characters, the folder
    too, for any N: the file lands below the folder the program started
    in, as root, who could write anywhere, and as a user."""
    base, streams, _ = songs
    env = user_env(shared, ytdlp)
    home = shared / "home"
    (home / ".config/yt-dlp").mkdir(parents=True)
    for n in (1, 10, 17, 18, 19, 30, 250):
        cwd = shared / f"trim-{n}"
        cwd.mkdir()
        (home / ".config/yt-dlp/config").write_text(f"--trim-filenames {n}\n")
        subprocess.run(["chown", "-R", f"{uid}:{uid}", str(home), str(cwd)], check=True)
        assert not os.path.exists("/fernhollow_tracks")
        try:
            p = subprocess.run([*(AS_NOBODY if uid else []), str(shared / "fernhollow_tracks")],
                               input=f"{base}/Real%20Song.mpd\n".encode(), capture_output=True, cwd=cwd,
                               env=env, timeout=300)
            landed = files_below(cwd)
            assert (len(landed), p.returncode, os.path.exists("/fernhollow_tracks")) == (1, 0, False), \
                (n, p.stdout.decode() + p.stderr.decode())
            assert (cwd / landed[0]).read_bytes() == streams["song.webm"]
        finally:
            shutil.rmtree("/fernhollow_tracks", ignore_errors=True)


def recipe(name):
    """The lines of the configuration file that docs/yt-dlp-config.md gives
    under the heading that begins with name."""
    page = (Path(__file__).parent.parent / "docs/yt-dlp-config.md").read_text()
    section = page.split("\n### " + name, 1)[1]
    block = section.split("\n\n    ", 1)[1].split("\n\n", 1)[0]
    return "".join(line[4:] + "\n" for line in ("    " + block).splitlines())


def opus_packets(path):
    """The size and MD5 of each Opus packet of the file, as FFmpeg reads
    them, whatever the container around them."""
    framed = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:a", "-c", "copy", "-f",
                             "framemd5", "-"], capture_output=True, text=True, check=True).stdout
    return [line.split(",")[4:6] for line in framed.splitlines() if not line.startswith("#")]


def test_the_music_library_recipe(songs, ytdlp, tmp_path):
    """With FFmpeg and mutagen: the Opus stream of format 251 moved into
    .opus, its packets as they were; the title and artist taken apart and
    cleaned, in tags and in the file's name; the cover embedded; and the
    same link pasted again fetches nothing of the stream."""
    need("/usr/lib/python3/dist-packages/mutagen")
    from mutagen.flac import Picture
    from mutagen.oggopus import OggOpus
    stream = songs[1]["song.webm"]
    cover = tmp_path / "cover.jpg"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=green:s=64x64", "-frames:v", "1",
                    str(cover)], check=True)
    env = user_env(tmp_path, ytdlp)
    (tmp_path / "home/.config/yt-dlp").mkdir(parents=True)
    (tmp_path / "home/.config/yt-dlp/config").write_text(recipe("A music library"))
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    with served() as (base, serve, requests):
        # A page of the video, which names its stream, title and picture.
        page = json.dumps({"@context": "https://schema.org", "@type": "VideoObject",
                           "name": "Fern Hollow - Evening Song (Official Video)",
                           "contentUrl": base + "/song.mpd", "thumbnailUrl": base + "/cover.jpg"})
        serve(Site({"watch.html": f'<script type="application/ld+json">{page}</script>'.encode(),
                    "song.mpd": manifest(("251", "song.webm")), "song.webm": stream,
                    "cover.jpg": cover.read_bytes()}))
        p = subprocess.run([PROGRAM], input=f"{base}/watch.html\n{base}/watch.html\n".encode(), capture_output=True,
                           cwd=cwd, env=env, timeout=300)
    said = p.stdout.decode() + p.stderr.decode()
    assert (files_below(cwd), p.returncode) == (["fernhollow_tracks/Evening Song.opus"], 0), said
    landed = cwd / "fernhollow_tracks/Evening Song.opus"
    served_stream = tmp_path / "served.webm"
    served_stream.write_bytes(stream)
    assert opus_packets(landed) == opus_packets(served_stream)
    tags = OggOpus(landed).tags
    assert (tags["title"], tags["artist"]) == (["Evening Song"], ["Fern Hollow"])
    (picture,) = tags["metadata_block_picture"]
    assert Picture(base64.b64decode(picture)).data == cover.read_bytes()
    assert requests.count("song.webm") == 1, requests
    assert "has already been recorded in the archive" in said
