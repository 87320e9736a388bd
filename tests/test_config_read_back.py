"""Configuration files read back as they were saved: names and values that
the INI text cannot hold are refused when they are set, every byte of a
file goes back unchanged, and saving what was read changes nothing."""
import codecs
import io
import random

import pytest

from surdel.configparsertoolbox import decode_text, defaultedConfigParser, encode_text, file_encoding


def saved_bytes(conf):
    """The bytes a save writes (the engine renders the text, then encodes it)."""
    text = io.StringIO()
    conf.write(text)
    return encode_text(text.getvalue())


def read_back(conf, tmp_path):
    path = tmp_path / "back.cfg"
    path.write_bytes(saved_bytes(conf))
    return defaultedConfigParser(str(path))


def content(conf):
    return {s: conf.items(s, raw=True) for s in conf.sections()}, dict(conf.defaults())


@pytest.mark.parametrize("section, option, value, fault", [
    ("s", "a", "x\ry", "carriage return"),
    ("s", "a", "x\r\ny", "carriage return"),
    ("", None, None, "empty section name"),
    ("a\nb", None, None, "line break"),
    ("a\rb", None, None, "line break"),
    ("s", "", "v", "empty option name"),
    ("s", "a\nb", "v", "line break"),
    ("s", "a=b", "v", "delimiter '='"),
    ("projects", "Run: 1-2745", "/p/run.cfg", "delimiter ':'"),   # a model key from the root "Run: 1"
    ("s", "[a]", "v", "section header"),
    ("s", "#a", "v", "comment"),
    ("s", ";a", "v", "comment"),
    ("s", " a", "v", "blanks around the option name"),
    ("s", "a\t", "v", "blanks around the option name"),
    ("s", "a", " x", "blanks"),
    ("s", "a", "x ", "blanks"),
    ("s", "a", "x \ny", "blanks"),
    ("s", "a", "x\n#y", "reads as a comment"),
    ("s", "a", "x\n", "empty last line"),
    ("s", "a", "\ud800", "encoding"),
    ("s", "a", "\udcc3\udca9", "escaped bytes"),     # the bytes of "é": would read back as "é"
    ("DEFAULT", "a", "x\ry", "carriage return"),
])
def test_what_the_file_cannot_hold_is_refused_when_set(section, option, value, fault):
    conf = defaultedConfigParser()
    if option is None:
        with pytest.raises(ValueError) as info:
            conf.add_section(section)
        assert repr(section) in str(info.value) and fault in str(info.value)
        assert conf.sections() == []
        return
    if section != "DEFAULT":
        conf.add_section(section)
    with pytest.raises(ValueError) as info:
        conf.set(section, option, value)
    text = str(info.value)
    assert repr(option) in text and repr(section) in text and fault in text
    assert not conf.has_option(section, option) and conf.defaults() == {}


@pytest.mark.parametrize("store", [
    lambda conf, section: conf.read_dict({section: {"a": "1"}}),
    lambda conf, section: conf.__setitem__(section, {"a": "1"}),
], ids=["read_dict", "item"])
@pytest.mark.parametrize("section, fault", [("a\nb", "line break"), ("", "empty section name"),
                                            ("x\r", "line break")])
def test_a_section_name_given_in_a_mapping_is_refused_as_by_add_section(store, section, fault):
    # The parser's own mapping reader drops add_section's refusal and then
    # fails on the missing section; the refusal itself must reach the caller.
    conf = defaultedConfigParser()
    conf.read_dict({"kept": {"b": "2"}})
    with pytest.raises(ValueError) as info:
        store(conf, section)
    assert repr(section) in str(info.value) and fault in str(info.value)
    assert content(conf) == ({"kept": [("b", "2")]}, {})


@pytest.mark.parametrize("section, option, value", [
    (" spaced ", "a", "1"),
    ("x]", "a", "1"),
    ("[y", "a", "1"),
    ("#z", "a", "1"),
    ("s", "a#b", "1"),
    ("s", "[a", "1"),
    ("s", "a b", "1"),
    ("s", "Données", "été"),
    ("s", "a", "x\ny"),
    ("s", "a", "x\n\ny"),
    ("s", "a", "\nx"),
    ("s", "a", ""),
    ("s", "a", "x ; # [y] = z : w"),
    ("s", "a", "50% of $x"),
    ("s", "a", "caf\udce9"),          # a byte that a read kept as an escape
    ("DEFAULT", "a", "1"),
])
def test_what_is_accepted_reads_back_equal(tmp_path, section, option, value):
    conf = defaultedConfigParser()
    if section != "DEFAULT":
        conf.add_section(section)
    conf.set(section, option, value)
    assert content(read_back(conf, tmp_path)) == content(conf)


def test_every_accepted_name_and_value_reads_back_equal(tmp_path):
    # Random names and values over the characters that INI text treats
    # apart: each one is either refused or read back exactly.
    plain = ["a", "B", "1", "é", "%", '"']
    special = [" ", "\t", "\n", "\r", "=", ":", "[", "]", "#", ";", "\x0b", "\x0c", "\x85", "\u2028",
               "\udce9", "\ud800"]
    rng = random.Random(25)

    def text(longest):
        return "".join(rng.choice(special if rng.random() < 0.15 else plain)
                       for _ in range(rng.randint(0, longest)))

    conf = defaultedConfigParser()
    refused = accepted = 0
    for _ in range(3000):
        section = text(4) if rng.random() < 0.3 else "s%d" % rng.randint(0, 3)
        try:
            if section != "DEFAULT" and not conf.has_section(section):
                conf.add_section(section)
            conf.set(section, text(4), text(6))
            accepted += 1
        except ValueError:
            refused += 1
    assert accepted > 300 and refused > 300
    assert content(read_back(conf, tmp_path)) == content(conf)


def test_a_stray_byte_leaves_the_valid_text_and_goes_back_unchanged(tmp_path):
    raw = "[general]\nroot = Données\nname = caf".encode("utf-8") + b"\xe9" + b"\n\n"
    path = tmp_path / "m.cfg"
    path.write_bytes(raw)
    conf = defaultedConfigParser(str(path))
    assert conf.get("general", "root") == "Données"       # not re-decoded in another encoding
    assert conf.get("general", "name") == "caf\udce9"
    assert saved_bytes(conf) == raw
    # A file of another encoding altogether keeps its bytes as well.
    legacy = "[general]\nroot = Données\n\n".encode("cp1252")
    path.write_bytes(legacy)
    assert saved_bytes(defaultedConfigParser(str(path))) == legacy


def test_a_saved_file_is_unchanged_by_reading_and_saving_it_again(tmp_path):
    conf = defaultedConfigParser()
    conf.add_section("general")
    for option, value in [("root", "Données"), ("lines", "a\n\nb"), ("raw", "x\udcff"), ("pct", "5%")]:
        conf.set("general", option, value)
    first = saved_bytes(conf)
    assert saved_bytes(read_back(conf, tmp_path)) == first
    assert decode_text(first).startswith("[general]\n")


def test_a_byte_order_mark_is_dropped_once():
    assert decode_text("\ufeff[s]\n".encode("utf-8")) == "[s]\n"
    assert decode_text("[s]\n\ufeff".encode("utf-8")) == "[s]\n\ufeff"


WIDE = "[general]\natoms = C,N,O\nnom = caf\u00e9 \u20ac\n"


@pytest.mark.parametrize("data", [
    WIDE.encode("utf-16"), codecs.BOM_UTF16_BE + WIDE.encode("utf-16-be"),
    WIDE.encode("utf-32"), codecs.BOM_UTF32_BE + WIDE.encode("utf-32-be"),
], ids=["utf-16", "utf-16-be", "utf-32", "utf-32-be"])
def test_a_file_saved_as_wide_unicode_with_its_mark_reads_as_text(tmp_path, data):
    path = tmp_path / "wide.cfg"
    path.write_bytes(data)
    conf = defaultedConfigParser(str(path))
    assert conf.get("general", "nom") == "caf\u00e9 \u20ac" and conf.get("general", "atoms") == "C,N,O"


@pytest.mark.parametrize("data, fault", [
    (WIDE.encode("utf-16")[:-1], "truncated data"),
    (codecs.BOM_UTF16_LE + "[s]\n".encode("utf-16-le") + b"\x00\xd8a\x00", "illegal UTF-16 surrogate"),
], ids=["cut", "lone surrogate"])
def test_a_damaged_wide_file_is_refused_naming_it_and_the_fault(tmp_path, data, fault):
    path = tmp_path / "wide.cfg"
    path.write_bytes(data)
    conf = loaded()
    before = conf.__getstate__()
    with pytest.raises(ValueError) as e:
        conf.read(str(path))
    assert str(e.value).startswith("%s: the configuration file begins with a UTF-16-LE byte order mark but does "
                                   "not decode as UTF-16-LE (%s at byte " % (path, fault))
    assert conf.__getstate__() == before


@pytest.mark.parametrize("data", [
    WIDE.encode("utf-16-le"), WIDE.encode("utf-16-be"), WIDE.encode("utf-32-le"), "\n[s]\n".encode("utf-16-le"),
], ids=["utf-16-le", "utf-16-be", "utf-32-le", "blank first line"])
def test_wide_text_without_its_mark_is_refused_naming_the_file(tmp_path, data):
    """Read as 8-bit text it would be a NUL between letters, refused by the
    parser with the NULs in its message or read as options nobody wrote."""
    path = tmp_path / "wide.cfg"
    path.write_bytes(data)
    kept = tmp_path / "kept.cfg"
    kept.write_text("[new]\nz = 1\n")
    conf = loaded()
    before = conf.__getstate__()
    with pytest.raises(ValueError) as e:
        conf.read([str(kept), str(path)])
    assert str(e.value) == (
        "%s: the configuration file is not text in the encodings read (%s, or UTF-16 or UTF-32 after a byte "
        "order mark): it holds NUL bytes among its first characters, as UTF-16 or UTF-32 without a byte order "
        "mark does" % (path, file_encoding()))
    assert "\x00" not in str(e.value) and conf.__getstate__() == before


def test_a_nul_inside_a_value_still_reads_back(tmp_path):
    conf = defaultedConfigParser()
    conf.add_section("s")
    conf.set("s", "a", "x\x00y")
    assert read_back(conf, tmp_path).get("s", "a") == "x\x00y"


def loaded():
    conf = defaultedConfigParser(defaults={"common": "1"})
    conf.read_string("[kept]\nb = 2\nshared = 1\n\n[other]\nc = 3\n")
    conf.ismodif = True
    return conf


@pytest.mark.parametrize("refused", [
    lambda conf: conf.read_dict({"new": {"a": "1", "b": " x"}}),
    lambda conf: conf.read_dict({"kept": {"z": "1"}, "new": {"a": "1", "#b": "2"}}),
    lambda conf: conf.__setitem__("kept", {"a": "1", "b": "x\ry"}),
    lambda conf: conf.__setitem__("DEFAULT", {"a": "1", "b": " x"}),
    lambda conf: conf.read_string("[new]\na = 1\n[kept]\nb = 9\nno delimiter here\n"),
    lambda conf: conf.read_file(io.StringIO("[new]\na = 1\n[broken\n")),
    lambda conf: conf.read_dict({"new": {"a": "1"}, "": {"b": "2"}}),
    lambda conf: conf.set("kept", "a", "x\ry"),
    lambda conf: conf.add_section("a\nb"),
    lambda conf: conf.update({"new": {"a": "1"}, "newer": {"b": "x\ry"}}),
], ids=["read_dict value", "read_dict name", "item value", "item defaults", "read_string",
        "read_file", "read_dict section", "set", "add_section", "update"])
def test_a_refused_call_leaves_the_configuration_as_it_was(refused):
    conf = loaded()
    before = (saved_bytes(conf), content(conf), conf.ismodif, conf.filename)
    with pytest.raises(Exception):
        refused(conf)
    assert (saved_bytes(conf), content(conf), conf.ismodif, conf.filename) == before


def test_a_copy_keeps_what_each_section_holds_itself():
    # An option a section holds with the default's value is the section's
    # own: saved under the section, and kept there by a copy.
    import copy
    import pickle

    conf = loaded()
    for copied in (copy.deepcopy(conf), pickle.loads(pickle.dumps(conf))):
        assert saved_bytes(copied) == saved_bytes(conf)
        assert content(copied) == content(conf) and copied.ismodif is True
    assert dict(conf.defaults()) == {"common": "1"}                # put back after the copy


def test_plain_text_decodes_the_escaped_bytes_as_files_were_read_before():
    from surdel.configparsertoolbox import plain_text
    raw = b"[general]\nroot = caf\xe9\n"
    assert plain_text(decode_text(raw)) == raw.decode("cp1252")
    assert plain_text("Données") == "Données"                       # no escape: as it is
    assert plain_text("caf\udce9 et \udc81") == "caf\xe9 et \x81"    # cp1252 lacks 0x81: Latin-1
    assert plain_text(None) is None
