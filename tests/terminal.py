"""A terminal that tmux makes, for the tests that type into the program as
people do: keys typed, text pasted, the screen read."""

import os
import subprocess
import termios

from conftest import need, wait_until


class Terminal:
    """A terminal running command, in folder/cwd, with env: a list of more
    than one word tmux runs itself, a string through sh -c."""

    def __init__(self, folder, command, env, width=150, height=50):
        need("tmux")
        self.tmux = ["tmux", "-u", "-S", str(folder / "tmux.socket"), "-f", "/dev/null"]
        subprocess.run([*self.tmux, "new-session", "-d", "-x", str(width), "-y", str(height),
                        "-c", str(folder / "cwd"), *([command] if isinstance(command, str) else command)],
                       env=env, check=True)
        self.server, self.pane, tty = self.shown("#{pid} #{pane_pid} #{pane_tty}").split()
        self.tty = os.open(tty, os.O_RDWR | os.O_NOCTTY)

    def shown(self, what):
        """What tmux says of the pane, as a format such as #{cursor_x}."""
        return subprocess.run([*self.tmux, "display", "-p", what], capture_output=True, text=True,
                              check=True).stdout.strip()

    def type(self, keys, then="Enter"):
        """Types keys, as they stand, then the key named."""
        subprocess.run([*self.tmux, "send-keys", "-l", keys], check=True)
        self.press(then)

    def press(self, key):
        """Presses a key such as Enter or C-z."""
        subprocess.run([*self.tmux, "send-keys", key], check=True)

    def paste(self, text):
        """Pastes text, as a terminal pastes what was selected."""
        subprocess.run([*self.tmux, "set-buffer", text], check=True)
        subprocess.run([*self.tmux, "paste-buffer"], check=True)

    def lines(self):
        """Every line shown since the start, those scrolled off too, less
        trailing blanks."""
        shown = subprocess.run([*self.tmux, "capture-pane", "-p", "-S", "-"], capture_output=True, check=True)
        return [line.rstrip() for line in shown.stdout.decode().rstrip("\n").split("\n")]

    def screen(self):
        """The lines that hold more than white space."""
        return [line for line in self.lines() if line]

    def wait_for(self, text, count=1, seconds=60):
        """Waits until count lines hold text."""
        wait_until(lambda: sum(text in line for line in self.screen()) >= count,
                   f"{count} lines of {text!r}", self.screen, seconds)

    def at_line_start(self):
        return self.shown("#{cursor_x}") == "0"

    def modes(self):
        """The terminal's modes, as termios gives them."""
        return termios.tcgetattr(self.tty)

    def close(self):
        os.close(self.tty)
        subprocess.run([*self.tmux, "kill-server"], capture_output=True)
