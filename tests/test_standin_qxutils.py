"""Key scheme, list/text utilities and configuration hashes."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from korvel.core.atoms import Atomes
from korvel.core.qxutils import (
    chargekey, chikey, cyclekey, findinlist, floatex, getConfigHash, gradekey,
    isokey, key2long, key2short, leftjustify, nonASCIICharsConvert,
    symbolFromNodeName,
)
from surdel.configparsertoolbox import defaultedConfigParser

# (function, argument, short key, long key)
KEYS = [
    (gradekey, 0, "dgr0", "degree0"),
    (gradekey, 1, "dgr1", "degree1"),
    (gradekey, 4, "dgr4", "degree4"),
    (isokey, 0, "iso", "isomer"),
    (isokey, 1, "iso1", "isomer1"),
    (isokey, 2, "iso2", "isomer2"),
    (isokey, 3, "iso3", "isomer3"),
    (chikey, 0, "chi", "chirality"),
    (chikey, 1, "chi1", "chirality1"),
    (chikey, 2, "chi2", "chirality2"),
    (cyclekey, 5, "ccl5", "cycle5"),
    (cyclekey, 12, "ccl12", "cycle12"),
    (chargekey, 1, "qp1", "chargep1"),
    (chargekey, -1, "qm1", "chargem1"),
    (chargekey, 4, "qp4", "chargep4"),
    (chargekey, -3, "qm3", "chargem3"),
    (chargekey, -4, "pm4", "chargem4"),
    (chargekey, 5, "qp5", "chargep5"),
]


@pytest.mark.parametrize("fn,n,short,long_", KEYS)
def test_key_scheme_round_trips(fn, n, short, long_):
    assert fn(n) == short
    assert fn(n, False) == short
    assert fn(n, True) == long_
    assert key2short(long_) == short
    assert key2long(short) == long_
    # both conversions are idempotent
    assert key2short(short) == short
    assert key2long(long_) == long_


def test_all_structure_keys_are_distinct_and_never_atom_symbols():
    keys = [fn(n, islong) for fn, n, _, _ in KEYS for islong in (False, True)]
    assert len(set(keys)) == len(keys)
    for key in keys:
        assert key not in Atomes and key.capitalize() not in Atomes
        # option names survive the parser's lower-casing unchanged
        assert key == key.lower()


def test_workshop_charge_names():
    names = {chargekey(q) for q in (1, 2, 3, 4, -1, -2, -3, -4)}
    assert names == {"qp1", "qp2", "qp3", "qp4", "qm1", "qm2", "qm3", "pm4"}
    assert key2short("qm4") == "pm4"


def test_short_key_prefixes_for_the_configuration_string():
    assert key2short(cyclekey(6, True))[3:] == "6"
    assert key2short(gradekey(3, True)).startswith("dgr")
    assert key2short(isokey(2, True)).startswith("iso")
    assert key2short(chikey(1, True)).startswith("chi")


@pytest.mark.parametrize("key", ["C", "Cl", "c", "cl", "mol1", "classif", "central",
                                  "MyLabel", "Iso1", "ccl", "dgr", "degree", "isomerx", ""])
def test_other_keys_pass_through(key):
    assert key2short(key) == key
    assert key2long(key) == key


def test_numpy_and_text_numbers_give_canonical_keys():
    assert gradekey(np.int64(2)) == "dgr2"
    assert chargekey(np.int32(-4)) == "pm4"
    assert cyclekey("7", True) == "cycle7"


@pytest.mark.parametrize("lst,item,expected", [
    ([1, 2, 3], 2, 1),
    (["a"], "b", -1),
    ([], 0, -1),
])
def test_findinlist(lst, item, expected):
    assert findinlist(lst, item) == expected


@pytest.mark.parametrize("name,symbol", [
    ("[C, 0]H0", "C"),
    ("[c**, 7]H1_2", "c"),
    ("[Cl, 3]x", "Cl"),
    ("[se*, 12]H0", "se"),
    ("[[13CH3], 3]H0", "C"),
    ("[O, 3][N, 4]H0", "O"),
    ("[*, 2]H0", "*"),              # the wildcard atom is no cut mark
    ("[**, 2]H0", "*"),             # ... also when its atom has a cut
    ("[n*, -1]H1", "n"),
    ("plain", ""),
])
def test_symbolFromNodeName(name, symbol):
    assert symbolFromNodeName(name) == symbol


@pytest.mark.parametrize("smiles", ["c1cc[nH]c1", "[se]1cccc1", "[13CH3][O-]",
                                    "[C@@H](F)(Cl)Br", "[Na+].[Cl-]", "[*]CC", "[as]1cccc1"])
@pytest.mark.parametrize("cuts", [0, 2])
def test_symbolFromNodeName_reads_back_the_token_labels(smiles, cuts):
    # Node names are "[<richsymbol><one * per cut>, <numero>]<template name>";
    # the orphan removal must get each atom's symbol back ("c"/"C" for carbon).
    from korvel.core.kestrane import Kestrane
    for tok in Kestrane(smiles):
        name = "[%s%s, %s]H0_1" % (tok.richsymbol, "*" * cuts, tok.numero)
        assert symbolFromNodeName(name).capitalize() == tok.symbol.capitalize()


@pytest.mark.parametrize("text,expected", [
    ("Ethanol", "Ethanol"),
    ("Éthanol à 95%", "Ethanol a 95%"),
    ("naïve ç", "naive c"),
    ("α-pinène", "_-pinene"),
    ("", ""),
])
def test_nonASCIICharsConvert(text, expected):
    out = nonASCIICharsConvert(text)
    assert out == expected
    assert out.isascii()


def test_nonASCIICharsConvert_keeps_non_text_labels():
    assert nonASCIICharsConvert(3) == 3


@pytest.mark.parametrize("cell,expected", [
    (1.5, 1.5),
    (7, 7.0),
    ("2.5", 2.5),
    (" -3 ", -3.0),
    ("1,25", 1.25),
    ("1e3", 1000.0),
    (b"4.5", 4.5),
    (np.float32(0.5), 0.5),
])
def test_floatex_numbers(cell, expected):
    value = floatex(cell)
    assert isinstance(value, float) and value == expected
    assert floatex(cell, True) == expected


def test_floatex_keeps_a_float_object():
    x = 3.25
    assert floatex(x) is x


@pytest.mark.parametrize("cell", ["", "  ", None])
def test_floatex_empty_cells(cell):
    assert math.isnan(floatex(cell))
    with pytest.raises(ValueError):
        floatex(cell, True)


@pytest.mark.parametrize("cell", ["abc", "1,2,3", "1.5.2", " active ", b"n/a", [1, 2], object])
def test_floatex_keeps_what_is_no_number_and_strict_rejects_it(cell):
    # A base may carry a text column: the plain read keeps the cell itself,
    # the strict read (used where a failure is caught) refuses it.
    assert floatex(cell) is cell
    with pytest.raises(ValueError):
        floatex(cell, True)


@pytest.mark.parametrize("text,width,expected", [
    ("Cost", 8, "Cost    "),
    ("", 3, "   "),
    ("a very long label", 4, "a very long label"),
    (12, 4, "12  "),
])
def test_leftjustify(text, width, expected):
    assert leftjustify(text, width) == expected


def _conf(text):
    conf = defaultedConfigParser()
    conf.read_string(text)
    return conf


def test_config_hash_depends_on_content_not_order():
    a = _conf("[model]\nhidden = 3\n[connectivity]\nc = -1\nn = 2\n")
    b = _conf("[connectivity]\nn = 2\nc = -1\n[model]\nhidden = 3\n")
    c = _conf("[model]\nhidden = 4\n[connectivity]\nc = -1\nn = 2\n")
    assert getConfigHash(a) == getConfigHash(b)
    assert getConfigHash(a) != getConfigHash(c)
    digest, text = getConfigHash(a, True)
    assert digest == getConfigHash(a)
    assert "[connectivity]" in text and "hidden=3" in text


def test_config_hash_of_plain_mappings():
    assert getConfigHash({"b": 1, "a": 2}) == getConfigHash({"a": 2, "b": 1})
    assert getConfigHash({"a": 1}) != getConfigHash({"a": 2})


def test_config_hash_is_stable_across_processes():
    # Files and model keys are named after it: no salted interpreter hash.
    code = ("from korvel.core.qxutils import getConfigHash;"
            "print(getConfigHash({'connectivity': {'c': '-1', 'qp1': '2'}}))")
    env = dict(os.environ, PYTHONHASHSEED="random")
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    outs = {subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                           text=True, check=True).stdout.strip() for _ in range(2)}
    assert outs == {getConfigHash({"connectivity": {"c": "-1", "qp1": "2"}})}
