# shellcheck shell=sh
# What start, ./test and .ci/run share: their messages, their arguments,
# building, and small helpers.  Sourced, not run.  The caller sets `me`,
# its name for messages, and `here`, the checkout; and may set `log`, a
# file that then takes the output of the tools it runs (apt-get, the
# build), so that the screen holds the caller's own lines, one a step.
# POSIX sh, so that any /bin/sh can run it, as the other files of this
# folder.
#
# Sourcing a file of this folder defines functions and constants, and
# does nothing else, so the order of sourcing does not matter.
#
# sh has no local variables, so each function's own variables begin with
# its name and an underscore (fetch_status in fetch), and no two functions
# share one.  Names in capitals are constants, set when a file is sourced,
# or, for where the user's tools go (BIN, LIB, STATE and those beside
# them), by tools_folders when it is called.  Only need_updated (one
# apt-get update a run) and logged_from (where the output of the step that
# failed begins) are meant to outlive a call.

# shellcheck disable=SC2154 # me is the caller's, as this file's opening says
say() {
	printf '%s: %s\n' "$me" "$*" >&2
}

# no_arguments_but_help HINT ARGUMENT...: with --help or -h, prints the
# usage on standard input and exits 0; with any other argument, says so and
# HINT in one line and exits 2, before anything is installed or built.
no_arguments_but_help() {
	[ $# -gt 1 ] || return 0
	help_or_unknown "$1" "$2" argument
}

# names_but_help HINT ARGUMENT...: likewise, but names, the arguments that
# do not begin with -, are let through.
names_but_help() {
	names_but_help_hint=$1
	shift
	for names_but_help_argument; do
		case $names_but_help_argument in
		-*) help_or_unknown "$names_but_help_hint" "$names_but_help_argument" option ;;
		esac
	done
}

# help_or_unknown HINT ARGUMENT WHAT: prints the usage on standard input
# and exits 0 where ARGUMENT asks for help; else says that it is an unknown
# WHAT, and HINT, and exits 2.
help_or_unknown() {
	case $2 in
	-h | --help)
		cat
		exit 0
		;;
	esac
	say "unknown $3 $2 ($1)"
	exit 2
}

# logged COMMAND...: runs it with its output in the log, or on standard
# error where there is none.  logged_from keeps the line of the log where
# its output begins, for `failed`.
logged() {
	if [ -n "${log:-}" ]; then
		logged_from=$(($(wc -l <"$log") + 1))
		"$@" >>"$log" 2>&1
	else
		"$@" >&2
	fi
}

# build FOLDER CMAKE_OPTION...: configures the checkout into FOLDER with
# the options, and builds it with a job for each processor; the output
# goes to the log.
# shellcheck disable=SC2154 # here is the caller's
build() {
	build_folder=$1
	shift
	logged cmake -S "$here" -B "$build_folder" "$@" &&
		logged cmake --build "$build_folder" --parallel "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)"
}

# failed WHAT: says that a step failed, after its output, which tells why:
# the first line of it that names an error, which is where a failure
# begins, and its last 15 lines, which tell how it ended.
failed() {
	if [ -n "${log:-}" ]; then
		awk -v from="${logged_from:-1}" -v last=$(($(wc -l <"$log") - 14)) '
			NR >= from && !first && NR < last && (tolower($0) ~ /error/ || /^E: /) {
				first = 1
				print "    " $0
				print "    ..."
			}
			NR >= last && NR >= from { print "    " $0 }' "$log" >&2
		say "$1 (the whole output is in $log)"
	else
		say "$1"
	fi
}

# names_in FOLDER: the names in FOLDER, a line each, hidden ones too; none
# where there is no FOLDER.  A pattern such as FOLDER/.new.* would stand
# for itself, or be an error in zsh, where nothing matches.
names_in() {
	ls -A "$1" 2>/dev/null || :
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

# last_line TEXT: the last line of TEXT that holds more than white space.
last_line() {
	printf '%s\n' "$1" | awk 'NF { line = $0 } END { sub(/^[ \t]+/, "", line); print line }'
}

# quoted TEXT: TEXT as one word of sh.
quoted() {
	printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
