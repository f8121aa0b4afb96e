# What start, ./test and .ci/run share: their messages, and their
# arguments.  Sourced, not run.  The caller sets `me`, its name for
# messages, and `here`, the checkout; and may set `log`, a file that then
# takes the output of the tools it runs (apt-get, the build), so that the
# screen holds the caller's own lines, one a step.  POSIX sh, so that any
# /bin/sh can run it, as the other files of this folder.

say() {
	printf '%s: %s\n' "$me" "$*" >&2
}

# no_arguments_but_help HINT ARGUMENT...: with --help or -h, prints the
# usage on standard input and exits 0; with any other argument, says so and
# HINT in one line and exits 2, before anything is installed or built.
no_arguments_but_help() {
	[ $# -gt 1 ] || return 0
	case $2 in
	-h | --help)
		cat
		exit 0
		;;
	esac
	say "unknown argument $2 ($1)"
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
