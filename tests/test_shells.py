"""Links stay literal, and one Ctrl-C ends the program, whichever shell is
/bin/sh and whatever the locale's encoding.

Each run binds one shell over /bin/sh in a mount namespace of its own (see
as_sh), and runs under one locale compiled with localedef into a temporary
folder given as LOCPATH.  In the double-byte encodings a byte from 0x81 up
followed by \\ or ` is one character to bash and ksh93."""

import pytest

from namespaces import SHELLS, as_sh
from program import compiled_locales
from dialogue import CTRL_C, HOSTILE, check_random_tokens, check_sent, expected, transcript

# name: (source, charmap), for localedef -i source -f charmap
LOCALES = {"C.UTF-8": ("C", "UTF-8"), "zh_TW.BIG5": ("zh_TW", "BIG5"),
           "zh_CN.GB18030": ("zh_CN", "GB18030"), "zh_CN.GBK": ("zh_CN", "GBK"),
           "ja_JP.SJIS": ("ja_JP", "SHIFT_JIS")}
PAIRS = [(shell, locale) for shell in SHELLS for locale in LOCALES]


@pytest.fixture(scope="session")
def locpath(tmp_path_factory):
    return compiled_locales(tmp_path_factory.mktemp("locales"), LOCALES)


@pytest.mark.parametrize("shell,locale", PAIRS, ids=[f"{s}-{l}" for s, l in PAIRS])
def test_hostile_links_arrive_intact(console, locpath, shell, locale):
    r = console(b"\n".join(link for link, _ in HOSTILE) + b"\n", wrap=as_sh(shell),
                extra_env={"LOCPATH": locpath, "LC_ALL": locale})
    assert r.outcome() == expected(*transcript(HOSTILE))


@pytest.mark.parametrize("shell,locale", PAIRS, ids=[f"{s}-{l}" for s, l in PAIRS])
def test_random_tokens_arrive_intact(console, locpath, shell, locale):
    check_random_tokens(console, 300, wrap=as_sh(shell),
                        extra_env={"LOCPATH": locpath, "LC_ALL": locale})


@pytest.mark.parametrize("case", CTRL_C, ids=[case.name for case in CTRL_C])
@pytest.mark.parametrize("shell", SHELLS)
def test_ctrl_c_ends_the_program(tmp_path, shell, case):
    check_sent(tmp_path, case, as_sh(shell))
