// Building the models of a creation: the unit model and one work item per
// molecule, run by the code worker in pools of worker processes (block by
// block for a large base) or one after the other here; and, for the saving
// formats other than C, each molecule's model built in this process.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "bindings.hpp"
#include "creation.hpp"
#include "leftovers.hpp"
#include "worker_folders.hpp"

namespace korvel::qxprograms {
namespace {


// Pending work items that have not started are dropped; the pool's exit
// waits for the running ones.  An interrupt met meanwhile stops nothing:
// it is raised once all are dropped, or the exit would wait for them.
void cancel_pending(const py::list &futures) {
    std::optional<py::error_already_set> interrupted;
    for (py::handle f : futures) {
        try {
            f.attr("cancel")();
        } catch (py::error_already_set &e) {
            if (!interrupted) interrupted.emplace(std::move(e));
        }
    }
    if (interrupted) throw *interrupted;
}

// The line that names the base row and the model of a work item whose
// molecule failed, written before its error leaves the creation.  A writer
// that fails here does not hide that error; an interrupt met here does
// (as in Python: the caller sees the Ctrl-C).
void report_failed_item(CreationRun &r, const py::handle &item, py::error_already_set &e) {
    try {
        name_held_folders(r, e);
        py::object index = checked(PySequence_GetItem(item.ptr(), 0));
        py::object line = checked(PyObject_GetItem(r.lines.ptr(), index.ptr()));
        write_to(r.writer, pyformat_str("line %s of the base, model %s (%s): %s\n",
                                        py::make_tuple(line, checked(PySequence_GetItem(item.ptr(), 3)),
                                                       checked(PySequence_GetItem(item.ptr(), 2)), e.value())));
    } catch (py::error_already_set &failed) {
        if (!failed.matches(PyExc_Exception)) throw;
    }
}

// One worker reply filed by a pool: placed at its index whatever the order
// of arrival.  `strict_doubt`: a block reads `doubt` without a fallback.
void file_pool_reply(CreationRun &r, const py::object &reply, bool strict_doubt) {
    auto v = unpack(reply, 5);
    py::object index = v[0], leurre = v[1], value = v[2], modelname = v[3], smiles = v[4];
    if (truth(leurre)) {
        if (strict_doubt && truth(leurre.attr("doubt")))
            r.douteux.append(py::make_tuple(index, leurre.attr("name"), leurre.attr("smiles")));
        py_setitem(r.targets, index, value);
        r.container.attr("insertModel")(index, leurre, py::arg("forceplace") = true);
        if (!strict_doubt && truth(py::getattr(leurre, "doubt", py::none())))
            r.douteux.append(py::make_tuple(index, leurre.attr("name"), leurre.attr("smiles")));
    } else {
        const char *fmt = strict_doubt ? "Error in code creation line %s %s %s\n" : "Error in code creation line %s  %s %s\n";
        write_to(r.writer, pyformat_str(fmt, py::make_tuple(index, modelname, smiles)));
    }
}

// `later` is the error the caller sees instead of `failed`, which it
// carries as its context, as in Python.
void supersede(std::optional<py::error_already_set> &failed, py::error_already_set &&later) {
    if (failed && later.value() && failed->value() && !later.value().is(failed->value()))
        PyException_SetContext(later.value().ptr(), failed->value().inc_ref().ptr());
    failed.emplace(std::move(later));
}

// Submits `items` to a new pool and files the replies as they finish;
// `cumul` counts the replies over all pools.  `single`: the one pool of a
// small base (its replies' doubt flags read leniently).  Whatever ends it,
// the pool is shut down, its workers ended, before this returns.
void run_pool(CreationRun &r, const py::object &items, long long max_workers, long long &cumul, bool single) {
    // The workers build the networks with numpy and networkx: made once
    // here, the workers forked from this process find them made instead of
    // each loading them again.
    import_whole("numpy");
    import_whole("networkx");
    py::object cf = qglobal("cf");
    // A Ctrl-C is held while the workers start and while the pool ends, and
    // raised once the pool is whole: raised as the workers start, it leaves
    // them with nothing to end them (the pool's thread not started yet, the
    // interpreter's exit then waits for them forever); raised in the
    // shutdown's wait for the pool's thread, it leaves that thread taken for
    // ended while it still runs (Python up to 3.12), the workers again left.
    // Holding SIGINT back in this thread does not do it: the process's other
    // threads (numpy's) take it, and its handler still runs here.
    std::optional<py::error_already_set> failed;
    py::object pool;
    py::list futures;
    py::dict item_of;  // pending result -> its work item
    InterruptsHeldBack interrupts;
    {
        // The workers start as the items are submitted.
        InterruptsHeldForWorkers held;
        try {
            // Workers killed with the creation: a creation killed with
            // SIGKILL cannot shut its pool down, and idle workers would wait
            // forever.
            pool = cf.attr("ProcessPoolExecutor")(py::arg("max_workers") = max_workers,
                                                  py::arg("initializer") = qglobal("_workerinit"),
                                                  py::arg("initargs") = py::make_tuple(::getpid()));
            py::object worker = qglobal("smiles2CCode");
            for (py::handle item : items) {
                py::object f = pool.attr("submit")(worker, item);
                futures.append(f);
                item_of[f] = item;
            }
        } catch (py::error_already_set &e) {
            failed.emplace(std::move(e));
        }
    }
    if (!failed) {
        py::object taken;
        try {
            // While the replies are awaited, a Ctrl-C is raised at once.
            interrupts.let_through();
            for (py::handle f : cf.attr("as_completed")(futures)) {
                taken = py::reinterpret_borrow<py::object>(f);
                ++cumul;
                py::object reply = f.attr("result")();
                taken = py::object();
                file_pool_reply(r, reply, !single);
                if (truth(r.progress)) r.dostop = stop_requested(r.progress(cumul));
                if (r.dostop) break;
            }
        } catch (py::error_already_set &e) {
            // A failed molecule ends the creation, in one pool as in blocks
            // and serially: no model set is made of the replies before it.
            const bool molecule = taken && e.matches(PyExc_Exception);
            failed.emplace(std::move(e));
            if (molecule) {
                try {
                    report_failed_item(r, item_of[taken], *failed);
                } catch (py::error_already_set &cut) {
                    supersede(failed, std::move(cut));
                }
            }
        }
    }
    interrupts.hold();
    try {
        if (pool) {
            if (failed || r.dostop) cancel_pending(futures);
            pool.attr("shutdown")(py::arg("wait") = true);
        }
    } catch (py::error_already_set &e) {
        supersede(failed, std::move(e));
    }
    try {
        interrupts.release();
    } catch (py::error_already_set &e) {
        supersede(failed, std::move(e));
    }
    if (failed) throw *failed;
}

void run_serial(CreationRun &r) {
    for (py::handle mytuple : r.paramlst) {
        if (r.dostop) break;
        py::object reply;
        try {
            reply = qglobal("smiles2CCode")(mytuple);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_Exception)) report_failed_item(r, mytuple, e);
            throw;
        }
        auto v = unpack(reply, 5);
        py::object index = v[0], leurre = v[1], value = v[2], modelname = v[3], smiles = v[4];
        py_setitem(r.targets, index, value);
        r.container.attr("appendModel")(leurre);
        if (!truth(leurre))
            write_to(r.writer, pyformat_str("Error in code creation line %s %s %s\n",
                                            py::make_tuple(index, modelname, smiles)));
        else if (truth(leurre.attr("doubt")))
            r.douteux.append(py::make_tuple(index, leurre.attr("name"), leurre.attr("smiles")));
        if (truth(r.progress))
            r.dostop = stop_requested(r.progress(checked(PyNumber_Add(index.ptr(), py::int_(1).ptr()))));
    }
}

}  // namespace

void build_work_items(CreationRun &r) {
    if (truth(checked(PyNumber_And(r.debug.ptr(), qglobal("DEMO_DEBUG_MODEL").ptr())))) {
        py::object out = qglobal("sys").attr("stdout");
        write_to(out, py::str("\n"));
        py::str listing("inputs");
        long long pos = 0;
        for (py::handle name : r.inputParameters)
            listing = py::str(listing + pyformat_str("\n\t%s\t%s", py::make_tuple(pos++, name)));
        write_to(out, listing);
    }
    py::tuple shared = py::make_tuple(r.unitst, r.outputname, r.config, r.centraux, r.atoms, r.modeltemplate,
                                      r.savedir);
    long long index = 0;
    for (py::handle stuple : r.datalist) {
        py::object head = py::make_tuple(index++, py::len(stuple));
        py::object item = checked(PyNumber_Add(checked(PyNumber_Add(head.ptr(), stuple.ptr())).ptr(), shared.ptr()));
        r.paramlst.append(item);
        r.targets.append(py::none());
    }
}

void run_work_items(CreationRun &r) {
    // The worker's error names the source folder by its path, here and in
    // the pool's processes forked meanwhile.
    WorkerFolderNames names(r.sources);
    py::object max_workers = qglobal("maxWorkers")(r.maxworkers);
    const bool parallel = truth(cconst("USE_PARALLEL")) && truth(qglobal("USE_PARALLEL_MODEL")) &&
                          py_gt(max_workers, py::int_(0)) &&
                          !truth(checked(PyNumber_And(r.debug.ptr(), qglobal("DEMO_DEBUG_PARALLEL").ptr())));
    if (!parallel) return run_serial(r);
    const long long workers = py_int64(max_workers);
    const long long ll = static_cast<long long>(py::len(r.paramlst));
    const long long max_job = py_int64(cconst("MAX_JOB"));
    long long cumul = 0;
    if (ll < max_job) return run_pool(r, r.paramlst, workers, cumul, true);
    for (long long mini = 0; mini < ll && !r.dostop; mini += max_job) {
        const long long maxi = std::min(mini + max_job, ll);
        py::object block = checked(PyList_GetSlice(r.paramlst.ptr(), mini, maxi));
        run_pool(r, block, workers, cumul, false);
    }
}

}  // namespace korvel::qxprograms
