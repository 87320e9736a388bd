// Construction of a molecule: lexer and parser built from their cached
// tables, the parse filling the molecule's own token list, then completion.
#include <initializer_list>

#include "attrnames.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {

namespace {

// The names construction reads and writes, interned once, and the keyword
// names of its calls.
struct Names {
    AttrName name{"name"}, smitokens{"_Kestrane__smitokens"}, smiles{"smiles"}, strip{"strip"}, path{"path"},
        exists{"exists"}, mkdir{"mkdir"}, isdir{"isdir"}, join{"join"}, lex{"lex"}, yacc{"yacc"}, lexer{"lexer"},
        tokringlist{"tokringlist"}, tokringdict{"tokringdict"}, parser{"parser"}, kestrane{"Kestrane"},
        parse{"parse"}, par{"par"}, isoalgo{"isoalgo"}, postprocess{"postprocess"}, ringsmiles{"_ringsmiles"},
        ringmodel{"_ringmodel"}, graph{"_graph"}, invalid{"invalid"}, dict{"__dict__"}, fullh{"fullH"};
    py::tuple folder_kw = keywords({"APPNAME", "docreate"}), lex_kw = keywords({"module", "outputdir", "lextab", "optimize"}),
              yacc_kw = keywords({"module", "debug", "picklefile", "outputdir"}), parse_kw = keywords({"lexer"});
    py::object parser_dir = text("parser"), appname = text("nalvex"), lextab = text("vindraketab"),
               tabfile = text("smiparsetab.pyl");

    static py::tuple keywords(std::initializer_list<const char *> words) {
        py::tuple t(words.size());
        std::size_t i = 0;
        for (const char *w : words) PyTuple_SET_ITEM(t.ptr(), i++, checked(PyUnicode_InternFromString(w)).release().ptr());
        return t;
    }
    static py::object text(const char *s) { return checked(PyUnicode_FromString(s)); }
};
const Names &names() {
    static const Names *n = new Names();  // kept for the process
    return *n;
}

// `fn(*args, **dict(zip(kwnames, kwvalues)))`, through the vector call.
py::object call(const py::handle &fn, std::initializer_list<py::handle> args, const py::tuple &kwnames = py::tuple(),
                std::initializer_list<py::handle> kwvalues = {}) {
    PyObject *argv[12];
    std::size_t n = 1;  // argv[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET)
    for (const py::handle &a : args) argv[n++] = a.ptr();
    for (const py::handle &v : kwvalues) argv[n++] = v.ptr();
    return checked(PyObject_Vectorcall(fn.ptr(), argv + 1, (args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames.size() ? kwnames.ptr() : nullptr));
}

// The folder of the reader's cached tables, made when missing.
py::object reader_folder() {
    const Names &N = names();
    py::object os = module_global("os");
    py::object ospath = get_attr(os, N.path);
    py::object path = call(module_global("appdatadir"), {N.parser_dir}, N.folder_kw, {N.appname, Py_True});
    if (!truth(call(get_attr(ospath, N.exists), {path}))) {
        try {
            call(get_attr(os, N.mkdir), {path});
        } catch (py::error_already_set &e) {
            // Another process made it in the meantime: the folder is there.
            if (!e.matches(PyExc_FileExistsError) || !truth(call(get_attr(ospath, N.isdir), {path}))) throw;
        }
    }
    return path;
}

void make_parser(py::handle self, const py::object &path) {
    const Names &N = names();
    py::object picklefile = call(get_attr(get_attr(module_global("os"), N.path), N.join), {path, N.tabfile});
    py::int_ zero(0);
    py::object parser = call(get_attr(module_global("yacc"), N.yacc), {}, N.yacc_kw,
                             {module_global("smiparserspec"), zero, picklefile, path});
    set_attr(self, N.parser, parser);
}

}  // namespace

// The molecule's lexer and parser, made from their cached tables, the lexer
// filling `tokens`.
void make_reader(py::handle self, py::list tokens) {
    const Names &N = names();
    py::object path = reader_folder();
    py::int_ one(1);
    py::object lexer = call(get_attr(module_global("lex"), N.lex), {}, N.lex_kw,
                            {module_global("vindrake"), path, N.lextab, one});
    set_attr(self, N.lexer, lexer);
    set_attr(lexer, N.tokringlist, py::list());
    set_attr(lexer, N.tokringdict, py::dict());
    make_parser(self, path);
    set_attr(lexer, N.kestrane, tokens);
}

namespace {

void construct(py::object self, py::object smiles, py::object name, py::object isoalgo,
                      py::object full_h) {
    const Names &N = names();
    set_attr(self, N.name, name);
    py::list tokens;
    set_attr(self, N.smitokens, tokens);
    py::object text = call(get_attr(call(module_global("raw"), {smiles}), N.strip), {});
    set_attr(self, N.smiles, text);

    make_reader(self, tokens);
    py::object lexer = get_attr(self, N.lexer), parser = get_attr(self, N.parser);
    py::int_ zero(0);
    // With every hydrogen to be an atom, the completion reads the cis/trans
    // marks once it has made them: the grammar leaves them as written.
    set_attr(lexer, N.fullh, py::bool_(truth(full_h)));

    try {
        py::object par = call(get_attr(parser, N.parse), {get_attr(self, N.smiles)}, N.parse_kw, {lexer});
        set_attr(self, N.par, par);
    } catch (py::error_already_set &e) {
        // A missing key in the grammar's bookkeeping is reported and the
        // molecule is completed from what was parsed so far.
        if (!e.matches(PyExc_KeyError)) throw;
        py::object err = e.value();
        py::print(err);
    }

    set_attr(self, N.isoalgo, isoalgo);
    call(get_attr(self, N.postprocess), {isoalgo, full_h});
    set_attr(self, N.ringsmiles, zero);
    set_attr(self, N.ringmodel, zero);
    set_attr(self, N.graph, py::none());
    set_attr(self, N.invalid, py::bool_(true));
}

// Copies and pickles carry the molecule's attributes and its lexer (whose
// ring bookkeeping a caller may read), not its parser, which does not pickle
// and is made anew, as construction makes it, for the copy.
py::object reduce_ex(py::object self, py::object /*protocol*/) {
    const Names &N = names();
    py::dict state;
    for (auto item : py::reinterpret_borrow<py::dict>(get_attr(self, N.dict)))
        if (!py_eq(item.first, py::handle(N.parser.ptr()))) state[item.first] = item.second;
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                          state);
}

void set_state(py::object self, py::dict state) {
    const Names &N = names();
    py::object tokens = state.attr("get")(py::handle(N.smitokens.ptr()));
    if (!PyList_Check(tokens.ptr()))
        raise(PyExc_TypeError, "the state of a molecule holds no token list (_Kestrane__smitokens)");
    py::dict own = py::reinterpret_borrow<py::dict>(get_attr(self, N.dict));
    for (auto item : state)
        if (!py_eq(item.first, py::handle(N.parser.ptr()))) own[item.first] = item.second;
    // A state without its lexer (written by hand) gets a new reader.
    if (state.contains(py::handle(N.lexer.ptr())))
        make_parser(self, reader_folder());
    else
        make_reader(self, py::reinterpret_borrow<py::list>(tokens));
}

}  // namespace

MethodTable construct_methods() {
    return {
        method("__init__", &construct, py::arg("smiles"), py::arg("name") = "",
               py::arg("isoalgo") = module_global("isoalgodefault"), py::arg("fullH") = module_global("setH"),
               py::doc("Parse `smiles` into a completed molecule named `name`.")),
        method("__reduce_ex__", &reduce_ex, py::arg("protocol"),
               py::doc("The molecule without its parser (a copy makes its own).")),
        method("__setstate__", &set_state, py::arg("state"),
               py::doc("Take a copied molecule's attributes and make its parser.")),
    };
}

}  // namespace korvel::kestrane
