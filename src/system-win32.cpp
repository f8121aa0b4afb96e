// The half of fernhollow_tracks that Windows gives the loop: input from a
// console as characters, links that cmd.exe would alter refused, the
// command line handed to cmd.exe as UTF-16, and Ctrl-C.

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "system.h"

// Standard input, where it is a console: what is typed there comes as
// UTF-16, which the C runtime would pass through the console's code page,
// losing every character that page lacks.  So it is read as UTF-16 and
// taken as UTF-8, the encoding that redirected input is read in: as bytes,
// in which 0x1A is a byte like any other, as on Linux.
static HANDLE console;
static wchar_t typed[1024];
static char typed_utf8[3 * 1024];  // a UTF-16 unit gives 3 bytes at most
static size_t typed_len, typed_at;
// UTF-16 text on its way: Windows' own words, a line said to a console.
static wchar_t wide[4096];

// Windows' own words for an error, in the user's language, as UTF-8, less
// the line end they may bring.
static const char *windows_words(DWORD error)
{
	static char text[1024];
	if (!FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, wide,
	                    sizeof wide / sizeof *wide, NULL) ||
	    !WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, NULL, NULL))
		snprintf(text, sizeof text, "error %lu", (unsigned long)error);
	size_t at = strlen(text);
	while (at > 0 && isspace((unsigned char)text[at - 1]))
		at--;
	text[at] = '\0';
	return text;
}

// The C runtime keeps Windows' own error too, and does not always turn it
// into an errno: a full disk leaves errno 0.
const char *runtime_error(void)
{
	const char *why = _doserrno ? windows_words((DWORD)_doserrno) : strerror(errno);
	errno = 0;
	_doserrno = 0;
	return why;
}

// The console calls on_ctrl() from a thread of its own.  A read from a
// pipe or a file cannot be cut short, so while the loop waits for input,
// on_ctrl() lists the links that failed and ends the program itself.  The
// loop holds this lock at all other times, so that it never ends amid a
// line that the program writes or while the program notes a link; and
// after a download that Ctrl-C came during, the loop, which holds it,
// ends the program.
static SRWLOCK busy = SRWLOCK_INIT;

static BOOL WINAPI on_ctrl(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
		return FALSE;
	stop_signal = SIGINT;
	AcquireSRWLockExclusive(&busy);
	finish(SIGINT, 0);
}

void start_up(void)
{
	DWORD mode;
	AcquireSRWLockExclusive(&busy);
	if (!SetConsoleCtrlHandler(on_ctrl, TRUE))
		fail("cannot start: SetConsoleCtrlHandler: %s", windows_words(GetLastError()));
	if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
		console = GetStdHandle(STD_INPUT_HANDLE);
	else if (_setmode(_fileno(stdin), _O_BINARY) == -1)
		fail("cannot start: _setmode: %s", strerror(errno));
	runtime_error();  // nothing before the program's own reads and writes
}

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

// The next byte typed at the console, or EOF once Ctrl-Z ends the input,
// as in any console program.
static int console_byte(void)
{
	static bool held;  // typed[0] is a high surrogate whose low half is to come
	static bool ended;
	while (!ended && typed_at == typed_len) {
		DWORD n = 0;
		ReleaseSRWLockExclusive(&busy);
		BOOL read = ReadConsoleW(console, typed + held, 1024 - held, &n, NULL);
		AcquireSRWLockExclusive(&busy);
		if (!read) {
			// Ctrl-C cuts a read short; on_ctrl() ends the program.
			if (GetLastError() == ERROR_OPERATION_ABORTED)
				continue;
			fail("cannot read standard input: %s", windows_words(GetLastError()));
		}
		if (n == 0)
			ended = true;  // after what is held, if anything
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

int next_byte(void)
{
	if (stop_signal)
		return EOF;
	if (console)
		return console_byte();
	ReleaseSRWLockExclusive(&busy);
	int c = getchar();
	AcquireSRWLockExclusive(&busy);
	if (c == EOF && ferror(stdin))
		fail("cannot read standard input: %s", runtime_error());
	return c;
}

// cmd.exe expands %NAME% even between double quotes when NAME is set in
// the environment or is one of its own dynamic names; the :~ and := forms
// name the variable before the colon.  Every pair of neighbouring percent
// signs is checked, so the answer does not depend on where cmd.exe starts
// pairing them.  Percent-encoded octets such as %20 and %3D%3D pass.  The
// environment is asked in UTF-16 and by Windows itself, which, as cmd.exe
// does, takes ä for Ä; _wgetenv() matches only ASCII letters of either
// case.
static const wchar_t *cmd_names[] = {
    L"CD", L"DATE", L"TIME", L"RANDOM", L"ERRORLEVEL", L"CMDEXTVERSION",
    L"CMDCMDLINE", L"HIGHESTNUMANODENUMBER", L"__CD__", L"__APPDIR__",
};
static wchar_t varname[LONGEST_LINK + 1];
static char expanded[LONGEST_LINK + 32];

static const char *expanded_reference(const char *link)
{
	for (const char *p = strchr(link, '%'); p; p = strchr(p + 1, '%')) {
		const char *end = strchr(p + 1, '%');
		if (!end)
			break;
		int n = (int)strcspn(p + 1, "%:");
		if (n == 0)
			continue;
		// The link is UTF-8 text, and % and : are never part of a character.
		varname[MultiByteToWideChar(CP_UTF8, 0, p + 1, n, varname, LONGEST_LINK)] = L'\0';
		bool known = varname[0] == L'=' || GetEnvironmentVariableW(varname, NULL, 0) != 0;
		for (const wchar_t *name : cmd_names)
			known = known || _wcsicmp(varname, name) == 0;
		if (known) {
			snprintf(expanded, sizeof expanded, "cmd.exe would expand %.*s", (int)(end - p + 1), p);
			return expanded;
		}
	}
	return NULL;
}

const char *unpassable(const char *link)
{
	if (strchr(link, '"'))
		return "it holds a double quote";
	// yt-dlp takes characters: other bytes would reach it as other ones.
	if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, link, -1, NULL, 0))
		return "it is not valid UTF-8 text";
	return expanded_reference(link);
}

// No double quote gets this far.  Backslashes are literal to the C
// runtime's split of a command line into arguments, unless they run up to
// a double quote: so a trailing run is doubled, to keep the closing quote.
// In UTF-8 no byte of a character beyond ASCII is a backslash.
char *append_link(char *out, const char *link)
{
	size_t len = strlen(link);
	size_t run = len;  // where the trailing run of backslashes starts
	while (run > 0 && link[run - 1] == '\\')
		run--;
	memcpy(out, link, len);
	memcpy(out + len, link + run, len - run);
	return out + len + (len - run);
}

// To a console as characters, a line at a time, each of less than 4096
// bytes; elsewhere as the UTF-8 it is, the encoding that redirected input
// is read in.
void say_bytes(const char *text, size_t len)
{
	HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
	DWORD mode, written;
	if (!GetConsoleMode(err, &mode)) {
		fwrite(text, 1, len, stderr);
		fflush(stderr);  // which the C runtime buffers when it is no console
		return;
	}
	while (len > 0) {
		const char *end = (const char *)memchr(text, '\n', len);
		size_t line = end ? (size_t)(end - text) + 1 : len;
		int n = MultiByteToWideChar(CP_UTF8, 0, text, (int)line, wide, sizeof wide / sizeof *wide);
		WriteConsoleW(err, wide, (DWORD)n, &written, NULL);
		text += line;
		len -= line;
	}
}

// As Windows ends a program by Ctrl-C.
void end_by(int)
{
	ExitProcess(STATUS_CONTROL_C_EXIT);
}

// cmd.exe, from the system folder, never from %COMSPEC%: a link is refused
// or passed by cmd.exe's own rules, which another command processor named
// there need not share.  /d leaves the registry's AutoRun command out, and
// /v:off and /e:on set delayed expansion and the extensions whatever the
// registry says; /s /c "..." runs the line between the outer quotes as it
// stands.
static wchar_t cmd_path[MAX_PATH];
static wchar_t command_utf16[MAX_PATH + 32 + COMMAND_SIZE];

static void cannot_run(DWORD error)
{
	static char path[3 * MAX_PATH];
	if (!cmd_path[0] || !WideCharToMultiByte(CP_UTF8, 0, cmd_path, -1, path, sizeof path, NULL, NULL))
		strcpy(path, "cmd.exe");
	warn("cannot run %s: %s", path, windows_words(error));
}

// An inheritable copy of a standard handle, for cmd.exe; the handle itself
// where there is none, or it cannot be copied.
static HANDLE inheritable(DWORD which)
{
	HANDLE handle = GetStdHandle(which), copy;
	if (handle == NULL || handle == INVALID_HANDLE_VALUE ||
	    !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
	                     DUPLICATE_SAME_ACCESS))
		return handle;
	return copy;
}

// NUL opened for reading, inheritable, for cmd.exe.
static HANDLE open_null(void)
{
	SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
	return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
	                   0, NULL);
}

// cmd.exe is handed the command line as UTF-16: system() would pass it
// through the process's code page.  It shares the program's console and
// standard output and error, so that Ctrl-C reaches it, yt-dlp and the
// program alike; its standard input is the console, where yt-dlp may ask
// for a password, and NUL elsewhere, so that nothing it starts can read
// the links still to come.
int run(const char *command)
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
	MultiByteToWideChar(CP_UTF8, 0, command, -1, command_utf16 + at, (int)COMMAND_SIZE);
	wcscat(command_utf16, L"\"");

	HANDLE given[3] = {console ? inheritable(STD_INPUT_HANDLE) : open_null(), inheritable(STD_OUTPUT_HANDLE),
	                   inheritable(STD_ERROR_HANDLE)};
	static const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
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
		if (given[i] != GetStdHandle(standard[i]) && given[i] != INVALID_HANDLE_VALUE)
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
	// Ended by Ctrl-C, before the console's thread told the program.
	if (status == (DWORD)STATUS_CONTROL_C_EXIT)
		stop_signal = SIGINT;
	return (int)status;
}
