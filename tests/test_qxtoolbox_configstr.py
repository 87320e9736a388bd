"""Configuration strings: writer, reader, round trips and hashes."""
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import korvel.core.qxtoolbox as qx
from surdel.configparsertoolbox import defaultedConfigParser


@pytest.fixture
def small_table(monkeypatch):
    """An atom table holding H, Si and Br in this order (globals are read per call)."""
    monkeypatch.setattr(qx, "Atomes", ["H", "Si", "Br"])
    monkeypatch.setattr(qx, "Hydrogenes", ("H",))


WORKED = {"Br": 5, "H": -1, "Si": 3}

# (table, hidden, keyword options, configuration string); atom table of the fixture.
WRITER_CASES = [
    (WORKED, 5, dict(withhidden=True), "H_Si3_5N"),
    (WORKED, 3, dict(withhidden=True), "H_Br5_3N"),
    (WORKED, 5.0, dict(withhidden=True), "H_Si3_5N"),
    (dict(WORKED, mol1=False, central=""), 5, dict(withhidden=True, fullconfig=True), "H_Si3_Cn_mol0_5N"),
    ({}, 3, {}, ""),
    ({}, 3, dict(withhidden=True), "3N"),
    # other elements at -1, 0 or the hidden count are defaults
    ({"Si": -1, "Br": 0}, 5, {}, ""),
    ({"Si": 5}, 5, {}, ""),
    # hidden count 0: 0 is written, -1 (negative) is not
    ({"Si": 0, "Br": -1}, 0, {}, "Si0"),
    # hydrogen at 0, at the hidden count, at -2
    ({"H": 0}, 5, {}, ""),
    ({"H": 0}, 0, {}, "H0"),
    ({"H": 5}, 5, {}, "H"),
    ({"H": 2}, 5, {}, "H2"),
    ({"H": -2}, 5, {}, ""),
    # a hydrogen with a non-zero value (even -2) lets degree groups at -1 through
    ({"H": -2, "degree1": -1}, 5, {}, "grds5"),
    ({"degree1": -1}, 5, {}, ""),
    # values above the hidden count are written unchanged, integer texts accepted
    ({"Si": "9", "chargep1": 9}, 5, {}, "Si9_qp19"),
    # capitalised keys; the later of two spellings wins
    ({"si": 2, "SI": 3}, 5, {}, "Si3"),
    # general keys: -1 is the hidden count, 0 and non-integers give nothing
    ({"chargep1": -1, "chargem1": 0, "chargep2": "x"}, 4, {}, "qp14"),
    # cycle suffixes in key text order; full groups
    ({"ccl10": 3, "ccl2": 3}, 5, {}, "ccl1023"),
    ({"cycle1": 3, "cycle2": 3}, 5, {}, "ccls3"),
    ({"cycle1": -1}, 5, {}, "ccls5"),
    ({"cycle1": -1}, 0, {}, ""),
    # degree groups keep the order of first appearance of their values
    ({"degree2": 2, "degree1": 3, "degree3": 2}, 5, {}, "grd232_grds3"),
    ({"degree1": -1, "degree2": -1}, 0, {}, "grds1"),
    ({"degree1": 5}, 5, {}, ""),
    # isomer and chirality marks
    ({"isomer": -1, "chirality": 2}, 5, {}, "iso5_chi2"),
    ({"isomer1": 7, "chirality": 2}, 5, {}, "iso5_chi2"),
    ({"isomer": -1, "chirality": 2}, 0, {}, "iso1_chi1"),
    # central atoms: a count, or a list
    ({"Si": 2, "central": "2", "candidatecount": -1}, 5,
     dict(fullconfig=True, simplecentral=True), "Si2_central2_Cn2"),
    ({"Si": 2, "central": "N,O", "candidatecount": 1}, 5, dict(fullconfig=True, simplecentral=True), "Si2"),
    ({"Si": 2, "central": "N,O", "candidatecount": 3}, 5, dict(fullconfig=True, simplecentral=True), "Si2_Cn2"),
    ({"Si": 2, "central": "N,O"}, 5, dict(fullconfig=True), "Si2_CnN_O"),
    ({"central": "", "classif": True, "mol1": True}, 5, dict(fullconfig=True), "Cn_Class"),
    ({"central": "", "classif": False}, 5, dict(fullconfig=True, withhidden=True), "Cn_5N"),
]


@pytest.mark.parametrize("table, hidden, options, expected", WRITER_CASES)
def test_writer(small_table, table, hidden, options, expected):
    before = dict(table)
    assert qx.fromconfig2Str(table, hidden, **options) == expected
    assert table == before


def test_writer_ignores_the_order_of_atoms_and_other_keys():
    items = [("N", 2), ("Cl", 1), ("H", -1), ("chargep1", 2), ("isomer", 1), ("chirality", -1),
             ("Si", 3), ("extra", 2)]
    rng = random.Random(3)
    orders = [rng.sample(items, len(items)) for _ in range(300)]
    texts = {qx.fromconfig2Str(dict(order), 4, withhidden=True) for order in orders}
    assert texts == {"N2_Cl1_H_Si3_qp12_extra2_iso1_chi4_4N"}


@pytest.mark.parametrize("table, hidden, options, error", [
    ({"C": "abc"}, 5, {}, ValueError),
    ({"C": None}, 5, {}, TypeError),
    ({"chargep1": -1}, None, {}, TypeError),
    ({}, None, dict(withhidden=True), TypeError),
    ({"C": 2}, 2.5, {}, TypeError),
    ({"C": 2}, "5", {}, TypeError),
    ({1: 2}, 5, {}, AttributeError),
    ({"C": 2}, 5, dict(fullconfig=True), KeyError),
    ({"central": "2"}, 5, dict(fullconfig=True, simplecentral=True), KeyError),
    ({"ccl": 2}, 5, {}, ValueError),
])
def test_writer_errors(table, hidden, options, error):
    with pytest.raises(error):
        qx.fromconfig2Str(table, hidden, **options)


# (configuration string, keyword arguments, items of the result in order)
READER_CASES = [
    ("VRTN_H_Si3_Br5_mol0_Class_5N", {},
     [("hidden", 5), ("H", 0), ("Si", 3), ("Br", 5), ("mol", 0), ("Class", True)]),
    ("VRTN_H_Si3_Br5_mol0_Class_5N", dict(hidden=5),
     [("hidden", 5), ("H", 5), ("Si", 3), ("Br", 5), ("mol", 0), ("Class", True)]),
    ("H_Si3_5N", dict(hidden=5), [("hidden", 5), ("H", 5), ("Si", 3)]),
    ("5N", {}, [("hidden", 5)]),
    ("C2_N", dict(hidden=7), [("hidden", 7), ("C", 2)]),
    ("C2_H3", {}, [("H", 3), ("C", 2)]),
    ("S3_S4_S12", {}, [("S", 12)]),
    ("S-1", dict(hidden=5), [("S", -1)]),
    ("H2_H_C3", dict(hidden=6), [("H", 6), ("C", 3)]),
    ("iso2_chi1_ccl562_ccls3_qp12", {}, [("iso", 2), ("chi", 1), ("ccl", 562), ("qp", 12)]),
    ("grd123", {}, [("dgr1", "3"), ("dgr2", "3")]),
    ("grd12-1", dict(hidden=4), [("dgr1", 4), ("dgr2", 4)]),
    ("grd12", dict(longkey=True), [("degree1", "2")]),
    ("grds4", dict(grademax=3), [("dgr1", "4"), ("dgr2", "4"), ("dgr3", "4")]),
    ("grds4", {}, []),
    ("123_abcd5_xyz_mol_Class", {}, [("mol", True), ("Class", True)]),
    ("Cn2_mol0", {}, [("Cn", 2), ("mol", 0)]),
    ("Si2_CnN_O_H_5N", {}, [("hidden", 5), ("H", 0), ("Si", 2)]),
    # mended: the empty central list, and no stale value behind "Cn" or a lone degree digit
    ("Cn", {}, [("central", "")]),
    ("C2_Cn_4N", {}, [("hidden", 4), ("C", 2), ("central", "")]),
    ("C2_grd5", {}, [("C", 2)]),
    # mended: atoms whose symbol begins with H are no hydrogens
    ("Hg2_He_Hf3_Ho1_Hs4_H2", {}, [("H", 2), ("Hg", 2), ("Hf", 3), ("Ho", 1), ("Hs", 4)]),
    ("Hxyz_C1", {}, [("C", 1)]),
]


@pytest.mark.parametrize("text, kwargs, items", READER_CASES)
def test_reader(text, kwargs, items):
    assert list(qx.fromConfigstr2Dict(text, **kwargs).items()) == items


@pytest.mark.parametrize("text, kwargs, error", [
    ("", {}, IndexError),
    ("C2_", {}, IndexError),
    ("C2__N1", {}, IndexError),
    ("H2x", {}, ValueError),
    ("grd-1", {}, ValueError),
    ("grds-1", {}, ValueError),
    ("grds4", dict(grademax="3"), TypeError),
    (b"C2", {}, TypeError),
])
def test_reader_errors(text, kwargs, error):
    with pytest.raises(error):
        qx.fromConfigstr2Dict(text, **kwargs)


def test_reader_fills_the_given_target_and_keeps_what_went_before():
    target = {"keep": 1, "S": 0}
    assert qx.fromConfigstr2Dict("S3", target=target) is target
    assert target == {"keep": 1, "S": 3}
    partial = {}
    with pytest.raises(ValueError):
        qx.fromConfigstr2Dict("C2_H2x_3N", target=partial)
    assert partial == {"hidden": 3}


@pytest.mark.parametrize("table, hidden, expected", [
    # atoms (some spelled with H), bare hydrogen, marks, empty central list, options
    ({"Hg": 2, "He": 3, "Hf": 1, "H": -1, "C": 2, "N": 4, "isomer": 1, "chirality": -1,
      "mol1": False, "classif": True, "central": ""}, 4,
     {"hidden": 4, "H": 4, "C": 2, "Hg": 2, "He": 3, "Hf": 1, "iso": 1, "chi": 4,
      "central": "", "mol": 0, "Class": True}),
    ({"C": 7, "H": 2, "cycle5": 3, "cycle6": 3, "degree1": 2, "degree3": 2, "central": "N,O"}, 5,
     {"hidden": 5, "H": 2, "C": 7, "ccl": 563, "dgr1": "2", "dgr3": "2"}),
    ({"N": 0, "O": 3, "central": ""}, 0, {"hidden": 0, "N": 0, "O": 3, "central": ""}),
])
def test_what_the_writer_writes_reads_back(table, hidden, expected):
    text = qx.fromconfig2Str(table, hidden, fullconfig=True, withhidden=True)
    assert qx.fromConfigstr2Dict(text, hidden) == expected


def test_rebound_globals_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(qx, "key2short", lambda key: {"x": "dgr1"}.get(key, key))
    assert qx.fromconfig2Str({"x": -1}, 0) == "grds1"
    monkeypatch.setattr(qx, "fromconfig2Str", lambda *a, **k: "fixed")
    assert qx.hashFromDict({"C": 2}, 3) == qx.hashFromDict({}, 5)


# ------------------------------------------------------------------ hashes

def fnv1a64(text):
    h = 0xcbf29ce484222325
    for byte in text.encode("utf-8"):
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def config_of(text):
    config = defaultedConfigParser()
    config.read_string(text)
    return config


def test_hash_is_the_fixed_64_bit_hash_of_the_utf8_text():
    import ctypes
    table = {"Cl": 2, "H": -1, "isomer": 1, "ccl5": 2}
    text = qx.fromconfig2Str(table, 4, withhidden=True)
    expected = str(ctypes.c_size_t(fnv1a64(text)).value)
    assert qx.hashFromDict(table, 4, withhidden=True) == expected
    assert qx.hashFromDict({}, 4) == str(ctypes.c_size_t(0xcbf29ce484222325).value)
    # a lone surrogate in a key does not stop the hash
    assert qx.hashFromDict({"\udcff": 2}, 4).isdigit()


SECTION_A = "[connectivity]\nc = -1\nn = 4\nchargep1 = 2\nisomer = 1\n[model]\nhidden = 4\n"
SECTION_B = "[model]\nhidden = 4\n[connectivity]\nisomer = 1\nchargep1 = 2\nn = -1\nc = 4\n"


def test_hash_from_config_ignores_option_order_and_reads_minus_one_as_hidden():
    a, b = config_of(SECTION_A), config_of(SECTION_B)
    assert qx.hashFromConfig(a, 4) == qx.hashFromConfig(b, 4)
    assert qx.hashFromConfig(a, 4, withhidden=True) == qx.hashFromConfig(b, 4, withhidden=True)
    assert qx.hashFromConfig(a, 4) != qx.hashFromConfig(a, 4, withhidden=True)
    # only the exact text "-1" stands for the hidden count
    spaced = config_of("[connectivity]\nchargep1 = -01\n")
    minus = config_of("[connectivity]\nchargep1 = -1\n")
    assert qx.hashFromConfig(minus, 4) == qx.hashFromDict({"chargep1": 4}, 4)
    assert qx.hashFromConfig(spaced, 4) == qx.hashFromDict({"chargep1": "-01"}, 4)
    assert qx.hashFromConfig(config_of("[connectivity]\n"), 4) == qx.hashFromDict({}, 4)
    assert a.get("connectivity", "c") == "-1"


def run_child(code):
    import korvel
    env = dict(os.environ, PYTHONHASHSEED="random")
    roots = [str(Path(korvel.__file__).resolve().parents[1])] + [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(roots)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True).stdout.split()


def test_hashes_agree_between_processes():
    code = ("import korvel.core.qxtoolbox as qx\n"
            "from surdel.configparsertoolbox import defaultedConfigParser as D\n"
            "c = D(); c.read_string(%r)\n"
            "print(qx.hashFromDict({'Cl': 2, 'H': -1, 'ccl5': 3}, 4, withhidden=True))\n"
            "print(qx.hashFromConfig(c, 4, withhidden=True))\n" % SECTION_A)
    first, second = run_child(code), run_child(code)
    here = [qx.hashFromDict({"Cl": 2, "H": -1, "ccl5": 3}, 4, withhidden=True),
            qx.hashFromConfig(config_of(SECTION_A), 4, withhidden=True)]
    assert first == second == here
