// Progress callbacks: the training engine's numeric reports become short
// texts on the module's writer `callbackout`, looked up at every write.
#include "bindings.hpp"
#include "ferrix/packed_pair.hpp"
#include "qxprograms_common.hpp"

namespace korvel::qxprograms {
namespace {

// Docstring that bind_callbacks registers for callback1. callback1 itself answers 0, or None after
// an error, so it never returns the 1 this text mentions.
const char *const kCallback1Doc =
    "Callback function example.\n"
    "This function is used by the process engine in order to return process\n"
    "informations.\n"
    "The meaning of parameters depends upon the place the message is emitted.\n"
    "A return value set to 1 will cause a training process to stop.";

// The writer is fetched from the module globals on every call, so rebinding `callbackout`
// redirects output at once.
void out(const py::handle &text) { write_to(qglobal("callbackout"), text); }
void out(const char *text) { out(py::str(text)); }

py::str fmt(const char *format, const py::tuple &args) { return korvel::pyformat_str(format, args); }

// Pads a label to 14 columns, so criterion values line up after it.
py::object leftjustify14(const py::handle &label) { return qglobal("leftjustify")(label, 14); }

void end_of_training(const py::object &param1, const py::object &param2, const py::object &cost) {
    // A param2 of -1 marks the end of the Kohonen phase, and param1 is then the epoch it ended at.
    if (py_eq(param2, py::int_(-1))) {
        out(fmt("\tEnd Kohonen at epoch %d\n", py::make_tuple(param1)));
    } else if (py_eq(param2, cconst("EN_COURS"))) {
        out(fmt("\t%s\n", py::make_tuple(cconst("END_TRAINING_DICT")[param2])));
    } else {
        // The epoch comes from the module global that the progress branch of callback1 stored
        // last, not from this call's arguments.
        out(fmt("\tEpoch: %s\n", py::make_tuple(qglobal("epoch"))));
        out(fmt("\tFinal cost: %s\n", py::make_tuple(cost)));
        out(fmt("\tTraining end: %s\n", py::make_tuple(cconst("END_TRAINING_DICT")[param2])));
    }
}

void end_of_cycle(const py::object &param1, const py::object &param2, const py::object &cost) {
    // This is not an else branch: a code of 0 prints the "Training #" header and then also goes
    // through the chain below.
    if (py_eq(param2, py::int_(0)))
        out(fmt("\t%s%s\n", py::make_tuple(leftjustify14(py::str("Training #")), param1)));
    if (py_eq(param2, cconst("TCR_CORREL_MAX_ADDR"))) {
        // A float result of -1.0 is ambiguous, so the pending Python error is what tells a real
        // failure apart from a cost of -1.0.
        double packed = PyFloat_AsDouble(cost.ptr());
        if (packed == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // The cost carries two numbers packed into one double, which are printed as
        // "first,second".
        auto pair = ferrix::unpack_pair(packed);
        py::object label = leftjustify14(cconst("CRITERION_NAME")[param2]);
        py::str value(std::to_string(pair.first) + "," + std::to_string(pair.second));
        out(fmt("\t%s%s\n", py::make_tuple(label, value)));
    } else if (py_eq(param2, cconst("TCR_HIDDEN"))) {
        py::object label = leftjustify14(cconst("CRITERION_NAME")[param2]);
        // The cost is shown as an integer after the padded label.
        out(fmt("\t%s %s\n", py::make_tuple(label, py_int(cost))));
    } else {
        // Any other code, including 0 when it matches neither criterion, reports the cost as an
        // initialisation value.
        out(fmt("\tInitialisation %s\n", py::make_tuple(py_int(cost))));
    }
}

// The codes are tested in this order; the first equal one decides.
py::object callback1(py::object param1, py::object param2, py::object cost, py::object style) {
    // Each test compares `style` with a named module constant, fetched again at each test.
    auto is = [&](const char *code) { return py_eq(style, cconst(code)); };
    if (is("CBK_ERROR")) {
        out("Error\n");
        // This is the only path that answers None; every other path, including an unknown style
        // that writes nothing, answers 0.
        return py::none();
    }
    if (is("CBK_TRAIN_PROGRESS")) {
        // Progress of the Kohonen phase is not shown; later epochs are only
        // kept for the end report.
        if (py_eq(param2, py::int_(-1))) {
        } else if (!truth(param1)) {
            // A falsy epoch, such as 0, marks the first report, and the cost is then shown as the
            // starting value.
            out(fmt("\tTraining start %s\n", py::make_tuple(cost)));
        } else {
            set_qglobal("epoch", param1);
        }
    } else if (is("CBK_TRAIN_END")) {
        end_of_training(param1, param2, cost);
    } else if (is("CBK_INIT_PARAM")) {
        out(py::str(qglobal("time").attr("asctime")()) + py::str("\n"));
        out("\tInitialize parameters\n");
    } else if (is("CBK_START_CYCLE")) {
        out("\n");
    } else if (is("CBK_END_CYCLE")) {
        end_of_cycle(param1, param2, cost);
    } else if (is("CBK_RESAMPLING")) {
        out(fmt("\tResampling\n\t#%d\t%s\t%s\n", py::make_tuple(param1, param2, cost)));
    } else if (is("CBK_LOAD_PROGRESS")) {
        out("+");
        // One "+" per call, with a line end after it when param1 is a multiple of 80 (for example
        // 160).
        if (multiple_of(param1, 80)) out("\n");
    } else if (is("CBK_LOAD_END")) {
        out("\n");
    }
    return py::int_(0);
}

void callback2(py::object param1) {
    out("+");
    if (multiple_of(param1, 80)) out("\n");
}

// "-" per model on the standard output, 80 to a line; a negative count
// closes the line.  The answer lets model-set creation go on.
bool stepfctloc(py::object count) {
    // Looked up at each call, so a replaced sys.stdout is honoured.
    py::object stdout_ = qglobal("sys").attr("stdout");
    if (compare(count, py::int_(0), Py_LT)) {
        write_to(stdout_, py::str("\n"));
        return true;
    }
    write_to(stdout_, py::str("-"));
    // The dash count is taken one-based: a count of 79 becomes 80, so the line breaks after the
    // 80th dash.
    PyObject *next = PyNumber_Add(count.ptr(), py::int_(1).ptr());
    if (!next) throw py::error_already_set();
    // Takes ownership of the new reference that PyNumber_Add returned.
    if (multiple_of(py::reinterpret_steal<py::object>(next), 80)) write_to(stdout_, py::str("\n"));
    return true;
}

}  // namespace

void bind_callbacks(py::module_ m) {
    // Both callbacks are registered with an empty tuple of defaults.
    def_function_with_defaults(m, "callback2", {"param1"}, py::tuple(), &callback2,
                               "Progress callback: writes one \"+\" per call to the training writer, a line end\n"
                               "after every 80th.  Returns None.");
    def_function_with_defaults(m, "callback1", {"param1", "param2", "cost", "style"}, py::tuple(), &callback1,
                               kCallback1Doc);
}

// Registered apart from the training callbacks, under its own binding function.
void bind_stepfctloc(py::module_ m) {
    def_function_with_defaults(m, "stepfctloc", {"count"}, py::tuple(), &stepfctloc,
                               "Model-creation progress of the sample run: one \"-\" per model on the standard\n"
                               "output.  Returns a true answer, so creation goes on.");
}

}  // namespace korvel::qxprograms
