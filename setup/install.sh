# shellcheck shell=sh
# start --install and start --uninstall: the command fernhollow_tracks on
# PATH, with its manual page, and removing all that start made for the
# user who runs it.  Sourced by start, with the other files of this folder,
# whose routines and values it uses.
#
# The command is a symbolic link to start, which finds its checkout through
# links: typed in any folder, it builds where needed, keeps yt-dlp and deno
# current, and runs the program there.  The manual page is a link to the
# checkout's, in the share/man beside the bin folder, where man looks for
# the pages of each folder on PATH.  A file of either name that is not
# start's own link is never replaced or removed.

# install_command CHECKOUT: the command and the manual page of CHECKOUT's
# start, in the folder where start puts yt-dlp; says which it made or
# found already made, and, where that folder is not on PATH, the line
# that puts it there.
install_command() {
	tools_folders || return 1
	if [ "$(id -u)" -eq 0 ] && install_command_why=$(not_roots_alone "$1"); then
		say "not installing the command: $install_command_why, so another user could change what the command" \
			"runs, for root and for every user; install from a checkout that only root can write, or run" \
			"start --install as that user, for that user alone"
		return 1
	fi
	installed_link "$BIN/fernhollow_tracks" "$1/start" "the command" || return 1
	installed_link "$(manual_page)" "$1/docs/fernhollow_tracks.1" "its manual page" || return 1
	case ":$PATH:" in
	*":$BIN:"*) ;;
	*)
		say "$BIN is not on your PATH, so the shell cannot find fernhollow_tracks there: add the line" \
			"export PATH=\"$BIN:\$PATH\" to your shell's start-up file (~/.profile, ~/.bashrc, ~/.zshrc)" \
			"and open a new terminal"
		;;
	esac
}

# not_roots_alone CHECKOUT: prints which file, of those of CHECKOUT that
# the command runs or shows, or which folder above them, another user than
# root owns or can write, and succeeds; fails where there is none.
not_roots_alone() {
	not_roots_alone_file=$(find "$1/start" "$1/setup" "$1/src" "$1/cmake" "$1/CMakeLists.txt" \
		"$1/docs/fernhollow_tracks.1" \( ! -user 0 -o ! -type l \( -perm -020 -o -perm -002 \) \) -print 2>/dev/null |
		head -n 1)
	if [ -z "$not_roots_alone_file" ]; then
		distrusted "$1"
		return
	fi
	# shellcheck disable=SC2012 # the owner, as ls says it: stat's options differ between systems
	if [ "$(ls -ldn "$not_roots_alone_file" | awk '{ print $3 }')" = 0 ]; then
		echo "the members of its group, or every user, can write $not_roots_alone_file"
	else
		echo "$not_roots_alone_file belongs to $(ls -ld "$not_roots_alone_file" | awk '{ print $3 }')"
	fi
}

# installed_link LINK TARGET WHAT: LINK, a symbolic link to TARGET, made
# where there is none; one of start's own to another checkout or
# dangling, made again; any other file left alone, saying so, and failed.
installed_link() {
	if [ "$(readlink "$1" 2>/dev/null)" = "$2" ]; then
		say "$1, $3, is in place already"
		return 0
	fi
	if [ -e "$1" ] || [ -L "$1" ]; then
		if ! ours_link "$1"; then
			say "$1 is not start's, so it is left as it is, and $3 is not installed"
			return 1
		fi
	fi
	if installed_link_said=$({ mkdir -p "$(dirname "$1")" && ln -sfn "$2" "$1"; } 2>&1); then
		say "installed $3, $1, a link to $2"
		return 0
	fi
	say "could not install $3: $(last_line "$installed_link_said")"
	return 1
}

# ours_link FILE: FILE is a symbolic link that start --install makes: to a
# start, or to a manual page of fernhollow_tracks.
ours_link() {
	[ -L "$1" ] || return 1
	case $(readlink "$1") in
	*/start | */docs/fernhollow_tracks.1) return 0 ;;
	esac
	return 1
}

# manual_page: where start --install puts the manual page, for BIN.
manual_page() {
	echo "$(dirname "$BIN")/share/man/man1/fernhollow_tracks.1"
}

# uninstall CHECKOUT: removes what start made for this user, once no other
# start sets up the same folders: the command and the manual page, the
# yt-dlp and deno it installed, its lib and state folders, and the folders
# it built checkouts in that are not the user's own.  Says, a line each,
# what it removed, and what it left and why.
uninstall() {
	tools_folders || return 1
	uninstall_removed=
	uninstall_lib=
	[ ! -d "$LIB" ] || uninstall_lib=$LIB
	uninstall_made=
	[ -d "$(dirname "$LIB")" ] || uninstall_made=$(dirname "$LIB")
	# The lock lives in LIB, which goes with the rest.
	if ! uninstall_said=$(mkdir -p "$LIB" 2>&1); then
		say "cannot lock $LIB, to wait for a start that sets it up: $(last_line "$uninstall_said")"
		return 1
	fi
	lock "$BIN_LOCK" || return 1
	uninstall_cache=
	if uninstall_cache_home=$(cache_home) && [ -d "$uninstall_cache_home/fernhollow_tracks" ]; then
		uninstall_cache=$uninstall_cache_home/fernhollow_tracks
		for uninstall_build in "$uninstall_cache"/*; do
			[ ! -d "$uninstall_build" ] || lock "$uninstall_build/start.lock" || return 1
		done
	fi
	uninstall_packages=$(sort -u "$STATE/installed-with-apt-get" 2>/dev/null | tr '\n' ' ')

	uninstalled "$BIN/fernhollow_tracks" "the command" ours_link "$BIN/fernhollow_tracks"
	uninstalled "$(manual_page)" "its manual page" ours_link "$(manual_page)"
	# The marks name what start installed; the launcher of yt-dlp says so too.
	uninstalled "$BIN/yt-dlp" "yt-dlp" grep -q "^# Written by fernhollow_tracks' start" "$BIN/yt-dlp"
	uninstalled "$BIN/deno" "deno" [ "$(mark_field "$DENO_MARK" launcher)" = "$BIN/deno" ]
	if [ -n "$uninstall_lib" ]; then
		removed "$LIB" "$LIB, where start unpacks yt-dlp"
	else
		# Made a moment ago, for the lock alone.
		rm -rf "$LIB"
		[ -z "$uninstall_made" ] || rmdir "$uninstall_made"
	fi
	[ ! -d "$STATE" ] || removed "$STATE" "$STATE, what start knew of what it installed"
	[ -z "$uninstall_cache" ] ||
		removed "$uninstall_cache" "$uninstall_cache, where start built checkouts not yours"

	if [ -z "$uninstall_removed" ]; then
		say "nothing that start made is left for $(id -un 2>/dev/null || id -u) to remove"
	fi
	if [ -d "$1/build-start" ]; then
		say "left $1, the checkout, and the program built in its build-start/: remove them yourself if you wish"
	else
		say "left $1, the checkout: remove it yourself if you wish"
	fi
	say "left the downloads, in the fernhollow_tracks/ folders where you started the program: they are yours"
	uninstall_config=$(ytdlp_config)
	[ ! -e "$uninstall_config" ] ||
		say "left $uninstall_config, yt-dlp's configuration file: it is yours"
	[ -z "$uninstall_packages" ] ||
		say "left the packages that apt-get installed for fernhollow_tracks, which other programs may" \
			"need too: ${uninstall_packages% }; to remove them: apt-get remove ${uninstall_packages% }"
}

# uninstalled FILE WHAT TEST...: removes FILE where TEST says that start
# made it, saying so as WHAT; says that it is left where there is another
# file of that name.
uninstalled() {
	uninstalled_file=$1
	uninstalled_what=$2
	shift 2
	[ -e "$uninstalled_file" ] || [ -L "$uninstalled_file" ] || return 0
	if "$@" 2>/dev/null; then
		removed "$uninstalled_file" "$uninstalled_what, $uninstalled_file"
	else
		say "left $uninstalled_file: start did not make it"
	fi
}

# removed PATH WHAT: removes PATH, and says so, as WHAT.
removed() {
	if removed_said=$(rm -rf "$1" 2>&1); then
		say "removed $2"
		uninstall_removed=yes
	else
		say "could not remove $2: $(last_line "$removed_said")"
	fi
}

# ytdlp_config: yt-dlp's configuration file of this user.
ytdlp_config() {
	case ${XDG_CONFIG_HOME:-} in
	/*) echo "$XDG_CONFIG_HOME/yt-dlp/config" ;;
	*) echo "$(home)/.config/yt-dlp/config" ;;
	esac
}
