"""The files of a model set read back whole or not at all.  The parameter
file (weights) is written through a temporary file renamed over the target;
one that is cut, names a parameter twice or not at all, or holds a value
that is no finite number is refused and leaves the parameters as they
were."""
import hashlib
import os
import random
import re
import shutil
import warnings

import pytest

from ferrix import _ferrixtrain
from ferrix import ferrixconst as C
from ferrix.driver import DriverMultiDyn, setRandSeed
from korvel.core import qxprograms

import files_support as files
import modelset_support as support

pytestmark = pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    """24 molecules of Base321 (logS), one hidden node per layer: 9 weights."""
    return support.build_set(support.base321("logS", 24), tmp_path_factory.mktemp("files"), hidden=1,
                             atoms=["C", "N", "O"], modulename="files")


@pytest.fixture
def drv(lib):
    setRandSeed(3)
    with DriverMultiDyn(lib) as d:
        d.train(C.TR_S_INIT_PARAM)
        yield d


def values(d):
    return [v for _, v in d.parameterItems()]


# ---- weights files --------------------------------------------------------------------

def test_weights_file_ends_with_the_digest_of_its_content(drv, tmp_path):
    """Every value written as %.17g (so it reads back exactly), the digest
    line last; the digest is the SHA-256 of every byte before it, whatever
    the length of the file (checked against hashlib on many lengths)."""
    rng = random.Random(5)
    path = tmp_path / "weights.nml"
    lengths = set()
    for _ in range(150):
        drv.loadParameters([round(rng.uniform(-9, 9), rng.randrange(0, 17)) for _ in range(9)])
        drv.saveParameters(str(path))
        data = path.read_bytes()
        body, last = data[:data.rindex(b"\n", 0, -1) + 1], data[data.rindex(b"\n", 0, -1) + 1:]
        assert last == b"# sha256 " + hashlib.sha256(body).hexdigest().encode() + b"\n"
        lengths.add(len(body) % 64)
        lines = body.decode().splitlines()
        assert lines[0] == "# parameters of a model set of 24 models: name<TAB>value"
        assert [(n, float(v)) for n, v in (ln.split("\t") for ln in lines[1:])] == drv.parameterItems()
    assert len(lengths) > 40  # the padding of the digest met at many lengths
    assert os.listdir(tmp_path) == ["weights.nml"]


def _rewrite(path, lines):
    """The weights file as a hand would leave it: no digest line."""
    path.write_text("".join(line + "\n" for line in lines))


@pytest.mark.parametrize("damage,fault", [
    ("cut after 5 parameters", r"4 of the 9 parameters of the model set are not in the file: \""),
    ("cut inside the last line", r"line 10: the line has no end: the file was cut short"),
    ("empty", r"9 of the 9 parameters .* are not in the file"),
    ("name twice", r"line 4: the parameter \"N-H0\" is given twice \(first on line 2\)"),
    ("unknown name", r"line 3: the model set has no parameter \"Xe-H0\""),
    ("nan", r"line 4: the value of \"D2-H0\" is not a finite number"),
    ("inf", r"line 4: the value of \"D2-H0\" is not a finite number"),
    ("beyond a double", r"line 4: the value of \"D2-H0\" is not a finite number"),
    ("no value", r"line 4: expected a name, a tab and a value"),
    ("digest", r"the file is damaged \(its content does not match the digest on its last line\)"),
])
def test_a_weights_file_that_is_not_whole_is_refused(drv, tmp_path, damage, fault):
    path = tmp_path / "weights.nml"
    drv.saveParameters(str(path))
    text = path.read_text()
    body = text.splitlines()[:-1]  # without the digest line
    names = [ln.split("\t")[0] for ln in body[1:]]
    assert names[:4] == ["N-H0", "O-H0", "D2-H0", "D3-H0"]
    if damage == "cut after 5 parameters":
        _rewrite(path, body[:6])
    elif damage == "cut inside the last line":
        path.write_text(text[:text.rindex("\n# sha256")][:-3])
    elif damage == "empty":
        path.write_text("")
    elif damage == "name twice":
        _rewrite(path, body[:3] + ["N-H0\t0.5"] + body[3:])
    elif damage == "unknown name":
        _rewrite(path, body[:2] + ["Xe-H0\t0.5"] + body[2:])
    elif damage in ("nan", "inf", "beyond a double", "no value"):
        bad = {"nan": "nan", "inf": "-inf", "beyond a double": "1e999", "no value": ""}[damage]
        _rewrite(path, body[:3] + ["D2-H0\t" + bad] + body[4:])
    else:
        path.write_text(text.replace(body[3], body[3][:-1] + ("1" if body[3][-1] != "1" else "2")))
    before = values(drv)
    with pytest.raises(ValueError, match=re.escape(str(path)) + ".*" + fault):
        drv.loadParameters(str(path))
    assert values(drv) == before


def test_a_whole_file_without_digest_line_is_read(drv, tmp_path):
    """Files written before they carried a digest are read with the same
    checks; a digest line that no longer reads as one is a comment."""
    path = tmp_path / "weights.nml"
    drv.saveParameters(str(path))
    want = drv.parameterItems()
    lines = path.read_text().splitlines()
    drv.loadParameters([0.0] * 9)
    _rewrite(path, lines[:-1])
    drv.loadParameters(str(path))
    assert drv.parameterItems() == want
    drv.loadParameters([0.0] * 9)
    _rewrite(path, lines[:-1] + ["#" + lines[-1][2:]])
    drv.loadParameters(str(path))
    assert drv.parameterItems() == want


def test_weights_file_errors_of_the_system_are_file_errors(drv, tmp_path):
    with pytest.raises(FileNotFoundError):
        drv.loadParameters(str(tmp_path / "missing.nml"))
    with pytest.raises(FileNotFoundError):
        drv.saveParameters(str(tmp_path / "no" / "weights.nml"))
    with pytest.raises(IsADirectoryError):
        drv.loadParameters(str(tmp_path))
    with pytest.raises(ValueError, match="null byte"):
        drv.saveParameters(str(tmp_path / "a\0b"))
    assert os.listdir(tmp_path) == []


def test_a_mapping_that_leaves_weights_unset_warns_and_names_them(drv):
    items = drv.parameterItems()
    names = [n for n, _ in items]
    given = {names[0]: 1.25, names[3]: -0.5}
    with pytest.warns(UserWarning, match="leave 7 of the 9 weights of the model set unchanged: "
                      + re.escape(", ".join(n for n in names if n not in given))) as caught:
        drv.loadParameters(given)
    assert len(caught) == 1
    assert drv.parameterItems() == [(n, given.get(n, v)) for n, v in items]
    # turned into an error, the warning comes before anything changes
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            drv.loadParameters({names[0]: 9.0})
        assert drv.parameterItems()[0] == (names[0], 1.25)
        drv.loadParameters(dict(items))  # a whole mapping says nothing
    assert drv.parameterItems() == items


def test_trainbase_warns_of_an_initial_mapping_that_leaves_weights_unset(drv):
    name = drv.parameterNames[0]
    with pytest.warns(UserWarning, match="leave 8 of the 9 weights"):
        qxprograms.trainbase(drv, winit={name: 0.5}, epochs=1)


def test_a_save_that_fails_leaves_the_old_file_whole(lib, tmp_path):
    """The write fails half way (the file size limit): the file saved before
    is untouched and no temporary file is left beside it."""
    target = tmp_path / "weights.nml"
    with DriverMultiDyn(lib) as d:
        d.saveParameters(str(target))
    before = target.read_bytes()
    code, answer, err = files.run_child("save-limited", "weights", target, 200, lib)
    assert code == 0, err
    assert answer["error"] == "OSError"
    assert target.read_bytes() == before
    assert answer["files"] == [target.name]
