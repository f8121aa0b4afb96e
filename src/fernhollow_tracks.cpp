// fernhollow_tracks: prompt for video links and hand each one to yt-dlp,
// which stores the audio stream of format 251 in ./fernhollow_tracks/.
//
// Every link reaches yt-dlp as one argument, exactly as given: the command
// processor must never read any part of it as syntax, and on Windows it
// goes as UTF-16, through no code page that could lose a character.  A
// link that cannot be passed so is refused with a message and nothing runs
// for it.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cerrno>
#ifdef _WIN32
#include <cwctype>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

// The folder separator, and the quote around the link: cmd.exe knows only
// double quotes; sh reads nothing but the closing quote between single ones.
#ifdef _WIN32
#define SEP "\\"
#define QUOTE "\""
#else
#define SEP "/"
#define QUOTE "'"
#endif

// The longest link that is taken, in bytes.
#define LONGEST_LINK 934

// The audio stream of format 251, and nothing else.  A video dubbed into
// other languages has a 251 stream for each of its audio tracks, which
// yt-dlp names 251-0, 251-1, ... since its ids must be unique; then the
// best of those, which in yt-dlp's own order is the original language's,
// else the default track's, and never a DRC variant while the plain one is
// there.  Between double quotes, which sh and cmd.exe both leave as they
// stand, neither reads [ as a glob nor ^ as an escape.
#define FORMAT "\"251/ba[format_id^=251-]\""
#define PREFIX "yt-dlp --output \"." SEP "fernhollow_tracks" SEP "%(title)s.%(ext)s\" -f " FORMAT " -- " QUOTE

static char stringcin[LONGEST_LINK + 1];
// The text before the link, the link with every byte grown to at most
// four (a ' is written as '\''), the closing quote and the zero.
static char instruction[sizeof PREFIX - 1 + 4 * LONGEST_LINK + sizeof QUOTE];
static const char *url = PREFIX;
static const char *url_end = QUOTE;

#ifdef _WIN32
// A console hands over what is typed as UTF-16; read through the C runtime
// it would give bytes of its own code page instead, less every character
// that page lacks.  So a console is read as UTF-16 and its text taken as
// UTF-8, the encoding that redirected input is read in.
static HANDLE console;  // standard input, when it is a console
static wchar_t typed[1024];
static char typed_utf8[3 * 1024];  // each UTF-16 unit gives at most 3 bytes
static size_t typed_len, typed_at;

// typed[0..n) as UTF-8 into typed_utf8; returns the bytes written.  A
// surrogate without its other half is written as UTF-8 would write its
// number: no valid UTF-8, so the link that holds it is refused.
static size_t utf8_from_typed(size_t n)
{
	unsigned char *out = (unsigned char *)typed_utf8;
	for (size_t i = 0; i < n; i++) {
		unsigned long c = typed[i];
		if (IS_HIGH_SURROGATE(typed[i]) && i + 1 < n && IS_LOW_SURROGATE(typed[i + 1])) {
			c = 0x10000 + ((c - 0xD800) << 10) + (typed[i + 1] - 0xDC00);
			i++;
		}
		if (c < 0x80) {
			*out++ = (unsigned char)c;
		} else if (c < 0x800) {
			*out++ = (unsigned char)(0xC0 | c >> 6);
			*out++ = (unsigned char)(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			*out++ = (unsigned char)(0xE0 | c >> 12);
			*out++ = (unsigned char)(0x80 | (c >> 6 & 0x3F));
			*out++ = (unsigned char)(0x80 | (c & 0x3F));
		} else {
			*out++ = (unsigned char)(0xF0 | c >> 18);
			*out++ = (unsigned char)(0x80 | (c >> 12 & 0x3F));
			*out++ = (unsigned char)(0x80 | (c >> 6 & 0x3F));
			*out++ = (unsigned char)(0x80 | (c & 0x3F));
		}
	}
	return out - (unsigned char *)typed_utf8;
}

// The next byte typed, or EOF.  Ctrl-Z ends the input, as in any console
// program.
static int console_byte(void)
{
	static bool held;  // typed[0] is a high surrogate whose low half is to come
	static bool ended;
	while (!ended && typed_at == typed_len) {
		DWORD n = 0;
		if (!ReadConsoleW(console, typed + held, 1024 - held, &n, NULL) || n == 0) {
			// Ctrl-C cuts a read short; the console's handler ends the program.
			if (GetLastError() == ERROR_OPERATION_ABORTED)
				continue;
			ended = true;  // after what is held, if anything
		}
		n += held;
		held = !ended && IS_HIGH_SURROGATE(typed[n - 1]);
		typed_len = utf8_from_typed(n - held);
		typed_at = 0;
		if (held)
			typed[0] = typed[n - 1];
	}
	if (typed_at == typed_len || typed_utf8[typed_at] == 0x1A) {
		ended = true;
		return EOF;
	}
	return (unsigned char)typed_utf8[typed_at++];
}
#endif

// The next byte of input, or EOF.
static int next_byte(void)
{
#ifdef _WIN32
	if (console)
		return console_byte();
#endif
	return getchar();
}

// The next byte of input less a UTF-8 byte-order mark at its very start,
// which Notepad may write before the first link.
static int input_byte(void)
{
	static const unsigned char mark[3] = {0xEF, 0xBB, 0xBF};
	static unsigned char ahead[3];  // the first bytes, read to look for it
	static int ahead_len = -1, ahead_at;
	if (ahead_len < 0) {
		int c;
		ahead_len = 0;
		while (ahead_len < 3 && (c = next_byte()) != EOF) {
			ahead[ahead_len++] = (unsigned char)c;
			if (c != mark[ahead_len - 1])
				break;
		}
		if (ahead_len == 3 && memcmp(ahead, mark, 3) == 0)
			ahead_len = 0;
	}
	if (ahead_at < ahead_len)
		return ahead[ahead_at++];
	return next_byte();
}

// Reads the next word of input into stringcin: white space before it is
// skipped, and it runs up to the next white space.  Returns its length in
// bytes, or -1 at the end of input.  A word longer than LONGEST_LINK is
// read to its end and dropped, and LONGEST_LINK + 1 returned.
static int read_link(void)
{
	int c;
	while ((c = input_byte()) != EOF && isspace(c))
		;
	if (c == EOF)
		return -1;
	int len = 0;
	do {
		if (len < LONGEST_LINK)
			stringcin[len] = (char)c;
		if (len <= LONGEST_LINK)
			len++;
	} while ((c = input_byte()) != EOF && !isspace(c));
	return len;
}

#ifdef _WIN32
// cmd.exe expands %NAME% even between double quotes when NAME is set in
// the environment or is one of its own dynamic names; the :~ and := forms
// name the variable before the colon.  Every pair of neighbouring percent
// signs is checked, so the answer does not depend on where cmd.exe starts
// pairing them.  Percent-encoded octets such as %20 and %3D%3D pass.  The
// environment is asked in UTF-16 and by Windows itself, which, as cmd.exe
// does, takes ä for Ä; the C runtime's _wgetenv() matches only ASCII
// letters of either case.
static const wchar_t *cmd_names[] = {
    L"CD", L"DATE", L"TIME", L"RANDOM", L"ERRORLEVEL", L"CMDEXTVERSION",
    L"CMDCMDLINE", L"HIGHESTNUMANODENUMBER", L"__CD__", L"__APPDIR__",
};
static wchar_t varname[LONGEST_LINK + 1];

static const char *expanded_reference(const char *link)
{
	for (const char *p = strchr(link, '%'); p; p = strchr(p + 1, '%')) {
		if (!strchr(p + 1, '%'))
			break;
		int n = (int)strcspn(p + 1, "%:");
		if (n == 0)
			continue;
		// The link is UTF-8 text, and % and : are never part of a character.
		varname[MultiByteToWideChar(CP_UTF8, 0, p + 1, n, varname, LONGEST_LINK)] = L'\0';
		bool known = varname[0] == L'=' || GetEnvironmentVariableW(varname, NULL, 0) != 0;
		for (const wchar_t *name : cmd_names)
			known = known || _wcsicmp(varname, name) == 0;
		if (known)
			return p;
	}
	return NULL;
}
#endif

// Whether the link of len bytes can reach yt-dlp intact; if not, says why.
static bool passable(const char *link, size_t len)
{
	if (strlen(link) != len) {
		fputs("fernhollow_tracks: link refused: it holds a zero byte\n", stderr);
		return false;
	}
#ifdef _WIN32
	if (strchr(link, '"')) {
		fputs("fernhollow_tracks: link refused: it holds a double quote\n", stderr);
		return false;
	}
	// yt-dlp takes characters: other bytes would reach it as other ones.
	if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, link, -1, NULL, 0)) {
		fputs("fernhollow_tracks: link refused: it is not valid UTF-8 text\n", stderr);
		return false;
	}
	if (const char *ref = expanded_reference(link)) {
		int n = (int)(strchr(ref + 1, '%') - ref + 1);
		fprintf(stderr, "fernhollow_tracks: link refused: cmd.exe would expand %.*s\n", n, ref);
		return false;
	}
#endif
	return true;
}

// Append the link so that the command processor passes every byte on.
static void append_link(const char *link)
{
	char *out = instruction + strlen(instruction);
#ifdef _WIN32
	// No double quote gets this far; backslashes are literal to the C
	// runtime's argument split unless they run up to a double quote, so
	// a trailing run is doubled to keep the closing quote.  In UTF-8 no
	// byte of a character beyond ASCII is a backslash.
	size_t len = strlen(link);
	size_t run = len;  // where the trailing run of backslashes starts
	while (run > 0 && link[run - 1] == '\\')
		run--;
	memcpy(out, link, len);
	memcpy(out + len, link + run, len - run);
#else
	// Inside single quotes every byte is literal to sh, whatever the
	// locale: 0x27 is never part of a multibyte character, while a
	// backslash can be the second byte of one in Big5, GBK, GB18030 and
	// Shift-JIS, so escaping with it would not hold.  A ' of the link
	// closes the quotes, stands escaped, and opens them again.
	//
	// bash under GB18030 still takes a ' that follows a byte from 0x80 up
	// and a digit as the rest of a four-byte character (glibc calls the
	// three bytes incomplete, and bash does not go back over them), so
	// such a digit is set apart by '', which adds nothing to the word.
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
#endif
}

#ifndef _WIN32
static volatile sig_atomic_t stop_signal;

static void record_stop(int sig)
{
	stop_signal = sig;
}

// Run the command line with /bin/sh -c and wait for it, as system() does,
// but record Ctrl-C and SIGQUIT instead of ignoring them: a shell may exec
// yt-dlp, which catches Ctrl-C and exits with 1, and the program must still
// end by the signal the user sent.  The shell starts with the default
// handling of both, since exec resets caught signals; a program started
// with them ignored, as a background job is, leaves them ignored.
static int run(const char *command)
{
	static const int stops[] = {SIGINT, SIGQUIT};
	struct sigaction saved[2];
	for (int i = 0; i < 2; i++) {
		sigaction(stops[i], NULL, &saved[i]);
		if (saved[i].sa_handler == SIG_IGN)
			continue;
		struct sigaction record = {};
		record.sa_handler = record_stop;
		sigemptyset(&record.sa_mask);
		sigaction(stops[i], &record, NULL);
	}

	char *const argv[] = {(char *)"sh", (char *)"-c", (char *)command, NULL};
	pid_t pid;
	int status = -1;
	int err = posix_spawn(&pid, "/bin/sh", NULL, NULL, argv, environ);
	if (err != 0)
		fprintf(stderr, "fernhollow_tracks: cannot run /bin/sh: %s\n", strerror(err));
	else
		while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
			;

	for (int i = 0; i < 2; i++)
		sigaction(stops[i], &saved[i], NULL);

	// End by the signal that arrived, or that ended the shell.
	int sig = stop_signal;
	if (!sig && status != -1 && WIFSIGNALED(status) &&
	    (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
		sig = WTERMSIG(status);
	if (sig) {
		signal(sig, SIG_DFL);
		raise(sig);
	}
	return status;
}
#else
// cmd.exe runs the command line, which it is handed as UTF-16: system()
// would pass it through the process's code page, which loses every
// character that page lacks.  It shares the program's console and standard
// handles, so that Ctrl-C reaches cmd.exe, yt-dlp and the program alike.
//
// The registry can change what cmd.exe makes of a command line, for every
// cmd.exe the user starts: DelayedExpansion would expand !NAME! and eat ^
// even between double quotes, and AutoRun runs a command of its own first,
// which may print, or change the folder that downloads land in.  /d leaves
// AutoRun out, /v:off and /e:on set both modes whatever the registry says,
// and /s /c "..." runs the line between the outer quotes as it stands.
//
// cmd.exe is taken from the system folder, never from %COMSPEC%: a link is
// refused or passed by cmd.exe's own rules, and another command processor
// named there, with rules of its own, could read it otherwise.
static wchar_t cmd_path[MAX_PATH];
static wchar_t command_utf16[MAX_PATH + 32 + sizeof instruction];
static wchar_t message[1024];
static char message_utf8[3 * sizeof message / sizeof *message];

// Writes text on standard error: to a console as characters, elsewhere as
// UTF-8, the encoding that redirected input is read in.
static void say_wide(const wchar_t *text)
{
	HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
	DWORD mode, written;
	if (GetConsoleMode(err, &mode)) {
		WriteConsoleW(err, text, (DWORD)wcslen(text), &written, NULL);
		return;
	}
	int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, message_utf8, (int)sizeof message_utf8, NULL, NULL);
	if (n > 0)
		fwrite(message_utf8, 1, n - 1, stderr);
}

// Says that cmd.exe could not start, and why in Windows' own words, which
// are in the user's language.
static void cannot_run(DWORD error)
{
	const size_t room = sizeof message / sizeof *message - 2;  // for the line end
	wcscpy(message, L"fernhollow_tracks: cannot run ");
	wcscat(message, cmd_path[0] ? cmd_path : L"cmd.exe");
	wcscat(message, L": ");
	size_t at = wcslen(message);
	if (!FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0,
	                    message + at, (DWORD)(room - at), NULL)) {
		wcscat(message, L"error ");
		_ultow(error, message + wcslen(message), 10);
	}
	at = wcslen(message);  // less the line end that Windows' words may bring
	while (at > 0 && iswspace(message[at - 1]))
		at--;
	wcscpy(message + at, L"\n");
	say_wide(message);
}

// An inheritable copy of a standard handle, for cmd.exe to be given; the
// handle itself where there is none, or it cannot be copied.
static HANDLE inheritable(DWORD which)
{
	HANDLE handle = GetStdHandle(which), copy;
	if (handle == NULL || handle == INVALID_HANDLE_VALUE ||
	    !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
	                     DUPLICATE_SAME_ACCESS))
		return handle;
	return copy;
}

static int run(const char *command)
{
	UINT n = GetSystemDirectoryW(cmd_path, MAX_PATH);
	if (n == 0 || n + sizeof "\\cmd.exe" > MAX_PATH) {
		cmd_path[0] = L'\0';
		cannot_run(n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
		return -1;
	}
	wcscat(cmd_path, L"\\cmd.exe");
	wcscpy(command_utf16, L"\"");
	wcscat(command_utf16, cmd_path);
	wcscat(command_utf16, L"\" /d /v:off /e:on /s /c \"");
	// The command is UTF-8 text: the link has been checked, the rest is ASCII.
	size_t at = wcslen(command_utf16);
	MultiByteToWideChar(CP_UTF8, 0, command, -1, command_utf16 + at, (int)(sizeof instruction));
	wcscat(command_utf16, L"\"");

	static const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
	HANDLE given[3];
	for (int i = 0; i < 3; i++)
		given[i] = inheritable(standard[i]);
	STARTUPINFOW start = {};
	start.cb = sizeof start;
	start.dwFlags = STARTF_USESTDHANDLES;
	start.hStdInput = given[0];
	start.hStdOutput = given[1];
	start.hStdError = given[2];
	PROCESS_INFORMATION process;
	BOOL started = CreateProcessW(cmd_path, command_utf16, NULL, NULL, TRUE, 0, NULL, NULL, &start,
	                              &process);
	DWORD error = GetLastError();
	for (int i = 0; i < 3; i++)
		if (given[i] != GetStdHandle(standard[i]))
			CloseHandle(given[i]);
	if (!started) {
		cannot_run(error);
		return -1;
	}
	DWORD status = 1;
	WaitForSingleObject(process.hProcess, INFINITE);
	GetExitCodeProcess(process.hProcess, &status);
	CloseHandle(process.hProcess);
	CloseHandle(process.hThread);
	return (int)status;
}
#endif

int main()
{
	int failed = 0;
#ifdef _WIN32
	DWORD mode;
	if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
		console = GetStdHandle(STD_INPUT_HANDLE);
#endif

	for (;;) {
		puts("Enter youtube link : ");
		fflush(stdout);  // seen before the read waits and before yt-dlp writes

		memset(stringcin, 0, sizeof stringcin);
		int len = read_link();
		if (len < 0)
			exit(failed);
		if (len > LONGEST_LINK) {
			fprintf(stderr, "fernhollow_tracks: link refused: it is longer than %d characters\n", LONGEST_LINK);
			failed = 1;
			continue;
		}
		if (!passable(stringcin, len)) {
			failed = 1;
			continue;
		}

		memset(instruction, 0, sizeof instruction);
		strcat(instruction, url);
		append_link(stringcin);
		strcat(instruction, url_end);

		if (run(instruction) != 0)
			failed = 1;
		putchar('\n');
	}
}
