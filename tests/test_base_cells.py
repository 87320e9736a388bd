"""Cells of a base that would swallow, cut or shift rows, as every reader of
bases meets them: a name or SMILES holding a line end (a quote that took the
rows below into its cell) or a tab, a SMILES holding a blank (the molecule
would end there), a line of other cells than the title line however its
columns are chosen; and what is no fault: an empty last title, a number in a
workbook's name cell."""
import io
import re

import pytest

from ferrix import ferrixconst as C
from ferrix.datareader.excelsource import dataiterator
from korvel.core import qxprograms


def through_lists(path, **kw):
    return qxprograms.dataiterator2lists(dataiterator(str(path), **kw), [0, 1, 2])[1]


def through_creation(path, **kw):
    """(name, SMILES, target) of each model of the set made of the file."""
    out = path.parent / "out"
    qxprograms.createmodeltrainingbase(dataiterator(str(path), **kw), "b", str(out), modulename="b", hidden=1,
                                       writer=io.StringIO(), fanprogress=False, savingformat=C.SF_XML)
    with open(str(out / "b" / "data.csv")) as f:
        targets = [float(line.split(";")[1]) for line in list(f)[1:]]
    models = [(out / "b" / ("m%d.xml" % k)).read_text() for k in range(1, len(targets) + 1)]
    return [(re.search('name="([^"]*)"', text).group(1), re.search('smiles="([^"]*)"', text).group(1), target)
            for text, target in zip(models, targets)]


def through_analysis(path, **kw):
    res = qxprograms.analysebase(filename=str(path), titlesfirst=True, **kw)
    if res[16]:
        raise qxprograms.QXProgramError(res[16][0])
    return list(zip(res[9], res[10]))


READERS = [through_lists, through_creation, through_analysis]


# Each file's fault begins on line 3; `read` is what a reader made of it.
CELLS = [
    # a quote opening the name took the next rows into it, up to the quote
    # of 2"-x, and read the SMILES and target of that row
    ('ethanol;CCO;1.1\n"open;CCO;0.5\npropanol;CCCO;0.6\n2"-x;CCCCO;0.7\nbutane;CCCC;2.0\n',
     "the name holds 2 line ends (in a file of delimited cells, a '\"' opens a cell that only the next '\"' closes",
     "open;CCO;0.5\npropanol;CCCO;0.6\n2-x"),
    ('ethanol;CCO;1.1\npropanol;"CCC\nO";0.6\n', "the SMILES holds a line end", "propanol"),
    # the blank ended the molecule: ethane and benzene were trained
    ("ethanol;CCO;1.1\nx;CC O;0.6\n", "the SMILES 'CC O' holds a blank: a SMILES ends at its first blank or tab, so "
                                      "'CC' would be read in its place", "x"),
    ("ethanol;CCO;1.1\nx;c1ccccc1 Cl;0.6\n", "so 'c1ccccc1' would be read in its place", "x"),
    ("ethanol;CCO;1.1\nx;CC\tO;0.6\n", "the SMILES 'CC\\tO' holds a tab", "x"),
    # shifts the columns of the prediction's output
    ("ethanol;CCO;1.1\na\tb;CCO;0.6\n", "the name 'a\\tb' holds a tab, which would shift the columns", "a\tb"),
]


@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("text, words, read", CELLS, ids=[c[1][:22] for c in CELLS])
def test_a_cell_that_would_swallow_cut_or_shift_rows_is_refused_by_its_line(tmp_path, reader, text, words, read):
    path = tmp_path / "b.csv"
    path.write_text("Name;SMILES;logS\n" + text)
    with pytest.raises(qxprograms.QXProgramError) as e:
        reader(path)
    said = str(e.value)
    assert words in said
    # named by the line it begins on, the name only when it is not the fault
    if reader is through_analysis:
        assert said.startswith("Unreadable row 1 (line 3 of the file): ")
    else:
        assert said.startswith("line 3 of the base" + ("" if "name" in words else ", model %s" % read))
    assert "\n" not in said and "\t" not in said


# A quote opening a cell that is neither the name nor the SMILES took the
# rows below into it, up to the quote of ref 3": the row was read with the
# target of the last line it took, the others lost.
SWALLOWING = 'Name;SMILES;Note;logS\nethanol;CCO;"see;1.1\npropanol;CCCO;x;0.6\nbutanol;CCCCO;ref 3";0.7\n'


@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("choice", [{}, dict(datafmt=[1, 2, 4]), dict(indexes=[0, 1, 3])], ids=str)
@pytest.mark.parametrize("text, said", [
    (SWALLOWING, "line 2 of the file): the cell of column 3 holds 2 line ends and ';' after them"),
    ('Name;SMILES;"Note;logS\nethanol;CCO;;1.1\npropanol;CCCO;ref 3";0.6\nbutane;CCCC;;2.0\n',
     "line 1 of the file): the title row's cell of column 3 holds 2 line ends and ';' after them"),
], ids=["row", "title row"])
def test_a_cell_that_took_rows_in_is_refused_by_its_line_whatever_its_column(tmp_path, reader, choice, text, said):
    path = tmp_path / "b.csv"
    path.write_text(text)
    if reader is through_analysis and choice.get("indexes"):
        pytest.skip("the analysis takes no indexes")
    with pytest.raises(qxprograms.QXProgramError) as e:
        reader(path, **choice)
    if reader is through_analysis:
        assert said in str(e.value)
    else:
        line = re.search(r"line (\d+) of the file", said).group(1)
        assert str(e.value).startswith("line %s of the base" % line)
        assert said.split("): ", 1)[1] in str(e.value)
    assert "\n" not in str(e.value)


@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
def test_a_note_written_on_several_lines_is_read(tmp_path, reader):
    """A quoted cell holding line ends but none of the file's delimiter
    took no row in: a note of a spreadsheet cell, read as it is."""
    path = tmp_path / "b.csv"
    path.write_text('Name;SMILES;Note;logS\nethanol;CCO;"see\nref 3, p. 5";1.1\npropanol;CCCO;x;0.6\n')
    assert [row[:2] for row in reader(path)] == [("ethanol", "CCO"), ("propanol", "CCCO")]
    # in a workbook a cell cannot take rows in: a delimiter in it is text
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    for row in [["Name", "SMILES", "Note", "logS"], ["ethanol", "CCO", "see\nref; p. 5", 1.1]]:
        book.active.append(row)
    book.save(str(tmp_path / "b.xlsx"))
    assert [row[:2] for row in reader(tmp_path / "b.xlsx", filetype="xlsx")] == [("ethanol", "CCO")]


@pytest.mark.parametrize("reader", READERS, ids=lambda r: r.__name__)
def test_blanks_around_a_cell_are_not_part_of_it(tmp_path, reader):
    path = tmp_path / "b.csv"
    path.write_text('Name;SMILES;logS\n ethanol \t; CCO ;1.1\n"propanol\n";\tCCCO\t;0.6\n')
    assert [row[:2] for row in reader(path)] == [("ethanol", "CCO"), ("propanol", "CCCO")]


# A note holding "; 5" made the line one cell longer than the title line:
# the column chosen for the target read 5 in place of -3.75.
RAGGED = "Name;SMILES;Note;logS\nesol030;CCO;x;-1.0\nesol031;CCc1ccc(CC)cc1;see ref 3; 5;-3.75\n"


@pytest.mark.parametrize("reader", [through_lists, through_creation], ids=lambda r: r.__name__)
@pytest.mark.parametrize("choice", [dict(datafmt=[1, 2, 4]), dict(datafmt=[0, 1, 3]), dict(indexes=[0, 1, 3]),
                                    dict(datarange="A:D"), {}], ids=str)
def test_a_ragged_line_is_refused_however_the_columns_are_chosen(tmp_path, reader, choice):
    path = tmp_path / "b.csv"
    path.write_text(RAGGED)
    with pytest.raises(qxprograms.QXProgramError) as e:
        reader(path, **choice)
    if choice.get("datafmt") or choice.get("indexes"):
        assert str(e.value).startswith(
            "line 3 of the base, model esol031: the line has 5 cells and the title line 4, so the cell read as its "
            "target, ' 5', is not the target under the last title 'logS'; give each row a cell per title")
    else:
        assert str(e.value).startswith("line 3 of the base, model esol031: the ")
        assert "has 5 cells and the title " in str(e.value)
    # the lines agreeing, the same choices read the target column
    path.write_text(RAGGED.replace("see ref 3; 5", "see ref 3, 5"))
    assert [row[2] for row in reader(path, **choice)] == [-1.0, -3.75]


@pytest.mark.parametrize("titles, row, target", [
    ("Name;SMILES;logS;", "m;CCO;1.5", 1.5),
    ("Name;SMILES;logS;", "m;CCO;1.5;", 1.5),
    ("Name;SMILES;logS;;", "m;CCO;1.5; ", 1.5),
    ("Name;SMILES;logS", "m;CCO;1.5;", 1.5),
    # an untitled target column is still the target's
    ("Name;SMILES;", "m;CCO;1.5", 1.5),
    ("Name;SMILES;logP;logS;", "m;CCO;-0.3;1.5", 1.5),
    # a value under an empty last title is a cell more than there are titles
    ("Name;SMILES;logS;", "m;CCO;1.5;7", "the row has 4 cells and the title row 3, so its last cell '7' is not the "
                                         "target under the last title 'logS'"),
    ("Name;SMILES;logS;", "m;CCO", "line 2 of the base has 2 cells"),
    ("Name;SMILES;logP;logS;", "m;CCO;1.5", "the row has 3 cells and the title row 4, so its last cell '1.5'"),
])
def test_an_empty_last_title_is_no_column(tmp_path, titles, row, target):
    path = tmp_path / "b.csv"
    path.write_text("%s\n%s\n" % (titles, row))
    rows = [line.split(";") for line in path.read_text().splitlines()]
    for read in (lambda: qxprograms.dataiterator2lists(dataiterator(str(path)), [0, 1, 2])[2][0],
                 lambda: qxprograms.dataiterator2lists(rows, [0, 1, 2])[2][0],
                 lambda: through_creation(path)[0][2]):
        if isinstance(target, float):
            assert read() == target
        else:
            with pytest.raises(qxprograms.QXProgramError) as e:
                read()
            assert target in str(e.value)


def test_a_workbook_whose_name_cell_is_a_number_reads_it_as_its_text(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    for row in [["Name", "SMILES", "logS"], [101, "CCO", -0.5], ["propanol", "CCCO", -1.0], [2.5, "CCN", -0.7]]:
        book.active.append(row)
    book.save(str(tmp_path / "b.xlsx"))
    names = ["101", "propanol", "2.5"]
    assert [row[0] for row in through_lists(tmp_path / "b.xlsx", filetype="xlsx")] == names
    assert [row[0] for row in through_analysis(tmp_path / "b.xlsx", filetype="xlsx")] == names
    assert through_creation(tmp_path / "b.xlsx", filetype="xlsx") == [
        ("101", "CCO", -0.5), ("propanol", "CCCO", -1.0), ("2.5", "CCN", -0.7)]
