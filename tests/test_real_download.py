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
import shutil
import signal
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

import pytest

from conftest import files_below, need, unable, without_proxies
from media import Site, downloads, manifest, served
from namespaces import as_sh
from program import PROGRAM, interrupt, read_runs, standin_env
from releases import AS_NOBODY, NOBODY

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


def live(format_id):
    return {"format_id": format_id, "url": f"https://media.invalid/{format_id}.m3u8", "ext": "mp4",
            "acodec": "mp4a.40.5", "vcodec": "avc1.4d401e", "protocol": "m3u8_native"}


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
