"""PLY's lexer generator, reached as korvel.components.lex.

Everything of `ply.lex` is re-exported.  `lex` itself adds, when it is asked
for cached tables in a given folder (`optimize` true, a `lextab` name and an
`outputdir`), a table cache that processes may share:

- the table is the file `<outputdir>/<lextab>.py` (the last part of the name;
  PLY would otherwise look for it inside the rule module's package and never
  find the one it wrote);
- it carries a signature of the rules (every rule's expression, the tokens,
  the states), so a table made under other rules, such as the other setting
  of the strict switch of the SMILES rules, is never used;
- it ends with a digest of its content, checked before the table is read;
  the table is read as plain data (literal values), never run;
- it is written under a temporary name and renamed; a table that cannot be
  read, or fails its digest, is made again;
- once read, a table is kept for the process: later calls return a fresh
  lexer from it without reading or writing the file again, as long as the
  rules stay the same.  The file was checked when it was read (its digest
  and signature), so a file replaced or removed afterwards changes nothing
  for this process; the next process reads it, or makes it again.  For
  rules given as a module, what was read and signed is kept too: a later
  call compares the module's rule entries with the ones signed (by
  identity, and each rule's expression), and signs again only when one
  changed.
"""
import ast
import os as _os
import re
import sys
import threading
import types

import ply.lex as _ply
from ply.lex import *  # noqa: F401,F403
from ply.lex import lex as _plylex, LexToken, Lexer, LexError, TOKEN, runmain  # noqa: F401
from ply.lex import PlyLogger, __tabversion__

from korvel.components import _tables

_memo = {}
_signed = {}
_memolock = threading.Lock()


def lex(module=None, object=None, debug=False, optimize=False, lextab="lextab",
        reflags=int(re.VERBOSE), nowarn=False, outputdir=None, debuglog=None,
        errorlog=None):
    """Build a lexer; see the module text for the cached tables."""
    source = object if object is not None else module
    if source is None:
        # PLY would read the rules from its caller's frame, which is this
        # function: take them from our caller instead.
        module = source = _callerrules(_ply.get_caller_module_dict(2))
    if (not optimize or debug or source is None or not outputdir
            or not isinstance(lextab, str) or not lextab):
        return _plylex(module=module, object=object, debug=debug, optimize=optimize,
                       lextab=lextab, reflags=reflags, nowarn=nowarn,
                       outputdir=outputdir, debuglog=debuglog, errorlog=errorlog)
    fastkey = None
    if isinstance(source, types.ModuleType):
        fastkey = (id(source), _tables.folderkey(outputdir), lextab, int(reflags), optimize)
        known = _signed.get(fastkey)
        if known is not None and known[0] is source and _tables.entries_unchanged(source, known[1]):
            return _fresh(known[2])
    if errorlog is None:
        errorlog = PlyLogger(sys.stderr)
    ldict = dict((k, getattr(source, k)) for k in dir(source))
    signature = rulesignature(ldict, reflags)
    path = _os.path.join(outputdir, lextab.split(".")[-1] + ".py")
    usable = _tables.privatefolder(outputdir)
    key = (_os.path.abspath(path), signature, id(source))
    stamp = _tables.filestamp(path) if usable else None
    with _memolock:
        entry = _memo.get(key)
    if entry is not None and entry[0] == stamp and stamp is not None:
        if fastkey is not None:
            _signed[fastkey] = (source, _ruleentries(source), entry[2])
        return entry[2].clone()
    template = None
    if usable and stamp is not None and _tables.trusted(path):
        template = _readtable(path, signature, ldict, optimize)
    if template is None:
        template = _plylex(module=module, object=object, debug=False, optimize=0,
                           lextab=lextab, reflags=reflags, nowarn=nowarn,
                           outputdir=outputdir, debuglog=debuglog, errorlog=errorlog)
        template.lexoptimize = optimize
        if usable:
            try:
                _tables.writesealed(path, _tabletext(template, lextab, signature))
            except OSError as e:
                errorlog.warning("Couldn't write lextab module %r. %s" % (lextab, e))
            stamp = _tables.filestamp(path)
    if usable and stamp is not None:
        with _memolock:
            _memo[key] = (stamp, source, template.clone())
            if fastkey is not None:
                _signed[fastkey] = (source, _ruleentries(source), template.clone())
    return template.clone()


def _fresh(template):
    """A new lexer on the template's tables, as `clone()` makes it (a
    shallow copy of the attributes)."""
    if type(template) is not Lexer:
        return template.clone()
    lexer = Lexer.__new__(Lexer)
    lexer.__dict__.update(template.__dict__)
    return lexer


def _ruleentries(module):
    """What the signature of a rule module reads, compared by identity."""
    return _tables.module_entries(module, "t_", ("tokens", "states", "literals"))



def _callerrules(ldict):
    rules = types.SimpleNamespace()
    rules.__dict__.update(ldict)
    return rules


def rulesignature(ldict, reflags=int(re.VERBOSE)):
    """Signature of the lexer rules of a rule dictionary."""
    rules = []
    for name in sorted(ldict):
        if not name.startswith("t_"):
            continue
        value = ldict[name]
        if isinstance(value, str):
            rules.append((name, "text", value))
        elif callable(value):
            rules.append((name, getattr(value, "__name__", name), getattr(value, "__doc__", None)))
        else:
            rules.append((name, type(value).__name__, repr(value)))
    return _tables.digest(__tabversion__, int(reflags), tuple(ldict.get("tokens", ())),
                          tuple(ldict.get("states", ())), ldict.get("literals", ""),
                          rules)


def _tabletext(lexobj, lextab, signature):
    tabre = {}
    for statename, lre in lexobj.lexstatere.items():
        titem = []
        for (pat, func), retext, renames in zip(lre, lexobj.lexstateretext[statename],
                                                 lexobj.lexstaterenames[statename]):
            titem.append((retext, _ply._funcs_to_names(func, renames)))
        tabre[statename] = titem
    errf = dict((s, f.__name__ if f else None) for s, f in lexobj.lexstateerrorf.items())
    eoff = dict((s, f.__name__ if f else None) for s, f in lexobj.lexstateeoff.items())
    lines = [
        "# %s.py. Lexer tables made by PLY (version %s) for korvel. Don't edit!" % (
            lextab.split(".")[-1], _ply.__version__),
        "_tabversion   = %r" % (__tabversion__,),
        "_lextokens    = set(%r)" % (tuple(sorted(lexobj.lextokens)),),
        "_lexreflags   = %r" % (int(lexobj.lexreflags),),
        "_lexliterals  = %r" % (lexobj.lexliterals,),
        "_lexstateinfo = %r" % (lexobj.lexstateinfo,),
        "_lexstatere   = %r" % (tabre,),
        "_lexstateignore = %r" % (lexobj.lexstateignore,),
        "_lexstateerrorf = %r" % (errf,),
        "_lexstateeoff = %r" % (eoff,),
        "_korvel_signature = %r" % (signature,),
        "",
    ]
    return "\n".join(lines).encode("utf-8")


def _literaltable(text, path):
    """The table module of a table file's text, read as plain data: each line
    a name bound to a literal (or to `set` of one), never run as code, so a
    file that another hand changed cannot make this process do anything."""
    table = types.ModuleType("korvel_lextab")
    for stmt in ast.parse(text, path).body:
        if not (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name)):
            raise ValueError("%s: line %d is not a table entry" % (path, stmt.lineno))
        value = stmt.value
        if (isinstance(value, ast.Call) and isinstance(value.func, ast.Name) and value.func.id == "set"
                and len(value.args) == 1 and not value.keywords):
            obj = set(ast.literal_eval(value.args[0]))
        else:
            obj = ast.literal_eval(value)
        setattr(table, stmt.targets[0].id, obj)
    return table


def _readtable(path, signature, ldict, optimize):
    """The lexer of a table file, or None when the file cannot serve."""
    try:
        data = _tables.readsealed(path)
        if data is None:
            return None
        table = _literaltable(data.decode("utf-8"), path)
        if getattr(table, "_korvel_signature", None) != signature:
            return None
        if getattr(table, "_tabversion", None) != __tabversion__:
            return None
        lexobj = Lexer()
        lexobj.lexoptimize = optimize
        lexobj.readtab(table, ldict)
        if set(lexobj.lextokens) != set(ldict.get("tokens", ())):
            return None
        return lexobj
    except Exception:
        return None


def clearcache():
    """Forget the tables kept by this process (they are read again)."""
    with _memolock:
        _memo.clear()
        _signed.clear()
