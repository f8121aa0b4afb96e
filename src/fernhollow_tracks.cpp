// fernhollow_tracks: prompts for video links and has yt-dlp store the
// audio stream of format 251 of each in ./fernhollow_tracks/.
//
// Every link reaches yt-dlp as one argument, exactly as given, or is
// refused with a line that says why, and nothing runs for it.  When the
// input ends, or a signal ends the program, the links that failed are
// listed, to be pasted again.
//
// This file is the loop, and what both systems share; system.h names
// what each system's half gives it.

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system.h"

#define DIGITS_OF(number) #number
#define DIGITS(number) DIGITS_OF(number)

// The link read in this cycle.
static char stringcin[LONGEST_LINK + 1];
// The command line composed for it: url, the link quoted, url_end.
static char instruction[COMMAND_SIZE];
// What goes before the link: yt-dlp, its options, and the opening quote.
static const char *url = PREFIX;
// What goes after the link: the closing quote.
static const char *url_end = QUOTE;

volatile sig_atomic_t stop_signal;

// The links whose download failed, each followed by a line end, in the
// order given, as the list shows them.  Those that fail once it is full
// are only counted.
static char failed_links[1 << 20];
static size_t failed_links_len;
static unsigned long links_read, links_failed, links_refused, links_unlisted;
// The last link listed is one whose download a signal cut short.
static bool last_interrupted;

static int read_link(void);
static bool flushed(void);
static void refuse(const char *why, const char *word, size_t len);
static void note_failed(const char *link, bool interrupted);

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
		if (stop_signal)
			finish(stop_signal, 0);
		if (len < 0)
			finish(0, failed);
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
		append_link(instruction + strlen(instruction), stringcin);
		strcat(instruction, url_end);

		// A download that a signal came during counts as cut short, even
		// where the command processor says otherwise, as wine's cmd.exe
		// does after Ctrl-C: better listed again than lost.
		int status = run(instruction);
		if (status != 0 || stop_signal) {
			failed = 1;
			note_failed(stringcin, stop_signal != 0);
		}
		if (stop_signal)
			finish(stop_signal, 0);
		putchar('\n');
		if (!flushed())
			failed = 1;
	}
}

// Whether standard output took all that was written to it.  Where it did
// not (a full disk, a closed pipe with SIGPIPE ignored, no standard output
// at all), the reason is said once and the program goes on: the links
// still to come are downloaded all the same.
static bool flushed(void)
{
	static bool said;
	bool written = fflush(stdout) == 0 && !ferror(stdout);
	clearerr(stdout);
	if (written)
		return true;
	const char *why = runtime_error();
	if (!said)
		warn("cannot write standard output: %s", why);
	said = true;
	return false;
}

// The next byte of input, less a UTF-8 byte-order mark at its very start,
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
// bytes, or -1 where the input ended first.  Of a word longer than
// LONGEST_LINK, the first LONGEST_LINK bytes are kept, and LONGEST_LINK + 1
// is returned.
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

// Writes word, of len bytes, at out, or only counts where out is NULL,
// with each control character as \xNN, which cannot move a terminal's
// cursor.  Returns the bytes written.
static size_t shown(char *out, const char *word, size_t len)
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

static char message[4096];

static void vwarn(const char *format, va_list args)
{
	int at = snprintf(message, sizeof message, "fernhollow_tracks: ");
	vsnprintf(message + at, sizeof message - at - 1, format, args);
	strcat(message, "\n");
	say_bytes(message, strlen(message));
}

void warn(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vwarn(format, args);
	va_end(args);
}

void fail(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vwarn(format, args);
	va_end(args);
	finish(0, 1);
}

// Says why the word of len bytes is refused, and the word, so that it can
// be found in a long list: one of more than 80 bytes cut after 76, or
// fewer, at the start of a character.
static void refuse(const char *why, const char *word, size_t len)
{
	static char word_shown[4 * 80];
	size_t kept = len;
	if (len > 80)
		for (kept = 76; kept > 0 && ((unsigned char)word[kept] & 0xC0) == 0x80; kept--)
			;
	size_t n = shown(word_shown, word, kept);
	warn("link refused: %s: %.*s%s", why, (int)n, word_shown, kept < len ? "..." : "");
	links_refused++;
}

// Adds the link to the list of those that failed, where it fits.
static void note_failed(const char *link, bool interrupted)
{
	size_t len = strlen(link);
	links_failed++;
	if (links_unlisted || shown(NULL, link, len) >= sizeof failed_links - failed_links_len) {
		links_unlisted++;
		return;
	}
	failed_links_len += shown(failed_links + failed_links_len, link, len);
	failed_links[failed_links_len++] = '\n';
	last_interrupted = interrupted;
}

// Says how many of the links read failed, and each whose download failed,
// a line each, to be pasted at the prompt again; nothing where every link
// arrived.
static void say_failures(void)
{
	if (links_failed + links_refused == 0)
		return;
	char refused[64] = "";
	if (links_refused)
		snprintf(refused, sizeof refused, ", %lu of them refused as said above", links_refused);
	warn("%lu of %lu link%s failed%s%s%s", links_failed + links_refused, links_read, links_read == 1 ? "" : "s",
	     refused, last_interrupted ? ", the last interrupted" : "",
	     failed_links_len ? "; paste these to try again:" : "");
	say_bytes(failed_links, failed_links_len);
	if (links_unlisted)
		warn("and %lu more failed, more than this list keeps; yt-dlp's lines above name them", links_unlisted);
}

void finish(int sig, int status)
{
	say_failures();
	if (sig)
		end_by(sig);
	exit(status);
}
