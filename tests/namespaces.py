"""Namespaces that a run of the program, or of start, gets for itself
(unshare, as root): a shell bound over /bin/sh, any file bound over
another, a pid namespace whose pid 1 the program is."""

import functools
import os
import subprocess

from conftest import need, unable, wait_until

# The shells that may be /bin/sh, by the name tests print.
SHELLS = {"dash": "/bin/dash", "bash": "/bin/bash", "busybox sh": "/bin/busybox",
          "mksh": "/bin/mksh", "zsh": "/bin/zsh", "posh": "/bin/posh", "ksh93": "/bin/ksh93"}
PRIVATE_MOUNTS = ("--mount", "--propagation", "private")
PID_NAMESPACE = ("--pid", "--fork", "--mount-proc")


@functools.lru_cache(maxsize=None)
def unshare_refused(*options):
    """Why unshare cannot make the namespaces that its options ask for, or
    "" where it can.  In a chroot, whose root is no mount point, it can
    make neither a mount namespace whose mounts stay private nor a pid
    namespace with a /proc of its own."""
    p = subprocess.run(["unshare", *options, "true"], capture_output=True, text=True)
    if p.returncode == 0:
        return ""
    return p.stderr.strip() or f"unshare exited with {p.returncode}"


def as_sh(shell):
    """The argv prefix that runs a program with SHELLS[shell] at /bin/sh."""
    need(SHELLS[shell])
    return bound_over_sh(SHELLS[shell])


def bound_over_sh(path):
    """The argv prefix that runs a program with the file at path bound over
    /bin/sh, for that run only."""
    return bound_over(path, "/bin/sh")


def bound_over(path, target):
    """The argv prefix that runs a program with the file at path bound over
    the file at target in a mount namespace of its own, so nothing else on
    the machine sees it.  unshare and sh both exec, so the program keeps the
    process that the caller started.  Needs root."""
    if os.geteuid() != 0:
        unable(f"putting another file at {target} needs root (unshare -m, mount --bind)")
    if unshare_refused(*PRIVATE_MOUNTS):
        unable(f"no private mount namespace here, so nothing can be put at {target} "
               f"without the whole machine seeing it: {unshare_refused(*PRIVATE_MOUNTS)}")
    return ["unshare", *PRIVATE_MOUNTS, "/bin/sh", "-c",
            'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", path, target]


def in_pid_namespace(*command):
    """The argv that runs command as pid 1 of a pid namespace of its own,
    as a container's entry point, the namespace ending with it; the
    process started is unshare's, whose one child is command.  Needs
    root."""
    if os.geteuid() != 0:
        unable("a pid namespace of its own needs root (unshare --pid)")
    if unshare_refused(*PID_NAMESPACE):
        unable(f"no pid namespace with a /proc of its own here: {unshare_refused(*PID_NAMESPACE)}")
    return ["unshare", *PID_NAMESPACE, "--kill-child", *command]


def child_of(pid):
    """The pid of the one child of process pid, once it has one."""
    children = f"/proc/{pid}/task/{pid}/children"
    wait_until(lambda: open(children).read().split(), f"process {pid} to start its child")
    return int(open(children).read().split()[0])
