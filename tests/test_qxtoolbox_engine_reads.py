"""Typed reads with defaults (truth values, integers, reals, texts, creation
of missing options with their flags) and the option and item lists."""
import pytest

from surdel.configparsertoolbox import defaultedConfigParser

from qxtoolbox_engine_support import engine, project, qx  # noqa: F401

VALUES = """\
[v]
zero = 0
one = 1
two = 2
minus = -1
true = True
upper = TRUE
yes = yes
on = on
empty =
word = abc
half = 3.5
seven = 7
text = hello
"""


@pytest.fixture
def conf():
    c = defaultedConfigParser()
    c.read_string(VALUES)
    return c


@pytest.mark.parametrize("option, default, expected", [
    # Truth values: an integer's truth, else "true" in any case.
    ("zero", True, False), ("one", False, True), ("two", False, True), ("minus", False, True),
    ("true", False, True), ("upper", False, True), ("yes", True, False), ("on", True, False),
    ("empty", True, False), ("word", True, False),
    # Integers and reals: a malformed text gives the default.
    ("seven", 5, 7), ("word", 5, 5), ("half", 5, 5), ("empty", 5, 5),
    ("seven", 1.5, 7.0), ("half", 1.5, 3.5), ("word", 1.5, 1.5),
    # Texts: the stored text, or the default for an empty one.
    ("text", "d", "hello"), ("empty", "d", "d"), ("empty", "", ""), ("seven", None, "7"),
    # Missing option: the default object itself.
    ("nothing", 5, 5), ("nothing", True, True), ("nothing", 2.5, 2.5), ("nothing", "d", "d"),
])
def test_get_from_conf_reads_by_the_kind_of_default(engine, conf, option, default, expected):
    before = {s: conf.items(s) for s in conf.sections()}
    result = engine._getFromConf(conf, "v", option, default)
    assert result == expected and type(result) is type(expected)
    assert {s: conf.items(s) for s in conf.sections()} == before and conf.ismodif is False


def test_missing_option_returns_the_very_default_object(engine, conf):
    default = ["a"]
    assert engine._getFromConf(conf, "v", "nothing", default) is default
    assert engine._getFromConf(conf, "none", "nothing", default) is default


@pytest.mark.parametrize("section, option, default, stored", [
    ("v", "new", True, "True"),
    ("v", "new", 5, "5"),
    ("v", "new", 0.1, "0.1"),
    ("v", "new", "txt", "txt"),
    ("fresh", "new", False, "False"),
])
def test_docreate_writes_a_missing_option(engine, conf, section, option, default, stored):
    assert engine._getFromConf(conf, section, option, default, docreate=True) is default
    assert conf.get(section, option) == stored and conf.ismodif is True
    assert engine.defaultModified is False  # not the default configuration
    # It reads back as the same kind.
    assert engine._getFromConf(conf, section, option, default) == default


def test_docreate_fills_an_empty_text_only(engine, conf):
    # An empty text with a text default is filled, without the modified flag.
    assert engine._getFromConf(conf, "v", "empty", "d", True) == "d"
    assert conf.get("v", "empty") == "d" and conf.ismodif is False
    # A malformed number stays as it is.
    assert engine._getFromConf(conf, "v", "word", 5, True) == 5
    assert conf.get("v", "word") == "abc"
    # An empty default writes nothing.
    conf.set("v", "empty", "")
    assert engine._getFromConf(conf, "v", "empty", "", True) == ""
    assert conf.get("v", "empty") == ""


def test_get_default_and_get_project_conf_flags(engine):
    dc = engine.defaultConf
    assert engine.getDefault("display", "width", 0) == 640
    assert engine.getDefault("display", "title", "Nalvex", docreate=True) == "Nalvex"
    assert dc.get("display", "title") == "Nalvex"
    assert engine.defaultModified is True and dc.ismodif is True

    engine.defaultModified = False
    dc.ismodif = False
    dc.set("display", "empty", "")
    assert engine.getDefault("display", "empty", "x", True) == "x"
    assert engine.defaultModified is True and dc.ismodif is False

    engine.defaultModified = False
    assert engine.getProjectConf("general", "workingdir", "/w", True) == "/w"
    pc = engine.projectConf
    assert pc.get("general", "workingdir") == "/w" and pc.ismodif is True
    assert engine.defaultModified is False


def test_errors_other_than_value_errors_pass(engine):
    class Broken(defaultedConfigParser):
        def getint(self, *args, **kwargs):
            raise KeyError("boom")

    conf = Broken()
    conf.read_string("[s]\no = 1\n")
    with pytest.raises(KeyError):
        engine._getFromConf(conf, "s", "o", 3)
    # The truth-value read falls back to the text on any failure.
    assert engine._getFromConf(conf, "s", "o", False) is False


# --- option and item lists -----------------------------------------------------

@pytest.mark.parametrize("method, expected", [
    ("getDefaultOptions", ["width"]),
    ("getDefaultItems", [("width", "640")]),
])
def test_default_lists(engine, method, expected):
    assert getattr(engine, method)("display") == expected
    assert getattr(engine, method)(section="missing") == []


def test_project_lists(engine):
    engine.projectConf.add_section("empty")
    engine.setProjectConf("projects", "m1", "/x/m1.cfg")
    assert engine.getProjectConfOptions("projects") == ["m1"]
    assert engine.getProjectConfItems("projects") == [("m1", "/x/m1.cfg")]
    assert engine.getProjectConfOptions("empty") == [] and engine.getProjectConfItems("empty") == []


@pytest.mark.parametrize("method", ["getDefaultOptions", "getDefaultItems", "getProjectConfOptions",
                                    "getProjectConfItems"])
def test_missing_section_gives_a_fresh_list_each_time(engine, method):
    first, second = getattr(engine, method)("missing"), getattr(engine, method)("missing")
    assert first == [] and first is not second
    first.append(1)
    assert getattr(engine, method)("missing") == []
