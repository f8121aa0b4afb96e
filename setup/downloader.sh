# shellcheck shell=sh
# yt-dlp and deno, which the program needs to fetch from the video
# service: what start makes sure of, and when; which release files serve
# this system; installing them whole; their versions; and the marks that
# say what start installed.  Fetching and checking are fetching.sh's.
# Sourced by start, with the other files of this folder, whose routines
# and values it uses.
#
# Two rules hold for every step below that can fail.  It prints why on
# standard output, as a phrase, and `tried` says that in one line with
# what stays installed.  And it fails with status 2, not 1, when a host
# could not be reached, so that the next look at the same hosts, which
# would only wait as long again, is left out.
#
# Every python3 that start runs, it runs isolated (-I), so that no module
# of the current folder, of PYTHONPATH or of the user's site-packages,
# which another user may have put there, runs with it: the probes of its
# path, version and cache tag (zipimport_python, python_version,
# cache_tag), the look for mutagen (imports_mutagen), and the unpacking
# and compiling of yt-dlp (unpacked_into, compiled).

# Where the current releases are, unless a mirror is named.
YTDLP_RELEASES=${FERNHOLLOW_YTDLP_RELEASES:-https://github.com/yt-dlp/yt-dlp/releases/latest/download}
DENO_RELEASES=${FERNHOLLOW_DENO_RELEASES:-https://github.com/denoland/deno/releases/latest/download}

# Makes sure that the yt-dlp the program will run can fetch from the video
# service: current, with deno beside it.  Fetches what is missing or too
# old, unless FERNHOLLOW_NO_FETCH is set, and once a day looks for a newer
# release of what start installed.  Where that fails, it goes on with what
# there is and says last what is still wrong, and what to do.  Puts BIN
# first on PATH, for the program.  One start at a time sets up BIN: one
# that waited for another finds current what that one installed.
ensure_downloader() {
	ensure_downloader_fetching=yes
	[ -z "${FERNHOLLOW_NO_FETCH:-}" ] || ensure_downloader_fetching=
	ensure_downloader_work=
	if ! tools_folders; then
		ensure_downloader_fetching=
	else
		PATH=$BIN:$PATH
		export PATH
		if [ -z "$ensure_downloader_fetching" ] && [ ! -d "$LIB" ]; then
			:  # nothing to install, and nothing installed to look after
		elif ! mkdir -p "$LIB" 2>/dev/null; then
			say "cannot make $LIB, so nothing can be installed in $BIN"
			ensure_downloader_fetching=
		elif lock "$BIN_LOCK"; then
			forget_gone_runs
		else
			ensure_downloader_fetching=
		fi
		ensure_downloader_work=$LIB/.work.$$
		[ -z "$ensure_downloader_fetching" ] || mkdir "$ensure_downloader_work" || ensure_downloader_fetching=
	fi
	# deno is of use only to a current yt-dlp.
	if usable_ytdlp "$ensure_downloader_work" "$ensure_downloader_fetching" &&
		usable_deno "$ensure_downloader_work" "$ensure_downloader_fetching" &&
		[ -n "$ensure_downloader_fetching" ]; then
		daily_look "$ensure_downloader_work"
	fi
	[ -z "$ensure_downloader_work" ] || rm -rf "$ensure_downloader_work"
	unlock "$BIN_LOCK"
}

# ensure_mutagen: yt-dlp's own builds carry optional Python modules that
# its zipimport release, run by the system's python3, lacks; the one music
# needs is mutagen, with which yt-dlp embeds cover art in .opus, .ogg and
# .flac files.  Where the yt-dlp that start installed runs on a python3
# that cannot import it, installs the system's package, as start installs
# the build tools; where that does not serve that python3, says so.  The
# release that brings its own Python brings mutagen too.
ensure_mutagen() {
	[ -n "${YTDLP_MARK:-}" ] && ours yt-dlp "$YTDLP_MARK" || return 0
	ensure_mutagen_python=$(mark_field "$YTDLP_MARK" python3)
	[ -n "$ensure_mutagen_python" ] || return 0
	imports_mutagen "$ensure_mutagen_python" && return 0
	need music || return 0
	imports_mutagen "$ensure_mutagen_python" && return 0
	say "yt-dlp's python3, $ensure_mutagen_python, cannot import mutagen, with which yt-dlp embeds cover" \
		"art in .opus, .ogg and .flac files: install it for that python3 ($ensure_mutagen_python -m pip install" \
		"mutagen)"
}

imports_mutagen() {
	"$1" -I -c 'import mutagen' >/dev/null 2>&1
}

# versions CHECKOUT: a line each, the program's version, and the version
# and place of the yt-dlp and deno that the program would run, as start
# starts it, with BIN first on PATH.  Makes nothing.
versions() {
	printf 'fernhollow_tracks %s in %s\n' \
		"$(sed -n 's/^project(fernhollow_tracks VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt")" "$1"
	if tools_folders 2>/dev/null; then
		PATH=$BIN:$PATH
	fi
	for versions_tool in yt-dlp deno; do
		if ! versions_path=$(command -v "$versions_tool"); then
			echo "$versions_tool: none on PATH"
			continue
		fi
		versions_version=$(version_of "$versions_tool")
		echo "$versions_tool ${versions_version:-of a version it does not say} in $versions_path"
	done
}

# usable_ytdlp WORK FETCHING: a current yt-dlp is first on PATH, compiled
# for its python3 where start installed it, or said to be growing old
# where it did not; or, with FETCHING, fetched now.  Where there is none at
# all, the system's own, too old for the video service but of use for
# other sites.  Else says what to do, and fails.
usable_ytdlp() {
	if usable_ytdlp_version=$(current_version yt-dlp "$YTDLP_MIN"); then
		compiled_for_python3
		ours yt-dlp "$YTDLP_MARK" || growing_old "$usable_ytdlp_version" "$(date -u +%Y.%m.%d)"
		return 0
	fi
	if [ -n "$2" ]; then
		fetch_newest_ytdlp "$1" "" "" && usable_ytdlp_version=$(current_version yt-dlp "$YTDLP_MIN") &&
			return 0
		if ! command -v yt-dlp >/dev/null 2>&1 && need fallback &&
			usable_ytdlp_version=$(current_version yt-dlp "$YTDLP_MIN"); then
			return 0
		fi
	fi
	unusable yt-dlp "$usable_ytdlp_version" https://github.com/yt-dlp/yt-dlp/releases
	return 1
}

# usable_deno WORK FETCHING: likewise for deno.
usable_deno() {
	usable_deno_version=$(current_version deno "$DENO_MIN") && return 0
	if [ -n "$2" ]; then
		need fetch && tried "" fetch_deno "$1" "" &&
			usable_deno_version=$(current_version deno "$DENO_MIN") && return 0
	fi
	unusable deno "$usable_deno_version" https://github.com/denoland/deno/releases
	return 1
}

# daily_look WORK: what start installed it checks against the current
# release once a day, through the same signed sums as on the first day:
# yt-dlp's own -U would trust a hash from the very host it downloads from.
# A look counts as done, and the mark's age starts again, once it has run
# to its end, whatever it found; one cut short is made again by the next
# start.  A host that could not be reached a moment ago is not asked
# again.
daily_look() {
	daily_look_reached=yes
	if ours yt-dlp "$YTDLP_MARK" && due "$YTDLP_MARK"; then
		say "looking for a newer yt-dlp (once a day)"
		fetch_newest_ytdlp "$1" "keeping yt-dlp $(version_of yt-dlp)" "$(mark_field "$YTDLP_MARK" sum)" ||
			[ $? -ne 2 ] || daily_look_reached=
		touch "$YTDLP_MARK"
	fi
	if ours deno "$DENO_MARK" && due "$DENO_MARK"; then
		if [ -n "$daily_look_reached" ]; then
			say "looking for a newer deno (once a day)"
			need fetch && tried "keeping deno $(version_of deno)" fetch_deno "$1" "$(mark_field "$DENO_MARK" sum)"
		fi
		touch "$DENO_MARK"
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

# growing_old VERSION TODAY: the yt-dlp first on PATH, of VERSION, is one
# that start did not install and so never updates; where VERSION, the
# date of its release, is more than 90 days before TODAY, says so, for the
# video service breaks old releases, and how to update it.
growing_old() {
	growing_old_days=$(awk -v version="$1" -v today="$2" '
		# Days since 1970-01-01 of the date y.m.d.
		function day(date,   d, y, m) {
			split(date, d, ".")
			y = d[1] - (d[2] <= 2)
			m = (d[2] + 9) % 12
			return 365 * y + int(y / 4) - int(y / 100) + int(y / 400) + int((153 * m + 2) / 5) + d[3] - 719469
		}
		BEGIN { print day(today) - day(version) }')
	[ "$growing_old_days" -gt 90 ] 2>/dev/null || return 0
	growing_old_path=$(command -v yt-dlp)
	say "yt-dlp $1 in $(dirname "$growing_old_path") is $growing_old_days days old, and the video" \
		"service breaks old releases: $(update_of "$growing_old_path"), or remove it, so that start" \
		"installs its own, checked, and keeps it current"
}

# update_of PATH: how to update the yt-dlp at PATH, by the tool that
# installed it where that can be told.
update_of() {
	update_of_target=$(readlink "$1" 2>/dev/null) || update_of_target=
	case $1:$update_of_target in
	*/pipx/*) echo "update it with 'pipx upgrade yt-dlp'" ;;
	*/Cellar/* | */homebrew/* | */linuxbrew/*) echo "update it with 'brew upgrade yt-dlp'" ;;
	*)
		if command -v dpkg >/dev/null 2>&1 && dpkg -S "$1" >/dev/null 2>&1; then
			echo "update it with 'apt-get install --only-upgrade yt-dlp' as root"
		elif update_of_python=$(sed -n '1s/^#![ ]*\(.*python[0-9.]*\)$/\1/p' "$1" 2>/dev/null) &&
			[ -n "$update_of_python" ]; then
			echo "update it with '$update_of_python -m pip install -U yt-dlp'"
		else
			echo "update it as it was installed"
		fi
		;;
	esac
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
# will not do for the video service, and where to get a current one and
# where to put it.
unusable() {
	unusable_why="the video service needs yt-dlp $YTDLP_MIN or later with deno $DENO_MIN or later"
	unusable_where=${BIN:-a folder on PATH}
	if [ -n "$2" ]; then
		say "$1 $2 is too old: $unusable_why; put the current $1 from $3 in $unusable_where"
	else
		say "$1 is missing: $unusable_why; put the current $1 from $3 in $unusable_where"
	fi
}

# fetch_ytdlp WORK INSTALLED: the current release of yt-dlp, in the form
# that serves this system, checked against the signed sums and installed
# unless INSTALLED is its SHA-256.
fetch_ytdlp() {
	fetch_ytdlp_python=$(zipimport_python) || fetch_ytdlp_python=
	fetch_ytdlp_asset=$(ytdlp_release "$fetch_ytdlp_python") || {
		echo "$fetch_ytdlp_asset"
		return 1
	}
	fetch "$YTDLP_RELEASES/SHA2-256SUMS" "$1/SHA2-256SUMS" 8 &&
		fetch "$YTDLP_RELEASES/SHA2-256SUMS.sig" "$1/SHA2-256SUMS.sig" 8 &&
		check_signature "$1/SHA2-256SUMS.sig" "$1/SHA2-256SUMS" || return
	if ! fetch_ytdlp_sum=$(listed_sum "$1/SHA2-256SUMS" "$fetch_ytdlp_asset"); then
		echo "SHA2-256SUMS has no single line for $fetch_ytdlp_asset"
		return 1
	fi
	[ "$fetch_ytdlp_sum" != "$2" ] || return 0
	if [ -n "$fetch_ytdlp_python" ]; then
		fetch_ytdlp_form="the zipimport release, to be compiled once for python3 $(python_version "$fetch_ytdlp_python")"
	else
		fetch_ytdlp_form="the release that brings its own Python, as there is no python3 3.10 or later here"
	fi
	fetch_large "$YTDLP_RELEASES/$fetch_ytdlp_asset" "$1/$fetch_ytdlp_asset" "$fetch_ytdlp_form" &&
		check_sum "$1/$fetch_ytdlp_asset" "$fetch_ytdlp_sum" &&
		install_ytdlp "$1/$fetch_ytdlp_asset" "$fetch_ytdlp_sum" "$fetch_ytdlp_python"
}

# zipimport_python: the python3 that runs yt-dlp's zipimport release, the
# smallest and quickest to start once compiled, where python3 is 3.10 or
# later; the interpreter itself, not a wrapper such as pyenv's that finds
# it anew on every run.
zipimport_python() {
	zipimport_python_path=$(limited 30 python3 -I -c 'import sys; print(sys.executable)' 2>/dev/null)
	[ -n "$zipimport_python_path" ] && at_least "$(python_version "$zipimport_python_path")" 3.10 &&
		echo "$zipimport_python_path"
}

# ytdlp_release PYTHON3: which of yt-dlp's release files serves this
# system: the zipimport release, where PYTHON3 is given to run it; else the
# one that brings its own Python as a folder, which unpacks nothing on every
# run as the one-file builds do.  Prints why none does.
ytdlp_release() {
	if [ -n "$1" ]; then
		echo yt-dlp
		return 0
	fi
	case $(platform) in
	linux-x86_64) echo yt-dlp_linux.zip ;;
	linux-aarch64) echo yt-dlp_linux_aarch64.zip ;;
	macos-*) echo yt-dlp_macos.zip ;;
	*)
		echo "no yt-dlp release runs on $(platform) without python3 3.10 or later:" \
			"install python3, or yt-dlp and deno, with this system's package manager"
		return 1
		;;
	esac
}

# platform: this system and processor as the release files tell them apart
# (linux-x86_64, linux-aarch64, macos-x86_64, macos-aarch64), or else as
# uname says them.
platform() {
	case "$(uname -s) $(uname -m)" in
	"Linux x86_64" | "Linux amd64") echo linux-x86_64 ;;
	"Linux aarch64" | "Linux arm64") echo linux-aarch64 ;;
	"Darwin x86_64") echo macos-x86_64 ;;
	"Darwin arm64" | "Darwin aarch64") echo macos-aarch64 ;;
	*) echo "$(uname -s) $(uname -m)" ;;
	esac
}

# install_ytdlp FILE SUM PYTHON3: yt-dlp from its release file FILE, of
# SHA-256 SUM, unpacked into a folder of LIB of its own and, for the
# zipimport release, compiled for PYTHON3, which then runs it.  Only once
# that folder is whole does BIN/yt-dlp, a launcher, switch to it, by a
# rename.  The folder of the yt-dlp before stays, for a yt-dlp started from
# it a moment ago may not yet have read all it needs; any older one goes.
# A folder of that SUM already there is whole, and is only compiled for
# PYTHON3 where it is not.  Where a step fails, what it made goes, and the
# yt-dlp before stays as it was.
install_ytdlp() {
	install_ytdlp_folder=$(ytdlp_folder "$2")
	install_ytdlp_made=
	if [ -d "$install_ytdlp_folder" ]; then
		[ -z "$3" ] || compiled "$3" "$install_ytdlp_folder" || return 1
	else
		unpacked_ytdlp "$1" "$install_ytdlp_folder" "$3" || return 1
		install_ytdlp_made=yes
	fi
	if [ -n "$3" ]; then
		install_ytdlp_tag=$(cache_tag "$3")
		install_ytdlp_form="the zipimport release, compiled for python3 $(python_version "$3")"
		install_ytdlp_run="$(quoted "$3") $(quoted "$install_ytdlp_folder")"
		install_ytdlp_version=$(limited 30 "$3" -I "$install_ytdlp_folder" --version 2>/dev/null | said_version yt-dlp)
	else
		install_ytdlp_tag=
		install_ytdlp_form="$(basename "$1"), with its own Python"
		install_ytdlp_run=$(quoted "$install_ytdlp_folder/$(basename "$1" .zip)")
		install_ytdlp_version=$(limited 30 "$install_ytdlp_folder/$(basename "$1" .zip)" --version 2>/dev/null |
			said_version yt-dlp)
	fi
	if ! newer_release yt-dlp "$install_ytdlp_version" "$YTDLP_MIN" "$YTDLP_MARK" "$YTDLP_RELEASES" ||
		! install_whole "$BIN/yt-dlp" launcher "$install_ytdlp_run" "$install_ytdlp_form"; then
		[ -z "$install_ytdlp_made" ] || rm -rf "$install_ytdlp_folder"
		return 1
	fi
	install_ytdlp_before=
	! ours yt-dlp "$YTDLP_MARK" || install_ytdlp_before=$(ytdlp_folder "$(mark_field "$YTDLP_MARK" sum)")
	write_mark "$YTDLP_MARK" "" "$BIN/yt-dlp" "$2" "$3" "$install_ytdlp_tag"
	names_in "$LIB" | while IFS= read -r install_ytdlp_name; do
		case $LIB/$install_ytdlp_name in
		"$install_ytdlp_folder" | "$install_ytdlp_before") ;;
		"$LIB"/yt-dlp-*) rm -rf "${LIB:?}/$install_ytdlp_name" ;;
		esac
	done
	say "installed yt-dlp $install_ytdlp_version in $BIN ($install_ytdlp_form)"
}

# newer_release TOOL VERSION MINIMUM MARK RELEASES: VERSION, that of the
# TOOL released at RELEASES as it says itself, is MINIMUM or later, and
# newer than the TOOL that start installed, as MARK says, where there is
# one; else prints why not, and fails.  An older release is signed, or
# listed, as well as the newest, and a host that serves one would bring
# back what a newer mended.
newer_release() {
	if [ -z "$2" ]; then
		echo "the $1 released at $5 says no version"
		return 1
	fi
	if ! at_least "$2" "$3"; then
		echo "the $1 released at $5 is $2, older than $3, the least that the video service works with"
		return 1
	fi
	ours "$1" "$4" || return 0
	newer_release_installed=$(version_of "$1")
	if [ -n "$newer_release_installed" ] && at_least "$newer_release_installed" "$2"; then
		echo "the $1 released at $5 is $2, no newer than the $newer_release_installed installed"
		return 1
	fi
}

# unpacked_ytdlp FILE FOLDER PYTHON3: the release file FILE unpacked into
# FOLDER, whole or not at all, by way of LIB/.new.<pid>: the zipimport
# release with PYTHON3, which then compiles it; else the release with its
# own Python, whose program is named as the file less .zip.
unpacked_ytdlp() {
	unpacked_ytdlp_new=$LIB/.new.$$
	rm -rf "$unpacked_ytdlp_new"
	if ! unpacked_ytdlp_said=$(mkdir "$unpacked_ytdlp_new" 2>&1); then
		echo "could not make $unpacked_ytdlp_new: $unpacked_ytdlp_said"
		return 1
	fi
	if unpacked_ytdlp_why=$(unpacked_into "$1" "$unpacked_ytdlp_new" "$3") &&
		unpacked_ytdlp_why=$({ chmod -R a+rX,go-w "$unpacked_ytdlp_new" &&
			mv "$unpacked_ytdlp_new" "$2"; } 2>&1); then
		return 0
	fi
	rm -rf "$unpacked_ytdlp_new"
	echo "$unpacked_ytdlp_why"
	return 1
}

# unpacked_into FILE FOLDER PYTHON3: the unpacking itself, into FOLDER.
unpacked_into() {
	if [ -n "$3" ]; then
		if ! unpacked_into_said=$("$3" -I -m zipfile -e "$1" "$2" 2>&1) || [ ! -f "$2/__main__.py" ]; then
			echo "could not unpack $(basename "$1"): $(last_line "$unpacked_into_said")"
			return 1
		fi
		compiled "$3" "$2"
		return
	fi
	if ! unpacked_into_said=$(unzip -q -o "$1" -d "$2" 2>&1); then
		echo "could not unpack $(basename "$1"): $(last_line "$unpacked_into_said")"
		return 1
	fi
	if [ ! -x "$2/$(basename "$1" .zip)" ]; then
		echo "$(basename "$1") holds no program $(basename "$1" .zip)"
		return 1
	fi
}

# compiled PYTHON3 FOLDER: every module of FOLDER compiled for PYTHON3
# once, so that no run compiles it again.
compiled() {
	compiled_said=$("$1" -I -m compileall -q "$2" 2>&1) && return 0
	echo "could not compile yt-dlp for python3 $(python_version "$1"): $(last_line "$compiled_said")"
	return 1
}

# launcher RUN FORM: the text of BIN/yt-dlp, a script that runs RUN,
# words of sh, with the arguments it is given.
launcher() {
	cat <<LAUNCHER
#!/bin/sh
# Written by fernhollow_tracks' start: yt-dlp from $2.
exec $1 "\$@"
LAUNCHER
}

# compiled_for_python3: the yt-dlp that start unpacked from the
# zipimport release is compiled for the version of the python3 that runs
# it, which a system upgrade may have replaced; where it is not, it is
# compiled again, in place, and the files for the version before removed.
compiled_for_python3() {
	ours yt-dlp "$YTDLP_MARK" || return 0
	compiled_for_python3_python=$(mark_field "$YTDLP_MARK" python3)
	[ -n "$compiled_for_python3_python" ] || return 0  # the release that brings its own Python
	compiled_for_python3_tag=$(cache_tag "$compiled_for_python3_python")
	[ "$compiled_for_python3_tag" != "$(mark_field "$YTDLP_MARK" tag)" ] || return 0
	compiled_for_python3_sum=$(mark_field "$YTDLP_MARK" sum)
	compiled_for_python3_folder=$(ytdlp_folder "$compiled_for_python3_sum")
	if ! compiled_for_python3_why=$(compiled "$compiled_for_python3_python" \
		"$compiled_for_python3_folder"); then
		say "$compiled_for_python3_why; it compiles its code on every run"
		return 0
	fi
	find "$compiled_for_python3_folder" -name '*.pyc' ! -name "*.$compiled_for_python3_tag.pyc" -exec rm -f {} +
	# The mark keeps its age, which is that of the last look for a release.
	write_mark "$YTDLP_MARK" "$YTDLP_MARK" "$BIN/yt-dlp" "$compiled_for_python3_sum" \
		"$compiled_for_python3_python" "$compiled_for_python3_tag"
	say "compiled yt-dlp $(version_of yt-dlp) again," \
		"for python3 $(python_version "$compiled_for_python3_python")," \
		"which has taken the place of the python3 it was compiled for"
}

# The folder of LIB that holds yt-dlp from the release file of SHA-256 $1.
ytdlp_folder() {
	printf '%s/yt-dlp-%.12s\n' "$LIB" "$1"
}

# python_version PYTHON3: its version, such as 3.11, or nothing.
python_version() {
	limited 30 "$1" -I -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# cache_tag PYTHON3: the tag of its compiled files, such as cpython-311,
# which changes with its version.
cache_tag() {
	limited 30 "$1" -I -c 'import sys; print(sys.implementation.cache_tag)' 2>/dev/null
}

# fetch_deno WORK INSTALLED: the current deno, checked against its
# published hash, into BIN beside yt-dlp, which looks for it there, unless
# INSTALLED is the SHA-256 of its zip.
fetch_deno() {
	case $(platform) in
	linux-x86_64) fetch_deno_zip=deno-x86_64-unknown-linux-gnu.zip ;;
	linux-aarch64) fetch_deno_zip=deno-aarch64-unknown-linux-gnu.zip ;;
	macos-x86_64) fetch_deno_zip=deno-x86_64-apple-darwin.zip ;;
	macos-aarch64) fetch_deno_zip=deno-aarch64-apple-darwin.zip ;;
	*)
		echo "deno has no release for $(platform): install it with this system's package manager"
		return 1
		;;
	esac
	fetch "$DENO_RELEASES/$fetch_deno_zip.sha256sum" "$1/$fetch_deno_zip.sha256sum" 8 || return
	# The file holds the hash, and may name the zip after it.
	fetch_deno_sum=$(awk '{ for (i = 1; i <= NF; i++)
		if (length($i) == 64 && $i !~ /[^0-9a-fA-F]/) { print tolower($i); exit } }' \
		"$1/$fetch_deno_zip.sha256sum")
	if [ -z "$fetch_deno_sum" ]; then
		echo "$fetch_deno_zip.sha256sum holds no SHA-256"
		return 1
	fi
	[ "$fetch_deno_sum" != "$2" ] || return 0
	fetch_large "$DENO_RELEASES/$fetch_deno_zip" "$1/$fetch_deno_zip" &&
		check_sum "$1/$fetch_deno_zip" "$fetch_deno_sum" || return
	# Only deno itself, not denort or anything else the zip may hold.
	if ! unzip -q -o "$1/$fetch_deno_zip" deno -d "$1/unzipped" >/dev/null 2>&1 ||
		[ ! -f "$1/unzipped/deno" ]; then
		echo "$fetch_deno_zip holds no deno"
		return 1
	fi
	fetch_deno_version=$(limited 30 "$1/unzipped/deno" --version 2>/dev/null | said_version deno)
	newer_release deno "$fetch_deno_version" "$DENO_MIN" "$DENO_MARK" "$DENO_RELEASES" &&
		install_whole "$BIN/deno" cat "$1/unzipped/deno" || return
	write_mark "$DENO_MARK" "" "$BIN/deno" "$fetch_deno_sum"
	say "installed deno $fetch_deno_version in $BIN"
}

# install_whole DEST COMMAND...: DEST, a program, made of what COMMAND
# prints, by a rename in its folder: whole, or not at all.
install_whole() {
	install_whole_dest=$1
	install_whole_new=$(dirname "$1")/.$(basename "$1").new.$$
	shift
	if install_whole_said=$({ mkdir -p "$(dirname "$install_whole_dest")" &&
		"$@" >"$install_whole_new" && chmod 755 "$install_whole_new" &&
		mv -f "$install_whole_new" "$install_whole_dest"; } 2>&1); then
		return 0
	fi
	rm -f "$install_whole_new"
	echo "could not install $install_whole_dest: $(last_line "$install_whole_said")"
	return 1
}

# current_version TOOL MINIMUM: prints the version of the TOOL first on
# PATH, if it says one, and fails unless that is MINIMUM or later.
current_version() {
	current_version_said=$(version_of "$1")
	printf '%s\n' "$current_version_said"
	[ -n "$current_version_said" ] && at_least "$current_version_said" "$2"
}

# The version of the yt-dlp or deno first on PATH, or nothing.
version_of() {
	command -v "$1" >/dev/null 2>&1 || return 0
	limited 30 "$1" --version 2>/dev/null | said_version "$1"
}

# said_version TOOL: the version in what TOOL --version printed, on
# standard input, or nothing.
said_version() {
	case $1 in
	yt-dlp) sed -n '1{/^[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9.]*$/p;}' ;;
	deno) sed -n '1s/^deno \([0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\).*/\1/p' ;;
	esac
}

# at_least VERSION MINIMUM: dotted numbers, compared part by part, a part
# that one lacks taken as 0: 2027.08.19 is less than 2027.08.19.1, a
# nightly build of the same day; no VERSION is none.
at_least() {
	awk -v have="$1" -v min="$2" 'BEGIN {
		n = split(have, h, "."); k = split(min, m, ".")
		if (n == 0) exit 1
		for (i = 1; i <= (n > k ? n : k); i++) {
			if (h[i] + 0 > m[i] + 0) exit 0
			if (h[i] + 0 < m[i] + 0) exit 1
		}
		exit 0
	}'
}

# A mark says what start installed, a field a line: the path of the tool,
# the SHA-256 of the release file it came from and, for yt-dlp's zipimport
# release, the python3 that runs it and the tag of the version it is
# compiled for (cpython-311).  Its age is the time since start last looked
# for a newer release.

# mark_field MARK FIELD: that field of MARK: launcher (the path of the
# tool, also deno's), sum, python3 or tag.
mark_field() {
	case $2 in
	launcher) mark_field_line=1 ;;
	sum) mark_field_line=2 ;;
	python3) mark_field_line=3 ;;
	tag) mark_field_line=4 ;;
	esac
	sed -n "${mark_field_line}p" "$1" 2>/dev/null
}

# write_mark MARK AGE LAUNCHER SUM [PYTHON3 TAG]: MARK anew, whole, as old
# as the file AGE, or new where AGE is empty.
write_mark() {
	mkdir -p "$STATE" && printf '%s\n' "$3" "$4" "${5:-}" "${6:-}" >"$1.new.$$" &&
		{ [ -z "$2" ] || touch -r "$2" "$1.new.$$"; } && mv -f "$1.new.$$" "$1"
}

# ours TOOL MARK: the TOOL first on PATH is the one start installed, as
# its MARK says.
ours() {
	[ -f "$2" ] && [ "$(mark_field "$2" launcher)" = "$(command -v "$1")" ]
}

# due MARK: start last looked for a newer release a day ago or more, or
# installed it before it kept the SHA-256 of what it came from.
due() {
	[ -n "$(find "$1" -mtime +0)" ] || [ -z "$(mark_field "$1" sum)" ]
}
