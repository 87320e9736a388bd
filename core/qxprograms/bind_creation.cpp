// Model-set creation, its entry and the phases around the building: set-up
// of the folders and unit parameters, reading the base, opening the
// container, and saving and compiling the set at the end.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "assertions.hpp"
#include "creation.hpp"
#include "dead_folders.hpp"
#include "leftovers.hpp"
#include "name_room.hpp"
#include "owned_files.hpp"
#include "pyfiles.hpp"
#include "same_file.hpp"

namespace korvel::qxprograms {
namespace {

// A target a model set can be trained on: a real number (not a truth
// value), finite, as the container requires of every model.
bool finite_target(const py::handle &value) {
    if (PyBool_Check(value.ptr())) return false;
    int real = PyObject_IsInstance(value.ptr(), py::module_::import("numbers").attr("Real").ptr());
    if (real < 0) throw py::error_already_set();
    if (!real) return false;
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond a double: no finite target either
        return false;
    }
    return std::isfinite(d);
}

// A text for the library's metadata, which its loader reads as UTF-8 alone:
// bytes kept as escapes (the name of a folder in another encoding, a stray
// byte of a configuration) become the characters configuration files gave
// before such bytes were kept.
py::object metadata_text(const py::object &value) {
    return py::module_::import("surdel.configparsertoolbox").attr("plain_text")(value);
}

// Makes `folder` and the missing folders above it, top down, each by a
// mkdir of its own: those this run made, and only those, go to the front
// of its made folders (deepest first), which a refused or failed run takes
// away again while they are empty.  One another process made meanwhile is
// not the run's.
void make_folders_of_the_run(CreationRun &r, const py::object &folder) {
    py::object ospath = qglobal("os").attr("path");
    py::list missing;  // deepest first
    for (py::object at = ospath.attr("abspath")(folder); !truth(ospath.attr("lexists")(at));) {
        missing.append(at);
        py::object parent = ospath.attr("dirname")(at);
        if (py_eq(parent, at)) break;
        at = parent;
    }
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(missing)) - 1; i >= 0; --i) {
        py::object path = missing[py::int_(i)];
        const std::string where = fs_path(path);
        if (::mkdir(where.c_str(), 0777) == 0)
            r.made_folders.insert(0, path);
        else if (errno != EEXIST)
            raise_file_error(errno, path);
    }
}

// A second creation of the same set into the same folder would empty the
// model folder the first one fills and replace its library: it is refused,
// naming the creation at work, before anything is made.
void lock_the_set(CreationRun &r) {
    py::object name = r.modulename.attr("lower")();
    if (!truth(name)) return;  // refused as an empty name where the model folder is made
    // The folder the set goes into (the model folder's parent, or the
    // caller's own folder) is made when missing.
    if ((truth(r.docreatefolder) || !r.c_format) && truth(r.outputdir)) make_folders_of_the_run(r, r.outputdir);
    // No folder to write into, and none to be made: the creation fails
    // where it would have.
    take_set_lock(r.lock, r.outputdir, name, !truth(r.docreatefolder));
}

// What the path is, for a refusal: a link, a folder, a file or another
// kind of entry (a pipe, a device, a socket).
std::string kind_of(const std::string &path) {
    const char *what = owned_files::foreign_entry(path);
    return what ? what : "a file";
}

// What `path` is when it is not the source of model `number` that a
// creation wrote, or nullptr when it is: a regular file (not a link) that
// begins as the writer begins it ("/* ferrix model <number> */" or
// "/* ferrix model <number>: <name> */").
const char *foreign_source(const std::string &path, long long number) {
    const std::string head = "/* ferrix model " + std::to_string(number);
    std::string text;
    if (const char *what = owned_files::head_of(path, head.size() + 1, text)) return what;
    const bool written = text.size() == head.size() + 1 && text.compare(0, head.size(), head) == 0 &&
                         (text.back() == ' ' || text.back() == ':');
    return written ? nullptr : "a file";
}

// The heads of the files a creation writes into the model folder: the
// models of the XML and NML formats (the unit file too is an XML network)
// and the data file, whose title row begins with the models' column.
const char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<network ";
const char kNmlHead[] = "NML 1\nmodel ";
const char kDataHead[] = "Model";

// The files a creation of this call's kind writes into the model folder
// `folder`, by name: the model of number k as `<template % k><extension>`
// (the call's template and the default one, every saving format's
// extension: sources land there when it is the source folder), the data
// file (the call's name and the default one) and the unit file when the
// call writes it there.  The value is the head the file begins with, or
// the model's number for a source.  `count`: the folder's visible names,
// which no set numbers beyond.
py::dict names_a_creation_writes(CreationRun &r, const py::object &folder, Py_ssize_t count) {
    py::dict named;
    py::object extfmt = cconst("extfmt");
    py::list templates;
    templates.append(r.modeltemplate);
    if (!py_eq(r.modeltemplate, py::str("m%d"))) templates.append(py::str("m%d"));
    py::dict heads;  // extension -> the head of its files, or None for a source
    for (py::handle format : extfmt) {
        py::object f = py::reinterpret_borrow<py::object>(format);
        heads[extfmt[f]] = c_saving_format(f) ? py::object(py::none())
                                              : py::object(py::bytes(py_eq(f, cconst("SF_XML")) ? kXmlHead : kNmlHead));
    }
    for (py::handle tmpl : templates) {
        for (Py_ssize_t k = 1; k <= count; ++k) {
            py::object stem;
            try {
                stem = tmpl.attr("__mod__")(py::int_(k));
                for (auto item : heads)
                    named[checked(PyNumber_Add(stem.ptr(), item.first.ptr()))] =
                        item.second.is_none() ? py::object(py::int_(k)) : py::reinterpret_borrow<py::object>(item.second);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                break;  // a template no model of this call could be named by
            }
        }
    }
    for (py::object csv : {r.csvfile, py::object(py::str("data.csv"))})
        if (PyUnicode_Check(csv.ptr()) && truth(csv)) named[csv] = py::bytes(kDataHead);
    if (truth(r.unitfilename)) {
        py::object ospath = qglobal("os").attr("path");
        py::object unit = ospath.attr("abspath")(r.unitfilename);
        if (py_eq(ospath.attr("dirname")(unit), ospath.attr("abspath")(folder)))
            named[qglobal("os").attr("fsdecode")(ospath.attr("basename")(unit))] = py::bytes(kXmlHead);
    }
    return named;
}

}  // namespace

ModelFolderEntries part_entries(CreationRun &r, const py::object &folder, const py::list &entries, Py_ssize_t count) {
    ModelFolderEntries out;
    if (py::len(entries) == 0) return out;
    py::object os = qglobal("os");
    py::dict named = names_a_creation_writes(r, folder, count);
    const std::string where = fs_path(folder);
    const std::string prefix = py::str(py::module_::import("ferrix.modelset").attr("_BUILD_PREFIX"));
    std::vector<std::string> dead_builds;
    {
        py::gil_scoped_release unlocked;
        for (const std::string &path : dead_folders::dead_folders(where, prefix))
            dead_builds.push_back(path.substr(path.rfind('/') + 1));
    }
    for (py::handle entry : entries) {
        py::object key = os.attr("fsdecode")(entry);
        const std::string path = fs_path(path_join(folder, entry));
        bool ours = false;
        if (named.contains(key)) {
            py::object head = named[key];
            if (PyLong_Check(head.ptr()))
                ours = !foreign_source(path, py_int64(head));
            else
                ours = !owned_files::foreign_entry(path, std::string(py::bytes(head)));
        } else {
            const std::string base = path.substr(path.rfind('/') + 1);
            ours = std::find(dead_builds.begin(), dead_builds.end(), base) != dead_builds.end();
        }
        (ours ? out.made : out.foreign).append(entry);
    }
    return out;
}

ModelFolderEntries model_folder_entries(CreationRun &r, const py::object &folder) {
    py::object os = qglobal("os");
    py::list held;
    for (py::handle entry : py::list(os.attr("listdir")(folder)))
        if (utf8_of(os.attr("fsdecode")(entry)).rfind('.', 0) != 0) held.append(entry);
    return part_entries(r, folder, held, static_cast<Py_ssize_t>(py::len(held)));
}

void refuse_foreign_entries(CreationRun &r, const py::object &folder, py::list foreign) {
    py::object os = qglobal("os");
    foreign.attr("sort")();
    const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(foreign));
    const Py_ssize_t shown = std::min<Py_ssize_t>(count, 3);
    py::object names = py::str(", ").attr("join")(
        py::list(py::module_::import("builtins").attr("map")(os.attr("fsdecode"), foreign[py::slice(0, shown, 1)])));
    if (count > shown) names = pyformat_str("%s and %d more", py::make_tuple(names, count - shown));
    refuse_foreign(r.modulename.attr("lower")(), r.outputdir, "model folder", folder,
                   pyformat_str("holds what no creation made (%s)", py::make_tuple(names)));
}

namespace {

// The library's name in the output folder: the module name, with the
// module type when one is given.
py::object library_short_name(const CreationRun &r, const py::object &name) {
    return truth(r.moduletype) ? py::object(pyformat_str("%s.%s", py::make_tuple(name, r.moduletype))) : name;
}

// The file the container publishes the library of `name` as.
py::object library_file(const CreationRun &r, const py::object &name) {
    return py::module_::import("ferrix.modelset")
        .attr("library_path")(path_join(r.outputdir, library_short_name(r, name)));
}

}  // namespace

// The set's files are put in place in the caller's folder beside its others.
void refuse_what_no_creation_made_in_place(CreationRun &r, const py::object &name, const py::object &folder) {
    if (r.c_format) return;  // the library and the sources go elsewhere
    py::object lexists = qglobal("os").attr("path").attr("lexists");
    if (!truth(lexists(folder))) return;  // nothing there to write over
    const std::string kind = kind_of(fs_path(folder));
    if (kind != "a folder")
        refuse_foreign(name, r.outputdir, "model folder", folder, py::str("is " + kind + ", not a folder"));
    py::object ext = cconst("extfmt")[r.savingformat];
    const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(r.datalist));
    py::list present;
    for (Py_ssize_t number = 1; number <= count; ++number) {
        py::object model = checked(PyNumber_Add(r.modeltemplate.attr("__mod__")(py::int_(number)).ptr(), ext.ptr()));
        if (truth(lexists(path_join(folder, model)))) present.append(model);
    }
    if (truth(lexists(path_join(folder, r.csvfile)))) present.append(r.csvfile);
    py::list foreign = part_entries(r, folder, present, count).foreign;
    if (py::len(foreign) != 0) refuse_foreign_entries(r, folder, foreign);
}

namespace {

// A creation writes over or empties only what an earlier creation made:
// the library (a model-set library, as the container publishes it) and, in
// the model folder, what model_folder_entries finds a creation made there,
// whether the folder bears a creation's mark or, as creations left it
// before they marked it, not.  Anything else at those names is the
// caller's: the run is refused naming it, before anything is made, and it
// is left as it is.
void refuse_what_no_creation_made(CreationRun &r) {
    py::object name = r.modulename.attr("lower")();
    if (!truth(name)) return;  // refused as an empty name where the model folder is made
    py::object os = qglobal("os");
    py::object ospath = os.attr("path");
    if (r.c_format) {
        py::object library = library_file(r, name);
        if (truth(ospath.attr("lexists")(library)) &&
            !truth(py::module_::import("ferrix._ferrixtrain").attr("isModelSetLibrary")(library)))
            refuse_foreign(name, r.outputdir, "library", library,
                           py::str("is " + kind_of(fs_path(library)) + ", not a model-set library"));
    }
    py::object folder = path_join(r.outputdir, name);
    if (!truth(r.docreatefolder)) {
        refuse_what_no_creation_made_in_place(r, name, folder);
        return;
    }
    if (!truth(ospath.attr("lexists")(folder))) return;
    const std::string where = fs_path(folder);
    const std::string kind = kind_of(where);
    if (kind != "a folder")
        refuse_foreign(name, r.outputdir, "model folder", folder, py::str("is " + kind + ", not a folder"));
    // A mount point is written into file by file (set_folder.hpp).
    py::list foreign = model_folder_entries(r, folder).foreign;
    if (py::len(foreign) != 0) refuse_foreign_entries(r, folder, foreign);
}

// A source folder the caller gives (`tempdir`) is the caller's: the model
// sources a creation writes there replace only the sources an earlier
// creation wrote.  Anything else at one of their names is refused, naming
// it, before any source is written (through a link, the writer would
// replace the file it leads to).
void refuse_sources_no_creation_wrote(CreationRun &r) {
    if (!r.c_format || !truth(r.tempdir)) return;
    py::object ext = cconst("extfmt")[cconst("SF_CCODEMULTI")];
    py::object lexists = qglobal("os").attr("path").attr("lexists");
    const long long count = static_cast<long long>(py::len(r.datalist));
    for (long long number = 1; number <= count; ++number) {
        // Named as the code worker names them.
        py::object name = r.modeltemplate.attr("__mod__")(py::int_(number));
        py::object path = path_join(r.tempdir, checked(PyNumber_Add(name.ptr(), ext.ptr())));
        if (!truth(lexists(path))) continue;
        const char *what = foreign_source(fs_path(path), number);
        if (!what) continue;
        refuse_foreign(r.modulename.attr("lower")(), r.outputdir, "source folder's", path,
                       py::str("is " + std::string(what) + ", not the source of model " + std::to_string(number) +
                               " a creation wrote"));
    }
}

// The unit file is written once the new set is made, into a folder that
// must be there then: one there now, or the model folder or one of the
// folders above it that the run makes.
void refuse_unwritable_unit_file(CreationRun &r) {
    if (!truth(r.unitfilename)) return;
    py::object ospath = qglobal("os").attr("path");
    py::object folder = ospath.attr("dirname")(ospath.attr("abspath")(r.unitfilename));
    if (truth(r.docreatefolder) && truth(r.modulename) && !truth(ospath.attr("lexists")(folder))) {
        py::object made = ospath.attr("abspath")(path_join(r.outputdir, r.modulename.attr("lower")()));
        if (py_eq(ospath.attr("commonpath")(py::make_tuple(folder, made)), folder)) return;
    }
    check_replaceable_or_raise(r.unitfilename);
}

// Every name the call gives an entry fits its folder (a name too long
// failed as it was made, after the folders were made and the molecules
// built): refused with the system's error, naming the argument to shorten.
void refuse_names_too_long(CreationRun &r) {
    py::object name = r.modulename.attr("lower")();
    if (!truth(name)) return;  // refused as an empty name where the model folder is made
    py::object ospath = qglobal("os").attr("path");
    auto check = [&](const py::object &folder, const py::object &entry, const char *argument) {
        const std::string bytes = fs_path(entry);
        const long room = longest_name_in(fs_path(folder));
        if (static_cast<long>(bytes.size()) <= room) return;
        raise_args(PyExc_OSError,
                   py::make_tuple(ENAMETOOLONG,
                                  pyformat_str("File name too long: a name of %d bytes, where its folder takes at "
                                               "most %d; nothing was made: shorten %s",
                                               py::make_tuple(bytes.size(), room, argument)),
                                  path_join(folder, entry)));
    };
    py::object here = truth(r.outputdir) ? r.outputdir : py::object(py::str("."));
    check(here, pyformat_str("%s.lock", py::make_tuple(name)), "modulename");
    if (r.c_format)
        check(here, ospath.attr("basename")(library_file(r, name)), "modulename or moduletype");
    py::object folder = path_join(r.outputdir, name);
    check(here, name, "modulename");
    // The models' files, or their sources: the largest number gives the longest name.
    py::object sources = truth(r.tempdir) ? r.tempdir : qglobal("tf").attr("gettempdir")();
    py::object ext = cconst("extfmt")[r.c_format ? cconst("SF_CCODEMULTI") : r.savingformat];
    for (Py_ssize_t number : {Py_ssize_t(1), static_cast<Py_ssize_t>(py::len(r.datalist))}) {
        py::object model = checked(PyNumber_Add(r.modeltemplate.attr("__mod__")(py::int_(number)).ptr(), ext.ptr()));
        check(r.c_format ? sources : folder, model, "modeltemplate");
    }
    if (!r.c_format) check(folder, r.csvfile, "csvfile");
    if (truth(r.unitfilename)) {
        py::object unit = ospath.attr("abspath")(r.unitfilename);
        check(ospath.attr("dirname")(unit), ospath.attr("basename")(unit), "unitfilename");
    }
}

// A base read from a file (the library's reader handed in as the rows) is
// never one of the files the creation writes, nor among what it takes
// away: the set would take the place of what it is made from.  The same
// file by any name counts (its device and inode).
[[noreturn]] void refuse_the_base(const py::object &text) { raise_str(PyExc_ValueError, text); }

const char kElsewhere[] = "nothing was made: read the base from a copy elsewhere, or write the set elsewhere";

// The file of each model that a creation writes into `folder` (`ext` after
// the template's name), refused when it is the base's file.
void refuse_the_base_as_a_model_file(CreationRun &r, const FileId &base, const py::object &base_name,
                                     const py::object &folder, const py::object &ext, const char *what) {
    const long long count = static_cast<long long>(py::len(r.datalist));
    for (long long number = 1; number <= count; ++number) {
        py::object name = checked(PyNumber_Add(r.modeltemplate.attr("__mod__")(py::int_(number)).ptr(), ext.ptr()));
        py::object path = path_join(folder, name);
        if (file_id(fs_path(path)) == base)
            refuse_the_base(pyformat_str("%s %r of model %d is the base file %r itself: it would take the place of "
                                         "the base; %s",
                                         py::make_tuple(what, path, number, base_name, kElsewhere)));
    }
}

void refuse_the_base_as_written(CreationRun &r) {
    py::object base_name = reader_file(r.iterator);
    if (base_name.is_none()) return;
    const FileId base = file_id(fs_path(base_name));
    if (!base.present) return;
    auto is_base = [&](const py::object &path) { return file_id(fs_path(path)) == base; };
    auto holds_base = [&](const std::string &path) {
        py::gil_scoped_release unlocked;  // a walk through a folder
        return holds_file(path, base);
    };
    auto refuse_as = [&](const char *what, const py::object &path, const char *fate) {
        refuse_the_base(pyformat_str("%s %r is the base file %r itself: %s would take the place of the base; %s",
                                     py::make_tuple(what, path, base_name, fate, kElsewhere)));
    };
    if (truth(r.unitfilename) && is_base(r.unitfilename))
        refuse_the_base(pyformat_str("unitfilename %r is the base file %r itself: the unit file would take the place "
                                     "of the base; nothing was made, name another file",
                                     py::make_tuple(r.unitfilename, base_name)));
    py::object name = r.modulename.attr("lower")();
    if (!truth(name)) return;  // refused as an empty name where the model folder is made
    py::object lockfile = path_join(r.outputdir, pyformat_str("%s.lock", py::make_tuple(name)));
    if (is_base(lockfile)) refuse_as("the lock file", lockfile, "the set's lock");
    py::object folder = path_join(r.outputdir, name);
    if (truth(r.docreatefolder) && is_base(folder)) refuse_as("the model folder", folder, "the new set's folder");
    if (r.c_format) {
        py::object library = library_file(r, name);
        if (is_base(library)) refuse_as("the library", library, "the compiled set");
    } else {
        py::object datafile = path_join(folder, r.csvfile);
        if (is_base(datafile)) refuse_as("the data file (csvfile)", datafile, "the new set's data file");
        // Written straight into a folder the creation does not make anew.
        if (!truth(r.docreatefolder))
            refuse_the_base_as_a_model_file(r, base, base_name, folder, cconst("extfmt")[r.savingformat], "the file");
    }
    // The caller's source folder: the sources written there, and the build
    // folders of compilations killed midway, which the compilation removes.
    if (r.c_format && truth(r.tempdir)) {
        refuse_the_base_as_a_model_file(r, base, base_name, r.tempdir, cconst("extfmt")[cconst("SF_CCODEMULTI")],
                                        "the source");
        const std::string where = fs_path(r.tempdir);
        const std::string prefix = py::str(py::module_::import("ferrix.modelset").attr("_BUILD_PREFIX"));
        std::vector<std::string> dead_builds;
        {
            py::gil_scoped_release unlocked;
            dead_builds = dead_folders::dead_folders(where, prefix);
        }
        for (const std::string &dead : dead_builds)
            if (holds_base(dead))
                refuse_the_base(pyformat_str("the source folder %r holds the base file %r in %s, the build folder "
                                             "of a compilation killed midway, which the next compilation there "
                                             "removes; %s",
                                             py::make_tuple(r.tempdir, base_name,
                                                            py::str(dead.substr(dead.rfind('/') + 1)), kElsewhere)));
    }
    // A numbered source folder is emptied before the sources are written.
    if (!truth(r.tempdir) && truth(r.keeptemp) && !py_eq(r.keeptemp, py::int_(1))) {
        py::object sources = numbered_source_folder(r.keeptemp);
        if (holds_base(fs_path(sources)))
            refuse_the_base(pyformat_str("the source folder %r (keeptemp %r) holds the base file %r: a creation "
                                         "empties it first; nothing was made: read the base from a copy elsewhere, "
                                         "or keep the sources in another folder",
                                         py::make_tuple(sources, r.keeptemp, base_name)));
    }
    // What an earlier creation made in the model folder goes with the
    // earlier folder once the new one takes its place.
    if (!truth(r.docreatefolder) || kind_of(fs_path(folder)) != "a folder") return;
    for (py::handle entry : model_folder_entries(r, folder).made) {
        if (!holds_base(fs_path(path_join(folder, entry)))) continue;
        refuse_the_base(pyformat_str("the model folder %r holds the base file %r (as %s, which a creation made): "
                                     "the new set's folder takes its place, and what a creation made there goes "
                                     "with the earlier set; %s",
                                     py::make_tuple(folder, base_name, qglobal("os").attr("fsdecode")(entry),
                                                    kElsewhere)));
    }
}

}  // namespace

void creation_setup(CreationRun &r) {
    r.modulename = qglobal("CCharOnlys")(r.modulename, py::arg("extended") = true);
    r.internalprogress = PyTuple_Check(r.progress.ptr());
    if (r.internalprogress) {
        auto p = unpack(r.progress, 4);
        if (truth(p[2]))
            r.progress = py::none();
        else
            r.progress = qglobal("Progress_tqdm")(p[0], py::arg("desc") = p[1], py::arg("nobar") = p[2],
                                                  py::arg("outfile") = p[3]);
    }
    if (truth(r.config)) r.configstr = unpack(qglobal("getConfigHash")(r.config, true), 2)[1];
    auto unit = unpack(qglobal("AdjustFromConfig")(
                           py::arg("config") = r.config, py::arg("atoms") = r.atoms, py::arg("hidden") = r.hidden,
                           py::arg("maxgrade") = r.maxgrade, py::arg("isomer") = r.iso,
                           py::arg("chirality") = r.chiral, py::arg("mol1") = r.mol1, py::arg("connect") = r.connect,
                           py::arg("classif") = r.classif, py::arg("stickerlist") = r.stickerlist,
                           py::arg("chargelist") = py::list()),
                       9);
    r.atoms = unit[0], r.hidden = unit[1], r.maxgrade = unit[2], r.iso = unit[3], r.chiral = unit[4];
    r.connect = unit[5], r.classif = unit[6], r.stickerlist = unit[7], r.chargelist = unit[8];
    // The count in force, the configuration's or the caller's.
    r.hidden = checked_hidden(r.hidden);
    r.c_format = c_saving_format(r.savingformat);
    refuse_names_outside_the_model_folder(r);
    // The base entries of the C road carry no extra-label values, so a label
    // input could never be fed: refuse it before anything is made.
    if (r.c_format && truth(r.stickerlist))
        raise_str(qglobal("QXProgramError"),
                  pyformat_str("the C saving formats take no extra labels: %s", py::make_tuple(r.stickerlist)));
    check_assert(truth(r.iterator));
    require_module_name(r.modulename);
    // The texts the library keeps, which its loader must read back: refused
    // now, not once every molecule is built.
    if (r.c_format) {
        py::object readable = py::module_::import("ferrix.modelset").attr("_readable_text");
        readable("the set's originbase", metadata_text(r.originbase));
        readable("the set's configuration", metadata_text(r.configstr));
        readable("the set's unitfilename", metadata_text(r.unitfilename));
        readable("the output name", r.outputname);
    }
    // A numbered source folder the run would empty of the last run's
    // sources must be one.
    if (!truth(r.tempdir) && truth(r.keeptemp) && !py_eq(r.keeptemp, py::int_(1)))
        numbered_source_folder(r.keeptemp);
    r.isomer = r.iso;
    r.chirality = r.chiral;
}

void make_unit(CreationRun &r) {
    auto sorted = unpack(qglobal("sortatomlist")(r.atoms), 2);
    r.atoms = sorted[0];
    if (py::len(sorted[1]) != 0)
        raise_str(qglobal("QXProgramError"),
                  pyformat_str("You must integrate the atoms %s in the utils.Atomes list. \nUse the \"addatom\" "
                               "function",
                               py::make_tuple(py::str(sorted[1]))));
    // The unit model the models are built on, and its input and weight
    // names, which the set records.  Its file is written only once the set
    // is made (finish_creation).
    auto unit = unpack(qglobal("Config2UnitModel")(
                           py::arg("config") = r.config, py::arg("atoms") = r.atoms, py::arg("hidden") = r.hidden,
                           py::arg("maxgrade") = r.maxgrade, py::arg("isomer") = r.isomer,
                           py::arg("chirality") = r.chirality, py::arg("mol1") = r.mol1,
                           py::arg("connect") = r.connect, py::arg("classif") = r.classif,
                           py::arg("stickerlist") = r.stickerlist, py::arg("unitfilename") = "",
                           py::arg("chargelist") = r.chargelist, py::arg("fulloutput") = true),
                       3);
    r.unitst = unit[0], r.inputParameters = unit[1], r.originalWeightNames = unit[2];
}

void refuse_what_is_not_ours(CreationRun &r) {
    refuse_names_too_long(r);
    refuse_the_base_as_written(r);
    refuse_what_no_creation_made(r);
    refuse_sources_inside_the_model_folder(r);
    refuse_sources_no_creation_wrote(r);
    refuse_unwritable_unit_file(r);
}

void make_folders(CreationRun &r) {
    // The folders the run makes (the output folder for the lock, the model
    // folder) are listed as each is made: a refused or failed run takes
    // them away again, and never another's.
    lock_the_set(r);
    // What was checked before the lock was taken is checked again under it:
    // another run may have written in between.
    refuse_what_is_not_ours(r);
    // A creation of the set killed while it put its model folder in place
    // is finished first, under the set's lock.  The model folder it puts
    // back (the folders above it were there) is the set's, not this run's.
    if (finish_interrupted_creations(r)) r.made_folders = py::list();

    // Fresh source folders of creations killed midway go now; the system's
    // temporary folder would otherwise keep them for good.
    py::object systemp = qglobal("tf").attr("gettempdir")();
    {
        const std::string folder = fs_path(systemp);
        py::gil_scoped_release unlocked;
        remove_dead_source_folders(folder);
    }
    if (truth(r.tempdir)) {
        r.savedir = r.tempdir;
    } else if (!truth(r.keeptemp) || py_eq(r.keeptemp, py::int_(1))) {
        // A fresh folder, which this run holds until it ends: a sweep by
        // another creation never takes it while this one runs.
        const std::string folder = fs_path(systemp);
        int err;
        {
            py::gil_scoped_release unlocked;
            err = make_source_folder(r.sources, folder);
        }
        if (err) raise_file_error(err, systemp);
        // Written into through the folder the run holds, whatever is put at
        // its name since.
        const std::string &held = r.sources.held_path();
        r.savedir = checked(PyUnicode_DecodeFSDefaultAndSize(held.data(), static_cast<Py_ssize_t>(held.size())));
    } else {
        r.savedir = qglobal("getSourceSaveDir")(r.keeptemp);
        // A numbered folder outlives its runs: empty it of the last one.
        if (truth(r.keeptemp) && !py_eq(r.keeptemp, py::int_(1)))
            qglobal("cleanDir")(r.savedir, py::arg("doprint") = true, py::arg("stoponerror") = false,
                                py::arg("writer") = r.writer);
    }
    if (truth(r.docreatefolder) || !r.c_format)
        make_folders_of_the_run(r, path_join(r.outputdir, r.modulename.attr("lower")()));
    auto names = unpack(qglobal("prepareCreatemodeltrainingbase")(r.modulename, r.outputdir, r.keeptemp, r.writer,
                                                                  r.verbose, r.docreatefolder),
                        2);
    r.modulename = names[0];
    r.modelfolder = names[1];
    stage_model_folder(r);
    r.nalvexdatafile = path_join(r.modelfolder, r.csvfile);
    py::object fullname = path_join(r.outputdir, library_short_name(r, r.modulename));
    r.mf = r.c_format ? fullname : r.modelfolder;
    r.kt = truth(r.keeptemp) ? r.keeptemp : py::object(py::int_(truth(r.debug) ? 1 : 0));
}

void read_base(CreationRun &r) {
    r.titlerow = py::list();
    py::object floatex = qglobal("floatex");
    const bool limited = py_gt(r.maxmodel, py::int_(0));
    py::object it = iterate(r.iterator);
    // The delimiter a file reader splits the lines at, to name in a refusal.
    py::object delimiter = py::getattr(r.iterator, "delimiter", py::none());
    py::object split_at = text_delimiter(r.iterator);
    long long k = 0;
    for (py::object row = next_or_null(it); row; row = next_or_null(it), ++k) {
        if (k == 0) {
            refuse_swallowing_title(row, split_at, row_line(r.iterator, k));
            r.titlerow = row;
            continue;
        }
        py::object line = row_line(r.iterator, k);
        if (limited && py_gt(py::int_(k), r.maxmodel)) break;
        // Each row starts blank, so a report never shows the row before.
        py::object modelname = py::str(""), smilesloc = py::str("");
        try {
            Py_ssize_t n = PyObject_Length(row.ptr());
            if (n < 0) throw py::error_already_set();
            // A name or SMILES that swallowed rows, or would cut or shift
            // one, and a row of other cells than the title row, whose target
            // would be another column's value, are refused before any of its
            // cells is converted.
            py::object name = n >= 1 ? cell_as_text(checked(PySequence_GetItem(row.ptr(), 0))) : py::object(py::none());
            if (PyUnicode_Check(name.ptr())) {
                name = name.attr("strip")();
                // A line of one cell that a column format padded has no SMILES
                // (a tab in it tells another delimiter, which its refusal names).
                py::object smiles = cells_read(row) >= 2 ? cell_as_text(checked(PySequence_GetItem(row.ptr(), 1)))
                                                         : py::object(py::none());
                if (PyUnicode_Check(smiles.ptr())) smiles = smiles.attr("strip")();
                if (CellFaultText fault = name_or_smiles_fault(name, smiles)) refuse_cell(fault, line, name);
            }
            if (CellFaultText fault = swallowing_cell(row, split_at, 0, false)) refuse_cell(fault, line, name);
            const Py_ssize_t at =
                refuse_row_without_its_target(row, r.titlerow, line, n >= 3 ? name : py::object(py::none()), delimiter);
            py::object target_cell = checked(PySequence_GetItem(row.ptr(), at));
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object field = checked(PySequence_GetItem(row.ptr(), i));
                if (i == 0)
                    modelname = cell_as_text(field).attr("strip")();
                else if (i == 1)
                    smilesloc = cell_as_text(field).attr("strip")();
                else
                    check_status(PySequence_SetItem(row.ptr(), i, floatex(field).ptr()));
            }
            py::object target = checked(PySequence_GetItem(row.ptr(), at));
            // The compiled set trains on every target: a bad one is named by
            // its line now, not after every source was generated.
            if (r.c_format && !finite_target(target))
                raise_str(qglobal("QXProgramError"),
                          pyformat_str("line %s of the base, model %s: the target %r is not a finite number",
                                       py::make_tuple(line, modelname, target_cell)));
            r.datalist.append(py::make_tuple(smilesloc, modelname, target));
            r.lines.append(line);
        } catch (py::error_already_set &e) {
            if (e.matches(qglobal("SmileParserError"))) {
                py::object err = current_stderr();
                write_to(err, e.value().attr("msg"));
                write_to(err, py::str("\n"));
                write_to(err, pyformat_str("happen in line %s. modelname = %s, smiles = %s\n",
                                           py::make_tuple(k, modelname, smilesloc)));
            }
            throw;
        }
    }
    // A set of no model would be made, compiled and "trained" on nothing.
    if (py::len(r.datalist) == 0)
        raise_str(qglobal("QXProgramError"),
                  pyformat_str("the base holds no molecule: %s",
                               py::make_tuple(k == 0 ? py::str("it has no row")
                                                     : py::str("it has only its first row, which is taken as the "
                                                               "title row"))));
}

void open_container(CreationRun &r) {
    if (!truth(qglobal("ms").attr("newfactory"))) qglobal("setUnicode")(0);
    r.dostop = false;
    py::object fm = qglobal("fm");
    r.container = fm.attr("Multimodel")(py::none(), py::none(), r.modulename, py::arg("verbose") = r.verbose);
    r.container.attr("style") = fm.attr("ms_parallel");
    try {
        r.container.attr("mark") = pyformat_str("Model created with Korvel %s", py::make_tuple(qglobal("qxversion")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        r.container.attr("mark") = "";
    }
    r.container.attr("date") = qglobal("datetime").attr("datetime").attr("now")();
    r.container.attr("configuration") = metadata_text(r.configstr);
    r.container.attr("unitfilename") = metadata_text(r.unitfilename);
    r.count = -1;
}

py::object finish_creation(CreationRun &r) {
    const bool own_display = r.internalprogress && truth(r.progress);
    auto release_display = [&]() {
        if (own_display) r.progress.attr("__del__")();
    };
    py::object package = r.c_format ? py::object(py::str("")) : r.pythonpack;
    py::object c = r.container;
    c.attr("targets") = r.targets;
    c.attr("hidden") = r.hidden;
    c.attr("originbase") = metadata_text(r.originbase);
    c.attr("inputParameters") = r.inputParameters;
    c.attr("originalWeightNames") = r.originalWeightNames;
    py::list indexes;
    for (py::handle d : r.douteux) indexes.append(py::reinterpret_borrow<py::object>(d)[py::int_(0)]);
    c.attr("doubtlist") = indexes;
    c.attr("donorm") = r.donorm;
    c.attr("_modelType") = 2;
    if (truth(r.callback)) r.callback(1);
    // A stopped run leaves the earlier set as it was.
    if (r.dostop) {
        release_display();
        return py::make_tuple("", py::none());
    }
    c.attr("verbose") = r.verbose;
    // The display is released once the saving that may use it is over.
    try {
        // The set is made apart (staged_folder): the models of the other
        // formats, their data file and the unit file go into the new model
        // folder, which takes the earlier one's place whole once the set is
        // made; a library is put in place whole before it.
        py::object folder = staged_folder(r);
        // The data file of the other formats: rendered and checked first,
        // written whole once the models are in place (which the container
        // puts in place together), so that a failure of theirs leaves a
        // model folder written into in place as it was.
        py::object datafile;
        std::string data;
        if (!r.c_format) {
            datafile = path_join(folder, r.csvfile);
            check_replaceable_or_raise(datafile);
            py::object f = py::module_::import("io").attr("StringIO")(py::arg("newline") = "");
            qglobal("csv").attr("writer")(f, py::arg("delimiter") = ";", py::arg("quotechar") = "\"")
                .attr("writerows")(r.datacsvlist);
            data = std::string(py::bytes(f.attr("getvalue")().attr("encode")("utf-8")));
        }
        auto save_set = [&](py::object) {
            c.attr("saveModel")(r.c_format ? r.mf : folder, py::arg("savingformat") = r.savingformat,
                                py::arg("modeltemplate") = r.modeltemplate, py::arg("package") = package,
                                py::arg("progress") = r.progress, py::arg("keeptemp") = r.kt,
                                py::arg("callback") = r.callback, py::arg("compiler") = r.compiler,
                                py::arg("moduletype") = r.moduletype, py::arg("tempdir") = r.savedir,
                                py::arg("writer") = r.writer, py::arg("forcelib") = r.forcelib);
        };
        auto save = [&](py::object) {
            // The new folder is the run's own, put in place whole once the
            // set is made: its models are written there plainly, each as it
            // is made.
            if (!r.c_format && !r.staged.path().empty())
                with_context(py::module_::import("ferrix._ferrixnet").attr("SavingFolder")(folder, true), save_set);
            else
                save_set(py::object());
        };
        if (truth(r.fanprogress))
            with_context(qglobal("FanWait")("compiling module", r.writer, py::arg("interval") = 0.2,
                                            py::arg("dotime") = r.doprinttime),
                         save);
        else
            save(py::object());
        if (!r.c_format) replace_file_or_raise(datafile, data);
        write_unit_file(r);
        place_model_folder(r);
    } catch (py::error_already_set &) {
        release_display();
        throw;
    }
    release_display();
    py::object targetfile = c.attr("targetfile");
    if (truth(targetfile)) {
        py::object ospath = qglobal("os").attr("path");
        r.mf = ospath.attr("join")(ospath.attr("dirname")(r.mf), targetfile);
    }
    c.attr("__del__")();
    r.container = py::object();
    if (r.c_format) return py::make_tuple(r.mf, r.douteux);
    return py::make_tuple(r.mf, r.nalvexdatafile, r.douteux);
}

}  // namespace korvel::qxprograms
