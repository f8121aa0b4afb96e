// A library that the tests preload into the program, as LD_PRELOAD: the
// call of the C library that FAIL_CALL names fails, as it may where the
// system is short of memory, and every other call is the C library's own.
// The program must say which call failed, and end.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <spawn.h>

static bool failing(const char *call)
{
	const char *named = getenv("FAIL_CALL");
	return named && strcmp(named, call) == 0;
}

// The C library's own function of that name, of the type of ours.
template <typename Function> static Function *next(Function *, const char *name)
{
	return (Function *)dlsym(RTLD_NEXT, name);
}

extern "C" int sigaction(int sig, const struct sigaction *action, struct sigaction *old)
{
	if (failing("sigaction")) {
		errno = EINVAL;
		return -1;
	}
	return next(&sigaction, "sigaction")(sig, action, old);
}

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	if (failing("sigprocmask")) {
		errno = EINVAL;
		return -1;
	}
	return next(&sigprocmask, "sigprocmask")(how, set, old);
}

extern "C" int posix_spawn_file_actions_init(posix_spawn_file_actions_t *actions)
{
	return failing("posix_spawn_file_actions_init")
	           ? ENOMEM
	           : next(&posix_spawn_file_actions_init, "posix_spawn_file_actions_init")(actions);
}

extern "C" int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *actions, int fd, const char *path,
                                                int flags, mode_t mode)
{
	return failing("posix_spawn_file_actions_addopen")
	           ? ENOMEM
	           : next(&posix_spawn_file_actions_addopen, "posix_spawn_file_actions_addopen")(actions, fd, path,
	                                                                                          flags, mode);
}

extern "C" int posix_spawnattr_init(posix_spawnattr_t *attributes)
{
	return failing("posix_spawnattr_init") ? ENOMEM : next(&posix_spawnattr_init, "posix_spawnattr_init")(attributes);
}

extern "C" int posix_spawnattr_setflags(posix_spawnattr_t *attributes, short flags)
{
	return failing("posix_spawnattr_setflags")
	           ? EINVAL
	           : next(&posix_spawnattr_setflags, "posix_spawnattr_setflags")(attributes, flags);
}

extern "C" int posix_spawnattr_setsigmask(posix_spawnattr_t *attributes, const sigset_t *mask)
{
	return failing("posix_spawnattr_setsigmask")
	           ? EINVAL
	           : next(&posix_spawnattr_setsigmask, "posix_spawnattr_setsigmask")(attributes, mask);
}
