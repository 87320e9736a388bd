"""Text forms of a network: NML text and XML, as strings and as files."""
import os
import xml.etree.ElementTree as ET

import pytest

from ferrix import ferrixconst as C
from ferrix.driver import NetworkFactory, setUnicode
from ferrix.ferrixrecords import LayerData
from ferrix.util.modelworkshop import modelWorkshop


def network():
    ws = modelWorkshop(NetworkFactory(inputs=["a", "b"], modelname="Unit", outputs="prop", nosynapse=1))
    ws.addLayers([LayerData(name="H0", index=1, length=2, activfunc="TANH")])
    ws.connectLayer(1, withBias=1, named=1)
    ws.addLink(0, 0, 2, 0, style=C.LS_FIXE, value=0.25)
    ws.connectLayer(2, named=1)
    d = ws.driver
    d.mainModel.name = 'Acide "acétique" <1> & co'
    d.mainModel.nodes[2].atom = "O"
    d.addComment('smiles="CC(=O)O"')
    d.addComment("connect['C']=3 & <x>")
    return d


def test_xml_describes_the_whole_network():
    d = network()
    root = ET.fromstring(d.toFullXML().encode("utf-8"))
    assert root.get("name") == 'Acide "acétique" <1> & co'
    assert [c.text for c in root.findall("comment")] == ['smiles="CC(=O)O"', "connect['C']=3 & <x>"]
    layers = root.findall("layer")
    assert [len(l.findall("node")) for l in layers] == [2, 2, 1]
    assert [n.get("activation") for n in layers[1]] == ["TANH", "TANH"]
    assert layers[1][0].get("atom") == "O"
    params = [p.get("name") for p in root.find("parameters")]
    assert params == list(d.mainModel.iterParamNames)
    links = root.find("links")
    assert int(links.get("count")) == len(links) == d.info[C.LINK_COUNT]
    assert {"from": "0:0", "to": "2:0", "fixed": "0.25"} in [dict(l.attrib) for l in links]


@pytest.mark.parametrize("fmt,check", [
    (None, lambda text: text.startswith("NML 1\n") and "# connect['C']=3 & <x>" in text),
    (C.SF_NML, lambda text: text.startswith("NML 1\n")),
    (C.SF_XML, lambda text: ET.fromstring(text.encode("utf-8")).tag == "network"),
])
def test_save_model_writes_the_chosen_form(tmp_path, fmt, check):
    d = network()
    path = os.path.join(str(tmp_path), "model.nml")
    written = d.saveModel(path) if fmt is None else d.saveModel(path, fmt)
    assert written == path  # text forms keep the name they are given
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert check(text)
    if fmt is None:
        assert text == d.NMLstring


def test_nml_lists_nodes_parameters_and_links():
    d = network()
    text = d.NMLstring
    assert 'layer 1 "H0" 2' in text
    assert 'node 1:0 "H0_0" atom "O" TANH' in text
    assert "link 0:0 -> 2:0 fixed 0.25" in text
    assert 'link bias -> 1:1 param 5 "bias-H0_1"' in text


def test_save_errors():
    d = network()
    with pytest.raises(OSError):
        d.saveModel("/nonexistent-folder/for/sure/model.nml")
    with pytest.raises(ValueError, match="saving format"):
        d.saveModel("x", 77)


def test_set_unicode_returns_the_previous_setting():
    old = setUnicode(0)
    try:
        assert setUnicode(0) == 0
    finally:
        setUnicode(old)
