"""Model base names, model keys and the connectivity section writer."""
import pytest

import korvel.core.qxtoolbox as qx
from korvel.core.qxutils import getConfigHash
from surdel.configparsertoolbox import defaultedConfigParser

EXAMPLE = "[connectivity]\nbr = 5\nh = -1\nsi = 3\n[model]\nhidden = 5\n"


def config_of(text):
    config = defaultedConfigParser()
    config.read_string(text)
    return config


class LiveSectionConfig(defaultedConfigParser):
    """A parser whose section mapping is the live section itself."""

    def getSectionDict(self, section):
        return self[section]


def test_model_key_in_its_three_forms():
    config = config_of(EXAMPLE)
    digest = getConfigHash(config)
    assert qx.getModelKeyFromConf(config) == "root_H_Si3_Cn0_5N"
    assert qx.getModelKeyFromConf(config, 1) == "root_H_Si3_Cn0_5N_" + digest
    assert qx.getModelKeyFromConf(config, doHash=2) == "-" + digest
    assert qx.getModelKeyFromConf(config, True) == qx.getModelKeyFromConf(config, 1)
    assert qx.getModelKeyFromConf(config, 2.0) == "-" + digest
    for form0 in ("2", 3, -1):
        assert qx.getModelKeyFromConf(config, form0) == "root_H_Si3_Cn0_5N"


@pytest.mark.parametrize("extra, kwargs, expected", [
    ("[model]\nprefix = Mon modèle\n[general]\nroot = base\n", {}, "Mon_modele_H_Si3_Cn0_5N"),
    ("[general]\nroot = base.v2\n", {}, "base_v2_H_Si3_Cn0_5N"),
    ("[model]\nclassif = true\nmol1 = false\n", {}, "root_H_Si3_Cn0_5N"),
    ("[model]\ncentral = N,O\n", {}, "root_H_Si3_Cn2_5N"),
    ("[model]\ncentral = N,O\n", dict(simplecentral=False), "root_H_Si3_CnN_O_5N"),
    ("[model]\ncentral = N,O\n", dict(candidatecount=2), "root_H_Si3_5N"),
    ("", dict(withprefix=False, withhidden=False), "H_Si3_Cn0"),
    ("", dict(hidden=9, moddict={"C": 2}), "root_H_Si3_Cn0_5N"),
])
def test_model_base_name(extra, kwargs, expected):
    assert qx.getModelBase(config_of(EXAMPLE + extra), fullconfig=True, **kwargs) == expected


def test_model_base_name_without_hidden_count_or_connectivity():
    no_hidden = config_of("[connectivity]\nsi = 3\n")
    assert qx.getModelBase(no_hidden, fullconfig=True) == "root_Si3_Cn0_0N"
    empty = config_of("[connectivity]\n[general]\nroot = r\n[model]\nhidden = 5\nprefix = p\n")
    digest = getConfigHash(empty)
    assert [qx.getModelKeyFromConf(empty, k) for k in (0, 1, 2)] == ["", "_" + digest, "r-" + digest]


def test_model_base_name_leaves_the_configuration_and_the_callers_table_alone():
    live = LiveSectionConfig()
    live.read_string(EXAMPLE)
    assert qx.getModelBase(live, fullconfig=True) == "root_H_Si3_Cn0_5N"
    assert live.options("connectivity") == ["br", "h", "si"]
    moddict = {"C": 2}
    assert qx.getModelBase(moddict=moddict, hidden=3) == "_C2_3N"
    assert qx.getModelBase(moddict=moddict, hidden=3, withprefix=False) == "C2_3N"
    assert qx.getModelBase(config_of(EXAMPLE)) == "_H_Si3_5N"
    assert moddict == {"C": 2}


@pytest.mark.parametrize("kwargs", [dict(hidden=2), dict(moddict={}, hidden=2), dict(hidden=2, fullconfig=True)])
def test_model_base_name_of_nothing_is_empty(kwargs):
    assert qx.getModelBase(**kwargs) == ""


def test_model_base_name_errors():
    with pytest.raises(AttributeError):
        qx.getModelBase()
    with pytest.raises(AttributeError):
        qx.getModelKeyFromConf(None, 2)
    with pytest.raises(TypeError):
        qx.getModelBase(*range(9))


def test_writeconnect_adds_or_replaces_options_and_keeps_the_others():
    config = config_of("[connectivity]\nkeep = 7\no = 1\n")
    qx.writeconnect(config, {"O": 3, "Br": -1, "dgr2": True, "qm1": "2"})
    expected = [("keep", "7"), ("o", "3"), ("br", "-1"), ("degree2", "True"), ("chargem1", "2")]
    assert config.items("connectivity") == expected
    qx.writeconnect(config, {"O": 3, "Br": -1, "dgr2": True, "qm1": "2"})
    assert config.items("connectivity") == expected
    fresh = defaultedConfigParser()
    assert qx.writeconnect(connect={}, config=fresh) is None
    assert fresh.has_section("connectivity") and fresh.items("connectivity") == []
