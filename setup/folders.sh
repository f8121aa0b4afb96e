# shellcheck shell=sh
# Where start puts things, for the user who runs it: the folder it builds
# in, the folders of the tools it installs and of what it knows of them,
# and the folder where downloads land.  Each is worked out when it is
# asked for.  Sourced by start.

# build_folder CHECKOUT: the folder to build CHECKOUT in: its build-start,
# where the checkout is the user's own, so that whoever may replace the
# checkout may replace what is built in it; else a folder of the user's
# own for that checkout, in XDG_CACHE_HOME (~/.cache), which start names
# in a line the first time.  So root leaves nothing in a user's checkout,
# and a user builds a checkout of root's without root.  Fails, saying why,
# where there is no such folder either.
build_folder() {
	build_folder_there=$1/build-start
	if [ -e "$build_folder_there" ]; then
		build_folder_why=$(not_yours "$build_folder_there")
	else
		build_folder_why=$(not_yours "$1")
	fi
	if [ -n "$build_folder_why" ]; then
		if ! build_folder_cache=$(cache_home); then
			say "cannot build: $build_folder_why, and there is no folder of your own to build in instead:" \
				"HOME is not set, and the user database names none; set HOME to a folder of your own"
			return 1
		fi
		xdg_said XDG_CACHE_HOME "${XDG_CACHE_HOME:-}" "$build_folder_cache"
		# One folder for each checkout, named for its place.
		build_folder_id=$(printf '%s' "$1" | cksum | cut -d ' ' -f 1)
		build_folder_there=$build_folder_cache/fernhollow_tracks/$(basename "$1")-$build_folder_id
		[ -d "$build_folder_there" ] || say "building in $build_folder_there, as $build_folder_why"
	fi
	if build_folder_why=$(distrusted "$build_folder_there"); then
		say "cannot build in $build_folder_there: $build_folder_why, so another user could change the program" \
			"that start builds there"
		return 1
	fi
	if ! build_folder_said=$(mkdir -p "$build_folder_there" 2>&1); then
		say "cannot build: $(last_line "$build_folder_said")"
		return 1
	fi
	echo "$build_folder_there"
}

# not_yours FOLDER: prints why FOLDER is not the user's own to write in,
# and succeeds; or fails where it is.
# shellcheck disable=SC2012 # the owner's name, as ls says it: stat's options differ between systems
not_yours() {
	if [ -d "$1" ] && ! owned "$1"; then
		echo "$1 belongs to $(ls -ld "$1" | awk '{ print $3 }')"
	else
		not_writable "$1"
	fi
}

# owned FILE: the user owns FILE.
# shellcheck disable=SC2012 # as above
owned() {
	[ "$(ls -nd "$1" 2>/dev/null | awk '{ print $3 }')" = "$(id -u)" ]
}

# home: the user's home folder: HOME, where it is a folder of the user's
# own; else the one that the user database names, as for a service, for
# env -i, for su without -l, or for root under sudo -E, whose HOME is
# another user's.  Fails where there is neither.
home() {
	if [ -n "${HOME:-}" ] && [ -d "$HOME" ] && owned "$HOME"; then
		printf '%s\n' "$HOME"
		return 0
	fi
	home_user=$(id -un 2>/dev/null) || return 1
	case $home_user in '' | *[!A-Za-z0-9._-]*) return 1 ;; esac
	# ~name is that user's home folder, from the user database.
	home_folder=$(eval "printf '%s\n' ~$home_user")
	[ -d "$home_folder" ] && owned "$home_folder" && printf '%s\n' "$home_folder"
}

# cache_home, state_home: XDG_CACHE_HOME and XDG_STATE_HOME, where each
# is set to an absolute path, as the XDG Base Directory rules have them,
# and is the user's own, as HOME must be; else ~/.cache and ~/.local/state.
# Fail where the user has no home.
cache_home() {
	xdg_home "${XDG_CACHE_HOME:-}" .cache
}
state_home() {
	xdg_home "${XDG_STATE_HOME:-}" .local/state
}

# xdg_home FOLDER BELOW_HOME: FOLDER, where it is an absolute path and the
# user's own; else BELOW_HOME in the user's home.
xdg_home() {
	case $1 in
	/*)
		if own_folder "$1"; then
			printf '%s\n' "$1"
			return 0
		fi
		;;
	esac
	xdg_home_folder=$(home) && printf '%s\n' "$xdg_home_folder/$2"
}

# xdg_said NAME VALUE FOLDER: says where VALUE, that of the XDG variable
# NAME, is set but not the user's own, as root's under sudo -E, that start
# uses FOLDER instead.
xdg_said() {
	case $2 in
	/*) own_folder "$2" || say "$1 ($2) is not a folder of yours, so start uses $3 instead" ;;
	esac
}

# own_folder FOLDER: FOLDER belongs to the user; or, where it is not there
# yet, the folder that it would be made in does.
own_folder() {
	own_folder_path=$1
	while [ ! -e "$own_folder_path" ] && [ "$own_folder_path" != / ]; do
		own_folder_path=$(dirname "$own_folder_path")
	done
	[ -d "$own_folder_path" ] && owned "$own_folder_path"
}

# distrusted FOLDER: prints why another user could change what start keeps
# in FOLDER, and succeeds; or fails where none could.  FOLDER, or where it
# is not there yet the folder that it would be made in, and each folder
# above, must belong to root or to the user, and none of them may let every
# user write in it; but a folder above with the sticky bit may, as /tmp
# does, since that keeps each user from renaming what is not theirs.
# shellcheck disable=SC2012 # the owner and mode, as ls says them: stat's options differ between systems
distrusted() {
	distrusted_path=$1
	distrusted_found=
	while :; do
		if [ -e "$distrusted_path" ]; then
			distrusted_owner=$(ls -ldn "$distrusted_path" | awk '{ print $3 }')
			if [ "$distrusted_owner" != 0 ] && [ "$distrusted_owner" != "$(id -u)" ]; then
				echo "$distrusted_path belongs to $(ls -ld "$distrusted_path" | awk '{ print $3 }')"
				return 0
			fi
			case $(ls -ldn "$distrusted_path" | cut -c 9-10):$distrusted_found in
			w?: | w[!tT]:*)
				echo "every user can write in $distrusted_path"
				return 0
				;;
			esac
			distrusted_found=yes
		fi
		[ "$distrusted_path" != / ] || return 1
		distrusted_path=$(dirname "$distrusted_path")
	done
}

# group_writers FOLDER: prints "GROUP FOLDER" for the first folder, FOLDER
# or one above it, that the members of a group may write in, as Debian's
# /usr/local once was, of group staff; nothing where there is none, or the
# group is the user's own, of the same name.  A folder with the sticky bit,
# as /tmp, keeps them from renaming what is not theirs.
# shellcheck disable=SC2012 # as above
group_writers() {
	group_writers_path=$1
	while :; do
		if [ -e "$group_writers_path" ]; then
			group_writers_group=$(ls -ld "$group_writers_path" | awk '$1 ~ /^.....w...[^tT]/ { print $4 }')
			if [ -n "$group_writers_group" ] && [ "$group_writers_group" != "$(id -un 2>/dev/null)" ]; then
				printf '%s %s\n' "$group_writers_group" "$group_writers_path"
				return 0
			fi
		fi
		[ "$group_writers_path" != / ] || return 0
		group_writers_path=$(dirname "$group_writers_path")
	done
}

# tools_folders: sets where the tools that start fetches go, and what it
# keeps of them.  BIN, a folder that comes before /usr/bin on PATH:
# FERNHOLLOW_BIN, or /usr/local/bin as root, or ~/.local/bin.  Beside it,
# LIB, yt-dlp unpacked, a folder for each release file, which the launcher
# BIN/yt-dlp runs; BIN_LOCK, the lock that one start at a time holds to
# set up BIN; and, while a start runs, its work folder .work.<pid> and the
# folder .new.<pid> it unpacks into.  STATE, what start installed and when
# it last looked for a newer release: a mark for each tool, YTDLP_MARK and
# DENO_MARK, with the fields that mark_field names.  Where the user has no
# home for them, or another user could change what start keeps in one of
# them, says so in one line, sets none of them, and fails.  Says where the
# members of a group can.
# shellcheck disable=SC2034 # the files that source this one use them
tools_folders() {
	BIN='' LIB='' BIN_LOCK='' STATE='' YTDLP_MARK='' DENO_MARK=''
	tools_folders_bin=${FERNHOLLOW_BIN:-}
	if [ -z "$tools_folders_bin" ]; then
		if [ "$(id -u)" -eq 0 ]; then
			tools_folders_bin=/usr/local/bin
		elif tools_folders_home=$(home); then
			tools_folders_bin=$tools_folders_home/.local/bin
		fi
	fi
	if [ -z "$tools_folders_bin" ] || ! tools_folders_state=$(state_home); then
		if [ -n "${HOME:-}" ]; then
			tools_folders_why="HOME ($HOME) is not a folder of yours"
		else
			tools_folders_why="HOME is not set"
		fi
		say "$tools_folders_why, and the user database names no home folder of $(id -un 2>/dev/null || id -u)'s:" \
			"nothing can be installed; set HOME to a folder of your own, or FERNHOLLOW_BIN and XDG_STATE_HOME"
		return 1
	fi
	xdg_said XDG_STATE_HOME "${XDG_STATE_HOME:-}" "$tools_folders_state"
	tools_folders_lib=$(dirname "$tools_folders_bin")/lib/fernhollow_tracks
	for tools_folders_folder in "$tools_folders_bin" "$tools_folders_lib" "$tools_folders_state/fernhollow_tracks"; do
		if tools_folders_why=$(distrusted "$tools_folders_folder"); then
			say "not using $tools_folders_folder: $tools_folders_why, so another user could change what start" \
				"keeps there; nothing is installed"
			return 1
		fi
	done
	for tools_folders_folder in "$tools_folders_bin" "$tools_folders_lib" "$tools_folders_state/fernhollow_tracks"; do
		tools_folders_group=$(group_writers "$tools_folders_folder")
		if [ -n "$tools_folders_group" ]; then
			say "the members of group ${tools_folders_group%% *} can write in ${tools_folders_group#* }, and so" \
				"change what start installs in $tools_folders_bin"
			break
		fi
	done
	BIN=$tools_folders_bin
	LIB=$tools_folders_lib
	BIN_LOCK=$LIB/start.lock
	STATE=$tools_folders_state/fernhollow_tracks
	YTDLP_MARK=$STATE/yt-dlp-fetched
	DENO_MARK=$STATE/deno-fetched
}

# downloads_land: says in a line where downloads cannot land, in
# ./fernhollow_tracks below the current folder, which the program's
# yt-dlp writes to, and what to do.  yt-dlp would fail on every link, or
# store them below another folder where the user's yt-dlp configuration
# names one.
downloads_land() {
	if [ -e fernhollow_tracks ]; then
		downloads_land_why=$(not_writable "$PWD/fernhollow_tracks") || return 0
	else
		downloads_land_why=$(not_writable "$PWD") || return 0
	fi
	downloads_land_home=$(home) || downloads_land_home="your home folder"
	say "downloads cannot land in $PWD/fernhollow_tracks: $downloads_land_why;" \
		"start from a folder of your own, such as $downloads_land_home"
}

# not_writable FOLDER: prints why the user cannot make files in FOLDER,
# and succeeds; or fails where the user can.
not_writable() {
	if [ ! -d "$1" ]; then
		echo "$1 is not a folder"
	elif [ ! -w "$1" ] || [ ! -x "$1" ]; then
		echo "$(id -un 2>/dev/null || id -u) cannot write in $1"
	else
		return 1
	fi
}
