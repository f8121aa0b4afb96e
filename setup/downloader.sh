# yt-dlp and deno, which the program needs to fetch from the video service:
# which release files serve this system, fetching and checking them, and
# installing them whole.  Sourced after common.sh and packages.sh.  A step
# that fails prints why on standard output, and the one routine `tried`
# says so in one line, with what stays.

# The video service needs a yt-dlp of this date or later, and deno of this
# version or later beside it to solve its player challenges.
YTDLP_MIN=2025.11.12
DENO_MIN=2.3.0
# yt-dlp's release signing key, shipped beside this file; never fetched.
YTDLP_KEY=$here/setup/yt-dlp-release-signing.asc
YTDLP_KEY_FINGERPRINT=AC0CBBE6848D6A873464AF4E57CF65933B5A7581
YTDLP_RELEASES=${FERNHOLLOW_YTDLP_RELEASES:-https://github.com/yt-dlp/yt-dlp/releases/latest/download}
DENO_RELEASES=${FERNHOLLOW_DENO_RELEASES:-https://github.com/denoland/deno/releases/latest/download}

# Where fetched tools go: a folder that comes before /usr/bin on PATH.
if [ -n "${FERNHOLLOW_BIN:-}" ]; then
	BIN=$FERNHOLLOW_BIN
elif [ "$(id -u)" -eq 0 ]; then
	BIN=/usr/local/bin
else
	BIN=$HOME/.local/bin
fi
# Beside it, yt-dlp unpacked, a folder for each release file, which the
# launcher BIN/yt-dlp runs.
LIB=$(dirname "$BIN")/lib/fernhollow_tracks
# What start installed, and when it last looked for a newer release: for
# yt-dlp the launcher's path, the SHA-256 of the release file it came from
# and, for the zipimport release, the python3 that runs it and the tag of
# the version it is compiled for (cpython-311); for deno its path and the
# SHA-256 of the zip it came in.  A mark's age is the time since that look.
STATE=${XDG_STATE_HOME:-$HOME/.local/state}/fernhollow_tracks
YTDLP_MARK=$STATE/yt-dlp-fetched
DENO_MARK=$STATE/deno-fetched

# Makes sure that the yt-dlp the program will run can fetch from the video
# service: current, with deno beside it.  Fetches what is missing or too
# old, unless FERNHOLLOW_NO_FETCH is set, and once a day looks for a newer
# release of what start installed.  Where that fails, it goes on with what
# there is and says last what is still wrong, and what to do.  Puts BIN
# first on PATH, for the program.
ensure_downloader() {
	PATH=$BIN:$PATH
	export PATH
	ensure_work=$(mktemp -d) || return 1
	trap 'rm -rf "$ensure_work" "$BIN/.yt-dlp.new.$$" "$BIN/.deno.new.$$" "$LIB/.new.$$"; exit 1' HUP INT TERM
	ensure_fetching=yes
	[ -z "${FERNHOLLOW_NO_FETCH:-}" ] || ensure_fetching=
	# deno is of use only to a current yt-dlp.
	if usable_ytdlp "$ensure_work" "$ensure_fetching" &&
		usable_deno "$ensure_work" "$ensure_fetching" && [ -n "$ensure_fetching" ]; then
		look_for_newer_releases "$ensure_work"
	fi
	rm -rf "$ensure_work"
	trap - HUP INT TERM
}

# usable_ytdlp WORK FETCHING: a current yt-dlp is first on PATH, compiled
# for its python3 where start installed it; or, with FETCHING, fetched
# now.  Where there is none at all, the system's own, too old for the video
# service but of use for other sites.  Else says what to do, and fails.
usable_ytdlp() {
	if usable_version=$(current_version yt-dlp "$YTDLP_MIN"); then
		compiled_for_its_python3 "$1"
		return 0
	fi
	if [ -n "$2" ]; then
		fetch_newest_ytdlp "$1" "" "" && usable_version=$(current_version yt-dlp "$YTDLP_MIN") &&
			return 0
		if ! command -v yt-dlp >/dev/null 2>&1 && need fallback &&
			usable_version=$(current_version yt-dlp "$YTDLP_MIN"); then
			return 0
		fi
	fi
	unusable yt-dlp "$usable_version" https://github.com/yt-dlp/yt-dlp/releases
	return 1
}

# usable_deno WORK FETCHING: likewise for deno.
usable_deno() {
	usable_version=$(current_version deno "$DENO_MIN") && return 0
	if [ -n "$2" ]; then
		need fetch && tried "" fetch_deno "$1" "" &&
			usable_version=$(current_version deno "$DENO_MIN") && return 0
	fi
	unusable deno "$usable_version" https://github.com/denoland/deno/releases
	return 1
}

# look_for_newer_releases WORK: what start installed it checks against
# the current release once a day, through the same signed sums as on the
# first day: yt-dlp's own -U would trust a hash from the very host it
# downloads from.  A host that could not be reached a moment ago is not
# asked again.
look_for_newer_releases() {
	look_reached=yes
	if ours yt-dlp "$YTDLP_MARK" && due "$YTDLP_MARK"; then
		touch "$YTDLP_MARK"
		say "looking for a newer yt-dlp (once a day)"
		fetch_newest_ytdlp "$1" "keeping yt-dlp $(version_of yt-dlp)" "$(sed -n 2p "$YTDLP_MARK")" ||
			[ $? -ne 2 ] || look_reached=
	fi
	if ours deno "$DENO_MARK" && due "$DENO_MARK"; then
		touch "$DENO_MARK"
		[ -n "$look_reached" ] || return 0
		say "looking for a newer deno (once a day)"
		need fetch && tried "keeping deno $(version_of deno)" fetch_deno "$1" "$(sed -n 2p "$DENO_MARK")"
	fi
	return 0
}

# fetch_newest_ytdlp WORK KEEPING INSTALLED: the current yt-dlp, unless
# INSTALLED is the SHA-256 of its release file; KEEPING says what stays
# when that fails.  The python3 that runs it matters only to which release
# file that is.
fetch_newest_ytdlp() {
	need fetch && { need python || :; } && tried "$2" fetch_ytdlp "$1" "$3"
}

# tried KEEPING COMMAND...: runs COMMAND, which prints why when it fails;
# then says so in one line, and what stays.  Keeps COMMAND's status.
tried() {
	tried_keeping=$1
	shift
	tried_why=$("$@") && return 0
	tried_status=$?
	say "$tried_why; nothing installed${tried_keeping:+, $tried_keeping}"
	return "$tried_status"
}

# unusable TOOL VERSION RELEASES: says that TOOL, of VERSION or missing,
# will not do for the video service, and where to get a current one.
unusable() {
	unusable_why="the video service needs yt-dlp $YTDLP_MIN or later with deno $DENO_MIN or later"
	if [ -n "$2" ]; then
		say "$1 $2 is too old: $unusable_why; put the current $1 from $3 in $BIN"
	else
		say "$1 is missing: $unusable_why; put the current $1 from $3 in $BIN"
	fi
}

# fetch_ytdlp WORK INSTALLED: the current release of yt-dlp, in the form
# that serves this system, checked against the signed sums and installed
# unless INSTALLED is its SHA-256.  Prints why when it fails; fails with 2
# when a host cannot be reached.
fetch_ytdlp() {
	ytdlp_choice=$(ytdlp_release) || {
		echo "$ytdlp_choice"
		return 1
	}
	ytdlp_asset=${ytdlp_choice%% *}
	ytdlp_python=${ytdlp_choice#"$ytdlp_asset"}
	ytdlp_python=${ytdlp_python# }
	fetch "$YTDLP_RELEASES/SHA2-256SUMS" "$1/SHA2-256SUMS" 8 &&
		fetch "$YTDLP_RELEASES/SHA2-256SUMS.sig" "$1/SHA2-256SUMS.sig" 8 &&
		check_signature "$1/SHA2-256SUMS.sig" "$1/SHA2-256SUMS" || return
	if ! ytdlp_sum=$(listed_sum "$1/SHA2-256SUMS" "$ytdlp_asset"); then
		echo "SHA2-256SUMS has no single line for $ytdlp_asset"
		return 1
	fi
	[ "$ytdlp_sum" != "$2" ] || return 0
	if [ -n "$ytdlp_python" ]; then
		ytdlp_form="the zipimport release, to be compiled once for python3 $(python_version "$ytdlp_python")"
	else
		ytdlp_form="the release that brings its own Python, as there is no python3 3.10 or later here"
	fi
	fetch_large "$YTDLP_RELEASES/$ytdlp_asset" "$1/$ytdlp_asset" "$ytdlp_form" &&
		check_sum "$1/$ytdlp_asset" "$ytdlp_sum" &&
		install_ytdlp "$1/$ytdlp_asset" "$ytdlp_sum" "$ytdlp_python"
}

# Which of yt-dlp's release files serves this system, and the python3 that
# will run it: "yt-dlp PYTHON3", the zipimport release, where python3 is
# 3.10 or later, for it is the smallest and starts quickest once compiled;
# else the one that brings its own Python as a folder, which unpacks
# nothing on every run as the one-file builds do.  Prints why none does.
ytdlp_release() {
	# The interpreter itself, not a wrapper such as pyenv's that finds it
	# anew on every run.
	release_python=$(limited 30 python3 -c 'import sys; print(sys.executable)' 2>/dev/null)
	if [ -n "$release_python" ] && at_least "$(python_version "$release_python")" 3.10; then
		echo "yt-dlp $release_python"
		return 0
	fi
	case "$(uname -s) $(uname -m)" in
	"Linux x86_64" | "Linux amd64") echo yt-dlp_linux.zip ;;
	"Linux aarch64" | "Linux arm64") echo yt-dlp_linux_aarch64.zip ;;
	Darwin*) echo yt-dlp_macos.zip ;;
	*)
		echo "no yt-dlp release runs on $(uname -s) $(uname -m) without python3 3.10 or later:" \
			"install python3, or yt-dlp and deno, with this system's package manager"
		return 1
		;;
	esac
}

# install_ytdlp FILE SUM PYTHON3: yt-dlp from its release file FILE, of
# SHA-256 SUM, unpacked into a folder of LIB of its own and, for the
# zipimport release, compiled for PYTHON3, which then runs it.  Only once
# that folder is whole does BIN/yt-dlp, a launcher, switch to it, by a
# rename; then the folder of the yt-dlp before is removed.  A folder of
# that SUM already there is whole, and is only compiled for PYTHON3 where
# it is not.  Prints why when it fails, and the yt-dlp before stays as it
# was.
install_ytdlp() {
	install_folder=$(ytdlp_folder "$2")
	install_new=$LIB/.new.$$
	if [ -d "$install_folder" ]; then
		[ -z "$3" ] || compiled "$3" "$install_folder" "$1.out" || return 1
	elif ! rm -rf "$install_new" || ! mkdir -p "$install_new"; then
		echo "could not make the folder $install_new"
		return 1
	elif ! unpack_ytdlp "$1" "$install_new" "$3"; then
		rm -rf "$install_new"
		return 1
	elif ! chmod -R a+rX,go-w "$install_new" || ! mv "$install_new" "$install_folder"; then
		rm -rf "$install_new"
		echo "could not install $install_folder"
		return 1
	fi
	install_tag=
	if [ -n "$3" ]; then
		install_tag=$(cache_tag "$3")
		install_run="$(quoted "$3") $(quoted "$install_folder")"
		install_form="the zipimport release, compiled for python3 $(python_version "$3")"
	else
		install_run=$(quoted "$install_folder/$(basename "$1" .zip)")
		install_form="$(basename "$1"), with its own Python"
	fi
	if ! mkdir -p "$BIN" ||
		! printf '#!/bin/sh\n# Written by fernhollow_tracks'"'"' start: yt-dlp from %s.\nexec %s "$@"\n' \
			"$install_form" "$install_run" >"$BIN/.yt-dlp.new.$$" ||
		! chmod 755 "$BIN/.yt-dlp.new.$$" || ! mv -f "$BIN/.yt-dlp.new.$$" "$BIN/yt-dlp"; then
		rm -f "$BIN/.yt-dlp.new.$$"
		echo "could not install $BIN/yt-dlp"
		return 1
	fi
	mkdir -p "$STATE" && printf '%s\n%s\n%s\n%s\n' "$BIN/yt-dlp" "$2" "$3" "$install_tag" >"$YTDLP_MARK"
	find "$LIB/." ! -name . -prune ! -name "$(basename "$install_folder")" -exec rm -rf {} +
	say "installed yt-dlp $(version_of yt-dlp) in $BIN ($install_form)"
}

# unpack_ytdlp FILE FOLDER PYTHON3: the zipimport release, with PYTHON3,
# which then compiles it; else the release with its own Python, whose
# program is named as the file less .zip.  Prints why when it fails.
unpack_ytdlp() {
	if [ -n "$3" ]; then
		if ! "$3" -m zipfile -e "$1" "$2" >"$1.out" 2>&1 || [ ! -f "$2/__main__.py" ]; then
			echo "could not unpack $(basename "$1"): $(last_line "$1.out")"
			return 1
		fi
		compiled "$3" "$2" "$1.out"
		return
	fi
	if ! unzip -q -o "$1" -d "$2" >"$1.out" 2>&1; then
		echo "could not unpack $(basename "$1"): $(last_line "$1.out")"
		return 1
	fi
	if [ ! -x "$2/$(basename "$1" .zip)" ]; then
		echo "$(basename "$1") holds no program $(basename "$1" .zip)"
		return 1
	fi
}

# compiled PYTHON3 FOLDER OUTPUT: every module of FOLDER compiled for
# PYTHON3 once, so that no run compiles it again, with what that says in
# OUTPUT.  Prints why when it fails.
compiled() {
	"$1" -m compileall -q "$2" >"$3" 2>&1 && return 0
	echo "could not compile yt-dlp for python3 $(python_version "$1"): $(last_line "$3")"
	return 1
}

# compiled_for_its_python3 WORK: the yt-dlp that start unpacked from the
# zipimport release is compiled for the version of the python3 that runs
# it, which a system upgrade may have replaced; where it is not, it is
# compiled again, in place, and the files for the version before removed.
compiled_for_its_python3() {
	ours yt-dlp "$YTDLP_MARK" || return 0
	compiled_python=$(sed -n 3p "$YTDLP_MARK")
	[ -n "$compiled_python" ] || return 0  # the release that brings its own Python
	compiled_tag=$(cache_tag "$compiled_python")
	[ "$compiled_tag" != "$(sed -n 4p "$YTDLP_MARK")" ] || return 0
	compiled_folder=$(ytdlp_folder "$(sed -n 2p "$YTDLP_MARK")")
	if ! compiled_why=$(compiled "$compiled_python" "$compiled_folder" "$1/compiled.out"); then
		say "$compiled_why; it compiles its code on every run"
		return 0
	fi
	find "$compiled_folder" -name '*.pyc' ! -name "*.$compiled_tag.pyc" -exec rm -f {} +
	# The mark keeps its age, which is that of the last look for a release.
	{ sed -n 1,3p "$YTDLP_MARK" && echo "$compiled_tag"; } >"$YTDLP_MARK.new" &&
		touch -r "$YTDLP_MARK" "$YTDLP_MARK.new" && mv -f "$YTDLP_MARK.new" "$YTDLP_MARK"
	say "compiled yt-dlp $(version_of yt-dlp) again, for python3 $(python_version "$compiled_python"), which has" \
		"taken the place of the python3 it was compiled for"
}

# The folder of LIB that holds yt-dlp from the release file of SHA-256 $1.
ytdlp_folder() {
	printf '%s/yt-dlp-%.12s\n' "$LIB" "$1"
}

# python_version PYTHON3: its version, such as 3.11, or nothing.
python_version() {
	limited 30 "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# cache_tag PYTHON3: the tag of its compiled files, such as cpython-311,
# which changes with its version.
cache_tag() {
	limited 30 "$1" -c 'import sys; print(sys.implementation.cache_tag)' 2>/dev/null
}

# fetch_deno WORK INSTALLED: the current deno, checked against its
# published hash, into BIN beside yt-dlp, which looks for it there, unless
# INSTALLED is the SHA-256 of its zip.  Prints why when it fails; fails
# with 2 when the host cannot be reached.
fetch_deno() {
	case "$(uname -s) $(uname -m)" in
	"Linux x86_64" | "Linux amd64") deno_zip=deno-x86_64-unknown-linux-gnu.zip ;;
	"Linux aarch64" | "Linux arm64") deno_zip=deno-aarch64-unknown-linux-gnu.zip ;;
	"Darwin x86_64") deno_zip=deno-x86_64-apple-darwin.zip ;;
	"Darwin arm64" | "Darwin aarch64") deno_zip=deno-aarch64-apple-darwin.zip ;;
	*)
		echo "deno has no release for $(uname -s) $(uname -m): install it with this system's package manager"
		return 1
		;;
	esac
	fetch "$DENO_RELEASES/$deno_zip.sha256sum" "$1/$deno_zip.sha256sum" 8 || return
	# The file holds the hash, and may name the zip after it.
	deno_sum=$(awk '{ for (i = 1; i <= NF; i++)
		if (length($i) == 64 && $i !~ /[^0-9a-fA-F]/) { print tolower($i); exit } }' \
		"$1/$deno_zip.sha256sum")
	if [ -z "$deno_sum" ]; then
		echo "$deno_zip.sha256sum holds no SHA-256"
		return 1
	fi
	[ "$deno_sum" != "$2" ] || return 0
	fetch_large "$DENO_RELEASES/$deno_zip" "$1/$deno_zip" &&
		check_sum "$1/$deno_zip" "$deno_sum" || return
	# Only deno itself, not denort or anything else the zip may hold.
	if ! unzip -q -o "$1/$deno_zip" deno -d "$1/unzipped" >/dev/null 2>&1 ||
		[ ! -f "$1/unzipped/deno" ]; then
		echo "$deno_zip holds no deno"
		return 1
	fi
	install_file "$1/unzipped/deno" "$BIN/deno" || return
	mkdir -p "$STATE" && printf '%s\n%s\n' "$BIN/deno" "$deno_sum" >"$DENO_MARK"
	say "installed deno $(version_of deno) in $BIN"
}

# install_file FILE DEST: whole or not at all, by a rename in DEST's folder.
install_file() {
	install_tmp=$(dirname "$2")/.$(basename "$2").new.$$
	if mkdir -p "$(dirname "$2")" && cp "$1" "$install_tmp" && chmod 755 "$install_tmp" &&
		mv -f "$install_tmp" "$2"; then
		return 0
	fi
	rm -f "$install_tmp"
	echo "could not install $2"
	return 1
}

# fetch URL FILE [SECONDS]: a host that cannot be reached costs at most 5
# seconds; a small file is given SECONDS in all, a large one as long as it
# keeps coming, and shows curl's progress bar where standard error is a
# terminal.  Prints why when it fails; fails with 2 when the host was not
# found, not connected to, or gave no answer in time, so that the next look
# at the same hosts, which would only wait as long again, can be left out.
fetch() {
	fetch_proto=$(proto_of "$1") || {
		echo "not fetching $1: only https is used"
		return 1
	}
	fetch_meter=--silent
	[ -z "${3:-}" ] && [ -t 2 ] && fetch_meter=--progress-bar
	curl --fail "$fetch_meter" --location --proto "$fetch_proto" --proto-redir '=https' \
		--connect-timeout 5 --max-time "${3:-0}" --speed-limit 2048 --speed-time 20 \
		--write-out '%{errormsg}' --output "$2" "$1" >"$2.curl"
	fetch_status=$?
	[ "$fetch_status" -eq 0 ] && return 0
	echo "could not fetch $1: curl: ($fetch_status) $(cat "$2.curl")"
	case $fetch_status in 6 | 7 | 28) return 2 ;; esac
	return 1
}

# fetch_large URL FILE [WHY]: says what it fetches, how large it is when
# the server says so in answer to a HEAD request, and why, then fetches it.
fetch_large() {
	fetch_size=$(curl --silent --head --location --proto "$(proto_of "$1")" --proto-redir '=https' \
		--connect-timeout 5 --max-time 8 "$1" 2>/dev/null | awk '
		/^HTTP\// { found = $2 == 200; n = 0 }
		found && tolower($1) == "content-length:" { n = $2 + 0 }
		END {
			if (n >= 1e6) printf " (%.1f MB)", n / 1e6
			else if (n >= 1e3) printf " (%.0f KB)", n / 1e3
			else if (n > 0) printf " (%d bytes)", n
		}')
	say "fetching $1$fetch_size${3:+, $3}"
	fetch "$1" "$2"
}

# The protocol that may fetch URL: https, or plain http from this
# machine's loopback, where a test server or a local mirror may stand.
proto_of() {
	case $1 in
	https://*) echo '=https' ;;
	http://127.0.0.1[:/]* | http://localhost[:/]* | http://\[::1\][:/]*) echo '=http' ;;
	*) return 1 ;;
	esac
}

# The SHA-256 on the one line of sums file $1 whose name field is exactly
# $2: yt-dlp_linux must not take the line of yt-dlp_linux.zip.
listed_sum() {
	awk -v name="$2" 'NF == 2 && ($2 == name || $2 == "*" name) { n++; sum = $1 }
		END { if (n == 1 && length(sum) == 64 && sum !~ /[^0-9a-f]/) print sum; else exit 1 }' "$1"
}

# check_sum FILE SHA256: prints why when FILE does not match.
check_sum() {
	if [ "$(sha256 "$1")" != "$2" ]; then
		echo "$(basename "$1") does not match its SHA-256 (damaged or tampered)"
		return 1
	fi
}

# sha256 FILE: with sha256sum, or with shasum where that is missing (macOS).
sha256() {
	if command -v sha256sum >/dev/null 2>&1; then
		sha256sum <"$1"
	else
		shasum -a 256 <"$1"
	fi | cut -d ' ' -f 1
}

# check_signature SIG FILE: a good signature by the pinned release key, or
# prints why not.  gpgv gets a home of its own beside FILE.
check_signature() {
	check_home=$(dirname "$2")/gnupg
	if ! mkdir -m 700 "$check_home" || ! key_packets "$YTDLP_KEY" >"$check_home/key.gpg"; then
		echo "cannot read the key $YTDLP_KEY"
		return 1
	fi
	if ! gpgv --homedir "$check_home" --status-fd 1 --keyring "$check_home/key.gpg" "$1" "$2" \
		>"$check_home/status" 2>/dev/null ||
		! grep -q "^\[GNUPG:\] VALIDSIG .* $YTDLP_KEY_FINGERPRINT\$" "$check_home/status"; then
		echo "$(basename "$2") has no good signature by yt-dlp's release key $YTDLP_KEY_FINGERPRINT"
		return 1
	fi
}

# The binary key that gpgv reads, from an ASCII-armored key file.
key_packets() {
	sed -e '1,/^$/d' -e '/^=/d' -e '/^-----END/,$d' "$1" | base64 -d
}

# current_version TOOL MINIMUM: prints the version of the TOOL first on
# PATH, if it says one, and fails unless that is MINIMUM or later.
current_version() {
	current=$(version_of "$1")
	printf '%s\n' "$current"
	[ -n "$current" ] && at_least "$current" "$2"
}

# The version of the yt-dlp or deno first on PATH, or nothing.
version_of() {
	command -v "$1" >/dev/null 2>&1 || return 0
	case $1 in
	yt-dlp) limited 30 yt-dlp --version 2>/dev/null |
		sed -n '1{/^[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9.]*$/p;}' ;;
	deno) limited 30 deno --version 2>/dev/null |
		sed -n '1s/^deno \([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\).*/\1/p' ;;
	esac
}

# at_least VERSION MINIMUM: dotted numbers, compared part by part; no
# VERSION is none.
at_least() {
	awk -v have="$1" -v min="$2" 'BEGIN {
		n = split(have, h, "."); split(min, m, ".")
		if (n == 0) exit 1
		for (i = 1; i <= n; i++) {
			if (h[i] + 0 > m[i] + 0) exit 0
			if (h[i] + 0 < m[i] + 0) exit 1
		}
		exit 0
	}'
}

# ours TOOL MARK: the TOOL first on PATH is the one start installed, as
# its MARK says.
ours() {
	[ -f "$2" ] && [ "$(sed -n 1p "$2")" = "$(command -v "$1")" ]
}

# due MARK: start last looked for a newer release a day ago or more, or
# installed it before it kept the SHA-256 of what it came from.
due() {
	[ -n "$(find "$1" -mtime +0)" ] || [ -z "$(sed -n 2p "$1")" ]
}

# limited SECONDS COMMAND...: COMMAND, stopped after SECONDS where the
# system has timeout (macOS has not).
limited() {
	if command -v timeout >/dev/null 2>&1; then
		timeout "$@"
	else
		shift
		"$@"
	fi
}

# last_line FILE: the last line of FILE that holds more than white space.
last_line() {
	awk 'NF { line = $0 } END { sub(/^[ \t]+/, "", line); print line }' "$1"
}

# quoted TEXT: TEXT as one word of sh.
quoted() {
	printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
