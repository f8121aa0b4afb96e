// A stand-in for Windows' cmd.exe, for the tests under wine, whose cmd.exe
// ignores two values that Windows' cmd.exe reads from the registry, under
// HKLM and HKCU, Software\Microsoft\Command Processor.  As `cmd /?`
// documents them:
//
//   DelayedExpansion, a REG_DWORD: 1 turns on delayed expansion (!NAME!)
//   as /v:on does, unless a /v: switch is given; HKCU's value wins over
//   HKLM's.
//   AutoRun, a REG_SZ or REG_EXPAND_SZ: a command run first, HKLM's and
//   then HKCU's, unless /d is given.
//
// It applies both, then hands the command, with what AutoRun runs before
// it, to wine's own cmd.exe, which it starts with /d and the /v: and /e:
// switches thus settled.  wine runs its builtin cmd.exe, not a file of that
// name, unless WINEDLLOVERRIDES says cmd.exe=n, as a test sets it for this
// stand-in to run; so wine's own is started from a copy of another name,
// which REAL_CMD names.

#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <windows.h>

static wchar_t line[32768];

static const wchar_t *key = L"Software\\Microsoft\\Command Processor";

// The value of the registry, HKLM's or HKCU's, or false where it is not set.
static bool delayed_expansion(HKEY hive, DWORD *value)
{
	DWORD size = sizeof *value;
	return RegGetValueW(hive, key, L"DelayedExpansion", RRF_RT_REG_DWORD, NULL, value, &size) ==
	       ERROR_SUCCESS;
}

// Appends the AutoRun of hive and a & after it to line, where there is one.
static void append_autorun(HKEY hive)
{
	static wchar_t command[4096];
	DWORD size = sizeof command;
	if (RegGetValueW(hive, key, L"AutoRun", RRF_RT_REG_SZ, NULL, command,
	                 &size) == ERROR_SUCCESS && command[0]) {
		wcscat(line, command);
		wcscat(line, L"&");
	}
}

static const wchar_t *skip_blanks(const wchar_t *p)
{
	while (*p == L' ' || *p == L'\t')
		p++;
	return p;
}

int main()
{
	// The program's own name, then the switches, up to /c or /k.
	const wchar_t *p = GetCommandLineW();
	if (*p == L'"') {
		p = wcschr(p + 1, L'"');
		p = p ? p + 1 : L"";
	} else {
		while (*p && *p != L' ' && *p != L'\t')
			p++;
	}
	bool no_autorun = false;
	const wchar_t *v = NULL, *e = L"on";
	const wchar_t *command = L"";
	for (p = skip_blanks(p); *p == L'/'; p = skip_blanks(p)) {
		wchar_t which = towlower(p[1]);
		if (which == L'c' || which == L'k') {
			command = skip_blanks(p + 2);
			break;
		}
		if (which == L'd')
			no_autorun = true;
		if ((which == L'v' || which == L'e') && p[2] == L':') {
			const wchar_t *value = _wcsnicmp(p + 3, L"on", 2) == 0 ? L"on" : L"off";
			*(which == L'v' ? &v : &e) = value;
		}
		while (*p && *p != L' ' && *p != L'\t')
			p++;
	}

	DWORD value;
	if (!v && (delayed_expansion(HKEY_CURRENT_USER, &value) ||
	           delayed_expansion(HKEY_LOCAL_MACHINE, &value)))
		v = value == 1 ? L"on" : L"off";

	// "<wine's cmd.exe>" /d /v:X /e:Y /s /c "<AutoRun&...><command>"
	const wchar_t *cmd = _wgetenv(L"REAL_CMD");
	if (!cmd) {
		fputws(L"stand-in cmd.exe: REAL_CMD names no cmd.exe to run\n", stderr);
		return 1;
	}
	wcscpy(line, L"\"");
	wcscat(line, cmd);
	wcscat(line, L"\" /d /v:");
	wcscat(line, v ? v : L"off");
	wcscat(line, L" /e:");
	wcscat(line, e);
	wcscat(line, L" /s /c \"");
	if (!no_autorun) {
		append_autorun(HKEY_LOCAL_MACHINE);
		append_autorun(HKEY_CURRENT_USER);
	}
	// cmd.exe takes off the first double quote of a command and the last
	// one, with /s and without it alike (the case that keeps them, a quoted
	// program name alone, is no command of fernhollow_tracks).
	size_t at = wcslen(line);
	wcscat(line, command);
	if (line[at] == L'"') {
		wmemmove(line + at, line + at + 1, wcslen(line + at + 1) + 1);
		wchar_t *last = wcsrchr(line + at, L'"');
		if (last)
			wmemmove(last, last + 1, wcslen(last + 1) + 1);
	}
	wcscat(line, L"\"");

	STARTUPINFOW start = {};
	start.cb = sizeof start;
	PROCESS_INFORMATION process;
	if (!CreateProcessW(cmd, line, NULL, NULL, TRUE, 0, NULL, NULL, &start, &process)) {
		fwprintf(stderr, L"stand-in cmd.exe: cannot start %ls: error %lu\n", cmd, GetLastError());
		return 1;
	}
	DWORD status = 1;
	WaitForSingleObject(process.hProcess, INFINITE);
	GetExitCodeProcess(process.hProcess, &status);
	return (int)status;
}
