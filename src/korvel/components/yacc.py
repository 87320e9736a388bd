"""PLY's parser generator, reached as korvel.components.yacc.

Everything of `ply.yacc` is re-exported.  `yacc` itself adds, when it is
given a `picklefile`, a table cache that processes may share:

- the table file has PLY's pickle layout and carries PLY's signature of the
  grammar, so a table made from another grammar is never used;
- it ends with a digest of its content, checked before it is unpickled;
- it is written under a temporary name and renamed; a table that cannot be
  read (cut short, garbled, of another version) or fails its digest is made
  again instead of failing;
- it is read with an unpickler that accepts plain data only;
- once read, the table is kept for the process: later calls return a new
  parser on it without reading or writing the file again, as long as the
  grammar stays the same.  The file was checked when it was read (its
  digest and signature), so a file replaced or removed afterwards changes
  nothing for this process; the next process reads it, or makes it again.
  For a grammar given as a module, what was read and signed is kept too: a
  later call compares the module's grammar entries with the ones signed (by
  identity, and each rule's text), and reads the grammar again only when
  one changed.

A grammar module may also name a direct reader (`accelerate`): the parsers
made for it then hand each text to that reader first, which either reads it
itself, leaving what the grammar's actions would leave, or declines, and
the text is parsed as usual.
"""
import io
import os
import pickle
import sys
import threading
import types

from ply.yacc import *  # noqa: F401,F403
from ply.yacc import yacc as _plyyacc, YaccError, LRParser  # noqa: F401
from ply.yacc import (LRTable, MiniProduction, ParserReflect, PlyLogger,
                      __tabversion__, yaccdebug, tab_module, debug_file)

from korvel.components import _tables

_memo = {}
_signed = {}
_memolock = threading.Lock()
_accelerated = {}


def accelerate(module, reader):
    """Let `reader(parser, input, lexer)` read the texts given to the parsers
    made for the grammar `module` (with a lexer, without debugging, tracking
    or token function).  It returns (True, result) for a text it read, or
    (False, None) to leave the text to the parser."""

    def parse(self, input=None, lexer=None, debug=False, tracking=False, tokenfunc=None):
        if lexer is not None and input is not None and not debug and not tracking and tokenfunc is None:
            done, result = reader(self, input, lexer)
            if done:
                return result
        return LRParser.parse(self, input, lexer, debug, tracking, tokenfunc)

    parse.__doc__ = LRParser.parse.__doc__
    cls = type("LRParser", (LRParser,), {"parse": parse, "__module__": LRParser.__module__})
    _accelerated[id(module)] = (module, cls)


def _parserclass(module):
    entry = _accelerated.get(id(module))
    return entry[1] if entry is not None and entry[0] is module else LRParser


def _newparser(module, lr, errorfunc):
    parser = LRParser(lr, errorfunc)
    cls = _parserclass(module)
    if cls is not LRParser:
        parser.__class__ = cls
    return parser


def yacc(method="LALR", debug=yaccdebug, module=None, tabmodule=tab_module, start=None,
         check_recursion=True, optimize=False, write_tables=True, debugfile=debug_file,
         outputdir=None, debuglog=None, errorlog=None, picklefile=None):
    """Build a parser; see the module text for the cached tables."""
    if module is None:
        # PLY would read the grammar from its caller's frame, which is this
        # function: take it from our caller instead.
        from ply.yacc import get_caller_module_dict
        module = types.SimpleNamespace()
        module.__dict__.update(get_caller_module_dict(2))
    if not picklefile or debug or module is None:
        return _plyyacc(method=method, debug=debug, module=module, tabmodule=tabmodule,
                        start=start, check_recursion=check_recursion, optimize=optimize,
                        write_tables=write_tables, debugfile=debugfile,
                        outputdir=outputdir, debuglog=debuglog, errorlog=errorlog,
                        picklefile=picklefile)
    fastkey = None
    if isinstance(module, types.ModuleType):
        fastkey = (id(module), _tables.folderkey(picklefile), method, start, check_recursion)
        known = _signed.get(fastkey)
        if known is not None and known[0] is module and _tables.entries_unchanged(module, known[1]):
            # a new parser object, as LRParser would make it from the tables
            parser = object.__new__(_parserclass(module))
            parser.__dict__.update(known[2].__dict__)
            return parser
    if errorlog is None:
        errorlog = PlyLogger(sys.stderr)
    pdict = dict((k, getattr(module, k)) for k in dir(module))
    if start is not None:
        pdict["start"] = start
    pinfo = ParserReflect(pdict, log=errorlog)
    pinfo.get_all()
    if pinfo.error:
        raise YaccError("Unable to build parser")
    signature = pinfo.signature()
    folder = os.path.dirname(os.path.abspath(picklefile))
    usable = _tables.privatefolder(folder)
    key = (os.path.abspath(picklefile), method, signature, id(module))
    stamp = _tables.filestamp(picklefile) if usable else None
    with _memolock:
        entry = _memo.get(key)
    if entry is not None and stamp is not None and entry[0] == stamp:
        if fastkey is not None:
            _signed[fastkey] = (module, _grammarentries(module), LRParser(entry[2], pinfo.error_func))
        return _newparser(module, entry[2], pinfo.error_func)
    lr = None
    if usable and stamp is not None and _tables.trusted(picklefile):
        lr = _readtable(picklefile, method, signature)
        if lr is not None:
            try:
                lr.bind_callables(pinfo.pdict)
            except Exception:
                lr = None
    if lr is None:
        parser = _plyyacc(method=method, debug=False, module=module, tabmodule=tabmodule,
                          start=start, check_recursion=check_recursion, optimize=False,
                          write_tables=False, debugfile=debugfile, outputdir=outputdir,
                          debuglog=debuglog, errorlog=errorlog, picklefile=None)
        lr = _TableView(method, parser)
        if usable:
            try:
                _tables.writesealed(picklefile, _tabledata(lr, signature))
            except OSError as e:
                errorlog.warning("Couldn't create %r. %s" % (picklefile, e))
            stamp = _tables.filestamp(picklefile)
    if usable and stamp is not None:
        with _memolock:
            _memo[key] = (stamp, module, lr)
            if fastkey is not None:
                _signed[fastkey] = (module, _grammarentries(module), LRParser(lr, pinfo.error_func))
    return _newparser(module, lr, pinfo.error_func)


def _grammarentries(module):
    """What the grammar's signature and the parser read of a module, compared
    by identity."""
    return _tables.module_entries(module, "p_", ("tokens", "precedence", "start"))


class _TableView(object):
    """The tables of a freshly built parser, in the shape `LRParser` takes."""

    def __init__(self, method, parser):
        self.lr_method = method
        self.lr_action = parser.action
        self.lr_goto = parser.goto
        self.lr_productions = parser.productions


def _tabledata(lr, signature):
    out = io.BytesIO()
    protocol = pickle.HIGHEST_PROTOCOL
    pickle.dump(__tabversion__, out, protocol)
    pickle.dump(lr.lr_method, out, protocol)
    pickle.dump(signature, out, protocol)
    pickle.dump(lr.lr_action, out, protocol)
    pickle.dump(lr.lr_goto, out, protocol)
    productions = []
    for p in lr.lr_productions:
        if p.func:
            productions.append((p.str, p.name, p.len, p.func, os.path.basename(p.file), p.line))
        else:
            productions.append((str(p), p.name, p.len, None, None, None))
    pickle.dump(productions, out, protocol)
    return out.getvalue()


class _PlainUnpickler(pickle.Unpickler):
    """Unpickler of plain data: no class or function is ever looked up."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError("table file refers to %s.%s" % (module, name))


def _readtable(path, method, signature):
    """The tables of a table file, or None when the file cannot serve."""
    try:
        data = _tables.readsealed(path)
        if data is None:
            return None
        with io.BytesIO(data) as f:
            # one unpickler per object, as each was dumped on its own
            load = lambda: _PlainUnpickler(f).load()
            if load() != __tabversion__:
                return None
            lr_method = load()
            read_signature = load()
            if lr_method != method or read_signature != signature:
                return None
            lr = LRTable()
            lr.lr_method = lr_method
            lr.lr_action = load()
            lr.lr_goto = load()
            productions = load()
        lr.lr_productions = [MiniProduction(*p) for p in productions]
        if not isinstance(lr.lr_action, dict) or not isinstance(lr.lr_goto, dict):
            return None
        return lr
    except Exception:
        return None


def clearcache():
    """Forget the tables kept by this process (they are read again)."""
    with _memolock:
        _memo.clear()
        _signed.clear()
