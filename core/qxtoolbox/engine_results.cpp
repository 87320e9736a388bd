/*
 * Builds the result table of a trained network and plans its column titles. fill_result_table
 * reads columns k, 2·outputs+k and 3·outputs+k of each transfer row without bound checks. A shape
 * for which first_missing_column returns a column must therefore not reach it.
 */
#include "engine_results.hpp"

#include <algorithm>

namespace korvel::qxtoolbox {

long first_missing_column(const ResultShape &s) {
    // With no rows nothing is read, so nothing is missing.
    if (s.rows == 0) return -1;
    for (std::size_t k = 0; k < s.outputs; ++k) {
        // Example: with 2 outputs and nf=6, output 0 reads 0, 4 and 6, so 6 is returned.
        for (std::size_t col : {k, 2 * s.outputs + k, 3 * s.outputs + k}) {
            if (col >= s.nf) return static_cast<long>(col);
        }
    }
    return -1;
}

void fill_result_table(const double *transfer, const double *jacobian, const ResultShape &s, double *table) {
    const std::size_t width = s.width();
    for (std::size_t i = 0; i < s.rows; ++i) {
        const double *row = transfer + i * s.nf;
        double *out = table + i * width;
        std::copy(row, row + s.nf, out);
        for (std::size_t k = 0; k < s.outputs; ++k) {
            const double target = row[k];
            const double leverage = row[2 * s.outputs + k];
            const double residual = row[3 * s.outputs + k];
            // A leverage of exactly 1 gives an infinite value (not a number
            // with a zero residual), as floating point says.
            out[s.nf + k] = target + residual / (1.0 - leverage);
        }
        const double *jrow = jacobian + i * s.nj;
        // The jacobian starts after the nf transfer columns and the outputs leave-one-out columns.
        std::copy(jrow, jrow + s.nj, out + s.nf + s.outputs);
    }
}

std::vector<TitlePart> title_plan(long outputs, bool with_inputs, std::size_t input_names, std::size_t output_names,
                                  std::size_t parameters) {
    std::vector<TitlePart> plan;
    // Only exactly one output takes this branch; 0 or a negative count use the grouped form.
    if (outputs == 1) {
        // The input names are not shown for a single output.
        plan = {{TitleKind::Property},  {TitleKind::ComputedProperty}, {TitleKind::Leverage},
                {TitleKind::Residual},  {TitleKind::Cost},             {TitleKind::LooProperty}};
    } else {
        if (with_inputs)
            for (std::size_t i = 0; i < input_names; ++i) plan.push_back({TitleKind::Input, i});
        // Grouped by kind, each over all outputs: for names A,B the order is A, B, Computed A,
        // Computed B, Leverage(A), ...
        for (TitleKind kind : {TitleKind::Output, TitleKind::Computed, TitleKind::LeverageOf, TitleKind::ResidualOf,
                               TitleKind::CostOf, TitleKind::Loo})
            for (std::size_t k = 0; k < output_names; ++k) plan.push_back({kind, k});
    }
    for (std::size_t p = 0; p < parameters; ++p) plan.push_back({TitleKind::Parameter, p});
    return plan;
}

}  // namespace korvel::qxtoolbox
