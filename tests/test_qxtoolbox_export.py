"""Workbook export of matrices, read back with openpyxl."""
import os
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import openpyxl
import pytest

import korvel.core.qxtoolbox as qx

SOURCE = np.array([[1.0, 1.5, 0.1], [2.0, 2.5, 0.7], [3.0, 3.5, 0.3], [4.0, 4.5, 0.9]])
PROJ = np.array([[0.5, -0.25, 0.125, 0.1],
                 [-0.25, 0.375, 0.25, -0.3],
                 [0.125, 0.25, 0.625, 0.05],
                 [0.1, -0.3, 0.05, 0.2]])
PARAMS = np.array([[1.0, 0.2, -0.7], [0.2, 2.0, 0.4], [-0.7, 0.4, 3.0]])
HEADER = ["obs", "calc", "lev", "a", "b", "c"]
LABELS = ["m1", "m2", "m3", "m4é"]


def sheets_of(path):
    """{sheet name: {(row, col): value}} with 0-based positions."""
    wb = openpyxl.load_workbook(path)
    return {ws.title: {(c.row - 1, c.column - 1): c.value for row in ws.iter_rows() for c in row
                       if c.value is not None} for ws in wb}


def block(cells, row, col, rows):
    """The cells of `rows` (a list of lists) expected from (row, col)."""
    return {(row + i, col + j): v for i, r in enumerate(rows) for j, v in enumerate(r) if v is not None}


def assert_has(cells, expected):
    assert {k: cells.get(k) for k in expected} == pytest.approx(expected)


def lower(mat):
    return [[mat[i][j] if j <= i else None for j in range(len(mat))] for i in range(len(mat))]


STATS = [[0.5, 0.475 / 3, 0.1, 0.25], [0.375, 0.8 / 3, 0.25, 0.3],
         [0.625, 0.425 / 3, 0.05, 0.25], [0.2, 0.45 / 3, 0.05, 0.3]]


def test_full_export_puts_every_block_in_its_place(tmp_path, capsys):
    path = tmp_path / "full.xlsx"
    qx.saveNpsToXl(str(path), [(SOURCE, PARAMS, PROJ)], sourceTitles=["Main", "unused", "Parameters"],
                   shortTitles=["proj", "corr"], header=HEADER, lefter=LABELS, sheets=["res_train"], minmax=2)
    assert capsys.readouterr().out == ""
    book = sheets_of(path)
    assert list(book) == ["res_train", "train_proj", "train_corr"]
    labels = ["m1", "m2", "m3", "m4e"]

    main = book["res_train"]
    expected = {(0, 0): "Main"}
    expected.update(block(main, 1, 1, [HEADER]))
    expected.update(block(main, 2, 0, [[lab] for lab in labels]))
    expected.update(block(main, 2, 1, SOURCE.tolist()))
    # leverage extremes below the matrix: largest and smallest leverage (column 2)
    expected[(7, 0)] = "leverages 2 max & 2 min"
    expected.update(block(main, 9, 1, [HEADER]))
    rows = [["m4e"] + SOURCE[3].tolist(), ["m2"] + SOURCE[1].tolist(),
            ["m3"] + SOURCE[2].tolist(), ["m1"] + SOURCE[0].tolist()]
    expected.update(block(main, 10, 0, rows))
    assert main == expected

    proj = book["train_proj"]
    top = 14  # the table continues the rows of the matrix sheet
    expected = block(proj, top, 2, [["leverage", "mean(abs(hij))", "min(abs(hij))", "max(abs(hij))"]])
    expected.update(block(proj, top + 1, 1, [[lab] for lab in labels]))
    expected.update(block(proj, top + 1, 2, STATS))
    expected[(top + 6, 0)] = "absolute 2 max & 2 min"
    expected.update(block(proj, top + 7, 0, [["m4e", "m2", "-0.3"], ["m2", "m1", "-0.25"],
                                              ["m4e", "m1", "0.1"], ["m4e", "m3", "0.05"]]))
    assert_has(proj, expected)
    assert len(proj) == len(expected)

    corr = book["train_corr"]
    expected = {(1, 0): "Parameters"}
    expected.update(block(corr, 2, 1, [["a", "b", "c"]]))
    expected.update(block(corr, 3, 0, [["a"], ["b"], ["c"]]))
    expected.update(block(corr, 3, 1, lower(PARAMS.tolist())))
    expected[(7, 0)] = "absolute 2 max & 2 min"
    expected.update(block(corr, 8, 0, [["c", "a", "-0.7"], ["b", "a", "0.2"]]))
    assert corr == expected


def test_without_labels_blocks_follow_the_matrix_and_no_column_is_lost(tmp_path, capsys):
    path = tmp_path / "plain.xlsx"
    qx.saveNpsToXl(str(path), [(SOURCE, PARAMS, PROJ)], header=HEADER, lefter=[], sheets=["s"], minmax=0)
    qx.saveNpsToXl(str(tmp_path / "minmax.xlsx"), [(SOURCE, PARAMS, None)], header=HEADER, lefter=[],
                   sheets=["s"], minmax=1)
    assert capsys.readouterr().out == ""
    cells = sheets_of(path)["s"]
    expected = block(cells, 0, 0, [HEADER])
    expected.update(block(cells, 1, 0, SOURCE.tolist()))
    expected.update(block(cells, 6, 0, [["leverage", "mean(abs(hij))", "min(abs(hij))", "max(abs(hij))"]]))
    expected.update(block(cells, 7, 0, STATS))
    expected.update(block(cells, 12, 1, [["a", "b", "c"]]))
    expected.update(block(cells, 13, 0, [["a"], ["b"], ["c"]]))
    expected.update(block(cells, 13, 1, lower(PARAMS.tolist())))
    assert cells == pytest.approx(expected)
    # extremes with empty labels: empty lists, then the parameter block with its extremes
    cells = sheets_of(tmp_path / "minmax.xlsx")["s"]
    assert cells[(6, 0)] == "leverages 1 max & 1 min"
    assert [cells[(16, 0)], cells[(17, 0)], cells[(17, 1)], cells[(17, 2)]] == \
        ["absolute 1 max & 1 min", "c", "a", "-0.7"]


def test_statistics_of_a_one_by_one_projection_leave_three_empty_cells(tmp_path):
    path = tmp_path / "one.xlsx"
    qx.saveNpsToXl(str(path), [(np.array([[1.0, 2.0, 0.5]]), None, np.array([[0.75]]))], lefter=["x"])
    cells = sheets_of(path)["Sheet1"]
    assert {k: v for k, v in cells.items() if k[0] >= 2} == {(2, 2): "leverage", (2, 3): "mean(abs(hij))",
                                                            (2, 4): "min(abs(hij))", (2, 5): "max(abs(hij))",
                                                            (3, 1): "x", (3, 2): 0.75}


def test_derived_sheet_names_are_made_unique(tmp_path):
    path = tmp_path / "names.xlsx"
    sources = [(SOURCE, PARAMS, PROJ)] * 2
    qx.saveNpsToXl(str(path), sources, shortTitles=["proj", "corr"], header=HEADER, lefter=LABELS,
                   sheets=["a_train", "b_train"])
    names = list(sheets_of(path))
    assert len(names) == len(set(n.lower() for n in names)) == 6
    assert names[0] == "a_train" and names[3] == "b_train"
    assert names[1].startswith("train_proj") and names[4].startswith("train_proj")


class Extra:
    def __init__(self, fail=False):
        self.fail, self.calls = fail, []

    def save(self, xl, lrow):
        self.calls.append(lrow)
        xl.write(["extra"])
        if self.fail:
            raise RuntimeError("extra failed")


def test_frame_pairs_sources_with_headers_labels_and_names(tmp_path, capsys):
    m = np.array([[1.0, 2.0], [3.0, 4.0]])
    path = tmp_path / "frame.xlsx"
    extra = Extra(fail=True)
    qx.saveNpsToXl(str(path), [(m, None, None), (m, None, None), (m * 2, None, None)],
                   extra=extra, headers=[["h1", "h2"], ["x"], []], lefters=[["r1", "r2"], 5, ["r1", "r2"]],
                   sheets=["first"])
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "extra failed" and len(out) == 2
    book = sheets_of(path)
    # The second matrix, whose labels are no list, is printed and leaves no sheet.
    assert list(book)[:2] == ["ExtraSheet", "first"] and len(book) == 3
    assert book["ExtraSheet"] == {(0, 0): "extra"}
    assert book["first"] == {(0, 1): "h1", (0, 2): "h2", (1, 0): "r1", (2, 0): "r2",
                             (1, 1): 1, (1, 2): 2, (2, 1): 3, (2, 2): 4}
    assert list(book.values())[2] == {(0, 0): "r1", (1, 0): "r2", (0, 1): 2, (0, 2): 4, (1, 1): 6, (1, 2): 8}
    # the default extrarow is one list shared by every call
    qx.saveNpsToXl(str(tmp_path / "again.xlsx"), [(m, None, None)], extra=extra)
    assert extra.calls[0] is extra.calls[1]


@pytest.mark.parametrize("kwargs, sheets", [
    (dict(headers=[]), ["ExtraSheet"]),
    (dict(headers=[["a", "b"]]), ["ExtraSheet", "Sheet2"]),
    (dict(sheets=["x", "y", "z", "w"]), ["ExtraSheet", "x", "y", "z"]),
    (dict(sheets=["x"]), ["ExtraSheet", "x", "Sheet3", "Sheet4"]),
])
def test_number_and_names_of_matrix_sheets(tmp_path, kwargs, sheets):
    path = tmp_path / "n.xlsx"
    qx.saveNpsToXl(str(path), [(np.eye(2), None, None)] * 3, extra=Extra(), **kwargs)
    assert list(sheets_of(path)) == sheets


def test_frame_failures(tmp_path):
    qx.saveNpsToXl(str(tmp_path / "none.xlsx"), [], extra=Extra())
    assert not (tmp_path / "none.xlsx").exists()
    with pytest.raises(ValueError):
        qx.saveNpsToXl(str(tmp_path / "bad.xlsx"), [(np.eye(2), None, None), (np.eye(2), None)])
    # a refused call makes no file, not one of what came before the failure
    assert not (tmp_path / "bad.xlsx").exists()
    with pytest.raises(TypeError):
        qx.saveNpsToXl(str(tmp_path / "bad.xlsx"), 3)


def test_export_functions_show_their_shared_defaults():
    one = qx.saveNpToXl.__defaults__
    assert one == ([], "sheet_1") and qx.saveNpToXl.__kwdefaults__ is None
    many = qx.saveNpsToXl.__defaults__
    assert many == (None, None, None, None, [], [], None, None, None, [""], 0)
    assert many[4] is not many[5] and qx.saveNpsToXl.__kwdefaults__ is None
    assert qx.saveNpToXl.__qualname__ == "saveNpToXl" and qx.saveNpsToXl.__qualname__ == "saveNpsToXl"


def test_single_matrix(tmp_path):
    qx.saveNpToXl(str(tmp_path / "one.xlsx"), np.array([[1, 2], [3, 4]]), ["a", "b"])
    qx.saveNpToXl(filename=str(tmp_path / "two.xlsx"), source=[[5, 6]], sheet="data")
    assert sheets_of(tmp_path / "one.xlsx") == {"sheet_1": {(0, 0): "a", (0, 1): "b", (1, 0): 1, (1, 1): 2,
                                                            (2, 0): 3, (2, 1): 4}}
    assert sheets_of(tmp_path / "two.xlsx") == {"data": {(0, 0): 5, (0, 1): 6}}


def test_a_matrix_wider_or_longer_than_a_sheet_is_refused_not_cut(tmp_path, capsys):
    # The sheet holds 16384 columns: the cells past them were dropped and
    # the export said nothing.
    with pytest.raises(ValueError, match="row 1, column 16385 is outside the sheet"):
        qx.saveNpToXl(str(tmp_path / "wide.xlsx"), np.zeros((1, 16385)))
    # in a series, the iteration's failure is printed and the next one written
    qx.saveNpsToXl(str(tmp_path / "many.xlsx"), [(np.zeros((1, 16385)), None, None), (SOURCE, None, None)],
                   sheets=["wide", "fits"])
    assert "column 16385 is outside the sheet" in capsys.readouterr().out
    assert sheets_of(tmp_path / "many.xlsx")["fits"] == block({}, 0, 0, SOURCE.tolist())


class Recording:
    def __init__(self):
        self.calls = 0

    def save(self, xl, lrow):
        self.calls += 1


@pytest.mark.parametrize("export", [
    lambda path, extra: qx.saveNpsToXl(path, [(SOURCE, PARAMS, PROJ)], extra=extra, minmax=2),
    lambda path, extra: qx.saveNpToXl(path, SOURCE),
])
def test_an_export_into_a_missing_folder_fails_before_any_work(tmp_path, export):
    extra = Recording()
    with pytest.raises(FileNotFoundError) as info:
        export(str(tmp_path / "none" / "out.xlsx"), extra)
    assert info.value.filename == str(tmp_path / "none" / "out.xlsx")
    assert extra.calls == 0 and list(tmp_path.iterdir()) == []


KILLED_EXPORT = """
import os, signal, sys, zipfile
import numpy as np
import korvel.core.qxtoolbox as qx

written = zipfile.ZipFile.writestr

def writestr(self, *args, **kwargs):
    written(self, *args, **kwargs)
    if self.filelist and len(self.filelist) > 3:
        os.kill(os.getpid(), signal.SIGKILL)

zipfile.ZipFile.writestr = writestr
qx.saveNpsToXl(sys.argv[1], [(np.eye(40), None, None)] * 3)
"""


def test_an_export_killed_while_it_is_written_leaves_the_earlier_workbook(tmp_path):
    path = tmp_path / "out.xlsx"
    qx.saveNpToXl(str(path), SOURCE)
    before = path.read_bytes()
    env = dict(os.environ)
    root = str(Path(qx.__file__).resolve().parents[2])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    child = subprocess.run([sys.executable, "-c", KILLED_EXPORT, str(path)], env=env, timeout=120)
    assert child.returncode == -signal.SIGKILL
    assert path.read_bytes() == before
    qx.saveNpToXl(str(path), PARAMS)
    assert sheets_of(path)["sheet_1"][(2, 2)] == 3.0 and os.listdir(tmp_path) == ["out.xlsx"]
