// The values of one iteration of the workbook export, shared by the frame
// (bind_export.cpp) and the blocks that follow each matrix
// (bind_export_blocks.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace korvel::qxtoolbox {
namespace py = pybind11;

struct ExportIteration {
    py::object globals;  // the module's globals
    py::object xl;       // the workbook object
    py::object source, dispMat, projMat, head, left, sheet;
    py::object sourceTitles, shortTitles, minmax;
    py::object minmaxst;
    long long col0 = 0, row0 = 0, rowend = 0;
    long long cur = 0;  // the row the writer returns to after a block
    const char *block = "";  // the block being written, named when it fails
};

// The writer's cursor.
long long cursor_row(const py::object &xl);
void set_cursor(const py::object &xl, long long row);
void set_column(const py::object &xl, long long col);
long long cursor_column(const py::object &xl);

// Leverage extremes, statistics table and absolute extremes of projMat.
void write_leverage_blocks(ExportIteration &it);
// The parameter matrix dispMat with its labels and absolute extremes.
void write_parameter_block(ExportIteration &it);

}  // namespace korvel::qxtoolbox
