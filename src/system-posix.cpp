// The half of fernhollow_tracks that Linux and macOS give the loop: input
// read as bytes, the link between single quotes, /bin/sh running the
// command line as part of the program's job, and the signals that end it.
//
// A signal that ends the program is only noted by its handler.  It is
// taken only while the program waits, for input or for a download, and
// blocked at all other times; so the loop, when it wakes, finds it noted,
// lists the links that failed and ends.

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system.h"

extern char **environ;

// The signals that end the program.  Each is passed on to the download
// where a process sent it to the program alone: one from the terminal has
// reached the whole job, the download with it.
static const int stops[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// They and SIGCHLD are taken only while the program waits.
static sigset_t taken_while_waiting;
// The mask the program was started with, which each download gets; and
// the mask it waits with: that one, less SIGCHLD.
static sigset_t started_mask, waiting_mask;
// A stop signal that a process sent, to be passed on to the download.
static volatile sig_atomic_t to_pass_on;

static bool terminal;  // standard input is one, which the download may ask at
// What every download shares: standard input from /dev/null where the
// program's is no terminal, and the mask it was started with.
static posix_spawn_file_actions_t input_from_null;
static posix_spawnattr_t spawn_attributes;

static void note(int sig, siginfo_t *info, void *)
{
	if (sig == SIGCHLD)
		return;  // it wakes the wait for a download, to look whether it ended
	stop_signal = sig;
	if (info->si_code <= 0)
		to_pass_on = sig;
}

static int error_of(int result)
{
	return result == 0 ? 0 : errno;
}

// Where a call that sets the program up failed, says which, and why, and
// ends the program.
static void set_up(int error, const char *call)
{
	if (error)
		fail("cannot start: %s: %s", call, strerror(error));
}

static void catch_signal(int sig)
{
	struct sigaction action = {};
	set_up(error_of(sigaction(sig, NULL, &action)), "sigaction");
	// A signal that the program was started with ignored, as a background
	// job ignores Ctrl-C and nohup SIGHUP, stays ignored, for the download
	// too.  SIGCHLD ignored, as some supervisors leave it, would have the
	// system reap each download unseen.
	if (action.sa_handler == SIG_IGN && sig != SIGCHLD)
		return;
	action.sa_sigaction = note;
	action.sa_flags = SA_SIGINFO;
	sigfillset(&action.sa_mask);
	set_up(error_of(sigaction(sig, &action, NULL)), "sigaction");
}

// As root, the program runs yt-dlp only in a folder that no other user can
// write: yt-dlp reads the settings of a yt-dlp.conf in the current folder,
// and stores below ./fernhollow_tracks, which another user could have made
// a link to a folder of root's.
static void refuse_shared_folder(void)
{
	static char folder[4096];
	struct stat seen;
	if (geteuid() != 0)
		return;
	if (stat(".", &seen) != 0)
		fail("cannot look at the current folder: %s", strerror(errno));
	if ((seen.st_mode & (S_IWGRP | S_IWOTH)) == 0)
		return;
	if (!getcwd(folder, sizeof folder))
		strcpy(folder, "the current folder");
	fail("not run as root in %s, which other users than its owner can write: yt-dlp would read a yt-dlp.conf "
	     "that one of them put there, and store below a fernhollow_tracks that one of them made a link; as root, "
	     "start it in a folder that only root can write",
	     folder);
}

void start_up(void)
{
	refuse_shared_folder();
	terminal = isatty(0);
	set_up(error_of(sigprocmask(SIG_SETMASK, NULL, &started_mask)), "sigprocmask");
	waiting_mask = started_mask;
	sigdelset(&waiting_mask, SIGCHLD);
	sigemptyset(&taken_while_waiting);
	for (int sig : stops) {
		sigaddset(&taken_while_waiting, sig);
		catch_signal(sig);
	}
	sigaddset(&taken_while_waiting, SIGCHLD);
	catch_signal(SIGCHLD);
	set_up(error_of(sigprocmask(SIG_BLOCK, &taken_while_waiting, NULL)), "sigprocmask");

	set_up(posix_spawn_file_actions_init(&input_from_null), "posix_spawn_file_actions_init");
	set_up(posix_spawn_file_actions_addopen(&input_from_null, 0, "/dev/null", O_RDONLY, 0),
	       "posix_spawn_file_actions_addopen");
	set_up(posix_spawnattr_init(&spawn_attributes), "posix_spawnattr_init");
	set_up(posix_spawnattr_setflags(&spawn_attributes, POSIX_SPAWN_SETSIGMASK), "posix_spawnattr_setflags");
	set_up(posix_spawnattr_setsigmask(&spawn_attributes, &started_mask), "posix_spawnattr_setsigmask");
}

// Takes the signals that came while they were blocked.
static void take_signals(void)
{
	sigprocmask(SIG_SETMASK, &waiting_mask, NULL);
	sigprocmask(SIG_BLOCK, &taken_while_waiting, NULL);
}

// Input is read through a buffer of the program's own, so that the wait
// for it can take a signal: pselect() unblocks the stop signals and waits
// in one step, so no signal comes between a look at stop_signal and the
// wait.  One that came before the input did wins over it.
static unsigned char input[4096];
static size_t input_len, input_at;

int next_byte(void)
{
	static bool ended;
	while (input_at == input_len) {
		if (stop_signal || ended)
			return EOF;
		fd_set readable;
		FD_ZERO(&readable);
		FD_SET(0, &readable);
		int ready = pselect(1, &readable, NULL, NULL, NULL, &waiting_mask);
		if (ready < 0 && errno != EINTR)
			fail("cannot read standard input: %s", strerror(errno));
		take_signals();
		if (ready <= 0 || stop_signal)
			continue;
		ssize_t n = read(0, input, sizeof input);
		if (n < 0)
			fail("cannot read standard input: %s", strerror(errno));
		ended = n == 0;
		input_len = n > 0 ? (size_t)n : 0;
		input_at = 0;
	}
	return input[input_at++];
}

// Every link can pass, but one with a zero byte, which the loop refuses.
const char *unpassable(const char *)
{
	return NULL;
}

// Between single quotes every byte is literal to sh, whatever the locale:
// 0x27 is never part of a multibyte character, while a backslash can be
// the second byte of one in Big5, GBK, GB18030 and Shift-JIS.  A ' of the
// link closes the quotes, stands escaped, and opens them again.  bash
// under GB18030 takes a ' after a byte from 0x80 up and a digit as part of
// a character, so '' sets such a digit apart, adding nothing to the word.
char *append_link(char *out, const char *link)
{
	for (const char *p = link; *p; p++) {
		if (*p == '\'') {
			memcpy(out, "'\\''", 4);
			out += 4;
			continue;
		}
		if (p > link && (unsigned char)p[-1] >= 0x80 && isdigit((unsigned char)*p)) {
			memcpy(out, "''", 2);
			out += 2;
		}
		*out++ = *p;
	}
	return out;
}

// Waits until the download of pid has ended, passing on what a process
// sent meanwhile, and reaps whatever else ends: as pid 1, in a container,
// what the download left running becomes the program's child when it
// ends.  The download is reaped last, once nothing is to be passed on to
// its pid, which may be another process's from then on.
static int wait_for(pid_t pid)
{
	siginfo_t ended;
	for (;;) {
		if (to_pass_on) {
			kill(pid, to_pass_on);
			to_pass_on = 0;
		}
		ended.si_pid = 0;
		if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0)
			return -1;
		if (ended.si_pid == pid)
			break;
		if (ended.si_pid != 0)
			waitpid(ended.si_pid, NULL, 0);
		else
			sigsuspend(&waiting_mask);  // until a child ends or a stop signal comes
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

// Runs the command line with /bin/sh -c, as system() would, in the
// program's own process group, as a command that a shell starts runs in
// its job: whatever the terminal, the shell or a supervisor does to the
// job reaches the download with the program.  Its standard input is the
// program's at a terminal, where yt-dlp may ask for a password, else
// /dev/null, so that nothing the download starts can read the links still
// to come.
int run(const char *command)
{
	char *const argv[] = {(char *)"sh", (char *)"-c", (char *)command, NULL};
	pid_t pid;
	// A signal that came while the program was busy is taken now, and the
	// download does not start: the link counts as cut short.
	take_signals();
	if (stop_signal)
		return -1;
	int err = posix_spawn(&pid, "/bin/sh", terminal ? NULL : &input_from_null, &spawn_attributes, argv, environ);
	if (err != 0) {
		warn("cannot run /bin/sh: %s", strerror(err));
		return -1;
	}
	return wait_for(pid);
}

// As a shell's child would end, so that the parent knows why; where the
// system ignores the signal's default action, as it does for pid 1 in a
// container, with 128 + its number, as a shell says it.
void end_by(int sig)
{
	sigset_t just_sig;
	signal(sig, SIG_DFL);
	raise(sig);
	sigemptyset(&just_sig);
	sigaddset(&just_sig, sig);
	sigprocmask(SIG_UNBLOCK, &just_sig, NULL);
	_exit(128 + sig);
}

void say_bytes(const char *text, size_t len)
{
	while (len > 0) {
		ssize_t n = write(2, text, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		text += n;
		len -= (size_t)n;
	}
}

const char *runtime_error(void)
{
	const char *why = strerror(errno);
	errno = 0;
	return why;
}
