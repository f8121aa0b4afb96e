"""Servers on 127.0.0.1 that a test starts and stops however it ends:
served(), with the Site it serves, and media_server, a site of DASH
manifests that yt-dlp's generic extractor downloads from."""

import contextlib
import mimetypes
import os
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


MANIFEST = """<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"
     mediaPresentationDuration="PT2S" minBufferTime="PT1S">
  <Period>
{streams}  </Period>
</MPD>
"""
STREAM = """    <AdaptationSet mimeType="audio/{kind}"{lang}>
      <Representation id="{id}" codecs="{codecs}" bandwidth="160000" audioSamplingRate="48000">
        <BaseURL>{media}</BaseURL>
      </Representation>
    </AdaptationSet>
"""


def manifest(*streams):
    """A DASH manifest of audio streams, each (its format's id, the file
    that holds it) or (id, file, language), as a dubbed video has one audio
    track a language: Opus in WebM, or AAC in MP4 for a file of .m4a."""
    return MANIFEST.format(streams="".join(
        STREAM.format(id=id, media=media, kind="mp4" if media.endswith(".m4a") else "webm",
                      codecs="mp4a.40.2" if media.endswith(".m4a") else "opus",
                      lang="".join(f' lang="{lang}"' for lang in language))
        for id, media, *language in streams)).encode()


@pytest.fixture
def media_server():
    """A small site of DASH manifests for yt-dlp's generic extractor: an
    audio Representation with id="251" is the stream that "-f 251" selects,
    and the file is named from the manifest's URL, so /Evening%20Song.mpd
    is saved as Evening Song.webm.  Yields (base URL, media bytes by name,
    the requests seen).  The media of "Slow Song" trickles out at 2 KiB a
    tenth of a second, so a download of it can be interrupted."""
    site, media = Site(), {}
    for title, stream in [("Evening Song", "251"), ("Morning Song", "251"),
                          ("Night Song", "251"), ("No Opus", "140"), ("Slow Song", "251")]:
        name = title.replace(" ", "-") + ".webm"
        media[title] = os.urandom(400000 if title == "Slow Song" else 20000)
        site.files[name] = media[title]
        site.files[title + ".mpd"] = manifest((stream, name))
    site.trickled["Slow-Song.webm"] = (2048, 0.1)
    with served() as (base, serve, requests):
        serve(site)
        yield base, media, requests


@dataclass
class Site:
    """What a server of served() answers: files by their path below it, the
    path taken as the request's less its query, its %XX decoded."""
    files: dict = field(default_factory=dict)
    # path: how the next requests for it fail, in turn: "cut" (half of it
    # sent, with the whole length announced, then the connection closed) or
    # an HTTP status
    failing: dict = field(default_factory=dict)
    trickled: dict = field(default_factory=dict)  # path: (bytes, seconds), sent so many at a time
    held: set = field(default_factory=set)  # answered once go is set, so that a test can act meanwhile
    moved: dict = field(default_factory=dict)  # path: the URL it redirects to
    go: threading.Event = field(default_factory=threading.Event)


@contextlib.contextmanager
def served(tls=None, host="127.0.0.1"):
    """An HTTP server on a free port of host, 127.0.0.1 unless another
    address of the loopback stands for another machine, stopped however the
    test ends; HTTPS with tls, an ssl.SSLContext that holds its certificate.
    Yields (base URL, a function that sets the Site it serves, the
    requests seen: each path as asked, less the first /, "HEAD " before
    those that asked for the headers only)."""
    state = {"site": Site()}
    requests = []

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def do_HEAD(self):
            self.do_GET(body=False)

        def do_GET(self, body=True):
            asked = self.path[1:]
            requests.append(asked if body else "HEAD " + asked)
            site, path = state["site"], urllib.parse.unquote(asked.split("?")[0])
            if path in site.moved:
                self.send_response(302)
                self.send_header("Location", site.moved[path])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path not in site.files:
                self.send_error(404)
                return
            data = site.files[path]
            if body and path in site.held:
                site.go.wait(300)
            how = site.failing[path].pop(0) if body and site.failing.get(path) else None
            if how not in (None, "cut"):
                self.send_error(how)
                return
            self.send_response(200)
            self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if not body:
                return
            if how == "cut":
                data = data[:len(data) // 2]
            chunk, pause = site.trickled.get(path, (len(data) or 1, 0))
            try:
                for at in range(0, len(data), chunk):
                    self.wfile.write(data[at:at + chunk])
                    time.sleep(pause)
            except OSError:
                pass  # the client is gone

    httpd = ThreadingHTTPServer((host, 0), Handler)
    if tls:
        httpd.socket = tls.wrap_socket(httpd.socket, server_side=True)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield (f"{'https' if tls else 'http'}://{host}:{httpd.server_address[1]}",
               lambda site: state.update(site=site), requests)
    finally:
        state["site"].go.set()
        httpd.shutdown()
        httpd.server_close()


def downloads(cwd):
    """What yt-dlp stored below cwd: {file name: bytes}."""
    folder = cwd / "fernhollow_tracks"
    return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.exists() else {}
