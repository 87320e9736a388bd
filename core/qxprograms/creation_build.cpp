// Building the models of a creation: the unit model and one work item per
// molecule, run by the code worker in pools of worker processes (block by
// block for a large base) or one after the other here; and, for the saving
// formats other than C, each molecule's model built in this process.
#include <algorithm>

#include "bindings.hpp"
#include "creation.hpp"

namespace korvel::qxprograms {
namespace {


// Pending work items that have not started are dropped; the pool's exit
// waits for the running ones.
void cancel_pending(const py::list &futures) {
    for (py::handle f : futures) f.attr("cancel")();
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

// Submits `items` to a new pool and files the replies as they finish;
// `cumul` counts the replies over all pools.
void run_pool(CreationRun &r, const py::object &items, long long max_workers, long long &cumul, bool single) {
    py::object cf = qglobal("cf");
    py::object pool = cf.attr("ProcessPoolExecutor")(py::arg("max_workers") = max_workers);
    with_context(pool, [&](py::object) {
        py::list futures;
        py::object worker = qglobal("smiles2CCode");
        for (py::handle item : items) futures.append(pool.attr("submit")(worker, item));
        try {
            for (py::handle f : cf.attr("as_completed")(futures)) {
                ++cumul;
                file_pool_reply(r, f.attr("result")(), !single);
                if (truth(r.progress)) r.dostop = stop_requested(r.progress(cumul));
                if (r.dostop) break;
            }
        } catch (py::error_already_set &e) {
            if (!single || !e.matches(qglobal("QXModelError"))) {
                cancel_pending(futures);
                throw;
            }
            // One pool: the molecule is reported and the models made so far are saved.
            write_to(r.writer, e.value().attr("message"));
            write_to(r.writer, py::str("\n"));
            if (truth(r.progress)) r.progress(r.count);
            cancel_pending(futures);
            return;
        }
        if (r.dostop) cancel_pending(futures);
    });
}

void run_serial(CreationRun &r) {
    for (py::handle mytuple : r.paramlst) {
        if (r.dostop) break;
        auto v = unpack(qglobal("smiles2CCode")(mytuple), 5);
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
    auto unit = unpack(qglobal("Config2UnitModel")(
                           py::arg("config") = r.config, py::arg("atoms") = r.atoms, py::arg("hidden") = r.hidden,
                           py::arg("maxgrade") = r.maxgrade, py::arg("isomer") = r.isomer,
                           py::arg("chirality") = r.chirality, py::arg("mol1") = r.mol1,
                           py::arg("connect") = r.connect, py::arg("classif") = r.classif,
                           py::arg("stickerlist") = r.stickerlist, py::arg("unitfilename") = r.unitfilename,
                           py::arg("chargelist") = r.chargelist, py::arg("fulloutput") = true),
                       3);
    r.unitst = unit[0], r.inputParameters = unit[1], r.originalWeightNames = unit[2];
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
