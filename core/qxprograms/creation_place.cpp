// The model folder of a creation: made anew beside the earlier one and put
// in its place whole once the set is made (set_folder.hpp), the names the
// call gives in it, and the creations killed while they put theirs in place.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "creation.hpp"
#include "file_replace.hpp"
#include "held_names.hpp"
#include "owned_files.hpp"
#include "pyfiles.hpp"

namespace korvel::qxprograms {

const char kModelFolderMark[] = ".korvel-model-folder";
const char kModelFolderText[] =
    "The model folder of a korvel model set: every creation of the set into this folder replaces what a creation "
    "made here; the rest stays.\n";

namespace {

py::object fs_text(const std::string &path) {
    return checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// One visible file name: no folder in it, and none of the names a creation
// never takes as the set's (those beginning with ".").
bool plain_name(const py::object &name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    const std::string text = fs_path(name);
    return !text.empty() && text[0] != '.' && text.find('/') == std::string::npos;
}

// The text earlier versions wrote in the mark.
const char kEarlierModelFolderText[] =
    "The model folder of a korvel model set: every creation of the set into this folder empties it.\n";

// The mark as creations write it, or wrote it (anything else at its name is
// the user's).
bool our_mark(const std::string &path) {
    std::string text;
    for (const char *expected : {kModelFolderText, kEarlierModelFolderText})
        if (!owned_files::head_of(path, std::strlen(expected) + 1, text) && text == expected) return true;
    return false;
}

bool same_folder(const py::object &a, const py::object &b) {
    py::object realpath = qglobal("os").attr("path").attr("realpath");
    return py_eq(realpath(a), realpath(b));
}

// A staging folder that stays (set_folder.hpp) is told, with what is in it.
void report_kept(CreationRun &r, const py::object &folder, const Placing &placing) {
    if (placing.kept.empty()) return;
    py::object kept = fs_text(placing.kept);
    switch (placing.why) {
        case Placing::Kept::damaged:
            write_to(r.writer, pyformat_str("the record of a placing that a creation killed midway left is damaged "
                                            "(%s): what it left is in %s, kept as it is\n",
                                            py::make_tuple(path_join(kept, py::str(".korvel-placing")), kept)));
            return;
        case Placing::Kept::copied:
            write_to(r.writer, pyformat_str("%s holds the record of a placing made for another folder (a copy?): it "
                                            "did nothing here, and was kept as it is\n",
                                            py::make_tuple(kept)));
            return;
        case Placing::Kept::earlier:
            write_to(r.writer, pyformat_str("a creation of an earlier version killed while it put the model folder %s "
                                            "in place left %s: kept as it is\n",
                                            py::make_tuple(folder, kept)));
            return;
        case Placing::Kept::odd:
            write_to(r.writer, pyformat_str("a creation killed while it put the model folder %s in place left it in a "
                                            "state it could not be finished from: what it left is in %s\n",
                                            py::make_tuple(folder, kept)));
            return;
        default:
            break;
    }
    py::list left;
    for (const std::string &name : placing.left) left.append(fs_text(name));
    write_to(r.writer, pyformat_str("%s of the earlier model folder %s could not be moved into the new one (%s): they "
                                    "are in %s\n",
                                    py::make_tuple(py::str(", ").attr("join")(left), folder,
                                                   py::str(std::strerror(placing.left_error)), kept)));
}

// A placing that did not happen names the model folder; one cut short
// once files had taken their place says so.
[[noreturn]] void raise_placing_error(CreationRun &r, int err, bool partly) {
    if (partly) raise_file_error(FileReplaceError{err, kSetPartlyReplacedJournal}, r.modelfolder);
    raise_file_error(err, r.modelfolder);
}

// What recovery of the package's saves in a folder left and said
// (placing.hpp): told on the creation's writer.
void report_notes(CreationRun &r) {
    for (const std::string &text : placing::take_notes()) write_to(r.writer, fs_text(text + "\n"));
}

}  // namespace

void refuse_names_outside_the_model_folder(CreationRun &r) {
    // The C formats write no data file, and their sources go to the source
    // folder, under the models' names too.
    if (!r.c_format) {
        py::object csv = qglobal("os").attr("fspath")(r.csvfile);
        if (PyBytes_Check(csv.ptr()))
            raise_str(PyExc_TypeError, pyformat_str("csvfile must be a text, not %r", py::make_tuple(r.csvfile)));
        if (!plain_name(csv))
            raise_str(PyExc_ValueError,
                      pyformat_str("csvfile must be the name of a file in the model folder (no folder in it, not "
                                   "beginning with \".\"), not %r",
                                   py::make_tuple(r.csvfile)));
    }
    py::object first = checked(PyNumber_Remainder(r.modeltemplate.ptr(), py::int_(1).ptr()));
    if (!PyUnicode_Check(first.ptr()))
        raise_str(PyExc_TypeError, pyformat_str("modeltemplate must be a text, not %r", py::make_tuple(r.modeltemplate)));
    if (!plain_name(first))
        raise_str(PyExc_ValueError,
                  pyformat_str("modeltemplate must give each model the name of a file in the %s (no folder in it, "
                               "not beginning with \".\"): %r gives %r for model 1",
                               py::make_tuple(r.c_format ? "source folder" : "model folder", r.modeltemplate, first)));
}

void refuse_sources_inside_the_model_folder(CreationRun &r) {
    if (!r.c_format || !truth(r.tempdir) || !truth(r.docreatefolder)) return;
    py::object name = r.modulename.attr("lower")();
    if (!truth(name)) return;  // refused as an empty name where the model folder is made
    py::object ospath = qglobal("os").attr("path");
    py::object folder = path_join(r.outputdir, name);
    py::object real_folder = ospath.attr("realpath")(folder), real_sources = ospath.attr("realpath")(r.tempdir);
    // The folder itself is kept apart: its new sources go into the new folder.
    if (py_eq(real_sources, real_folder)) return;
    if (!py_eq(ospath.attr("commonpath")(py::make_tuple(real_folder, real_sources)), real_folder)) return;
    raise_str(qglobal("QXProgramError"),
              pyformat_str("the model set %r cannot be written into the folder %r: its source folder (tempdir) %s "
                           "is inside its model folder %s, which a creation makes anew; it was left as it is: give "
                           "a source folder outside the model folder, or the model folder itself",
                           py::make_tuple(name, r.outputdir, r.tempdir, folder)));
}

bool finish_interrupted_creations(CreationRun &r) {
    if (r.c_format && !truth(r.docreatefolder)) return false;
    py::object name = r.modulename.attr("lower")();
    if (!truth(name)) return false;
    py::object folder = path_join(r.outputdir, name);
    const std::string where = fs_path(folder);
    struct stat st;
    const bool was_missing = ::lstat(where.c_str(), &st) != 0;
    std::vector<Placing> kept;
    {
        py::gil_scoped_release unlocked;
        kept = finish_interrupted_placings(where);
        // A set whose files were put in place one by one, killed midway.
        if (::lstat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_stale_temporaries_in(where);
    }
    for (const Placing &placing : kept) report_kept(r, folder, placing);
    report_notes(r);
    return was_missing && ::lstat(where.c_str(), &st) == 0;
}

void stage_model_folder(CreationRun &r) {
    // A folder the caller keeps is written into: its files are built apart
    // all the same, and put in place together.  The C formats write nothing
    // there but a unit file the caller names.
    const bool in_place = !truth(r.docreatefolder);
    if (in_place && r.c_format) return;
    const std::string where = fs_path(r.modelfolder);
    int err;
    {
        py::gil_scoped_release unlocked;
        err = r.staged.make(where, in_place);
    }
    if (err) raise_file_error(err, in_place ? r.modelfolder : qglobal("os").attr("path").attr("dirname")(r.modelfolder));
    if (r.c_format && truth(r.tempdir) && same_folder(r.tempdir, r.modelfolder)) r.savedir = staged_folder(r);
}

py::object staged_folder(CreationRun &r) {
    if (r.staged.path().empty()) return r.modelfolder;
    return fs_text(r.staged.path());
}

void write_unit_file(CreationRun &r) {
    if (!truth(r.unitfilename)) return;
    py::object target = r.unitfilename;
    if (!r.staged.path().empty()) {
        py::object ospath = qglobal("os").attr("path");
        py::object unit = ospath.attr("abspath")(r.unitfilename);
        if (py_eq(ospath.attr("dirname")(unit), ospath.attr("abspath")(r.modelfolder)))
            target = path_join(staged_folder(r), ospath.attr("basename")(unit));
    }
    // The unit the molecules of the other formats were built on, which
    // took no charge list.
    qglobal("Config2UnitModel")(py::arg("config") = r.config, py::arg("atoms") = r.atoms,
                                py::arg("hidden") = r.hidden, py::arg("maxgrade") = r.maxgrade,
                                py::arg("isomer") = r.isomer, py::arg("chirality") = r.chirality,
                                py::arg("mol1") = r.mol1, py::arg("connect") = r.connect,
                                py::arg("classif") = r.classif, py::arg("stickerlist") = r.stickerlist,
                                py::arg("unitfilename") = target,
                                py::arg("chargelist") = r.c_format ? py::object(r.chargelist) : py::object(py::list()));
}

void name_held_folders(CreationRun &r, py::error_already_set &e) {
    // Named as the file of the model folder it was to become; what is left
    // of the staging folder and the source folder, by their own paths
    // (held_names.hpp).
    if (!r.staged.path().empty() && r.modelfolder && PyUnicode_Check(r.modelfolder.ptr())) {
        std::string model_folder;
        try {
            model_folder = fs_path(r.modelfolder);
        } catch (py::error_already_set &failed) {
            if (!failed.matches(PyExc_Exception)) throw;
        }
        if (!model_folder.empty()) name_by_path(e.value(), r.staged.path(), model_folder);
    }
    name_by_path(e.value(), r.staged.staging());
    name_by_path(e.value(), r.sources);
}

void place_model_folder(CreationRun &r) {
    if (r.staged.path().empty()) return;
    py::object os = qglobal("os");
    py::object ospath = os.attr("path");
    py::object staged = staged_folder(r);
    const std::string where = fs_path(r.modelfolder);
    Placing placing;
    int err = 0;
    bool partly = false;
    if (!truth(r.docreatefolder)) {
        // The caller's folder as it is now: what a creation writes over must
        // still be what a creation made.
        refuse_what_no_creation_made_in_place(r, r.modulename.attr("lower")(), r.modelfolder);
        {
            py::gil_scoped_release unlocked;
            remove_stale_temporaries_in(where);
            placing = r.staged.put_in_place({}, err, partly);
        }
        report_notes(r);
        if (!placing.in_place) raise_placing_error(r, err, partly);
        // The folders made for the set are the set's now, whatever follows.
        r.made_folders = py::list();
        report_kept(r, r.modelfolder, placing);
        return;
    }
    // The new folder bears the mark, unless something of the user's is at
    // its name in the earlier one: that moves over instead.
    py::object mark = path_join(r.modelfolder, py::str(kModelFolderMark));
    if (!truth(ospath.attr("lexists")(mark)) || our_mark(fs_path(mark)))
        replace_file_or_raise(path_join(staged, py::str(kModelFolderMark)), kModelFolderText);
    {
        py::gil_scoped_release unlocked;
        remove_stale_temporaries_in(where);
    }
    report_notes(r);
    // The earlier folder as it is now, under the set's lock: what a creation
    // made there goes with it, and everything else moves into the new one,
    // unless the new one has an entry of that name: refused then, before
    // anything moves.
    std::vector<std::string> made;
    struct stat st;
    if (::lstat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        py::set fresh(os.attr("listdir")(staged));
        py::list visible, hidden, colliding;
        for (py::handle entry : py::list(os.attr("listdir")(r.modelfolder)))
            (fs_path(entry).rfind('.', 0) == 0 ? hidden : visible).append(entry);
        ModelFolderEntries seen = part_entries(r, r.modelfolder, visible, static_cast<Py_ssize_t>(py::len(visible)));
        py::list taken;  // hidden entries at a name the new folder has
        for (py::handle entry : hidden) {
            if (!fresh.contains(entry)) continue;
            if (py_eq(py::reinterpret_borrow<py::object>(entry), py::str(kModelFolderMark)))
                (our_mark(fs_path(path_join(r.modelfolder, entry))) ? seen.made : colliding).append(entry);
            else
                taken.append(entry);
        }
        ModelFolderEntries hidden_seen = part_entries(
            r, r.modelfolder, taken, static_cast<Py_ssize_t>(py::len(visible) + py::len(hidden)));
        for (py::handle entry : hidden_seen.made) seen.made.append(entry);
        for (py::handle entry : seen.foreign)
            if (fresh.contains(entry)) colliding.append(entry);
        for (py::handle entry : hidden_seen.foreign) colliding.append(entry);
        if (py::len(colliding) != 0) refuse_foreign_entries(r, r.modelfolder, colliding);
        for (py::handle entry : seen.made) made.push_back(fs_path(entry));
    }
    {
        py::gil_scoped_release unlocked;
        placing = r.staged.put_in_place(made, err, partly);
    }
    report_notes(r);
    if (!placing.in_place) raise_placing_error(r, err, partly);
    // The folders made for the set are the set's now, whatever follows.
    r.made_folders = py::list();
    report_kept(r, r.modelfolder, placing);
}

}  // namespace korvel::qxprograms
