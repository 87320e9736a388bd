"""Model configurations (cache, bound files, origin, saving), the model
cache, the connectivity section as integers, the project's model list, the
selected models of a training, and the connectivity table and extra-input
labels of a model configuration."""
import configparser
import os
from pathlib import Path

import pytest

from surdel.configparsertoolbox import defaultedConfigParser

from qxtoolbox_engine_support import MODEL_CFG, engine, project, qx, read_ini, write  # noqa: F401


@pytest.fixture
def model(engine, tmp_path):
    """Model m1 in its default place, <projectDir>/m1/m1.cfg."""
    path = write(tmp_path / "proj" / "m1" / "m1.cfg", MODEL_CFG.format(workdir=tmp_path / "w"))
    return path


def test_modelconf_is_loaded_once_and_bound(engine, model):
    conf = engine.modelconf("m1")
    assert conf.get("general", "root") == "esol" and engine._modelConfFile["m1"] == model
    write(Path(model), "[general]\nroot = changed\n")
    assert engine.modelconf("m1") is conf and conf.get("general", "root") == "esol"
    # Only storing a false value reloads, from the file the project names now.
    elsewhere = write(Path(model).parent / "moved.cfg", "[general]\nroot = moved\n")
    engine.updateConfig("projects", [("m1", elsewhere)])
    assert engine.modelconf("m1") is conf
    engine.setmodelconf("m1", None)
    again = engine.modelconf("m1")
    assert again is not conf and again.get("general", "root") == "moved"
    assert engine._modelConfFile["m1"] == elsewhere


def test_origin_gives_the_first_content_only(engine, model, tmp_path):
    origin = write(tmp_path / "template.cfg", "[general]\nroot = tmpl\n")
    conf = engine.modelconf("m2", origin=origin)
    assert conf.get("general", "root") == "tmpl"
    assert engine._modelConfFile["m2"] == os.path.join(engine.projectDir, "m2", "m2.cfg")
    os.mkdir(os.path.join(engine.projectDir, "m2"))
    engine.saveModelConf("m2")
    assert read_ini(engine._modelConfFile["m2"]) == {"general": {"root": "tmpl"}}
    assert open(origin).read() == "[general]\nroot = tmpl\n"
    # A cached key ignores a later origin.
    cached = engine.modelconf("m1")
    assert engine.modelconf("m1", origin) is cached
    assert engine.modelconf("m1").get("general", "root") == "esol"


def test_new_model_file_is_created_on_save(engine):
    conf = engine.modelconf("m3")
    assert conf.sections() == []
    conf.add_section("model")
    conf.set("model", "hidden", "4")
    with pytest.raises(FileNotFoundError):  # its folder does not exist yet
        engine.saveModelConf("m3")
    os.mkdir(os.path.join(engine.projectDir, "m3"))
    engine.saveModelConf(key="m3")
    assert read_ini(os.path.join(engine.projectDir, "m3", "m3.cfg")) == {"model": {"hidden": "4"}}
    assert engine.modelconf("m3") is conf


def test_stored_configuration_without_bound_file(engine):
    cfg = defaultedConfigParser()
    engine.setmodelconf("k", cfg)
    assert engine.modelconf("k") is cfg and engine._modelConfFile["k"] == ""
    with pytest.raises(FileNotFoundError):
        engine.saveModelConf("k")


def test_save_of_a_value_that_cannot_write_keeps_the_file(engine, model):
    before = open(model).read()
    engine.modelconf("m1")
    engine.setmodelconf("m1", None)
    with pytest.raises(AttributeError):
        engine.saveModelConf("m1")
    assert open(model).read() == before


@pytest.mark.parametrize("text, expected", [
    ("[connectivity]\nc = -1\nO = 0\nchargep1 =  3 \n", {"c": -1, "o": 0, "chargep1": 3}),
    ("[general]\nx = 1\n", {}),
    ("", {}),
])
def test_get_model_dict(engine, tmp_path, text, expected):
    path = write(tmp_path / "c.cfg", text) if text else str(tmp_path / "absent.cfg")
    result = engine.getModelDict(path)
    assert result == expected and list(result) == list(expected)


def test_get_model_dict_reads_the_file_not_the_cache(engine, model):
    engine.modelconf("m1").set("connectivity", "c", "5")
    assert engine.getModelDict(model)["c"] == -1
    bad = write(Path(model).parent / "bad.cfg", "[connectivity]\nc = 1.5\n")
    with pytest.raises(ValueError):
        engine.getModelDict(bad)


def test_model_cfg_items(engine):
    assert engine.ModelCfgItems() == []
    engine.updateConfig("projects", [("m1", "/a/m1.cfg"), ("m2", "")])
    assert engine.ModelCfgItems() == [("m1", "/a/m1.cfg"), ("m2", "")]


@pytest.mark.parametrize("ppty, text, expected", [
    (None, None, [0, 2, 5]),
    ("", None, [0, 2, 5]),
    ("logS", None, [7]),
    ("logP", None, []),                           # no such section
    (None, "[training]\nselected =\n", []),
    (None, "[training]\nother = 1\n", []),
    (None, "[training]\nselected = -1, 3 ,4\n", [-1, 3, 4]),
])
def test_model_selected(engine, model, ppty, text, expected):
    if text is not None:
        write(Path(model), text)
    assert engine.modelSelected("m1", ppty) == expected


@pytest.mark.parametrize("selected", ["1,2,", "1,,2", ",1", "1.5"])
def test_model_selected_rejects_bad_lists(engine, model, selected):
    write(Path(model), "[training]\nselected = %s\n" % selected)
    with pytest.raises(ValueError):
        engine.modelSelected(key="m1", ppty=None)
    assert engine._modelconfdict["m1"] is not None  # loaded and cached all the same


def test_model_cache(engine):
    assert engine.getModel("cfg") is None
    marker = object()
    engine.setModel("cfg", marker)
    assert engine.getModel("cfg") is marker and engine.getModel(config="cfg") is marker
    engine.setModel(1, "one")
    assert engine.getModel(1.0) == "one"  # equal keys are one entry


# --- connectivity table and extra labels -------------------------------------------

def conf_of(text):
    conf = defaultedConfigParser()
    conf.read_string(text)
    return conf


@pytest.mark.parametrize("general, expected", [
    (None, []),
    ("extras = a,B", ["a", "B"]),
    ("extras = a, b", ["a", " b"]),
    ("extras = ,", ["", ""]),
    ("extras =\nextra(1) = y\nextra(0) = x", ["x", "y"]),
    ("extra(0) = Q\nextra(1) = r", ["Q", "r"]),
    ("extras = z\nextra(0) = x", ["z"]),
    ("other = 1", []),
])
def test_extras(engine, general, expected):
    text = "[connectivity]\n" if general is None else "[general]\n%s\n" % general
    assert engine.extras(conf_of(text)) == expected


@pytest.mark.parametrize("general", ["extra(1) = y", "extra(0) = x\nextra(2) = z", "extra = 1"])
def test_extras_numbering_without_gaps(engine, general):
    with pytest.raises(configparser.NoOptionError):
        engine.extras(conf_of("[general]\n%s\n" % general))


@pytest.mark.parametrize("text, expected", [
    # Atoms by "occurence", labels as written, any other option through key2short.
    (MODEL_CFG.format(workdir="/w"),
     {"C": -1, "Cl": 2, "O": 1, "dgr2": -1, "iso": 1, "qm1": 0, "LogP": 3}),
    # An atom wins over a label of the same letters; the first label wins.
    ("[connectivity]\ncl = 1\nab = 2\n[occurence]\ncl = 1\n[general]\nextras = CL,Ab,aB\n",
     {"Cl": 1, "Ab": 2}),
    # A label with a leading blank never matches; no section "general", no labels.
    ("[connectivity]\nchirality2 = 4\n[occurence]\n[general]\nextras = x, chirality2\n", {"chi2": 4}),
    ("[connectivity]\ncycle6 = 2\nchargep2 = 1\n[occurence]\n", {"ccl6": 2, "qp2": 1}),
    ("[connectivity]\n[occurence]\n", {}),
])
def test_connect(engine, text, expected):
    table = engine.connect(conf_of(text))
    assert dict(table) == expected and list(table) == list(expected)
    assert table["absent"] == 0 and "absent" in table


@pytest.mark.parametrize("text, error", [
    ("[occurence]\n", configparser.NoSectionError),
    ("[connectivity]\nc = 1\n", configparser.NoSectionError),
    ("[connectivity]\nc = 1.5\n[occurence]\n", ValueError),
    ("[connectivity]\nc = 1\n[occurence]\n[general]\nextra(1) = x\n", configparser.NoOptionError),
])
def test_connect_errors(engine, text, error):
    with pytest.raises(error):
        engine.connect(conf_of(text))
