# shellcheck shell=sh
# The least versions that the video service works with: yt-dlp of this
# date or later, and deno of this version or later beside it, which yt-dlp
# needs to solve the service's player challenges.  start checks them and
# names them in its usage; the Windows zip's README.txt, the winget and
# Scoop manifests and the tests read them here.  One NAME=VALUE a line.
# shellcheck disable=SC2034 # read by the files that source this one
YTDLP_MIN=2026.08.19
# shellcheck disable=SC2034 # likewise
DENO_MIN=2.3.0
