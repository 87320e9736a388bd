"""Toolbox: configuration parser, predicates, text helpers, progress displays."""
import configparser
import io
import pickle
import threading

import numpy as np
import pytest

from surdel._2and3 import allchar, isstr
from surdel.configparsertoolbox import defaultedConfigParser
from surdel.progress import FanWait, Progress_tqdm
from surdel.timetb import second2str
from surdel.utils import DEMO_DEBUG_ANALYSIS, DEMO_DEBUG_MODEL, DEMO_DEBUG_PARALLEL, isint

INI = """\
[general]
Root = Proj
extras = a,B
pct = 50% of $x
empty =

[model]
hidden = 3
ratio = 0.25
classif = True
mol1 = 0
bad = abc
"""


@pytest.fixture
def conf(tmp_path):
    path = tmp_path / "m.cfg"
    path.write_text(INI, encoding="utf-8")
    return defaultedConfigParser(str(path))


def test_allchar_and_isstr():
    assert allchar(8593) == "\u2191"
    assert allchar(65) == "A"
    assert isstr("x") and isstr("")
    assert not isstr(b"x") and not isstr(3) and not isstr(None)


@pytest.mark.parametrize("value,expected", [
    (3, True), (-1, True), (np.int64(2), True), ("12", True), (" -4 ", True),
    (b"7", True), (2.0, True),
    ("", False), ("1.5", False), ("abc", False), (2.5, False), (True, False),
    (False, False), (None, False), ([1], False), (float("nan"), False),
])
def test_isint(value, expected):
    assert isint(value) is expected
    if expected:
        int(value)   # a true answer means the integer conversion succeeds


def test_debug_flags_are_distinct_bits():
    flags = [DEMO_DEBUG_MODEL, DEMO_DEBUG_PARALLEL, DEMO_DEBUG_ANALYSIS]
    assert all(f and f & (f - 1) == 0 for f in flags)
    assert len(set(flags)) == 3


@pytest.mark.parametrize("seconds,text", [
    (0, "00:00:00"), (59.25, "00:00:59.250"), (3725, "01:02:05"),
    (90000, "1j 01:00:00"), (0.9996, "00:00:01"), (-2, "-00:00:02"),
])
def test_second2str(seconds, text):
    assert second2str(seconds) == text


# --- configuration parser -------------------------------------------------

@pytest.mark.parametrize("method,section,option,default,expected", [
    ("getdefault", "general", "root", "x", "Proj"),
    ("getdefault", "general", "missing", "x", "x"),
    ("getdefault", "nosection", "root", None, None),
    ("getdefault", "general", "empty", "x", ""),
    ("getintdefault", "model", "hidden", 0, 3),
    ("getintdefault", "model", "missing", 7, 7),
    ("getintdefault", "general", "empty", 5, 5),
    ("getintdefault", "nosection", "hidden", 2, 2),
    ("getfloatdefault", "model", "ratio", 0.0, 0.25),
    ("getfloatdefault", "model", "hidden", 0.0, 3.0),
    ("getfloatdefault", "model", "missing", 1.5, 1.5),
    ("getbooleandefault", "model", "classif", False, True),
    ("getbooleandefault", "model", "mol1", True, False),
    ("getbooleandefault", "model", "hidden", False, True),
    ("getbooleandefault", "model", "missing", True, True),
    ("getbooleandefault", "nosection", "x", False, False),
])
def test_typed_reads_with_defaults(conf, method, section, option, default, expected):
    assert getattr(conf, method)(section, option, default) == expected


@pytest.mark.parametrize("method", ["getintdefault", "getfloatdefault", "getbooleandefault"])
def test_malformed_values_raise(conf, method):
    with pytest.raises(ValueError):
        getattr(conf, method)("model", "bad", 0)


def test_standard_reads_and_missing_errors(conf):
    assert conf.getint("model", "hidden") == 3
    with pytest.raises(ValueError):
        conf.getint("model", "bad")
    with pytest.raises(configparser.NoSectionError):
        conf.options("nosection")
    with pytest.raises(configparser.NoSectionError):
        conf.get("nosection", "x")
    with pytest.raises(configparser.NoOptionError):
        conf.get("general", "nothing")
    assert not conf.has_option("nosection", "x")


@pytest.mark.parametrize("call,error", [
    (lambda c: c.getint("model", "ratio"), ValueError),       # "0.25" is no integer
    (lambda c: c.getint("general", "empty"), ValueError),
    (lambda c: c.getfloat("general", "root"), ValueError),
    (lambda c: c.getint("model", "nothing"), configparser.NoOptionError),
    (lambda c: c.getfloat("nosection", "x"), configparser.NoSectionError),
    (lambda c: c.items("nosection"), configparser.NoSectionError),
    (lambda c: c.remove_option("nosection", "x"), configparser.NoSectionError),
    (lambda c: c.set("nosection", "x", "1"), configparser.NoSectionError),
])
def test_reads_and_edits_fail_with_the_standard_errors(conf, call, error):
    # The engine turns exactly these errors into its defaults and fallbacks.
    with pytest.raises(error):
        call(conf)


def test_listings_are_fresh_lists_that_survive_removals(conf):
    # Emptying a configuration in place walks these lists while removing.
    for section in conf.sections():
        for option in conf.options(section):
            conf.remove_option(section, option)
        conf.remove_section(section)
    assert conf.sections() == []
    conf.add_section("s")
    conf.set("s", "b", "2")
    conf.set("s", "a", "1")
    items = conf.items("s")
    assert items == [("b", "2"), ("a", "1")]          # the section's own order
    assert conf.options("s") is not conf.options("s")
    assert conf.getfloat("s", "b") == 2.0 and conf.getint("s", "a") == 1
    assert conf.getint("s", "a", fallback=9) == 1 and conf.getint("s", "z", fallback=9) == 9


def test_no_interpolation_and_lower_case_options(conf):
    assert conf.get("general", "pct") == "50% of $x"
    assert "root" in conf.options("general")
    conf.set("general", "MixedCase", "v")
    assert conf.has_option("general", "mixedcase")
    assert conf.has_section("general") and not conf.has_section("General")


def test_set_stores_text_forms(conf):
    conf.set("model", "hidden", 5)
    conf.set("model", "flag", True)
    assert conf.get("model", "hidden") == "5"
    assert conf.get("model", "flag") == "True"


def test_getSectionDict_returns_a_new_dict(conf):
    d = conf.getSectionDict("model")
    assert d["hidden"] == "3" and type(d) is dict
    d["hidden"] = "99"
    d["central"] = "C"
    assert conf.get("model", "hidden") == "3"
    assert not conf.has_option("model", "central")
    assert conf.getSectionDict("nosection") == {}


def test_truth_identity_and_modified_flag():
    empty = defaultedConfigParser()
    assert bool(empty) is True
    other = defaultedConfigParser()
    assert empty == empty and empty != other    # equal only to itself
    assert empty.ismodif is False
    empty.add_section("s")
    empty.set("s", "o", "v")
    assert empty.ismodif is False               # the owner manages the flag
    empty.ismodif = True
    assert empty.ismodif is True


def test_read_adds_and_replaces(tmp_path, conf):
    extra = tmp_path / "extra.cfg"
    extra.write_text("[model]\nhidden = 8\n[new]\nk = v\n", encoding="utf-8")
    conf.read(str(extra))
    assert conf.get("model", "hidden") == "8"
    assert conf.get("model", "ratio") == "0.25"
    assert conf.get("new", "k") == "v"
    assert conf.read(str(tmp_path / "absent.cfg")) == []


@pytest.mark.parametrize("raw", [
    "\ufeff[general]\r\nroot = Données\r\n".encode("utf-8"),   # editor's byte order mark
    "[general]\nroot = Données\n".encode("utf-8"),
    "[general]\rroot = Données\r".encode("utf-8"),
])
def test_files_of_other_editors_load(tmp_path, raw):
    path = tmp_path / "m.cfg"
    path.write_bytes(raw)
    conf = defaultedConfigParser(str(path))
    assert conf.sections() == ["general"]
    assert conf.get("general", "root") == "Données"


def test_read_skips_missing_files_and_accepts_paths(tmp_path):
    path = tmp_path / "m.cfg"
    path.write_text("[s]\na = 1\n", encoding="utf-8")
    conf = defaultedConfigParser()
    assert conf.read([str(tmp_path / "none.cfg"), path]) == [str(path)]
    assert conf.get("s", "a") == "1"
    bad = tmp_path / "bad.cfg"
    bad.write_text("no section header\n", encoding="utf-8")
    with pytest.raises(configparser.MissingSectionHeaderError):
        conf.read(str(bad))


def test_duplicate_option_in_a_file_keeps_the_later(tmp_path):
    path = tmp_path / "dup.cfg"
    path.write_text("[s]\na = 1\na = 2\n", encoding="utf-8")
    assert defaultedConfigParser(str(path)).get("s", "a") == "2"


def test_write_and_read_back(tmp_path, conf):
    out = tmp_path / "out.cfg"
    with open(out, "w") as f:
        conf.write(f)
    again = defaultedConfigParser(str(out))
    for section in conf.sections():
        assert again.getSectionDict(section) == conf.getSectionDict(section)


def test_parser_pickles_with_content_and_flag(conf):
    conf.ismodif = True
    back = pickle.loads(pickle.dumps(conf))
    assert back.sections() == conf.sections()
    for section in conf.sections():
        assert back.getSectionDict(section) == conf.getSectionDict(section)
        assert back.options(section) == conf.options(section)
    assert back.ismodif is True
    assert back.get("general", "pct") == "50% of $x"
    back.set("model", "hidden", "4")
    assert conf.get("model", "hidden") == "3"


# --- progress displays ------------------------------------------------------

def test_progress_callback_goes_on_until_cancelled():
    out = io.StringIO()
    progress = Progress_tqdm(5, desc="Models", nobar=False, outfile=out)
    assert all(progress(i) for i in range(1, 4))
    progress.cancel()
    assert not progress(4)
    progress.__del__()
    progress.__del__()          # released twice: no error
    assert "Models" in out.getvalue()


def test_progress_without_bar_writes_nothing():
    out = io.StringIO()
    progress = Progress_tqdm(3, desc="x", nobar=True, outfile=out)
    assert progress(1) and progress(3)
    progress.__del__()
    assert out.getvalue() == ""


def test_fanwait_reports_and_stops_its_thread():
    out = io.StringIO()
    before = threading.active_count()
    with FanWait("compiling module", out, interval=0.2, dotime=True) as fan:
        pass
    assert threading.active_count() == before
    text = out.getvalue()
    assert text.startswith("compiling module") and text.endswith("\n")
    assert "s)" in text and fan.elapsed >= 0


def test_fanwait_never_swallows_an_exception():
    out = io.StringIO()
    with pytest.raises(KeyError):
        with FanWait("step", out, interval=0.2, dotime=False):
            raise KeyError("boom")
    assert out.getvalue().endswith("\n")


def test_fanwait_survives_a_failing_writer():
    class Broken:
        def write(self, text):
            raise OSError("closed")
    with FanWait("x", Broken(), interval=0.01):
        pass
