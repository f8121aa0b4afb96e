// A stand-in for yt-dlp in the tests and the benchmark, built as "yt-dlp".
//
// It appends the arguments it was given to the file named by STANDIN_LOG,
// one line a run, each argument followed by a zero byte: links hold no
// line ends, so every byte of every argument can be read back.  Then it
// prints "[download] <last argument>" and exits 0.  A last argument that
// contains "fail" makes it print an error and exit 1 instead; one that
// contains "sleep" makes it wait 30 seconds first, to be interrupted.  One
// that contains "catch" also catches Ctrl-C as the real yt-dlp does, and
// SIGTERM and SIGHUP: it then prints "ERROR: Interrupted by user", makes
// the file named by STANDIN_LOG and ".ended", and exits 1; with "linger"
// as well, it first takes two seconds to end, as a download may to clean
// up.  One that contains "store" stores an empty file where the output
// template says, with the title "Stored" and the extension "webm", or says
// why it cannot, and exits 1.  One that contains "stdin" reads all of its
// standard input, as anything yt-dlp starts might, and prints "[stdin]
// <bytes> bytes".  On Linux: one that contains "blocked" prints
// "[blocked]" and the numbers of the signals it was started with blocked,
// or "none"; one that contains "ask" asks at the terminal as yt-dlp
// asks for a password, on /dev/tty with echo off, and prints
// "[ask] <line>"; "slow" makes it take two seconds; "helper" leaves a
// helper running for 30 seconds that ignores Ctrl-C, as a script's "&"
// does, whose pid it writes to the file named by STANDIN_LOG and
// ".helper"; "orphan" leaves one that ends a fifth of a second later.
//
// On Windows it takes its arguments as yt-dlp, a Python program, does: the
// command line as UTF-16, split into arguments by CommandLineToArgvW, each
// argument written down as UTF-8.  So the record shows the characters yt-dlp would
// see, not the bytes of whatever code page the process happens to run in.

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <direct.h>
#define mkdir(path, mode) _mkdir(path)
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#define SEPARATOR '\\'
#else
#define SEPARATOR '/'
#endif

static volatile sig_atomic_t interrupted;
static char stored[4096];

// The file that the output template names, in the folder it names, which
// is made first: its field ext is webm, every other field Stored.  Where
// it cannot be written, says so as yt-dlp does, and fails.
static bool store(const char *output)
{
	char *out = stored;
	for (const char *p = output; *p && out < stored + sizeof stored - 16; p++) {
		const char *end = strncmp(p, "%(", 2) == 0 ? strchr(p, ')') : NULL;
		if (!end) {
			*out++ = *p;
			continue;
		}
		// A field and its conversion, up to the letter that ends it.
		out += sprintf(out, strncmp(p, "%(ext)", 6) == 0 ? "webm" : "Stored");
		for (p = end + 1; *p && !isalpha((unsigned char)*p); p++)
			;
	}
	*out = '\0';
	char *folder_end = strrchr(stored, SEPARATOR);
	if (folder_end) {
		*folder_end = '\0';
		if (mkdir(stored, 0777) != 0 && errno != EEXIST) {
			fprintf(stderr, "ERROR: unable to create directory %s: %s\n", stored, strerror(errno));
			return false;
		}
		*folder_end = SEPARATOR;
	}
	FILE *f = fopen(stored, "wb");
	if (!f) {
		fprintf(stderr, "ERROR: unable to open for writing: %s: %s\n", stored, strerror(errno));
		return false;
	}
	fclose(f);
	return true;
}

static void interrupt(int)
{
	interrupted = 1;
}

#ifndef _WIN32
// Asks for a line at the terminal, as Python's getpass() does for yt-dlp:
// on /dev/tty, whatever standard input is, with echo turned off, which
// stops a process group in the background until fg; the line runs up to
// a line feed.
static bool ask(void)
{
	int tty = open("/dev/tty", O_RDWR);
	struct termios before, quiet;
	if (tty < 0 || tcgetattr(tty, &before) != 0) {
		fprintf(stderr, "ERROR: cannot ask at the terminal: %s\n", strerror(errno));
		return false;
	}
	quiet = before;
	quiet.c_lflag &= ~(tcflag_t)ECHO;
	write(tty, "Password: ", 10);
	tcsetattr(tty, TCSAFLUSH, &quiet);
	char line[256];
	size_t n = 0;
	while (n < sizeof line - 1 && read(tty, line + n, 1) == 1 && line[n] != '\n')
		n++;
	tcsetattr(tty, TCSAFLUSH, &before);
	write(tty, "\n", 1);
	close(tty);
	line[n] = '\0';
	printf("[ask] %s\n", line);
	return true;
}

// Says which signals it was started with blocked, by their numbers.
static void say_blocked(void)
{
	sigset_t blocked;
	sigprocmask(SIG_BLOCK, NULL, &blocked);
	printf("[blocked]");
	bool any = false;
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&blocked, sig) == 1) {
			printf(" %d", sig);
			any = true;
		}
	printf("%s\n", any ? "" : " none");
}

static void leave_helper(void)
{
	pid_t helper = fork();
	if (helper == 0) {
		signal(SIGINT, SIG_IGN);
		signal(SIGTERM, SIG_DFL);
		sleep(30);
		_exit(0);
	}
	if (const char *log = getenv("STANDIN_LOG")) {
		snprintf(stored, sizeof stored, "%s.helper", log);
		if (FILE *f = fopen(stored, "wb")) {
			fprintf(f, "%ld\n", (long)helper);
			fclose(f);
		}
	}
}
#endif

int main(int argc, char **argv)
{
#ifdef _WIN32
	// Every argument as UTF-8, in storage that lives as long as the program.
	wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &argc);
	argv = (char **)calloc(argc + 1, sizeof *argv);
	for (int i = 0; i < argc; i++) {
		int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, NULL, 0, NULL, NULL);
		argv[i] = (char *)malloc(size);
		WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, argv[i], size, NULL, NULL);
	}
#endif
	const char *link = argc > 1 ? argv[argc - 1] : "";
	if (strstr(link, "catch")) {
		signal(SIGINT, interrupt);
#ifndef _WIN32
		signal(SIGTERM, interrupt);
		signal(SIGHUP, interrupt);
#endif
	}
	if (const char *log = getenv("STANDIN_LOG")) {
		FILE *f = fopen(log, "ab");
		if (!f) {
			perror(log);
			return 2;
		}
		for (int i = 1; i < argc; i++)
			fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
		fputc('\n', f);
		fclose(f);
	}
#ifndef _WIN32
	if (strstr(link, "helper"))
		leave_helper();
	if (strstr(link, "orphan") && fork() == 0) {
		usleep(200 * 1000);
		_exit(0);
	}
#endif
	// In steps, so that a signal caught before the first ends it too.
	for (int step = 0; strstr(link, "sleep") && step < 300 && !interrupted; step++) {
#ifdef _WIN32
		Sleep(100);
#else
		usleep(100 * 1000);
#endif
	}
	if (interrupted) {
		if (strstr(link, "linger")) {
#ifdef _WIN32
			Sleep(2000);
#else
			sleep(2);
#endif
		}
		fputs("ERROR: Interrupted by user\n", stderr);
		if (const char *log = getenv("STANDIN_LOG")) {
			snprintf(stored, sizeof stored, "%s.ended", log);
			if (FILE *f = fopen(stored, "wb"))
				fclose(f);
		}
		return 1;
	}
	if (strstr(link, "stdin")) {
		size_t bytes = 0;
		while (getchar() != EOF)
			bytes++;
		printf("[stdin] %lu bytes\n", (unsigned long)bytes);
	}
#ifndef _WIN32
	if (strstr(link, "blocked"))
		say_blocked();
	if (strstr(link, "slow"))
		sleep(2);
	if (strstr(link, "ask") && !ask())
		return 1;
#endif
	for (int i = 1; strstr(link, "store") && i + 1 < argc; i++)
		if (strcmp(argv[i], "--output") == 0 && !store(argv[i + 1]))
			return 1;
	if (strstr(link, "fail")) {
#ifdef _WIN32
		// On a console, as characters, the way yt-dlp writes to one.
		DWORD mode, written;
		if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode)) {
			HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
			WriteConsoleW(err, L"ERROR: [generic] ", 17, &written, NULL);
			WriteConsoleW(err, wide[argc - 1], (DWORD)wcslen(wide[argc - 1]), &written, NULL);
			WriteConsoleW(err, L": unable to download\n", 21, &written, NULL);
			return 1;
		}
#endif
		fprintf(stderr, "ERROR: [generic] %s: unable to download\n", link);
		return 1;
	}
#ifdef _WIN32
	// On a console, as characters, the way yt-dlp writes to one.
	DWORD mode;
	if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
		DWORD written;
		WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), L"[download] ", 11, &written, NULL);
		WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), wide[argc - 1], (DWORD)wcslen(wide[argc - 1]), &written, NULL);
		WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), L"\n", 1, &written, NULL);
		return 0;
	}
#endif
	printf("[download] %s\n", link);
	return 0;
}
