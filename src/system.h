// What the loop, in fernhollow_tracks.cpp, and each system's half, in
// system-posix.cpp or system-win32.cpp, give each other.  CMake builds the
// loop with the half of the system it builds for.

#ifndef FERNHOLLOW_TRACKS_SYSTEM_H
#define FERNHOLLOW_TRACKS_SYSTEM_H

#include <csignal>
#include <cstddef>

// The command line that runs for a link: PREFIX, the link, QUOTE.
// docs/program.md says why each part is as it is.  The folder separator
// and the quote are each system's: cmd.exe knows only double quotes, and
// between single quotes sh reads nothing but the closing quote.
#ifdef _WIN32
#define SEP "\\"
#define QUOTE "\""
#define EXEC ""
#else
#define SEP "/"
#define QUOTE "'"
#define EXEC "exec "
#endif
#define NAME "--parse-metadata \"%(title)S:%(file_title)s\" " \
             "--output \"fernhollow_tracks" SEP "%(file_title).200B.%(ext)s\""
#define FORMAT "\"(ba[format_id^=251][format_note*=original]/ba[format_note*=original]/251/ba[format_id^=251-])" \
               "[protocol!*=m3u8]\""
#define PREFIX EXEC "yt-dlp " NAME " -f " FORMAT " --no-playlist -- " QUOTE

// The longest link taken, in bytes.  append_link() writes a byte of it as
// four at most, so a command line, with its zero, takes COMMAND_SIZE.
#define LONGEST_LINK 934
#define COMMAND_SIZE (sizeof PREFIX - 1 + 4 * LONGEST_LINK + sizeof QUOTE)

// The loop gives:

// The signal that is to end the program, once noted; else 0.
extern volatile sig_atomic_t stop_signal;
// Says a line on standard error, "fernhollow_tracks: " and the format's.
void warn(const char *format, ...);
// warn(), then ends the program, failed: finish(0, 1).
[[noreturn]] void fail(const char *format, ...);
// Says the links that failed, then ends the program: by sig where that is
// a signal, else with status.
[[noreturn]] void finish(int sig, int status);

// Each system gives:

// Sets up what every download shares, before the first prompt.
void start_up(void);
// The next byte of standard input, or EOF at its end or once stop_signal
// is set.  A read error ends the program.
int next_byte(void);
// Why the link cannot reach yt-dlp as one argument, exactly; or NULL.
const char *unpassable(const char *link);
// The link, quoted for the command processor, at out; returns its end.
char *append_link(char *out, const char *link);
// Runs the command line and waits for it: its exit status, or -1 where it
// could not run, which it says.
int run(const char *command);
// Ends the program as sig ends a program.
[[noreturn]] void end_by(int sig);
// Writes len bytes of UTF-8 text on standard error.
void say_bytes(const char *text, size_t len);
// Why the last read or write failed, in the system's words; clears it.
const char *runtime_error(void);

#endif
