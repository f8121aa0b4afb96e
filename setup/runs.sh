# shellcheck shell=sh
# Runs of start that overlap, in several terminals at once, or that end by
# a signal or are killed: one set-up of a build folder, and of a bin
# folder, at a time; nothing that a run started going on after it; and
# what a killed run left removed by the next.  Sourced by start.

# lock FILE: holds FILE for this run, once no other live run holds it;
# says once that it waits, and for which run, and again after 30 seconds,
# with the file, so that a user is not left guessing.  A lock is a
# symbolic link whose target names the run that holds it, so that it is
# made, with its owner, in one step that fails where it is there already:
# the pid of that run and when it started, as a process that has the same
# pid since, after a reboot or once pids have wrapped around, is another
# run.  A lock that names a pid alone, as those of earlier starts do, is
# held by the process of that pid.  A lock whose run is gone, as after
# SIGKILL, is taken over.  Fails, saying why, where FILE cannot be made.
lock() {
	lock_said=
	lock_tries=0
	lock_waited=0
	lock_run=$(this_run)
	while ! lock_why=$(ln -s "$lock_run" "$1" 2>&1); do
		if ! lock_owner=$(readlink "$1" 2>/dev/null); then
			# Let go of a moment ago; or it cannot be made at all.
			lock_tries=$((lock_tries + 1))
			if [ "$lock_tries" -ge 3 ]; then
				say "cannot lock $1: $lock_why"
				return 1
			fi
			continue
		fi
		lock_pid=${lock_owner%% *}
		lock_started=
		[ "$lock_pid" = "$lock_owner" ] || lock_started=${lock_owner#* }
		if ! alive "$lock_pid" "$lock_started"; then
			# Moved aside first, so that of two runs only one removes it.
			# One that a live run took a moment ago is put back.
			mv "$1" "$1.gone.$$" 2>/dev/null || continue
			lock_taken=$(readlink "$1.gone.$$")
			[ "$lock_taken" = "$lock_owner" ] || ln -s "$lock_taken" "$1" 2>/dev/null
			rm -f "$1.gone.$$"
			continue
		fi
		if [ -z "$lock_said" ]; then
			say "waiting for another start (pid $lock_pid) to finish"
			lock_said=yes
		fi
		if [ "$lock_waited" -eq 30 ]; then
			say "still waiting, after 30 seconds, for pid $lock_pid, which holds $1"
		fi
		sleep 1
		lock_waited=$((lock_waited + 1))
	done
}

# unlock FILE: lets go of FILE, where this run holds it.
unlock() {
	[ "$(readlink "$1" 2>/dev/null)" != "$(this_run)" ] || rm -f "$1"
}

# this_run: what names this run in a lock: its pid and when it started.
this_run() {
	echo "$$ $(started "$$")"
}

# alive PID [STARTED]: a process of that pid runs, and has not ended as a
# zombie; and, where STARTED is given, it is the one that started then.
alive() {
	case $1 in '' | *[!0-9]*) return 1 ;; esac
	alive_started=$(started "$1") || return 1
	[ -z "${2:-}" ] || [ "$2" = "$alive_started" ]
}

# started PID: when the process of PID started, as this system says it:
# the time of the boot and the clock ticks from there to the start, from
# /proc where there is one, which also shows another user's process; else
# ps's date and time (macOS).  Fails where no such process runs, or it has
# ended as a zombie.
started() {
	if [ ! -d /proc/self ]; then
		started_ps=$(ps -o stat= -o lstart= -p "$1" 2>/dev/null) || return 1
		printf '%s\n' "$started_ps" | awk '$1 !~ /^Z/ && NF > 1 { $1 = ""; sub(/^ /, ""); print; ok = 1 }
			END { exit !ok }'
		return
	fi
	started_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
	# After the name, which may hold anything, come the state and then,
	# as the 20th field, the start.
	printf '%s\n' "${started_stat##*\) }" | awk -v boot="$(awk '$1 == "btime" { print $2 }' /proc/stat)" \
		'$1 != "Z" && NF >= 20 { print boot "+" $20; ok = 1 } END { exit !ok }'
}

# stop_children: ends every process below this run, and waits until they
# have, so that none writes on after the run has cleaned up: a subshell of
# $(...) keeps running when the shell above it is killed.
stop_children() {
	stop_children_pids=$(descendants "$$")
	# Split by $(...), which zsh splits too, and not by $var, which it does not.
	# shellcheck disable=SC2116 # the echo is for that split
	for stop_children_pid in $(echo "$stop_children_pids"); do
		kill -TERM "$stop_children_pid" 2>/dev/null
	done
	# shellcheck disable=SC2116 # as above
	for stop_children_pid in $(echo "$stop_children_pids"); do
		stop_children_tries=0
		while alive "$stop_children_pid" && [ "$stop_children_tries" -lt 50 ]; do
			sleep 0.1 2>/dev/null || sleep 1
			stop_children_tries=$((stop_children_tries + 1))
		done
	done
}

# descendants PID: the pids of the processes below PID, from ps, or from
# /proc where there is no ps, as on a minimal Debian.
descendants() {
	{
		ps -A -o pid= -o ppid= 2>/dev/null ||
			cat /proc/[0-9]*/stat 2>/dev/null | sed 's/^\([0-9]*\) .*) [^ ]* \([0-9]*\) .*/\1 \2/'
	} | awk -v top="$1" '{ parent[$1] = $2 }
		END {
			for (pid in parent) {
				up = parent[pid]
				while (up != top && (up in parent) && up > 1)
					up = parent[up]
				if (up == top)
					print pid
			}
		}'
}

# stopped SIGNAL: start was sent SIGNAL.  It stops what it runs, removes
# what it left unfinished, lets go of its locks, and ends by SIGNAL, as
# the one who sent it expects.
stopped() {
	stop_children
	forget_run "$$"
	unlock "$BUILD_LOCK"
	unlock "$BIN_LOCK"
	trap - "$1" EXIT
	kill -"$1" "$$"
}

# forget_gone_runs: removes what runs of start that are gone, killed
# before they could, left in LIB and BIN.
forget_gone_runs() {
	{ names_in "$LIB" && names_in "$BIN"; } | while IFS= read -r forget_gone_runs_name; do
		case $forget_gone_runs_name in
		.work.* | .new.* | .yt-dlp.new.* | .deno.new.*)
			alive "${forget_gone_runs_name##*.}" || forget_run "${forget_gone_runs_name##*.}"
			;;
		esac
	done
}

# forget_run PID: removes what the run of start of PID made and did not
# finish: its work folder, the folder it unpacked into, and the launcher
# or deno it was writing.  Nothing where the tools' folders are not known.
forget_run() {
	[ -n "${LIB:-}" ] || return 0
	rm -rf "$LIB/.work.$1" "$LIB/.new.$1" "$BIN/.yt-dlp.new.$1" "$BIN/.deno.new.$1" \
		"$YTDLP_MARK.new.$1" "$DENO_MARK.new.$1"
}
