"""The video service on 127.0.0.1, as yt-dlp's extractor for it asks it:
its watch pages, its playlists, its player API, and the media hosts,
with videos, lists and failures shaped as the service gives them.

yt-dlp reaches it through a proxy, which its configuration file names
with --proxy, and which answers for every host itself, over TLS with a
certificate of its own that --no-check-certificates lets yt-dlp take.  So
the links are the service's own, https://www.youtube.com/watch?v=...,
and no request leaves this machine."""

import json
import re
import ssl
import subprocess
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import need

WATCH = "https://www.youtube.com/watch?v="
PLAYLIST = "https://www.youtube.com/playlist?list="
MEDIA_HOST = "rr1---sn-fernhollow.googlevideo.com"


@dataclass
class Video:
    """A video as the service gives it: its title, the bytes of its one
    audio stream of format 251, its playability status, and more of its
    player response where a case needs it."""
    title: str
    media: bytes = b""
    playability: dict = field(default_factory=lambda: {"status": "OK", "playableInEmbed": True})
    streaming: dict = None  # its streamingData, in place of the 251 stream's
    details: dict = field(default_factory=dict)  # more of its videoDetails
    more: dict = field(default_factory=dict)  # more of its player response
    refused: int = 0  # the HTTP status the media host answers for its stream, where it refuses it


def audio_251(video_id, video):
    return {"itag": 251, "url": f"https://{MEDIA_HOST}/videoplayback?id={video_id}&itag=251&source=youtube",
            "mimeType": 'audio/webm; codecs="opus"', "bitrate": 130000, "averageBitrate": 130000,
            "contentLength": str(len(video.media)), "approxDurationMs": "2000", "lastModified": "1700000000000000",
            "audioQuality": "AUDIO_QUALITY_MEDIUM", "audioSampleRate": "48000", "audioChannels": 2,
            "quality": "tiny", "projectionType": "RECTANGULAR"}


def refusal(status, reason, subreason=None):
    """The playability status of a video that the service will not play, with
    its reason and the smaller print below it, as its error screen shows
    them."""
    screen = {"reason": {"simpleText": reason}}
    if subreason:
        screen["subreason"] = {"simpleText": subreason}
    return {"status": status, "reason": reason, "errorScreen": {"playerErrorMessageRenderer": screen}}


# The pictures that the player shows while one seeks, which yt-dlp lists as
# formats of images.
STORYBOARDS = {"storyboards": {"playerStoryboardSpecRenderer": {"spec": (
    "https://i.ytimg.com/sb/abc/storyboard3_L$L/$N.jpg?sqp=a|48#27#100#10#10#0#default#rs$A"
    "|80#45#100#10#10#2000#M$M#rs$B")}}}


def live_stream(site, video_id, title):
    """A stream that is live now, which the service gives as HLS alone: of
    video and audio, and an audio track of its own, named as the original
    language's."""
    master = f"/api/manifest/hls_variant/id/{video_id}/file/index.m3u8"
    site.videos[video_id] = Video(title, streaming={"expiresInSeconds": "21540",
                                                    "hlsManifestUrl": "https://manifest.googlevideo.com" + master},
                                  details={"isLive": True, "isLiveContent": True})
    playlist = "https://manifest.googlevideo.com/api/manifest/hls_playlist/itag/{}/playlist/index.m3u8"
    site.files[master] = (
        "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n"
        f'#EXT-X-MEDIA:URI="{playlist.format(233)}",TYPE=AUDIO,GROUP-ID="233",NAME="English (original)",'
        'DEFAULT=YES,AUTOSELECT=YES,LANGUAGE="en"\n'
        '#EXT-X-STREAM-INF:BANDWIDTH=290000,CODECS="avc1.4d400c,mp4a.40.5",RESOLUTION=256x144,AUDIO="233"\n'
        f"{playlist.format(160)}\n").encode()


def player_response(video_id, video):
    response = {
        "playabilityStatus": video.playability,
        "videoDetails": {"videoId": video_id, "title": video.title, "lengthSeconds": "2",
                         "channelId": "UCfernhollowfernhollow01", "author": "Fern Hollow", "isLiveContent": False,
                         "shortDescription": "", "viewCount": "1", **video.details},
        **video.more}
    if video.playability.get("status") == "OK":
        response["streamingData"] = video.streaming or {"expiresInSeconds": "21540",
                                                        "adaptiveFormats": [audio_251(video_id, video)]}
    return response


@dataclass
class Site:
    """What the service holds: videos by their id, and lists, by theirs, of
    the ids of their videos; and what the media host serves beside the
    streams of format 251, by path."""
    videos: dict = field(default_factory=dict)
    lists: dict = field(default_factory=dict)
    files: dict = field(default_factory=dict)
    channels: dict = field(default_factory=dict)  # the ids of each's uploads, by its handle


def playlist_data(site, list_id):
    entries = [{"playlistVideoRenderer": {
        "videoId": video_id, "title": {"runs": [{"text": site.videos[video_id].title}]},
        "index": {"simpleText": str(index)}, "lengthSeconds": "2", "isPlayable": True,
        "navigationEndpoint": {"watchEndpoint": {"videoId": video_id, "playlistId": list_id, "index": index - 1}}}}
        for index, video_id in enumerate(site.lists[list_id], 1)]
    return {"contents": {"twoColumnBrowseResultsRenderer": {"tabs": [{"tabRenderer": {"selected": True, "content": {
        "sectionListRenderer": {"contents": [{"itemSectionRenderer": {"contents": [{"playlistVideoListRenderer": {
            "contents": entries, "playlistId": list_id}}]}}]}}}}]}},
        "metadata": {"playlistMetadataRenderer": {"title": f"List {list_id}"}}}


def channel_data(site, handle):
    """A channel's page of videos, its tab of them chosen."""
    videos = [{"richItemRenderer": {"content": {"videoRenderer": {
        "videoId": video_id, "title": {"runs": [{"text": site.videos[video_id].title}]}}}}}
        for video_id in site.channels[handle]]
    return {"contents": {"twoColumnBrowseResultsRenderer": {"tabs": [{"tabRenderer": {
        "title": "Videos", "selected": True,
        "endpoint": {"commandMetadata": {"webCommandMetadata": {"url": f"/@{handle}/videos"}}},
        "content": {"richGridRenderer": {"contents": videos}}}}]}},
        "metadata": {"channelMetadataRenderer": {"title": handle, "externalId": "UCfernhollowfernhollow01",
                                                 "channelUrl": "https://www.youtube.com/channel/UCfernhollowfernhollow01"}}}


def watch_data(site, video_id, list_id):
    """The watch page's own data, which, where the link names a list too,
    holds the list, linked to its own page."""
    data = {"contents": {"twoColumnWatchNextResults": {"results": {"results": {"contents": []}}}},
            "currentVideoEndpoint": {"watchEndpoint": {"videoId": video_id}}}
    if list_id in site.lists:
        data["contents"]["twoColumnWatchNextResults"]["playlist"] = {"playlist": {
            "playlistId": list_id, "title": f"List {list_id}",
            "endpoint": {"commandMetadata": {"webCommandMetadata": {"url": f"/playlist?list={list_id}"}}},
            "contents": [{"playlistPanelVideoRenderer": {"videoId": video,
                                                          "title": {"simpleText": site.videos[video].title}}}
                         for video in site.lists[list_id]]}}
    return data


PLAYER_JS = "/s/player/0f0e0d0c/player_ias.vflset/en_US/base.js"


def page(config=None, **variables):
    """A page of the service: its configuration, with the address of the
    player's code, and its data in script variables."""
    config = {"PLAYER_JS_URL": PLAYER_JS, **(config or {})}
    return ("<!DOCTYPE html><html><head><title>YouTube</title></head><body>"
            f"<script>ytcfg.set({json.dumps(config)});</script>" + "".join(
                f"<script>var {name} = {json.dumps(value)};</script>" for name, value in variables.items())
            + "</body></html>").encode()


def answer(site, host, method, path, body, ranged):
    """(status, content type, bytes, headers) for a request."""
    url = urllib.parse.urlsplit(path)
    query = urllib.parse.parse_qs(url.query)
    if host.endswith(".googlevideo.com"):
        if url.path == "/videoplayback" and query.get("id", [""])[0] in site.videos:
            video = site.videos[query["id"][0]]
            if video.refused:
                return video.refused, "text/html", b"", ()
            return media(video.media, "audio/webm", ranged)
        if url.path in site.files:
            return 200, "application/vnd.apple.mpegurl", site.files[url.path], ()
        return 404, "text/html", b"", ()
    if host != "www.youtube.com":
        return 404, "text/html", b"", ()
    video_id = query.get("v", [""])[0]
    if url.path == "/watch" and video_id in site.videos:
        return 200, "text/html; charset=utf-8", page(
            ytInitialPlayerResponse=player_response(video_id, site.videos[video_id]),
            ytInitialData=watch_data(site, video_id, query.get("list", [""])[0])), ()
    handle = re.fullmatch(r"/@([\w.-]+)(?:/videos)?", url.path)
    if handle and handle.group(1) in site.channels:
        return 200, "text/html; charset=utf-8", page(ytInitialData=channel_data(site, handle.group(1))), ()
    if url.path.startswith("/embed/"):
        return 200, "text/html; charset=utf-8", page({"INNERTUBE_CONTEXT": {"client": {
            "clientName": "WEB_EMBEDDED_PLAYER", "clientVersion": "1.20260708.00.00"}}}), ()
    if url.path == PLAYER_JS:
        return 200, "text/javascript", b"var _yt_player = {};\nvar config = {signatureTimestamp: 20400};\n", ()
    if url.path == "/playlist" and query.get("list", [""])[0] in site.lists:
        return 200, "text/html; charset=utf-8", page(ytInitialData=playlist_data(site, query["list"][0])), ()
    asked = json.loads(body or b"{}") if method == "POST" else {}
    if url.path == "/youtubei/v1/player" and asked.get("videoId") in site.videos:
        return 200, "application/json", json.dumps(player_response(asked["videoId"],
                                                                   site.videos[asked["videoId"]])).encode(), ()
    if url.path == "/youtubei/v1/browse" and asked.get("browseId", "")[2:] in site.lists:
        return 200, "application/json", json.dumps(playlist_data(site, asked["browseId"][2:])).encode(), ()
    return 404, "text/html", b"", ()


def media(data, kind, ranged):
    """The stream, or the part of it that a Range header asks for."""
    if not ranged:
        return 200, kind, data, ()
    first, last = re.fullmatch(r"bytes=(\d+)-(\d*)", ranged).groups()
    first, last = int(first), min(int(last) if last else len(data) - 1, len(data) - 1)
    return 206, kind, data[first:last + 1], [("Content-Range", f"bytes {first}-{last}/{len(data)}")]


@pytest.fixture(scope="session")
def service_tls(tmp_path_factory):
    """The certificate that the proxy answers every host with."""
    need("openssl")
    folder = tmp_path_factory.mktemp("service-tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=www.youtube.com", "-keyout", folder / "key.pem", "-out", folder / "cert.pem"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(folder / "cert.pem", folder / "key.pem")
    return context


@dataclass
class Service:
    site: Site
    config: str  # the lines of a yt-dlp configuration file that reach the service
    requests: list  # each "host path" asked, in turn


@pytest.fixture
def service(service_tls):
    """The service, whose Site a case fills in, stopped however the case
    ends."""
    site, requests = Site(), []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        host = ""

        def log_message(self, format, *args):
            pass

        def do_CONNECT(self):
            """Takes the tunnel to the host asked for as the host itself."""
            self.send_response(200, "Connection established")
            self.end_headers()
            self.host = self.path.rsplit(":", 1)[0]
            try:
                self.connection = service_tls.wrap_socket(self.connection, server_side=True)
            except (ssl.SSLError, OSError):
                self.close_connection = True
                return
            self.rfile, self.wfile = self.connection.makefile("rb"), self.connection.makefile("wb")
            self.close_connection = False
            while not self.close_connection:
                self.handle_one_request()

        def do_GET(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            host = self.host or urllib.parse.urlsplit(self.path).hostname or ""
            path = self.path if self.host else urllib.parse.urlsplit(self.path)._replace(
                scheme="", netloc="").geturl()
            requests.append(f"{host} {path}")
            status, kind, data, headers = answer(site, host, self.command, path, body, self.headers.get("Range"))
            self.send_response(status)
            self.send_header("Content-Type", kind)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except OSError:
                    self.close_connection = True

        do_POST = do_HEAD = do_GET

    proxy = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=proxy.serve_forever, daemon=True)
    thread.start()
    try:
        yield Service(site, f"--proxy http://127.0.0.1:{proxy.server_address[1]}\n--no-check-certificates\n",
                      requests)
    finally:
        proxy.shutdown()
        proxy.server_close()
