"""The files of a model set read back whole or not at all: the parameter
file (weights) and the compiled library.  Both are written through a
temporary file renamed over the target; a weights file that is cut, names a
parameter twice or not at all, or holds a value that is no finite number is
refused and leaves the parameters as they were; a library is loaded only
when it is exactly as the container recorded it, and only after every table
the loader reads was found inside it."""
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
    path.write_bytes("".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape"))


@pytest.mark.parametrize("damage,fault", [
    ("cut after 5 parameters", r"4 of the 9 parameters of the model set are not in the file: \""),
    ("cut inside the last line", r"line 10: the line has no end: the file was cut short"),
    ("empty", r"9 of the 9 parameters .* are not in the file"),
    ("name twice", r"line 4: the parameter \"N-H0\" is given twice \(first on line 2\)"),
    ("unknown name", r"line 3: the model set has no parameter \"Xe-H0\""),
    # the name quoted as the interpreter quotes such bytes in file names
    ("name not UTF-8", "line 3: the model set has no parameter \"X\udcb3e-H0\""),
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
    elif damage == "name not UTF-8":
        _rewrite(path, body[:2] + ["X\udcb3e-H0\t0.5"] + body[2:])
    elif damage in ("nan", "inf", "beyond a double", "no value"):
        bad = {"nan": "nan", "inf": "-inf", "beyond a double": "1e999", "no value": ""}[damage]
        _rewrite(path, body[:3] + ["D2-H0\t" + bad] + body[4:])
    else:
        path.write_text(text.replace(body[3], body[3][:-1] + ("1" if body[3][-1] != "1" else "2")))
    before = values(drv)
    with pytest.raises(ValueError, match=re.escape(str(path)) + ".*" + fault):
        drv.loadParameters(str(path))
    assert values(drv) == before


def test_refusals_name_a_file_in_a_folder_whose_name_is_not_utf8(lib, drv, tmp_path):
    folder = tmp_path / "d\udce9mo"
    folder.mkdir()
    weights = folder / "weights.nml"
    drv.saveParameters(str(weights))
    weights.write_bytes(weights.read_bytes().replace(b"\t", b"\t1", 1))
    before = values(drv)
    with pytest.raises(ValueError, match=re.escape(str(weights)) + ": the file is damaged"):
        drv.loadParameters(str(weights))
    assert values(drv) == before
    library = folder / "set.so"
    library.write_bytes(open(lib, "rb").read()[:-1000])
    with pytest.raises(ValueError, match=re.escape(str(library))):
        DriverMultiDyn(str(library))


def test_a_whole_file_without_digest_line_is_read(drv, tmp_path):
    """Files written before they carried a digest are read with the same
    checks."""
    path = tmp_path / "weights.nml"
    drv.saveParameters(str(path))
    want = drv.parameterItems()
    lines = path.read_text().splitlines()
    drv.loadParameters([0.0] * 9)
    _rewrite(path, lines[:-1])
    drv.loadParameters(str(path))
    assert drv.parameterItems() == want
    # written under a locale whose decimal mark is a comma (the writer of
    # those files used printf's number form, which follows the locale)
    drv.loadParameters([0.0] * 9)
    _rewrite(path, lines[:1] + [ln.replace(".", ",") for ln in lines[1:-1]])
    assert "," in path.read_text()
    drv.loadParameters(str(path))
    assert drv.parameterItems() == want


def test_a_file_whose_line_ends_became_cr_lf_is_read_and_its_digest_checked(drv, tmp_path):
    """Carried through a tool that ends lines with CR LF, the file is read
    as written; its digest still tells a changed value."""
    path = tmp_path / "weights.nml"
    drv.saveParameters(str(path))
    want = drv.parameterItems()
    data = path.read_bytes()
    path.write_bytes(data.replace(b"\n", b"\r\n"))
    drv.loadParameters([0.0] * 9)
    drv.loadParameters(str(path))
    assert drv.parameterItems() == want
    lines = data.decode().splitlines()
    name, value = lines[3].split("\t")
    lines[3] = name + "\t" + repr(float(value) + 1.0)
    path.write_bytes("".join(line + "\r\n" for line in lines).encode())
    with pytest.raises(ValueError, match=re.escape(str(path)) + ": the file is damaged"):
        drv.loadParameters(str(path))
    assert drv.parameterItems() == want


@pytest.mark.parametrize("seal", [
    lambda line: "#" + line[2:],                       # its blank lost
    lambda line: line.replace("sha256", "sha2\x8f6"),  # a letter damaged
    lambda line: line[:-1],                            # its digest one digit short
    lambda line: line + " ",                           # lengthened
])
def test_a_damaged_digest_line_does_not_make_the_file_one_without_digest(drv, tmp_path, seal):
    """The digest line damaged together with a value: the file is refused,
    not read as a file written before files carried a digest (those end
    with a parameter line)."""
    path = tmp_path / "weights.nml"
    drv.saveParameters(str(path))
    lines = path.read_text().splitlines()
    name, value = lines[3].split("\t")
    lines[3] = name + "\t" + repr(float(value) + 1.0)
    _rewrite(path, lines[:-1] + [seal(lines[-1])])
    before = values(drv)
    with pytest.raises(ValueError, match=re.escape(str(path)) + ", line 11: the digest line is damaged"):
        drv.loadParameters(str(path))
    assert values(drv) == before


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


@pytest.mark.parametrize("value, error", [("x", ValueError), (None, TypeError), ([1.0], TypeError)])
def test_a_value_that_is_no_number_is_refused_as_in_a_list(drv, value, error):
    """By name or by position, a value that gives no number raises the
    interpreter's own error and changes nothing; a text of a number is
    read in both."""
    items = drv.parameterItems()
    for given in ({items[0][0]: value}, [value] + [v for _, v in items[1:]]):
        with pytest.raises(error):
            drv.loadParameters(dict(items, **given) if isinstance(given, dict) else given)
        assert drv.parameterItems() == items
    drv.loadParameters(dict(items, **{items[0][0]: "1.5"}))
    assert drv.parameterItems()[0] == (items[0][0], 1.5)


def test_trainbase_warns_of_an_initial_mapping_that_leaves_weights_unset(drv):
    name = drv.parameterNames[0]
    with pytest.warns(UserWarning, match="leave 8 of the 9 weights"):
        qxprograms.trainbase(drv, winit={name: 0.5}, epochs=1)


@pytest.mark.parametrize("kind", ["weights", "library"])
def test_a_save_that_fails_leaves_the_old_file_whole(lib, tmp_path, kind):
    """The write fails half way (the file size limit): the file saved before
    is untouched and no temporary file is left beside it."""
    if kind == "weights":
        target = tmp_path / "weights.nml"
        with DriverMultiDyn(lib) as d:
            d.saveParameters(str(target))
        source, limit = lib, 200
    else:
        target = tmp_path / "set.so"
        shutil.copy(lib, target)
        source = tmp_path / "linked.bin"
        with open(lib, "rb") as f:
            source.write_bytes(f.read()[:-117])  # the linker's image alone
        limit = 4096
    before = target.read_bytes()
    code, answer, err = files.run_child("save-limited", kind, target, limit, source)
    assert code == 0, err
    assert answer["error"] == "OSError"
    assert target.read_bytes() == before
    assert set(answer["files"]) == {target.name} | ({source.name} if kind == "library" else set())


# ---- libraries ------------------------------------------------------------------------

def test_the_library_carries_its_size_and_digest(lib):
    data = open(lib, "rb").read()
    match = re.fullmatch(rb"(.*)\n#ferrix model-set size=(\d{20}) sha256=([0-9a-f]{64})\n", data, re.S)
    assert match
    image = data[:int(match.group(2))]
    assert image[:4] == b"\x7fELF" and len(image) + 117 == len(data)
    assert match.group(3).decode() == hashlib.sha256(image).hexdigest()


@pytest.mark.parametrize("damage,fault", [
    ("no record", "carries no record of its size and digest, so it is not a model-set library"),
    ("cut", "carries no record of its size and digest"),
    ("lengthened", "where its record says"),
    ("one bit", "does not match its recorded SHA-256: the file is damaged"),
    ("record", "its record of size and digest is damaged"),
    ("header", "it is not an ELF shared library"),
])
def test_a_library_that_is_not_as_recorded_is_refused(lib, tmp_path, damage, fault):
    data = open(lib, "rb").read()
    image, record = data[:-117], data[-117:]
    bad = {"no record": image, "cut": data[:len(data) // 2], "lengthened": image + b"\0" + record,
           "one bit": image[:5000] + bytes([image[5000] ^ 4]) + image[5001:] + record,
           "record": data[:-90] + b"x" + data[-89:], "header": b"\x7fELG" + data[4:]}[damage]
    path = tmp_path / "set.so"
    path.write_bytes(bad)
    with pytest.raises(ValueError, match="cannot load the model-set library " + re.escape(str(path)) + ": .*"
                       + re.escape(fault)):
        DriverMultiDyn(str(path))


def test_libraries_built_before_they_carried_a_record_are_refused_with_what_to_do(lib, tmp_path):
    path = tmp_path / "old.so"
    path.write_bytes(open(lib, "rb").read()[:-117])
    with pytest.raises(ValueError, match="must be built again"):
        qxprograms.loadbase(str(path))


def test_damaged_files_are_refused_or_read_identical(lib, tmp_path):
    """Seeded cuts and one-bit flips of a library and of a weights file,
    tried in a child process: no signal, nothing read differently, and a
    refused weights file leaves the parameters as they were."""
    weights = tmp_path / "weights.nml"
    with DriverMultiDyn(lib) as d:
        setRandSeed(8)
        d.train(C.TR_S_INIT_PARAM)
        d.saveParameters(str(weights))
    code, libs, err = files.run_child("damage-library", lib, 2024, 300)
    assert code == 0, "the child ended with %d: %s" % (code, err)
    assert libs["files"] == 300 and libs["different"] == 0
    assert libs["refused"] + libs["identical"] == 300 and libs["cut"] > 100 and libs["flip"] > 100
    code, nml, err = files.run_child("damage-weights", lib, weights, 2024, 2000)
    assert code == 0, "the child ended with %d: %s" % (code, err)
    assert nml["files"] == 2000 and nml["different"] == 0 and nml["changed on refusal"] == 0
    assert nml["refused"] + nml["identical"] == 2000 and nml["refused"] > 1500


CRAFTED = {
    "sound": {},
    "no model function": {"fn": "0"},
    "no parameter map": {"map": "0"},
    "no slot names": {"slot_names": "0"},
    "unterminated metadata": {"meta": '"mark", "crafted"'},
    "unterminated parameter names": {"param_names": '"w"'},
    "more models than tables": {"nmodel": "4"},
    "other layout": {"abi": "2"},
    # texts that are not UTF-8, and a loader's error that names such a symbol
    "name not UTF-8": {"mname": r'"m\xff"'},
    "SMILES not UTF-8": {"smiles": r'"C\xff"'},
    "parameter name not UTF-8": {"pname": r'"w\xff"', "param_names": r'"w\xff", 0'},
    "output name not UTF-8": {"output": r'"o\xff"'},
    "metadata not UTF-8": {"meta": r'"mark", "c\xff", 0, 0'},
    "undefined symbol not UTF-8": {"extra": r'extern int fx_gone __asm__("fx\xff"); int fx_use(void) { return fx_gone; }'},
}


def test_crafted_libraries_are_refused_without_a_crash(tmp_path):
    libs = [files.crafted_library(tmp_path, name.replace(" ", "_"), **faults) for name, faults in CRAFTED.items()]
    code, answers, err = files.run_child("load", *libs)
    assert code == 0, "the child ended with %d: %s" % (code, err)
    got = dict(zip(CRAFTED, answers))
    assert got.pop("sound") == ["loaded", [0.5]]
    expected = {
        "no model function": "model 1 has no model function",
        "no parameter map": "model 1 has no parameter map",
        "no slot names": "model 1 has no slot names",
        "unterminated metadata": "damaged metadata (the table is not terminated)",
        "unterminated parameter names": "damaged model-set table ferrix_set_param_names",
        "more models than tables": "damaged model-set table ferrix_set_fn (fewer items than the set counts)",
        "other layout": "model-set layout 2 is not supported",
        "name not UTF-8": "model 1: damaged name or SMILES",
        "SMILES not UTF-8": "model 1: damaged name or SMILES",
        "parameter name not UTF-8": "damaged parameter names",
        "output name not UTF-8": "damaged output name",
        "metadata not UTF-8": "damaged metadata",
        "undefined symbol not UTF-8": r"undefined symbol: fx\xff",
    }
    for name, (what, text) in got.items():
        assert what == "refused" and expected[name] in text, (name, text)
        assert os.path.splitext(os.path.basename(libs[list(CRAFTED).index(name)]))[0] in text, (name, text)
