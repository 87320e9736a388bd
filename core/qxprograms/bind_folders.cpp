// The source folder that receives the model sources, the model folder named
// after the module, and the stub entry createmodelset.
#include <unistd.h>

#include <string>

#include "bindings.hpp"
#include "assertions.hpp"
#include "leftovers.hpp"
#include "qxprograms_common.hpp"

namespace korvel::qxprograms {
namespace {

// The name of a kept source folder: an integer or a text of digits only.
// Anything else (a path, "..", a float) could point the folder outside the
// application's temp folder, which creation then empties.
py::str numbered_name(const py::object &keeptemp) {
    if (PyLong_Check(keeptemp.ptr()) && !PyBool_Check(keeptemp.ptr())) return py::str(keeptemp);
    if (PyUnicode_Check(keeptemp.ptr())) {
        const std::string text = utf8_of(keeptemp);
        bool digits = !text.empty();
        for (char c : text) digits = digits && c >= '0' && c <= '9';
        if (digits) return py::reinterpret_borrow<py::str>(keeptemp);
    }
    raise_str(PyExc_ValueError,
              pyformat_str("keeptemp must be an integer or a text of digits, not %r", py::make_tuple(keeptemp)));
}

py::object getSourceSaveDir(py::object keeptemp) {
    if (truth(keeptemp) && !py_eq(keeptemp, py::int_(1))) {
        py::str name = numbered_name(keeptemp);
        py::object ospath = qglobal("os").attr("path");
        py::object base = ospath.attr("join")(qglobal("appdatadir")("", "nalvex"), "temp");
        py::object path = ospath.attr("join")(base, name);
        py::object real_base = ospath.attr("realpath")(base);
        py::object real_path = ospath.attr("realpath")(path);
        if (py_eq(real_path, real_base) ||
            !py_eq(ospath.attr("commonpath")(py::make_tuple(real_base, real_path)), real_base))
            raise_str(PyExc_ValueError, pyformat_str("the source folder %s is not inside %s",
                                                     py::make_tuple(path, base)));
        if (!truth(ospath.attr("exists")(path))) qglobal("os").attr("makedirs")(path);
        return path;
    }
    // The caller's from now on: it bears no mark, so no sweep takes it (a
    // creation makes and holds its own marked folder instead).
    return qglobal("tf").attr("mkdtemp")(py::arg("prefix") = source_folder_prefix(::getpid()));
}

py::tuple prepareCreatemodeltrainingbase(py::object modulename, py::object outputdir, py::object /*keeptemp*/,
                                         py::object writer, py::object verbose, py::object docreatefolder) {
    // Held with assertions off too: an empty name would make the model
    // folder the output folder itself, which the creation then empties.
    if (!truth(modulename)) {
        PyErr_SetString(PyExc_AssertionError, "empty module name");
        throw py::error_already_set();
    }
    modulename = modulename.attr("lower")();
    py::object modelfolder = qglobal("os").attr("path").attr("join")(outputdir, modulename);
    if (truth(docreatefolder)) qglobal("make_dir")(modelfolder, verbose, writer);
    return py::make_tuple(modulename, modelfolder);
}

py::object createmodelset(py::object iterator, py::object /*outputdir*/, py::object /*qxxfile*/) {
    check_assert(truth(iterator));
    return py::none();
}

}  // namespace

void bind_folders(py::module_ m) {
    def_function_with_defaults(m, "createmodelset", {"iterator", "outputdir", "qxxfile"}, py::make_tuple("", ""),
                               &createmodelset,
                               "Placeholder for a model set read from a project file: checks that rows are given,\n"
                               "makes nothing.  Returns None.");
    def_function_with_defaults(m, "getSourceSaveDir", {"keeptemp"}, py::tuple(), &getSourceSaveDir,
                               "The folder that receives the C sources of a model set: a new temporary folder, or\n"
                               "the numbered folder `keeptemp` of the application's temp folder.  Returns its path.");
    def_function_with_defaults(
        m, "prepareCreatemodeltrainingbase",
        {"modulename", "outputdir", "keeptemp", "writer", "verbose", "docreatefolder"},
        py::make_tuple("", "", 0, m.attr("sys").attr("stdout"), 0, true), &prepareCreatemodeltrainingbase,
        "The model folder of a model set: `outputdir` joined with the module name in lower case,\n"
        "created when `docreatefolder` is true.  Returns (module name, model folder).");
}

}  // namespace korvel::qxprograms
