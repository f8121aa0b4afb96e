# shellcheck shell=sh
# Which package serves which purpose, and installing what a purpose lacks.
# Sourced by start, ./test and .ci/run, with folders.sh.

# need PURPOSE...: installs with apt-get whatever the purposes lack,
# saying what and why.  Fails, saying so in one line, when that cannot be;
# on macOS it names the Homebrew formulas to install.
need() {
	need_system=$(uname -s)
	need_packages=
	need_list=
	while IFS='|' read -r need_purpose need_check need_package need_formula need_why; do
		case " $* " in *" $need_purpose "*) ;; *) continue ;; esac
		if [ "$need_system" = Darwin ]; then
			[ "$need_formula" != - ] || continue
			need_package=$need_formula
		fi
		case $need_check in
		/*)
			# A * stands for a version: sh expands it, as zsh would not.
			# shellcheck disable=SC2016 # expanded by that sh
			sh -c 'for path in '"$need_check"'; do [ -e "$path" ] && exit 0; done; exit 1' &&
				continue
			;;
		*) command -v "$need_check" >/dev/null 2>&1 && continue ;;
		esac
		case " $need_packages " in *" $need_package "*) continue ;; esac
		need_packages="$need_packages $need_package"
		need_list="$need_list${need_list:+, }$need_package ($need_why)"
	done <<TABLE
$(needs_table)
TABLE
	[ -n "$need_packages" ] || return 0

	if [ "$need_system" = Darwin ]; then
		say "missing: $need_list; install them with Homebrew (https://brew.sh): brew install$need_packages"
		return 1
	fi
	if ! command -v apt-get >/dev/null 2>&1; then
		say "missing: $need_list; install them with this system's package manager"
		return 1
	fi
	if [ "$(id -u)" -eq 0 ]; then
		need_sudo=
	elif command -v sudo >/dev/null 2>&1; then
		need_sudo=sudo
	else
		say "missing: $need_list; installing them with apt-get needs root or sudo"
		return 1
	fi
	say "installing with apt-get: $need_list"
	# One update a run is enough for the package lists.
	if [ -z "${need_updated:-}" ]; then
		logged $need_sudo apt-get update -q ||
			say "apt-get update failed; trying the package lists already here"
		need_updated=yes
	fi
	# shellcheck disable=SC2086 # one word a package
	if ! logged $need_sudo env DEBIAN_FRONTEND=noninteractive \
		apt-get install -y -q --no-install-recommends $need_packages; then
		failed "apt-get could not install:$need_packages"
		return 1
	fi
	# shellcheck disable=SC2086 # one word a package
	installed_with_apt_get $need_packages
}

# installed_with_apt_get PACKAGE...: notes them, for start --uninstall to
# name, in the state folder of the user who runs start, ./test or CI;
# nothing where that user has no home.
installed_with_apt_get() {
	installed_with_apt_get_state=$(state_home) || return 0
	mkdir -p "$installed_with_apt_get_state/fernhollow_tracks" 2>/dev/null &&
		printf '%s\n' "$@" >>"$installed_with_apt_get_state/fernhollow_tracks/installed-with-apt-get"
}

# Which package serves which purpose: purpose|what shows it is there (a
# command, or an absolute path, where * stands for a version)|Debian
# package|Homebrew formula, or - where macOS has it already or does
# without|why.
needs_table() {
	cat <<'TABLE'
build|g++|g++|-|compiles the program
build|cmake|cmake|cmake|configures the build
build|make|make|-|runs the build
fetch|curl|curl|-|fetches yt-dlp and deno over HTTPS
fetch|/etc/ssl/certs/ca-certificates.crt|ca-certificates|-|lets curl check the release hosts
fetch|gpgv|gpgv|gnupg|checks the signature on yt-dlp's release
fetch|unzip|unzip|-|unpacks deno and yt-dlp's folder release
python|python3|python3|python|runs yt-dlp's zipimport release, the smallest and quickest to start
fallback|yt-dlp|yt-dlp|yt-dlp|the system's own yt-dlp, when no current one can be fetched
music|/usr/lib/python3/dist-packages/mutagen|python3-mutagen|-|lets yt-dlp embed cover art in .opus, .ogg and .flac files
tests|/usr/lib/python3/dist-packages/pytest|python3-pytest|-|runs the test suite
tests|/usr/bin/yt-dlp|yt-dlp|-|real downloads from a test server
tests|/usr/lib/python3/dist-packages/mutagen|python3-mutagen|-|embeds cover art in the music recipe's .opus, and reads it back
tests|shellcheck|shellcheck|-|checks start, ./test, .ci/run and setup/ for the faults of shell scripts
tests|ffmpeg|ffmpeg|-|makes real audio streams, and turns one into mp3, for yt-dlp's configuration file
tests|x86_64-w64-mingw32-g++|mingw-w64|-|cross-builds the Windows program
tests|wine|wine|-|runs the Windows program
tests|/usr/lib/wine/wine64|wine64|-|runs the Windows program
tests|tmux|tmux|-|gives the Windows program a console to type into
tests|/usr/lib/python3/dist-packages/pefile.py|python3-pefile|-|reads the Windows program's version resource
tests|/usr/lib/python3/dist-packages/yaml|python3-yaml|-|reads the winget manifests
tests|/usr/lib/llvm-*/bin/clang-cl|clang-tools|-|stands in for Visual Studio's compiler
tests|lld-link|lld|-|stands in for Visual Studio's linker
tests|llvm-rc|llvm|-|stands in for Visual Studio's resource compiler
tests|ninja|ninja-build|-|builds as Visual Studio's CMake does
tests|git|git|-|tells the time of the commit, which the Windows package takes
tests|fakeroot|fakeroot|-|packs the Windows zip as root's where no user namespace can be made, as in a chroot
tests|/bin/dash|dash|-|dash at /bin/sh
tests|/bin/bash|bash|-|bash at /bin/sh
tests|/bin/busybox|busybox|-|busybox sh at /bin/sh
tests|/bin/mksh|mksh|-|mksh at /bin/sh
tests|/bin/zsh|zsh|-|zsh at /bin/sh
tests|/bin/posh|posh|-|posh at /bin/sh
tests|/bin/ksh93|ksh|-|ksh93 at /bin/sh
tests|/usr/share/i18n/charmaps/BIG5.gz|locales|-|makes the double-byte locales
tests|unshare|util-linux|-|puts a shell at /bin/sh for one run
tests|mount|mount|-|puts a shell at /bin/sh for one run
tests|gpg|gpg|-|signs test releases with a throwaway key
tests|gpg-agent|gpg-agent|-|holds the throwaway key while gpg makes it
tests|openssl|openssl|-|makes the certificate of a test's https server
tests|man|man-db|-|shows the manual page as a user finds it
tests|mandoc|mandoc|-|checks the manual page
tests|npm|npm|-|fetches a real deno
tests|valgrind|valgrind|-|counts the program's allocations
ci|clang++|clang|-|builds the program a second way, warnings as errors
TABLE
}
