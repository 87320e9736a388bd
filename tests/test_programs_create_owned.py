"""Model-set creation writes over or empties only what an earlier creation
made: its library and its model folder.  A file or folder of the caller's at
one of those names is refused by name before anything is made, and left as
it is."""
import io
import os
import shutil
import sys
from pathlib import Path

import pytest

import ferrix
from korvel.core import qxprograms
from ferrix import ferrixconst as C
from programs_support import set_copy, tree

ATOMS = ["C", "N", "O"]
ROWS = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"], ["m3", "CC(=O)O", "1.2"]]
MARK = ".korvel-model-folder"

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX file kinds")


def create(out, **kw):
    kw.setdefault("writer", io.StringIO())
    return qxprograms.createmodeltrainingbase([list(r) for r in ROWS], outputdir=str(out), modulename="Data",
                                              atoms=ATOMS, hidden=1, fanprogress=False, **kw)


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """A library as creation publishes it."""
    lib, _ = create(tmp_path_factory.mktemp("made") / "out")
    return Path(lib)


def _users_folder(out, lib):
    (out / "data" / "raw").mkdir(parents=True)
    (out / "data" / "raw" / "m.txt").write_text("precious\n")
    (out / "data" / "notes.txt").write_text("mine\n")
    return "model folder", out / "data", "holds what no creation made (notes.txt, raw)"


def _many_files(out, lib):
    (out / "data").mkdir(parents=True)
    for k in range(5):
        (out / "data" / ("r%d.csv" % k)).write_text("x\n")
    return "model folder", out / "data", "holds what no creation made (r0.csv, r1.csv, r2.csv and 2 more)"


def _file_for_folder(out, lib):
    (out).mkdir()
    (out / "data").write_text("a file named as the model folder\n")
    return "model folder", out / "data", "is a file, not a folder"


def _link_to_a_folder(out, lib):
    elsewhere = out.parent / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "kept.txt").write_text("mine\n")
    out.mkdir()
    os.symlink(str(elsewhere), str(out / "data"))
    return "model folder", out / "data", "is a symbolic link, not a folder"


def _text_library(out, lib):
    out.mkdir()
    (out / "data.so").write_text("lib\n")
    return "library", out / "data.so", "is a file, not a model-set library"


def _other_elf_library(out, lib):
    # An ELF shared library all the same, naming the set's tables (the
    # loader looks them up), but defining none of them.
    out.mkdir()
    engine = Path(ferrix._ferrixtrain.__file__)
    shutil.copy(str(engine), str(out / "data.so"))
    return "library", out / "data.so", "is a file, not a model-set library"


def _folder_for_library(out, lib):
    (out / "data.so").mkdir(parents=True)
    (out / "data.so" / "inside.txt").write_text("mine\n")
    return "library", out / "data.so", "is a folder, not a model-set library"


def _link_to_a_library(out, lib):
    out.mkdir()
    os.symlink(str(lib), str(out / "data.so"))
    return "library", out / "data.so", "is a symbolic link, not a model-set library"


@pytest.mark.parametrize("make", [_users_folder, _many_files, _file_for_folder, _link_to_a_folder, _text_library,
                                  _other_elf_library, _folder_for_library, _link_to_a_library],
                         ids=lambda f: f.__name__.strip("_"))
def test_what_no_creation_made_is_refused_and_left_as_it_is(tmp_path, library, make):
    """The model folder was emptied and the library replaced whatever they
    were: a folder of the user's named as the model folder lost its files,
    a file of the library's name was replaced."""
    out = tmp_path / "out"
    role, path, what = make(out, library)
    before = tree(tmp_path)
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(out)
    assert str(e.value) == (
        "the model set 'data' cannot be written into the folder %r: its %s %s %s; it was left as it is: move or "
        "rename it, or write the set into another folder" % (str(out), role, path, what))
    # nothing made, emptied or replaced, no lock left behind
    assert tree(tmp_path) == before


def _users_source(src, elsewhere):
    (src / "m2.c").write_text("my own C file\n")
    return src / "m2.c", "is a file, not the source of model 2 a creation wrote"


def _link_to_a_users_file(src, elsewhere):
    # The writer writes a link's target: a file of the user's anywhere.
    os.symlink(str(elsewhere / "thesis.txt"), str(src / "m1.c"))
    return src / "m1.c", "is a symbolic link, not the source of model 1 a creation wrote"


def _folder_for_a_source(src, elsewhere):
    (src / "m3.c").mkdir()
    (src / "m3.c" / "inside.txt").write_text("mine\n")
    return src / "m3.c", "is a folder, not the source of model 3 a creation wrote"


def _another_models_source(src, elsewhere):
    (src / "m1.c").write_text("/* ferrix model 12 */\n")
    return src / "m1.c", "is a file, not the source of model 1 a creation wrote"


@pytest.mark.parametrize("make", [_users_source, _link_to_a_users_file, _folder_for_a_source, _another_models_source],
                         ids=lambda f: f.__name__.strip("_"))
def test_a_source_folder_given_keeps_what_no_creation_wrote(tmp_path, make):
    """The sources were written into the caller's `tempdir` over whatever
    had their names, and through a link into the file it leads to."""
    src, elsewhere, out = tmp_path / "src", tmp_path / "elsewhere", tmp_path / "out"
    src.mkdir()
    elsewhere.mkdir()
    (elsewhere / "thesis.txt").write_text("precious\n")
    (src / "notes.txt").write_text("m1 m2\n")
    path, what = make(src, elsewhere)
    before = tree(tmp_path)
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(out, tempdir=str(src))
    assert str(e.value) == (
        "the model set 'data' cannot be written into the folder %r: its source folder's %s %s; it was left as it "
        "is: move or rename it, or write the set into another folder" % (str(out), path, what))
    assert tree(tmp_path) == before


def test_a_source_folder_given_takes_the_sources_a_creation_wrote(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "m10.c").write_text("a file of a name no model of the set has\n")
    lib, _ = create(tmp_path / "out", tempdir=str(src))
    first = (src / "m1.c").read_text()
    assert first.startswith("/* ferrix model 1") and (src / "m10.c").read_text().startswith("a file")
    lib, _ = create(tmp_path / "out", tempdir=str(src), modeltemplate="m%d")
    assert (src / "m1.c").read_text() == first and ferrix._ferrixtrain.isModelSetLibrary(lib)


def _earlier_library(lib):
    return lib.read_bytes()


def _library_before_records(lib):
    # Made before libraries carried the record of their size and digest.
    data = lib.read_bytes()
    return data[:data.rindex(b"\n#ferrix model-set size=")]


def _damaged_library(lib):
    data = bytearray(lib.read_bytes())
    data[len(data) // 2] ^= 0xFF
    return bytes(data)


@pytest.mark.parametrize("earlier", [_earlier_library, _library_before_records, _damaged_library],
                         ids=["published", "before records", "damaged"])
def test_an_earlier_creations_library_is_replaced(tmp_path, library, earlier):
    out = tmp_path / "out"
    out.mkdir()
    (out / "data.so").write_bytes(earlier(library))
    lib, _ = create(out)
    assert lib == str(out / "data.so") and ferrix._ferrixtrain.isModelSetLibrary(lib)
    with qxprograms.loadbase(lib, io.StringIO()) as driver:
        assert len(driver.modelNumbers) == 3


def test_an_earlier_creations_model_folder_is_emptied_and_marked(tmp_path):
    """One left empty by earlier creations (those of the C formats, before
    folders were marked) is taken; one a creation marked is emptied of what
    a creation wrote there, its hidden names kept."""
    out = tmp_path / "out"
    (out / "data").mkdir(parents=True)
    (out / "data" / ".hidden").write_text("x")
    create(out)
    assert sorted(os.listdir(str(out / "data"))) == [".hidden", MARK]
    mf, datafile, _ = create(out, savingformat=C.SF_NML)
    assert sorted(os.listdir(mf)) == [".hidden", MARK, "data.csv", "m1.nml", "m2.nml", "m3.nml"]
    create(out, savingformat=C.SF_XML)
    assert sorted(os.listdir(mf)) == [".hidden", MARK, "data.csv", "m1.xml", "m2.xml", "m3.xml"]


def test_a_set_lock_holds_off_creation_until_released(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    with qxprograms.SetLock(str(out), "Data") as lock:
        with pytest.raises(qxprograms.QXProgramError, match="is being written by another creation or training "
                                                            r"\(in this process\)"):
            create(out)
        assert os.listdir(str(out)) == ["data.lock"]
        lock.release()
        lib, _ = create(out)
    assert os.path.exists(lib) and not (out / "data.lock").exists()
    with pytest.raises(FileNotFoundError):
        qxprograms.SetLock(str(tmp_path / "missing"), "Data")


def earlier_versions_folder(out, fmt, **kw):
    """A model folder as creations left it before they marked it: what a
    creation writes, no mark."""
    create(out, savingformat=fmt, **kw)
    (out / "data" / MARK).unlink()
    return out / "data"


@pytest.mark.parametrize("fmt, kw", [
    (C.SF_XML, {}),
    (C.SF_NML, {}),
    (C.SF_XML, {"csvfile": "table.csv", "modeltemplate": "model%d", "unit": "unit.xml"}),
    (C.SF_CCODEMULTI, {"unit": "u.nml", "sources": True}),
], ids=["XML", "NML", "own names", "C sources"])
def test_an_earlier_versions_model_folder_is_made_again(tmp_path, fmt, kw):
    """Refused as holding what no creation made (data.csv, m1.xml, ...)."""
    out = tmp_path / "out"
    kw = dict(kw)
    if kw.pop("unit", None):
        kw["unitfilename"] = str(out / "data" / "unit.xml")
    if kw.pop("sources", False):
        (out / "data").mkdir(parents=True)
        kw["tempdir"] = str(out / "data")
    folder = earlier_versions_folder(out, fmt, **kw)
    made = sorted(os.listdir(str(folder)))
    assert len(made) >= 4
    create(out, savingformat=fmt, **kw)
    assert sorted(os.listdir(str(folder))) == sorted(made + [MARK])


def _users_notes(folder):
    (folder / "notes.txt").write_text("mine\n")
    return "notes.txt"


def _users_model_file(folder):
    (folder / "m2.xml").write_text("<my own notes/>\n")
    return "m2.xml"


def _users_data_file(folder):
    (folder / "data.csv").write_text("Name;Value\n")
    return "data.csv"


def _folder_at_a_models_name(folder):
    (folder / "m3.xml").unlink()
    (folder / "m3.xml").mkdir()
    return "m3.xml"


def _link_at_a_models_name(folder):
    target = folder.parent / "elsewhere.xml"
    (folder / "m1.xml").rename(target)
    os.symlink(str(target), str(folder / "m1.xml"))
    return "m1.xml"


def _number_no_model_has(folder):
    shutil.copy(str(folder / "m1.xml"), str(folder / "m01.xml"))
    shutil.copy(str(folder / "m1.xml"), str(folder / "m0.xml"))
    return "m0.xml, m01.xml"


def _other_formats_model(folder):
    (folder / "m1.nml").write_text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<network ")
    return "m1.nml"


@pytest.mark.parametrize("make", [_users_notes, _users_model_file, _users_data_file, _folder_at_a_models_name,
                                  _link_at_a_models_name, _number_no_model_has, _other_formats_model],
                         ids=lambda f: f.__name__.strip("_"))
def test_an_earlier_versions_folder_holding_anything_else_is_refused(tmp_path, make):
    out = tmp_path / "out"
    folder = earlier_versions_folder(out, C.SF_XML)
    names = make(folder)
    before = tree(tmp_path)
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(out, savingformat=C.SF_XML)
    assert "its model folder %s holds what no creation made (%s)" % (folder, names) in str(e.value)
    assert tree(tmp_path) == before


# A model folder a creation marked is the creation's, not everything in it:
# the files a creation writes there go, anything else is refused by name.
PAIRS = [(C.SF_XML, C.SF_XML), (C.SF_CCODEMULTI, C.SF_CCODEMULTI), (C.SF_XML, C.SF_CCODEMULTI),
         (C.SF_CCODEMULTI, C.SF_XML), (C.SF_NML, C.SF_XML)]
PAIR_IDS = ["XML-XML", "C-C", "XML-C", "C-XML", "NML-XML"]
MADE = {C.SF_XML: ["data.csv", "m1.xml", "m2.xml", "m3.xml"], C.SF_NML: ["data.csv", "m1.nml", "m2.nml", "m3.nml"],
        C.SF_CCODEMULTI: []}


@pytest.fixture(scope="module")
def marked_sets(tmp_path_factory):
    """The output folder of one creation of each format, to copy."""
    made = {}
    for fmt in MADE:
        out = tmp_path_factory.mktemp("marked") / "out"
        create(out, savingformat=fmt)
        assert sorted(os.listdir(str(out / "data"))) == sorted([MARK] + MADE[fmt])
        made[fmt] = out
    return made


def marked_folder(tmp_path, marked_sets, fmt):
    return set_copy(tmp_path, marked_sets, fmt)


def _a_folder(folder):
    (folder / "mydir").mkdir()
    (folder / "mydir" / "in.txt").write_text("mine\n")
    return "mydir"


def _a_link(folder):
    (folder.parent / "thesis.txt").write_text("precious\n")
    os.symlink(str(folder.parent / "thesis.txt"), str(folder / "thesis"))
    return "thesis"


def _a_dead_link(folder):
    os.symlink(str(folder.parent / "gone.txt"), str(folder / "later"))
    return "later"


def _a_pipe(folder):
    os.mkfifo(str(folder / "feed"))
    return "feed"


def _a_build_folder_kept(folder):
    # A compilation's build folder kept on request bears no mark: the user's.
    (folder / "ferrix-build-1-abcdefgh").mkdir()
    (folder / "ferrix-build-1-abcdefgh" / "modelset.c").write_text("int x;\n")
    return "ferrix-build-1-abcdefgh"


# The user's entries of an earlier version's folder, and more kinds of them.
@pytest.mark.parametrize("make", [_users_notes, _a_folder, _a_link, _a_dead_link, _a_pipe, _users_model_file,
                                  _users_data_file, _a_build_folder_kept],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("earlier, fmt", PAIRS, ids=PAIR_IDS)
def test_a_marked_model_folder_keeps_what_no_creation_made(tmp_path, marked_sets, earlier, fmt, make):
    """The creation's mark in the folder was taken for everything in it: the
    user's files, folders and links went with the earlier set, without a
    word, and a file of theirs at a model's or the data file's name was
    replaced."""
    out = marked_folder(tmp_path, marked_sets, earlier)
    name = make(out / "data")
    before = tree(tmp_path)
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(out, savingformat=fmt)
    assert str(e.value) == (
        "the model set 'data' cannot be written into the folder %r: its model folder %s holds what no creation "
        "made (%s); it was left as it is: move or rename it, or write the set into another folder"
        % (str(out), out / "data", name))
    assert tree(tmp_path) == before


def _nothing_more(folder):
    pass


def _hidden_names(folder):
    (folder / ".notes").write_text("mine\n")
    (folder / ".cache").mkdir()
    (folder / ".cache" / "in.txt").write_text("mine\n")


def _a_dead_build_folder(folder):
    # What a compilation killed midway leaves in its source folder: marked,
    # its lock held by no process.
    build = ferrix._ferrixnet.ScratchFolder(str(folder), "ferrix-build-")
    build.release()
    with open(os.path.join(build.path, "chunk0.c"), "w") as f:
        f.write("int x;\n")
    return os.path.basename(build.path)


@pytest.mark.parametrize("extra", [_nothing_more, _hidden_names, _a_dead_build_folder],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("earlier, fmt", PAIRS, ids=PAIR_IDS)
def test_a_marked_model_folder_of_a_creations_files_is_made_again(tmp_path, marked_sets, earlier, fmt, extra):
    out = marked_folder(tmp_path, marked_sets, earlier)
    extra(out / "data")
    hidden = {k: v for k, v in tree(out / "data").items() if k.startswith(".")}
    create(out, savingformat=fmt)
    assert sorted(n for n in os.listdir(str(out / "data")) if not n.startswith(".")) == MADE[fmt]
    assert {k: v for k, v in tree(out / "data").items() if k.startswith(".")} == hidden
    if MADE[fmt]:
        assert (out / "data" / "m1.xml").read_text().startswith("<?xml")


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_CCODEMULTI], ids=["XML", "C"])
def test_what_comes_into_the_model_folder_during_a_creation_stays(tmp_path, marked_sets, fmt):
    """The folder was emptied whole at the end of the run: a file written
    into it after the check went too."""
    out = marked_folder(tmp_path, marked_sets, fmt)

    def callback(*args):
        if not (out / "data" / "notes.txt").exists():
            (out / "data" / "notes.txt").write_text("written while the set was made\n")

    create(out, savingformat=fmt, callback=callback)
    assert (out / "data" / "notes.txt").read_text() == "written while the set was made\n"
    assert sorted(os.listdir(str(out / "data"))) == sorted([MARK, "notes.txt"] + MADE[fmt])
