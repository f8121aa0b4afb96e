"""Benchmark: N links through fernhollow_tracks against the same N runs of
the stand-in yt-dlp started through sh -c one after another.

    /usr/bin/python3 bench/bench.py [N] [BUILD_DIR]

N defaults to 2000, BUILD_DIR to build.  Prints both times, their ratio,
the time per link, and the program's peak resident memory after N/10 and
after N links; then what the downloader itself costs on every link: the
median CPU time of five runs of the yt-dlp that start installed, each for
one link to the video service with the network closed, so that only its
start and the set-up of that site's extractor count."""

import os
import resource
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import time

n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "build")
program = os.path.join(build, "fernhollow_tracks")
env = dict(os.environ, PATH=os.path.join(build, "test-standins") + os.pathsep + os.environ["PATH"])
env.pop("STANDIN_LOG", None)
links = [f"https://www.youtube.com/watch?v=bench{i:07d}" for i in range(n)]
PROMPT = b"Enter youtube link : \n"
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def through_program(cwd):
    """Runs every link; returns seconds and the peak memory at N/10 and N."""
    p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         cwd=cwd, env=env)
    peaks = []
    start = time.perf_counter()
    for part in (links[:n // 10], links[n // 10:]):
        p.stdin.write("".join(link + "\n" for link in part).encode())
        p.stdin.flush()
        seen = b""
        while seen.count(PROMPT) < len(part) + (0 if peaks else 1):
            seen += p.stdout.read1(65536)
        peaks.append(peak_kib(p.pid))
    seconds = time.perf_counter() - start
    p.stdin.close()
    p.stdout.read()
    assert p.wait() == 0
    return seconds, peaks


def arguments_for(link):
    """The arguments that the program gives yt-dlp for a link, as the
    stand-in records them in a run of the program, less that link."""
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "runs.log")
        subprocess.run([program], input=link.encode() + b"\n", stdout=subprocess.DEVNULL, cwd=folder,
                       env=dict(env, STANDIN_LOG=log), check=True)
        with open(log, "rb") as f:
            recorded = f.read().split(b"\0")[:-1]
    assert recorded[-1] == link.encode(), recorded
    return [argument.decode() for argument in recorded[:-1]]


def through_sh(cwd):
    """The same runs, each with the program's arguments, through sh -c."""
    start = time.perf_counter()
    for link in links:
        subprocess.run(["sh", "-c", " ".join(map(shlex.quote, ["yt-dlp", *ARGUMENTS, link]))],
                       stdout=subprocess.DEVNULL, cwd=cwd, env=env, check=True)
    return time.perf_counter() - start


def ytdlp_cpu_per_link(cwd):
    """The yt-dlp that start installed, as its mark names it, and the median
    CPU seconds, its own and its children's, of five runs for one link with
    every connection refused; or None when start installed none."""
    # start's own reader of its marks, which knows where they are.
    ytdlp = subprocess.run(["sh", "-c", 'here=$1 me=bench; for part in common folders downloader; do '
                            '. "$here/setup/$part.sh"; done; tools_folders && mark_field "$YTDLP_MARK" launcher', "sh",
                            CHECKOUT], capture_output=True, text=True).stdout.strip()
    if not ytdlp:
        return None
    seconds = []
    with socket.socket() as closed:  # bound, never listening: refused at once
        closed.bind(("127.0.0.1", 0))
        proxy = f"http://127.0.0.1:{closed.getsockname()[1]}"
        for _ in range(5):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            subprocess.run([ytdlp, "--ignore-config", "--no-cache-dir", "--proxy", proxy, *ARGUMENTS,
                            "https://www.youtube.com/watch?v=aqz-KE-bpKQ"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            seconds.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return ytdlp, statistics.median(seconds)


ARGUMENTS = arguments_for(links[0])
with tempfile.TemporaryDirectory() as cwd:
    program_seconds, (peak_tenth, peak_all) = through_program(cwd)
    sh_seconds = through_sh(cwd)
    ytdlp_cpu = ytdlp_cpu_per_link(cwd)

print(f"links:                      {n}")
print(f"fernhollow_tracks:          {program_seconds:.3f} s")
print(f"sh -c, one after another:   {sh_seconds:.3f} s")
print(f"ratio:                      {program_seconds / sh_seconds:.3f} (target at most 1.1)")
print(f"per link:                   {program_seconds / n * 1000:.2f} ms through the program, "
      f"{sh_seconds / n * 1000:.2f} ms directly")
print(f"peak memory after {n // 10:>5} links: {peak_tenth} KiB")
print(f"peak memory after {n:>5} links: {peak_all} KiB")
if ytdlp_cpu:
    print(f"yt-dlp, one link:           {ytdlp_cpu[1]:.3f} s of CPU ({ytdlp_cpu[0]}, a link to the "
          "video service with the network closed, median of 5)")
else:
    print("yt-dlp, one link:           start has installed no yt-dlp here")
