"""What importing the programs module sets up: names, globals, the error
class and the functions with the defaults they were given at that moment."""

import json
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

from korvel.core import qxprograms
from korvel.core import atoms, kestrane, qxutils
from korvel import qxconstants as QC

ROOT = Path(__file__).resolve().parents[1]

FUNCTIONS = ["callback2", "callback1", "analysebaseproperties", "analysebase",
             "dataiterator2lists", "loadbase", "trainbase"]


def run_child(code, *flags):
    env = dict(os.environ)
    # The child imports the same korvel as this process.
    import korvel
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], cwd=str(ROOT),
                         env=env, capture_output=True, text=True, check=False)
    return run


def test_names_are_bound_under_their_aliases():
    import collections
    import concurrent.futures
    import ctypes
    import datetime
    import tempfile

    import numpy
    import ferrix.ferrixconst
    import ferrix.model
    import ferrix.util.modelworkshop
    from ferrix.datareader.excelsource import dataiterator

    # numpy is bound on first read (the module's own import does not load it)
    assert qxprograms.np is numpy
    q = vars(qxprograms)
    expected = {
        "np": numpy, "ct": ctypes, "tf": tempfile, "cf": concurrent.futures,
        "datetime": datetime, "C": ferrix.ferrixconst, "fm": ferrix.model,
        "ms": ferrix.util.modelworkshop, "QC": QC, "defaultdict": collections.defaultdict,
        "Kestrane": kestrane.Kestrane, "SmileParserError": kestrane.SmileParserError,
        "sortatomlist": atoms.sortatomlist, "SmiError": atoms.SmiError,
        "connectdef": atoms.connectdef, "centraux0": atoms.centraux0,
        "floatex": qxutils.floatex, "leftjustify": qxutils.leftjustify,
        "dataiterator": dataiterator,
    }
    for name, obj in expected.items():
        assert q[name] is obj, name
    for name in ("csv", "sys", "os", "time"):
        assert q[name] is sys.modules[name]
    import korvel
    assert qxprograms.qxversion == korvel.__version__
    # the twelve functions come in this order (model-set creation slots in
    # before loadbase), after the imports, globals and error class
    names = list(q)
    assert [n for n in names if n in FUNCTIONS] == FUNCTIONS
    order = [names.index(n) for n in ("fm", "USE_PARALLEL_MODEL", "callbackout", "epoch",
                                      "stopCreateOnException", "QXProgramError", "callback2")]
    assert order == sorted(order)
    assert qxprograms.__doc__ is None


def test_error_class():
    cls = qxprograms.QXProgramError
    assert cls.__bases__ == (atoms.SmiError,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("korvel.core.qxprograms", "QXProgramError", None)
    err = cls("no such atom")
    assert isinstance(err, atoms.SmiError) and err.message == "no such atom"
    # it crosses process boundaries like the package's other errors
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is cls and back.message == "no such atom"


def test_import_time_state_in_a_fresh_process():
    run = run_child("""
        import io, json, sys
        first = sys.stdout
        from korvel.core import qxprograms as q
        from korvel.core import atoms
        from korvel import qxconstants as QC
        checks = {
            "globals": [q.USE_PARALLEL_MODEL, q.stopCreateOnException, q.epoch],
            "callbackout": q.callbackout is first,
            "stepfctloc": hasattr(q, "stepfctloc"),
        }
        sys.stdout = io.StringIO()
        q.callbackout = None
        q.loadbase("base.txt")
        checks["writer"] = q.callbackout is first
        first.write(json.dumps(checks))
    """)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"globals": [1, 1, 0], "callbackout": True,
                                      "writer": True, "stepfctloc": False}


def test_missing_import_fails_the_import():
    run = run_child("""
        import sys
        sys.modules["surdel.progress"] = None
        try:
            import korvel.core.qxprograms
        except ImportError:
            print("ImportError", "korvel.core.qxprograms" in sys.modules)
    """)
    assert run.stdout.split() == ["ImportError", "False"], run.stderr


def test_list_defaults_are_shared(monkeypatch):
    formats, indexes = [], []

    def reader(*args, **kwargs):
        # positional for the analysis, keywords for the column reader
        (formats.append(args[5]) if len(args) > 1 else indexes.append(kwargs["indexes"]))
        return iter(())

    monkeypatch.setattr(qxprograms, "dataiterator", reader)
    for _ in range(2):
        qxprograms.analysebase(filename=__file__)
        qxprograms.analysebaseproperties(filename=__file__)
    assert formats[0] is formats[1] and formats[0] == [0, 1, 2]
    assert indexes[0] is indexes[1] and indexes[0] == []


def test_functions_show_their_names_and_stored_defaults():
    import inspect
    counts = {"callback2": 0, "callback1": 0, "analysebaseproperties": 7, "analysebase": 14,
              "dataiterator2lists": 2, "createmodelset": 2, "getSourceSaveDir": 0,
              "prepareCreatemodeltrainingbase": 6, "createmodeltrainingbase": 41, "smiles2CCode": 0,
              "loadbase": 3, "trainbase": 11}
    for name, count in counts.items():
        f = getattr(qxprograms, name)
        assert (f.__module__, f.__qualname__, f.__name__) == ("korvel.core.qxprograms", name, name)
        assert len(f.__defaults__ or ()) == count and f.__kwdefaults__ is None, name
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(f).parameters.values())
    create = qxprograms.createmodeltrainingbase
    params = list(inspect.signature(create).parameters)
    assert len(params) == 42 and params[0] == "iterator" and params[-1] == "doprinttime"
    d = dict(zip(params[1:], create.__defaults__))
    assert d["connect"] is atoms.connectdef and d["centraux"] is atoms.centraux0
    assert d["atoms"] == [] and d["stickerlist"] == [] and d["atoms"] is not d["stickerlist"]
    assert d["isoalgo"] is QC.ISOALGO_0 and d["fullH"] is QC.FULLH and d["maxgrade"] == 4
    assert create.__doc__ == "\n    Cr\u00e9ation d'une base de mod\u00e8les pour apprentissage\n    "
    assert qxprograms.trainbase.__defaults__[-1] is qxprograms.callback1
    assert qxprograms.analysebase.__defaults__[6] == [0, 1, 2]
    assert qxprograms.dataiterator2lists.__defaults__ == ([0, 1], -1)
    # the worker travels to the worker processes by its name
    assert pickle.loads(pickle.dumps(qxprograms.smiles2CCode)) is qxprograms.smiles2CCode


def test_parser_defaults_are_the_constants_at_import(monkeypatch):
    seen = {}

    def molecule(smiles, isoalgo, fullH):
        seen.update(isoalgo=isoalgo, fullH=fullH)
        raise IndexError("not parsed")

    expected = {"isoalgo": QC.ISOALGO_0, "fullH": QC.FULLH}
    monkeypatch.setattr(qxprograms, "Kestrane", molecule)
    monkeypatch.setattr(QC, "FULLH", "changed after import")
    monkeypatch.setattr(QC, "ISOALGO_0", "changed after import")
    qxprograms.analysebase([["m", "C"]])
    assert seen == expected


def test_main_program_alone_defines_stepfctloc():
    run = run_child("""
        from korvel.core import qxprograms as q
        before = hasattr(q, "stepfctloc")
        q._main(demo=False)
        print(before, callable(q.stepfctloc))
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[-2:] == ["False", "True"]


def test_assertions_are_skipped_when_optimised():
    code = """
        from korvel.core import qxprograms as q
        for call in (lambda: q.dataiterator2lists([]), lambda: q.analysebase()):
            try:
                print(repr(call()))
            except Exception as e:
                # a missing base file is also named as one (FileNotFoundError)
                print("AssertionError" if isinstance(e, AssertionError) else type(e).__name__)
    """
    assert run_child(code).stdout.split() == ["AssertionError", "AssertionError"]
    # optimised: the empty source gives empty lists; no file gives the reader's error
    assert run_child(code, "-O").stdout.split() == ["([],", "[],", "[])", "FileNotFoundError"]


def test_every_offered_function_says_what_it_does_and_returns():
    # createmodeltrainingbase and callback1 keep their own historical texts
    for name in ("analysebase", "analysebaseproperties", "dataiterator2lists", "loadbase", "trainbase",
                 "callback2", "createmodelset", "getSourceSaveDir", "prepareCreatemodeltrainingbase",
                 "smiles2CCode"):
        doc = getattr(qxprograms, name).__doc__
        assert doc and "Returns" in doc, name
