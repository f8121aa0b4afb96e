// fernhollow_tracks: prompt for video links and hand each one to yt-dlp,
// which stores the audio stream of format 251 in ./fernhollow_tracks/.
//
// Every link reaches yt-dlp as one argument, exactly as given: the command
// processor must never read any part of it as syntax, and on Windows it
// goes as UTF-16, through no code page that could lose a character.  A
// link that cannot be passed so is refused with a message and nothing runs
// for it.  When the input ends, or a signal ends the program, it lists the
// links that failed, to be pasted again.
//
// The loop comes first; below it, what each system does its own way:
// reading input, the links it cannot pass, and running the command line.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <cerrno>
#ifdef _WIN32
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

// The folder separator, and the quote around the link: cmd.exe knows only
// double quotes; sh reads nothing but the closing quote between single ones.
// sh replaces itself with yt-dlp, which so is the program's child (run()).
#ifdef _WIN32
#define SEP "\\"
#define QUOTE "\""
#define EXEC ""
#else
#define SEP "/"
#define QUOTE "'"
#define EXEC "exec "
#endif

// The longest link that is taken, in bytes.
#define LONGEST_LINK 934
#define DIGITS_OF(number) #number
#define DIGITS(number) DIGITS_OF(number)

// The file's name: the title as yt-dlp makes it fit for a file name (it
// widens / | : ? and the like to characters of three bytes), then cut to
// 200 bytes at the start of a character.  One name on Linux and macOS
// holds 255 bytes, beside which yt-dlp writes names up to 25 bytes longer
// (.webm.part-Frag12345.part), and a title of 100 characters in most of
// the world's scripts takes up to 400.  The cut must follow the widening,
// which yt-dlp's %(title).200B does not, so the title made fit comes first
// into a field of its own.  The folder goes without ./, which
// --trim-filenames, splitting the path at its dots, would make /.
#define NAME "--parse-metadata \"%(title)S:%(file_title)s\" " \
             "--output \"fernhollow_tracks" SEP "%(file_title).200B.%(ext)s\""

// The audio stream of format 251, of the original language.  A video
// dubbed into other languages has an audio track for each; yt-dlp says
// "original" in the format note of the original track's formats, and of
// the tracks' 251 streams names one 251, the others 251-0, 251-1, ...
// since its ids must be unique.  So first the original track's 251
// (its plain stream before the DRC variant, 251-drc, which yt-dlp ranks
// lower), else the original track's best audio alone, then a 251 of a
// video of one track, then, where no track is marked original, the best
// of the 251 streams, which in yt-dlp's own order is the default track's.
// Never a video, which ba excludes, nor a stream under DRM, which yt-dlp
// drops before it chooses.  Debian 12's yt-dlp, of 2023, cannot filter
// on language_preference, which also marks the original.  Between double
// quotes, which sh and cmd.exe both leave as they stand, neither reads [
// as a glob nor ^ as an escape.
#define FORMAT "\"ba[format_id^=251][format_note*=original]/ba[format_note*=original]/251/ba[format_id^=251-]\""
#define PREFIX EXEC "yt-dlp " NAME " -f " FORMAT " -- " QUOTE

static char stringcin[LONGEST_LINK + 1];
// The text before the link, the link with every byte grown to at most
// four (a ' is written as '\''), the closing quote and the zero.
static char instruction[sizeof PREFIX - 1 + 4 * LONGEST_LINK + sizeof QUOTE];
static const char *url = PREFIX;
static const char *url_end = QUOTE;

// A line the program says, of UTF-8 text.
static char message[4096];

// A signal that ends the program, noted while a download runs.
static volatile sig_atomic_t stop_signal;

// The links whose download failed, to be said when the program ends, so
// that they can be pasted again: each followed by a line end, in the
// order given.  Its size bounds the list; those that fail beyond it are
// only counted.
static char failed_links[1 << 20];
static size_t failed_links_len;
static unsigned long links_read, links_failed, links_refused, links_unlisted;

// What each system does its own way.
static void start_up(void);                       // before the first prompt
static int next_byte(void);                       // the next byte of input, or EOF
static const char *unpassable(const char *link);  // why the link cannot pass, or NULL
static void append_link(const char *link);        // to instruction
static int run(const char *command);              // its exit status, or -1
static int noted(void);                           // a signal that came during the download, or 0
static void end_by(int sig);                      // ends the program, as that signal does
static void say_bytes(const char *text, size_t len);  // on standard error, even in a signal handler
static const char *runtime_error(void);           // why a read or write failed, cleared for the next

static void say(const char *line);
static void refuse(const char *why, const char *word, size_t len);
static void note_failed(const char *link);
static void say_failures(bool interrupted);
static int read_link(void);
static bool flushed(void);
static void cannot_read(const char *why);

int main()
{
	int failed = 0;
	start_up();

	for (;;) {
		puts("Enter youtube link : ");
		// Seen before the read waits and before yt-dlp writes.
		if (!flushed())
			failed = 1;

		memset(stringcin, 0, sizeof stringcin);
		int len = read_link();
		if (len < 0) {
			say_failures(false);
			exit(failed);
		}
		links_read++;
		if (len > LONGEST_LINK) {
			refuse("it is longer than " DIGITS(LONGEST_LINK) " characters", stringcin, LONGEST_LINK);
			failed = 1;
			continue;
		}
		const char *why = strlen(stringcin) != (size_t)len ? "it holds a zero byte" : unpassable(stringcin);
		if (why) {
			refuse(why, stringcin, len);
			failed = 1;
			continue;
		}

		memset(instruction, 0, sizeof instruction);
		strcat(instruction, url);
		append_link(stringcin);
		strcat(instruction, url_end);

		// A download that a signal came during is taken as cut short, even
		// where the command processor says otherwise, as wine's cmd.exe
		// does after Ctrl-C: better listed again than lost.
		int status = run(instruction);
		bool interrupted = stop_signal != 0;
		if (status != 0 || interrupted) {
			failed = 1;
			note_failed(stringcin);
		}
		int sig = noted();
		if (sig) {
			say_failures(interrupted);
			end_by(sig);
		}
		putchar('\n');
		if (!flushed())
			failed = 1;
	}
}

// Whether standard output took all that was written to it.  Where it did
// not (a full disk, a closed pipe with SIGPIPE ignored, no standard output
// at all) the reason is said once, and the program goes on: what it
// writes there is only the dialogue, while the links still to come, which
// may be a whole list, are downloaded as they would have been.  The exit
// status says that something failed.
static bool flushed(void)
{
	static bool said;
	bool written = fflush(stdout) == 0 && !ferror(stdout);
	clearerr(stdout);
	if (written)
		return true;
	const char *why = runtime_error();
	if (!said) {
		snprintf(message, sizeof message, "fernhollow_tracks: cannot write standard output: %s\n", why);
		say(message);
		said = true;
	}
	return false;
}

// A read error is no end of input: the links still to come would be lost
// unseen.  So it ends the program, failed, saying why.
static void cannot_read(const char *why)
{
	snprintf(message, sizeof message, "fernhollow_tracks: cannot read standard input: %s\n", why);
	say(message);
	exit(1);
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
// read to its end, its first LONGEST_LINK bytes kept, and LONGEST_LINK + 1
// returned.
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

// Writes word, of len bytes, to out, or where out is NULL only counts: a
// control character, which could move a terminal's cursor or worse, as
// \xNN.  Returns the bytes written.
static size_t show(char *out, const char *word, size_t len)
{
	static const char hex[] = "0123456789ABCDEF";
	size_t at = 0;
	for (size_t i = 0; i < len; i++) {
		unsigned char c = (unsigned char)word[i];
		if (c >= 0x20 && c != 0x7F) {
			if (out)
				out[at] = (char)c;
			at++;
			continue;
		}
		if (out) {
			out[at] = '\\';
			out[at + 1] = 'x';
			out[at + 2] = hex[c >> 4];
			out[at + 3] = hex[c & 0xF];
		}
		at += 4;
	}
	return at;
}

static void say(const char *line)
{
	say_bytes(line, strlen(line));
}

// Says why the word of len bytes is refused, and the word, so that it can
// be found in a long list: cut short after 76 bytes, at the start of a
// character, where it is longer than 80.
static void refuse(const char *why, const char *word, size_t len)
{
	size_t shown = len;
	if (len > 80)
		for (shown = 76; shown > 0 && ((unsigned char)word[shown] & 0xC0) == 0x80; shown--)
			;
	int at = snprintf(message, sizeof message, "fernhollow_tracks: link refused: %s: ", why);
	at += (int)show(message + at, word, shown);
	snprintf(message + at, sizeof message - at, "%s\n", shown < len ? "..." : "");
	say(message);
	links_refused++;
}

// Adds the link to the list of those that failed, shown as every line the
// program says shows a word.  Once one does not fit, the rest are counted.
static void note_failed(const char *link)
{
	size_t len = strlen(link);
	links_failed++;
	if (links_unlisted || show(NULL, link, len) >= sizeof failed_links - failed_links_len) {
		links_unlisted++;
		return;
	}
	failed_links_len += show(failed_links + failed_links_len, link, len);
	failed_links[failed_links_len++] = '\n';
}

static char *put(char *out, const char *text)
{
	while (*text)
		*out++ = *text++;
	return out;
}

static char *put_number(char *out, unsigned long number)
{
	char digits[24];
	int n = 0;
	do
		digits[n++] = (char)('0' + number % 10);
	while ((number /= 10) != 0);
	while (n > 0)
		*out++ = digits[--n];
	return out;
}

// Says how many of the links read failed, and each whose download failed,
// a line each, to be pasted at the prompt again; nothing where every link
// arrived.  With interrupted, a signal stopped the download of the last,
// which is listed last unless the list was full.
// A signal handler may call it: it composes its text itself, in storage
// of its own, and writes it with say_bytes().
static void say_failures(bool interrupted)
{
	static char line[256];
	if (links_failed + links_refused == 0)
		return;
	char *at = put(line, "fernhollow_tracks: ");
	at = put_number(at, links_failed + links_refused);
	at = put(at, " of ");
	at = put_number(at, links_read);
	at = put(at, links_read == 1 ? " link failed" : " links failed");
	if (links_refused) {
		at = put(at, ", ");
		at = put_number(at, links_refused);
		at = put(at, " of them refused as said above");
	}
	if (interrupted && !links_unlisted)
		at = put(at, ", the last interrupted");
	if (failed_links_len)
		at = put(at, "; paste these to try again:");
	*at++ = '\n';
	say_bytes(line, at - line);
	say_bytes(failed_links, failed_links_len);
	if (links_unlisted) {
		at = put(line, "fernhollow_tracks: and ");
		at = put_number(at, links_unlisted);
		at = put(at, " more failed, more than this list keeps; yt-dlp's lines above name them\n");
		say_bytes(line, at - line);
	}
}

#ifdef _WIN32

// A console hands over what is typed as UTF-16; read through the C runtime
// it would give bytes of its own code page instead, less every character
// that page lacks.  So a console is read as UTF-16 and its text taken as
// UTF-8, the encoding that redirected input is read in: as bytes, in which
// 0x1A is a byte like any other, as on Linux, and the line ends CR LF are
// white space.  Only at a console does Ctrl-Z end the input.
static HANDLE console;  // standard input, when it is a console
static wchar_t typed[1024];
static char typed_utf8[3 * 1024];  // each UTF-16 unit gives at most 3 bytes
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

// Why a read or write of the C runtime failed: in Windows' own words,
// which it keeps, but does not always turn into an errno (a full disk
// leaves it 0); both are cleared for the next.
static const char *runtime_error(void)
{
	const char *why = _doserrno ? windows_words((DWORD)_doserrno) : strerror(errno);
	errno = 0;
	_doserrno = 0;
	return why;
}

static BOOL WINAPI on_ctrl(DWORD event);

// The console calls on_ctrl() from a thread of its own, which may end the
// program only while the program waits for input: never amid a line that
// it writes, nor while it notes a link.  The program holds this lock at
// all other times.
static SRWLOCK busy = SRWLOCK_INIT;

static void start_up(void)
{
	DWORD mode;
	AcquireSRWLockExclusive(&busy);
	SetConsoleCtrlHandler(on_ctrl, TRUE);
	if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
		console = GetStdHandle(STD_INPUT_HANDLE);
	else
		_setmode(_fileno(stdin), _O_BINARY);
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

// The next byte typed, or EOF.  Ctrl-Z ends the input, as in any console
// program.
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
			// Ctrl-C cuts a read short; the console's handler ends the program.
			if (GetLastError() == ERROR_OPERATION_ABORTED)
				continue;
			cannot_read(windows_words(GetLastError()));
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

// Ctrl-C that came while the program was busy, neither downloading nor
// waiting for input, ends it before the next byte.
static int next_byte(void)
{
	if (stop_signal) {
		say_failures(false);
		end_by(SIGINT);
	}
	if (console)
		return console_byte();
	ReleaseSRWLockExclusive(&busy);
	int c = getchar();
	AcquireSRWLockExclusive(&busy);
	if (c == EOF && ferror(stdin))
		cannot_read(runtime_error());
	return c;
}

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

static const char *unpassable(const char *link)
{
	if (strchr(link, '"'))
		return "it holds a double quote";
	// yt-dlp takes characters: other bytes would reach it as other ones.
	if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, link, -1, NULL, 0))
		return "it is not valid UTF-8 text";
	return expanded_reference(link);
}

// No double quote gets this far; backslashes are literal to the C
// runtime's argument split unless they run up to a double quote, so a
// trailing run is doubled to keep the closing quote.  In UTF-8 no byte of
// a character beyond ASCII is a backslash.
static void append_link(const char *link)
{
	char *out = instruction + strlen(instruction);
	size_t len = strlen(link);
	size_t run = len;  // where the trailing run of backslashes starts
	while (run > 0 && link[run - 1] == '\\')
		run--;
	memcpy(out, link, len);
	memcpy(out + len, link + run, len - run);
}

// Writes on standard error: to a console as characters, a line at a
// time, each of less than 4096 bytes; elsewhere as the UTF-8 it is, the
// encoding that redirected input is read in.
static void say_bytes(const char *text, size_t len)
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

// Ctrl-C and Ctrl-Break reach cmd.exe and yt-dlp too, which share the
// console: the program notes it while they run, and ends once they have
// ended, as Windows ends a program by Ctrl-C.  At the prompt it ends at
// once.  The handler waits for the program to wait for input, which after
// a download that Ctrl-C came during it never does: it ends first.
static void end_by(int)
{
	ExitProcess(STATUS_CONTROL_C_EXIT);
}

static BOOL WINAPI on_ctrl(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
		return FALSE;
	stop_signal = SIGINT;
	AcquireSRWLockExclusive(&busy);
	say_failures(false);
	end_by(SIGINT);
	return TRUE;
}

static int noted(void)
{
	return stop_signal;
}

// cmd.exe runs the command line, which it is handed as UTF-16: system()
// would pass it through the process's code page, which loses every
// character that page lacks.  It shares the program's console and standard
// output and error, so that Ctrl-C reaches cmd.exe, yt-dlp and the program
// alike; its standard input is the console, where yt-dlp may ask for a
// password, and NUL elsewhere, so that nothing it starts can read the
// links still to come.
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

// Says that cmd.exe could not start, and why in Windows' own words, which
// are in the user's language.
static void cannot_run(DWORD error)
{
	static char path[3 * MAX_PATH];
	if (!cmd_path[0] || !WideCharToMultiByte(CP_UTF8, 0, cmd_path, -1, path, sizeof path, NULL, NULL))
		strcpy(path, "cmd.exe");
	snprintf(message, sizeof message, "fernhollow_tracks: cannot run %s: %s\n", path, windows_words(error));
	say(message);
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

// NUL, to read from, for cmd.exe to be given.
static HANDLE null_input(void)
{
	SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
	return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING,
	                   0, NULL);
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

	HANDLE given[3] = {console ? inheritable(STD_INPUT_HANDLE) : null_input(), inheritable(STD_OUTPUT_HANDLE),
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

#else

static bool terminal;  // standard input is one, which yt-dlp may ask at

// The signals that end the program, and the mask it was started with,
// which each download gets.
static const int stops[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
static sigset_t stop_set, started_mask;
// What every download shares, made once: standard input from /dev/null,
// and the mask.
static posix_spawn_file_actions_t null_input;
static posix_spawnattr_t spawning;

// The download's pid while it runs; DOWNLOAD_ENDED from its end until its
// outcome is noted, when the pid may already be another process's; else 0.
#define DOWNLOAD_ENDED -1
static volatile sig_atomic_t download;

// Ends the program by sig, as a shell's child would end: the parent then
// knows why.  Where the system ignores the signal's default action, as it
// does for pid 1 in a container, with 128 + its number, as a shell says it.
static void end_by(int sig)
{
	sigset_t just_sig;
	signal(sig, SIG_DFL);
	raise(sig);
	sigemptyset(&just_sig);
	sigaddset(&just_sig, sig);
	sigprocmask(SIG_UNBLOCK, &just_sig, NULL);
	_exit(128 + sig);
}

// The download runs in the program's own process group, as a command that
// a shell starts does: whatever the terminal, the shell or a supervisor
// does to the job (Ctrl-C, Ctrl-Z, fg, a question at the terminal, kill
// -9 %1) reaches it as it reaches the program.  A signal that a process
// sent (kill, a service manager, a lost ssh session) may have reached the
// program alone, and is passed on; one from the terminal reached the whole
// group.  The program notes the signal, and once the download has ended,
// ends by it: yt-dlp catches Ctrl-C and exits with 1, yet the user's
// Ctrl-C must still end the program.  At the prompt it ends at once.
static void stop(int sig, siginfo_t *info, void *)
{
	int saved_errno = errno;
	pid_t running = download;
	if (running == 0) {
		say_failures(false);
		end_by(sig);
	}
	stop_signal = sig;
	if (running > 0 && info->si_code <= 0)
		kill(running, sig);
	errno = saved_errno;
}

// A signal that the program was started with ignored, as a background job
// ignores Ctrl-C and nohup SIGHUP, stays ignored, for the download too.
// SIGCHLD ignored, as some supervisors leave it, would have the system reap
// each download unseen, and every one count as failed.
static void start_up(void)
{
	signal(SIGCHLD, SIG_DFL);
	terminal = isatty(0);
	sigprocmask(SIG_SETMASK, NULL, &started_mask);
	sigemptyset(&stop_set);
	for (int sig : stops) {
		sigaddset(&stop_set, sig);
		struct sigaction handler = {};
		sigaction(sig, NULL, &handler);
		if (handler.sa_handler == SIG_IGN)
			continue;
		handler.sa_sigaction = stop;
		handler.sa_flags = SA_SIGINFO | SA_RESTART;
		sigemptyset(&handler.sa_mask);
		sigaction(sig, &handler, NULL);
	}
	posix_spawn_file_actions_init(&null_input);
	posix_spawn_file_actions_addopen(&null_input, 0, "/dev/null", O_RDONLY, 0);
	posix_spawnattr_init(&spawning);
	posix_spawnattr_setflags(&spawning, POSIX_SPAWN_SETSIGMASK);
	posix_spawnattr_setsigmask(&spawning, &started_mask);
}

static int next_byte(void)
{
	int c = getchar();
	if (c == EOF && ferror(stdin))
		cannot_read(runtime_error());
	return c;
}

// Every link can pass, but one with a zero byte, which no argument holds.
static const char *unpassable(const char *)
{
	return NULL;
}

// Inside single quotes every byte is literal to sh, whatever the locale:
// 0x27 is never part of a multibyte character, while a backslash can be
// the second byte of one in Big5, GBK, GB18030 and Shift-JIS, so escaping
// with it would not hold.  A ' of the link closes the quotes, stands
// escaped, and opens them again.
//
// bash under GB18030 still takes a ' that follows a byte from 0x80 up and a
// digit as the rest of a four-byte character (glibc calls the three bytes
// incomplete, and bash does not go back over them), so such a digit is set
// apart by '', which adds nothing to the word.
static void append_link(const char *link)
{
	char *out = instruction + strlen(instruction);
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
}

static void say_bytes(const char *text, size_t len)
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

static const char *runtime_error(void)
{
	const char *why = strerror(errno);
	errno = 0;
	return why;
}

// Waits until the download has ended, and reaps whatever else ends
// meanwhile: where the program is pid 1, as in a container, what the
// download left running becomes the program's child when it ends.  The
// download is reaped only once no signal can be passed on to its pid any
// more, which the system may give to another process from then on.
static int wait_for(pid_t pid)
{
	siginfo_t ended;
	for (;;) {
		ended.si_pid = 0;
		if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0 && errno != EINTR)
			return -1;
		if (ended.si_pid == pid)
			break;
		if (ended.si_pid != 0)
			waitpid(ended.si_pid, NULL, 0);
	}
	download = DOWNLOAD_ENDED;
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

// Runs the command line with /bin/sh -c and waits for it, as system() does;
// exec in the command line has every sh replace itself with yt-dlp, so that
// what is passed on reaches yt-dlp.  Its standard input is the program's
// where that is a terminal, which yt-dlp may ask at, and /dev/null
// elsewhere, so that nothing the download starts can read the links still
// to come.
static int run(const char *command)
{
	char *const argv[] = {(char *)"sh", (char *)"-c", (char *)command, NULL};
	sigset_t saved;
	pid_t pid;
	int status = -1;
	// Held until the pid is known, so that the handler passes them on.
	sigprocmask(SIG_BLOCK, &stop_set, &saved);
	int err = posix_spawn(&pid, "/bin/sh", terminal ? NULL : &null_input, &spawning, argv, environ);
	if (err == 0)
		download = pid;
	sigprocmask(SIG_SETMASK, &saved, NULL);
	if (err != 0) {
		snprintf(message, sizeof message, "fernhollow_tracks: cannot run /bin/sh: %s\n", strerror(err));
		say(message);
	} else {
		status = wait_for(pid);
	}
	return status;
}

// The download's outcome is noted: from now on a signal ends the program
// at once, as at the prompt.
static int noted(void)
{
	download = 0;
	return stop_signal;
}

#endif
