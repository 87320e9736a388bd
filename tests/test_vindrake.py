"""SMILES lexer rules: tokens and values, lexer errors, the strictness switch,
the rule objects PLY needs, cached lexer tables and the sample driver."""
import csv
import importlib.util
import io
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest
from ply.lex import PlyLogger

from korvel.components import lex
from korvel.core import vindrake

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(__file__).resolve().parent / "data"


def new_lexer():
    return lex.lex(module=vindrake, optimize=0)


def lexed(text, lexer=None):
    lexer = lexer or new_lexer()
    lexer.input(text)
    return [(tok.type, tok.value) for tok in lexer]


def assert_same(actual, expected):
    # repr as well: 2 and 2.0 (or 1 and True) compare equal but are not the same value.
    assert actual == expected
    assert repr(actual) == repr(expected)


def lexer_error_text(text, rest, pos, line=1):
    return "Lexer error: %s; %s; %d; %d" % (text, rest, pos, line)


@pytest.fixture
def strictness():
    """The switch; the module is made strict again whatever the test did."""
    yield vindrake.set_strict_opensmiles
    vindrake.set_strict_opensmiles(1)


# Token shorthands: (type, value) as the grammar receives them.
B = ("BEGIN_ATOM", "[")
E = ("END_ATOM", "]")
OPEN = ("OPEN", "(")
CLOSE = ("CLOSE", ")")
DOT = ("DOT", ".")


def org(s):
    return ("ORGANIC", s)


def iso(s):
    return ("ISOTOPE", ("ISOTOPE", s))


def sym(s):
    return ("SYMBOL", ("SYMBOL", s))


def hc(n):
    return ("HCOUNT", ("HCOUNT", n))


def chg(n):
    return ("CHARGE", ("CHARGE", n))


def chi(cls, n):
    return ("CHIRAL", ("CHIRAL", cls, n))


def cls(s):
    return ("CLASS", ("CLASS", s))


def rnum(bond, n):
    return ("RNUM", (bond, n))


def bond(order, direction):
    return ("BOND", (order, direction))


TOKEN_CASES = [
    # bracket atoms: isotope, symbol, hydrogen count, charge, chirality, class
    ("[13CH4]", [B, iso("13"), sym("C"), hc(4), E]),
    ("[013C]", [B, iso("013"), sym("C"), E]),
    ("[\u0661\u0663C]", [B, iso("\u0661\u0663"), sym("C"), E]),
    ("[CH][CH0][CH3H2]", [B, sym("C"), hc(1), E, B, sym("C"), hc(0), E, B, sym("C"), hc(3), hc(2), E]),
    ("[CH\u0663]", [B, sym("C"), hc(3), E]),
    ("[NH4+]", [B, sym("N"), hc(4), chg(1), E]),
    ("[Fe+2][O--][O-2][Cu++][Cl-]",
     [B, sym("Fe"), chg(2), E, B, sym("O"), chg(-2), E, B, sym("O"), chg(-2), E,
      B, sym("Cu"), chg(2), E, B, sym("Cl"), chg(-1), E]),
    ("[C+++]", [B, sym("C"), chg(2), chg(1), E]),
    ("[C+0][C-0][C+9]", [B, sym("C"), chg(0), E, B, sym("C"), chg(0), E, B, sym("C"), chg(9), E]),
    ("[C@H]", [B, sym("C"), chi("TH", 1), hc(1), E]),
    ("[C@@H]", [B, sym("C"), chi("TH", 2), hc(1), E]),
    ("[C@TH1@TH2@AL1@AL2@SP1@SP3]",
     [B, sym("C"), chi("TH", 1), chi("TH", 2), chi("AL", 1), chi("AL", 2), chi("SP", 1), chi("SP", 3), E]),
    ("[C@TB1@TB12@TB20@TB9@OH3@OH19@OH29@OH30]",
     [B, sym("C"), chi("TB", 1), chi("TB", 12), chi("TB", 20), chi("TB", 9),
      chi("OH", 3), chi("OH", 19), chi("OH", 29), chi("OH", 30), E]),
    ("[CH3:7]", [B, sym("C"), hc(3), cls("7"), E]),
    ("[C:007]", [B, sym("C"), cls("007"), E]),
    ("[nH]", [B, sym("n"), hc(1), E]),
    # the first matching alternative of the symbol table decides
    ("[Sc][Cs][Co][Os][se][as][Hg][Te][Xe][*]",
     [B, sym("Sc"), E, B, sym("Cs"), E, B, sym("Co"), E, B, sym("Os"), E, B, sym("se"), E,
      B, sym("as"), E, B, sym("Hg"), E, B, sym("Te"), E, B, sym("Xe"), E, B, sym("*"), E]),
    ("[H+]", [B, sym("H"), chg(1), E]),
    ("[OH+]", [B, sym("O"), hc(1), chg(1), E]),
    # text ending inside brackets: its tokens, then the end of the input
    ("[C", [B, sym("C")]),
    ("[13", [B, iso("13")]),
    # organic subset (strict)
    ("ClCBr", [org("Cl"), org("C"), org("Br")]),
    ("BCl", [org("B"), org("Cl")]),
    ("NOFPSIH", [org(c) for c in "NOFPSIH"]),
    ("c1cnosp1", [org("c"), rnum("imp", 1), org("c"), org("n"), org("o"), org("s"), org("p"), rnum("imp", 1)]),
    ("Cs", [org("C"), org("s")]),
    ("Sc", [org("S"), org("c")]),
    # bonds
    ("C-C=C#C$C", [org("C"), bond(1, 0), org("C"), bond(2, 0), org("C"), bond(3, 0), org("C"),
                   bond(4, 0), org("C")]),
    ("C/C=C\\C", [org("C"), bond(1, 1), org("C"), bond(2, 0), org("C"), bond(1, -1), org("C")]),
    ("C~C", [org("C"), bond(1.5, 0), org("C")]),
    # ring closures in every written form; a bond symbol before a digit belongs to it
    ("C1CC1", [org("C"), rnum("imp", 1), org("C"), org("C"), rnum("imp", 1)]),
    ("C12C0", [org("C"), rnum("imp", 1), rnum("imp", 2), org("C"), rnum("imp", 0)]),
    ("C%12CC%12", [org("C"), rnum("imp", 12), org("C"), org("C"), rnum("imp", 12)]),
    ("C%00", [org("C"), rnum("imp", 0)]),
    ("C-1=2#3$4/5\\6~7",
     [org("C"), rnum("-", 1), rnum("=", 2), rnum("#", 3), rnum("$", 4), rnum("/", 5), rnum("\\", 6),
      rnum("~", 7)]),
    ("C=%12C~%99", [org("C"), rnum("=", 12), org("C"), rnum("~", 99)]),
    ("C\u0661CC%\u0661\u0662", [org("C"), rnum("imp", 1), org("C"), org("C"), rnum("imp", 12)]),
    # branches and dots
    ("CC(C)C", [org("C"), org("C"), OPEN, org("C"), CLOSE, org("C")]),
    ("[Na+].[Cl-]", [B, sym("Na"), chg(1), E, DOT, B, sym("Cl"), chg(-1), E]),
    # a blank or tab ends the SMILES: the title after it is dropped, line breaks included
    ("CCO ethanol", [org("C"), org("C"), org("O")]),
    ("CCO\tethanol\n[x] ;\n", [org("C"), org("C"), org("O")]),
    ("C C(", [org("C")]),
    (" CCO", []),
    ("", []),
    # the third sample of the driver
    ("[H+].N.[Cl-][Te]1([Cl-])([Cl-])[OH+]CC[OH+]1",
     [B, sym("H"), chg(1), E, DOT, org("N"), DOT, B, sym("Cl"), chg(-1), E, B, sym("Te"), E,
      rnum("imp", 1), OPEN, B, sym("Cl"), chg(-1), E, CLOSE, OPEN, B, sym("Cl"), chg(-1), E, CLOSE,
      B, sym("O"), hc(1), chg(1), E, org("C"), org("C"), B, sym("O"), hc(1), chg(1), E,
      rnum("imp", 1)]),
]


@pytest.mark.parametrize("text,expected", TOKEN_CASES, ids=[repr(c[0]) for c in TOKEN_CASES])
def test_tokens_and_values(text, expected):
    assert_same(lexed(text), expected)


def test_one_lexer_reads_successive_texts():
    lexer = new_lexer()
    assert_same(lexed("[13C@@H]", lexer), [B, iso("13"), sym("C"), chi("TH", 2), hc(1), E])
    # the state left by "]" is the initial one again
    assert_same(lexed("C=C1", lexer), [org("C"), bond(2, 0), org("C"), rnum("imp", 1)])


ERROR_CASES = [
    # (text, rest of the input from the failure, failing position)
    ("SiC[*]Cl", "iC[*]Cl", 1),  # strict: S is an atom, i is nothing
    ("C%1", "%1", 1),
    ("C;C", ";C", 1),  # the fields are not escaped
    ("[C H]", " H]", 2),  # a blank inside brackets is an error
    ("C\nC", "\nC", 1),  # a line break right after an atom
    ("C\n", "\n", 1),
    ("[]", "]", 1),
    ("[@]", "@]", 1),
    ("[13]", "]", 3),
    ("[C+12]", "2]", 4),  # a charge has one digit
    ("[C@TB21]", "1]", 6),  # @TB2 matched, then a digit
    ("[C@OH31]", "1]", 6),
    ("[Cx]", "x]", 2),
    ("[C:]", ":]", 2),
    ("C]", "]", 1),
    ("cb", "b", 1),  # no aromatic boron without brackets
    ("C\udcffC", "\udcffC", 1),  # characters of the input survive in the text
]


@pytest.mark.parametrize("text,rest,pos", ERROR_CASES, ids=[repr(c[0]) for c in ERROR_CASES])
def test_lexer_error(text, rest, pos):
    with pytest.raises(SyntaxError) as info:
        lexed(text)
    expected = lexer_error_text(text, rest, pos)
    assert info.type is SyntaxError
    assert info.value.args == (expected,)
    assert info.value.msg == expected


@pytest.mark.parametrize("text,rest,pos", ERROR_CASES, ids=[repr(c[0]) for c in ERROR_CASES])
def test_lexer_that_failed_reads_its_next_text_from_the_start(text, rest, pos):
    # A failure inside a bracket atom must not leave the lexer in the
    # bracket's state: the next text would fail at its first character.
    lexer = new_lexer()
    with pytest.raises(SyntaxError):
        lexed(text, lexer)
    assert lexer.current_state() == "INITIAL"
    assert_same(lexed("C=C1", lexer), [org("C"), bond(2, 0), org("C"), rnum("imp", 1)])


def test_lexer_error_reports_the_lexers_line_number():
    lexer = new_lexer()
    lexer.lineno = 7
    with pytest.raises(SyntaxError) as info:
        lexed("C?", lexer)
    assert info.value.msg == lexer_error_text("C?", "?", 1, 7)


def real_smiles():
    with open(DATA / "esol_subset500.csv", newline="") as f:
        esol = [row["smiles"] for row in csv.DictReader(f)]
    with open(DATA / "Base321logP+M.csv", newline="") as f:
        base = [row["SMILES"] for row in csv.DictReader(f, delimiter=";")]
    return esol + base


def text_of(type_, value):
    # the written text of a token, rebuilt from its value
    if type_ in ("ISOTOPE", "SYMBOL", "CLASS"):
        return (":" if type_ == "CLASS" else "") + value[1]
    if type_ == "HCOUNT":
        return "H" if value[1] == 1 else "H%d" % value[1]
    if type_ == "CHARGE":
        return {1: "+", -1: "-"}.get(value[1], "%+d" % value[1])
    if type_ == "CHIRAL":
        return {("TH", 1): "@", ("TH", 2): "@@"}.get(value[1:], "@%s%d" % value[1:])
    if type_ == "RNUM":
        bond, n = value
        return ("" if bond == "imp" else bond) + (str(n) if n < 10 else "%%%02d" % n)
    if type_ == "BOND":
        return {b: s for s, b in vindrake._bond_types.items()}[value]
    return value


def test_real_bases_lex_without_losing_a_character():
    lexer = new_lexer()
    for smiles in real_smiles():
        toks = lexed(smiles, lexer)
        assert toks, smiles
        # every character is covered by a token (nothing skipped, no title)
        assert "".join(text_of(t, v) for t, v in toks) == smiles


# ------------------------------------------------------------ strictness


LENIENT_CASES = [
    ("SiC[*]Cl", [org("Si"), org("C"), B, sym("*"), E, org("Cl")]),
    ("CsScCoOs", [org("Cs"), org("Sc"), org("Co"), org("Os")]),
    ("seBrClFe", [org("se"), org("Br"), org("Cl"), org("Fe")]),
    ("CCO", [org("C"), org("C"), org("O")]),
]


@pytest.mark.parametrize("text,expected", LENIENT_CASES, ids=[c[0] for c in LENIENT_CASES])
def test_lenient_mode_accepts_every_symbol_without_brackets(strictness, text, expected):
    strictness(0)
    assert_same(lexed(text), expected)


@pytest.mark.parametrize("value,strict", [(0, False), ("", False), (None, False), ([], False),
                                          (1, True), (2, True), ("no", True), ([0], True)])
def test_switch_sets_the_organic_expression_and_keeps_the_flag(strictness, value, strict):
    strictness(0 if strict else 1)
    assert strictness(value) is None
    assert vindrake.t_ORGANIC.__doc__ == (vindrake.organic_re if strict else vindrake.atoms_re)
    assert vindrake.strict_opensmiles == 1


def test_switch_back_to_strict_rejects_bracketless_symbols_again(strictness):
    strictness(0)
    strictness(1)
    assert vindrake.t_ORGANIC.__doc__ == vindrake.organic_re
    with pytest.raises(SyntaxError):
        lexed("SiC")


def test_switch_changes_no_existing_lexer(strictness):
    strict_lexer = new_lexer()
    strictness(0)
    with pytest.raises(SyntaxError):
        lexed("Si", strict_lexer)
    assert_same(lexed("Si"), [org("Si")])


def test_switch_with_a_failing_truth_test_changes_nothing(strictness):
    class Undecided:
        def __bool__(self):
            raise ZeroDivisionError("undecided")

    with pytest.raises(ZeroDivisionError):
        strictness(Undecided())
    assert vindrake.t_ORGANIC.__doc__ == vindrake.organic_re


# ------------------------------------------------- module data and rules


def test_module_tables():
    v = vindrake
    assert_same(v.tokens, ("ISOTOPE", "SYMBOL", "HCOUNT", "CHARGE", "CHIRAL", "END_ATOM", "BEGIN_ATOM",
                           "BOND", "ORGANIC", "OPEN", "CLOSE", "DOT", "CLASS", "RNUM"))
    assert_same(v.states, (("pre", "exclusive"), ("post", "exclusive")))
    assert_same(v.organic_list, ["Cl?", "Br?", "[cnospNOFPSIH]"])
    assert v.organic_re == "Cl?|Br?|[cnospNOFPSIH]"
    atoms = ["C[laroudsemf]?", "Os?", "N[eaibdpos]?", "S[icernbmg]?", "P[drmtboau]?", "H[eofgas]?",
             "[cnop]", "se?", "as", "A[lrsgutcm]", "B[eraik]?", "D[ys]?", "E[urs]", "F[erm]?", "G[aed]",
             "I[nr]?", "Kr?", "L[iaur]", "M[gnodt]", "R[buhenafg]", "T[icebmalh]", "[UVW]", "Xe", "Yb?",
             "Z[nr]"]
    assert_same(v.atoms_list, atoms)
    assert v.atoms_re == "|".join(atoms)
    assert v.symbol_re == "|".join(atoms) + "|\\*"
    assert_same(v._charge_values, {"+": 1, "++": 2, "-": -1, "--": -2})
    assert_same(v._bond_types, {"-": (1, 0), "=": (2, 0), "#": (3, 0), "$": (4, 0), "/": (1, 1),
                                "\\": (1, -1), "~": (1.5, 0)})
    assert (v.t_OPEN, v.t_CLOSE, v.t_DOT) == ("\\(", "\\)", "\\.")
    assert v.strict_opensmiles == 1


FUNCTION_RULES = [
    # definition order, with each rule's expression
    ("t_error", None),
    ("t_BEGIN_ATOM", "\\["),
    ("t_pre_ISOTOPE", "\\d+"),
    ("t_pre_SYMBOL", vindrake.symbol_re),
    ("t_post_HCOUNT", "H\\d?"),
    ("t_post_CHARGE", "\\+([0-9]|\\+)?|-([0-9]|-)?"),
    ("t_post_CHIRAL", "@(@|TH[12]|AL[12]|SP[123]|TB(1[0-9]?|20?|[3-9])|OH(1[0-9]?|2[0-9]?|30?|[4-9]))?"),
    ("t_post_CLASS", ":\\d+"),
    ("t_post_END_ATOM", "\\]"),
    ("t_ORGANIC", vindrake.organic_re),
    ("t_RNUM", "[/\\\\=#$~-]?(\\d|%\\d\\d)"),
    ("t_BOND", "[/\\\\=#$~-]"),
    ("t_COMMENT", "[ \\t](.|\\n)*"),
]


def test_rules_are_plain_functions_of_one_argument_in_definition_order():
    lines = []
    for name, regex in FUNCTION_RULES:
        f = getattr(vindrake, name)
        assert type(f) is types.FunctionType
        assert f.__name__ == name
        assert f.__module__ == "korvel.core.vindrake"
        assert f.__code__.co_argcount == 1
        assert f.__code__.co_varnames[:1] == ("t",)
        assert f.__doc__ == regex
        lines.append(f.__code__.co_firstlineno)
    assert lines == sorted(lines) and len(set(lines)) == len(lines)
    assert vindrake.t_pre_error is vindrake.t_error
    assert vindrake.t_post_error is vindrake.t_error


def test_generator_builds_without_complaint_and_tries_rules_in_order():
    log = io.StringIO()
    lexer = lex.lex(module=vindrake, optimize=0, errorlog=PlyLogger(log))
    assert log.getvalue() == ""

    def order(state):
        return [n for names in lexer.lexstaterenames[state] for n in names if n]

    initial = order("INITIAL")
    assert initial[:5] == ["t_BEGIN_ATOM", "t_ORGANIC", "t_RNUM", "t_BOND", "t_COMMENT"]
    assert sorted(initial[5:]) == ["t_CLOSE", "t_DOT", "t_OPEN"]
    assert order("pre") == ["t_pre_ISOTOPE", "t_pre_SYMBOL"]
    assert order("post") == ["t_post_HCOUNT", "t_post_CHARGE", "t_post_CHIRAL", "t_post_CLASS", "t_post_END_ATOM"]
    assert set(lexer.lexstateerrorf.values()) == {vindrake.t_error}


@pytest.mark.parametrize("value", ["", "12345", "=%123"])
def test_ring_rule_rejects_a_text_of_impossible_length(value):
    tok = types.SimpleNamespace(type="RNUM", value=value, lexpos=0, lineno=1, lexer=None)
    with pytest.raises(AssertionError) as info:
        vindrake.t_RNUM(tok)
    assert info.value.args == (value,)


@pytest.mark.parametrize("name,replace,text,expected", [
    ("_charge_values", lambda d: {**d, "+": 5}, "[C+]", [B, sym("C"), chg(5), E]),
    ("_charge_values", lambda d: {}, "[C++]", None),  # "++" is no longer a key: int("++") fails
    ("_bond_types", lambda d: {**d, "=": ("double", 0)}, "C=C", [org("C"), ("BOND", ("double", 0)), org("C")]),
])
def test_value_tables_are_read_when_a_token_is_made(monkeypatch, name, replace, text, expected):
    monkeypatch.setattr(vindrake, name, replace(getattr(vindrake, name)))
    if expected is None:
        with pytest.raises(ValueError):
            lexed(text)
    else:
        assert_same(lexed(text), expected)


# ------------------------------------------------------ cached lexer table


def test_cached_table_round_trip(tmp_path, strictness):
    lex.lex(module=vindrake, optimize=1, lextab="vindraketab", outputdir=str(tmp_path))
    path = tmp_path / "vindraketab.py"
    assert path.is_file()
    spec = importlib.util.spec_from_file_location("vindraketab_under_test", path)
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)

    # PLY finds the rule functions again by name in the module.
    restored = lex.lex(module=vindrake, optimize=1, lextab=table)
    functions = {f for entries in restored.lexstatere.values() for _, index in entries
                 for f, _ in filter(None, index) if f}
    assert functions == {getattr(vindrake, n) for n, _ in FUNCTION_RULES[1:]}
    assert set(restored.lexstateerrorf.values()) == {vindrake.t_error}
    for text, expected in TOKEN_CASES:
        assert_same(lexed(text, lex.lex(module=vindrake, optimize=1, lextab=table)), expected)
    with pytest.raises(SyntaxError) as info:
        lexed("[C@TB21]", lex.lex(module=vindrake, optimize=1, lextab=table))
    assert info.value.msg == lexer_error_text("[C@TB21]", "1]", 6)

    # A lexer restored from the table keeps the expression recorded in it.
    strictness(0)
    with pytest.raises(SyntaxError):
        lexed("Si", lex.lex(module=vindrake, optimize=1, lextab=table))


# ------------------------------------------------------------ the driver

DRIVER_OUTPUT = """\
data [H+].N.[Cl-][Te]1([Cl-])([Cl-])[OH+]CC[OH+]1 ()
>> LexToken(BEGIN_ATOM,'[',1,0)
>> LexToken(SYMBOL,('SYMBOL', 'H'),1,1)
>> LexToken(CHARGE,('CHARGE', 1),1,2)
>> LexToken(END_ATOM,']',1,3)
>> LexToken(DOT,'.',1,4)
>> LexToken(ORGANIC,'N',1,5)
>> LexToken(DOT,'.',1,6)
>> LexToken(BEGIN_ATOM,'[',1,7)
>> LexToken(SYMBOL,('SYMBOL', 'Cl'),1,8)
>> LexToken(CHARGE,('CHARGE', -1),1,10)
>> LexToken(END_ATOM,']',1,11)
>> LexToken(BEGIN_ATOM,'[',1,12)
>> LexToken(SYMBOL,('SYMBOL', 'Te'),1,13)
>> LexToken(END_ATOM,']',1,15)
>> LexToken(RNUM,('imp', 1),1,16)
>> LexToken(OPEN,'(',1,17)
>> LexToken(BEGIN_ATOM,'[',1,18)
>> LexToken(SYMBOL,('SYMBOL', 'Cl'),1,19)
>> LexToken(CHARGE,('CHARGE', -1),1,21)
>> LexToken(END_ATOM,']',1,22)
>> LexToken(CLOSE,')',1,23)
>> LexToken(OPEN,'(',1,24)
>> LexToken(BEGIN_ATOM,'[',1,25)
>> LexToken(SYMBOL,('SYMBOL', 'Cl'),1,26)
>> LexToken(CHARGE,('CHARGE', -1),1,28)
>> LexToken(END_ATOM,']',1,29)
>> LexToken(CLOSE,')',1,30)
>> LexToken(BEGIN_ATOM,'[',1,31)
>> LexToken(SYMBOL,('SYMBOL', 'O'),1,32)
>> LexToken(HCOUNT,('HCOUNT', 1),1,33)
>> LexToken(CHARGE,('CHARGE', 1),1,34)
>> LexToken(END_ATOM,']',1,35)
>> LexToken(ORGANIC,'C',1,36)
>> LexToken(ORGANIC,'C',1,37)
>> LexToken(BEGIN_ATOM,'[',1,38)
>> LexToken(SYMBOL,('SYMBOL', 'O'),1,39)
>> LexToken(HCOUNT,('HCOUNT', 1),1,40)
>> LexToken(CHARGE,('CHARGE', 1),1,41)
>> LexToken(END_ATOM,']',1,42)
>> LexToken(RNUM,('imp', 1),1,43)
"""


def run_python(args, appdata):
    env = dict(os.environ)
    # The child imports the same korvel as this process (installed or in-tree).
    import korvel
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    env["FERRIX_APPDATA_DIR"] = str(appdata)
    return subprocess.run([sys.executable] + args, cwd=str(ROOT), env=env,
                          capture_output=True, text=True, check=False)


def test_driver_prints_the_tokens_of_the_sample(tmp_path):
    run = run_python(["-m", "korvel", "vindrake"], tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == DRIVER_OUTPUT
    # the table folder is made; with optimize=0 no table is written into it
    assert os.listdir(tmp_path / "nalvex" / "parser") == []


def test_import_prints_nothing(tmp_path):
    run = run_python(["-c", "import korvel.core.vindrake"], tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert not (tmp_path / "nalvex").exists()
