// The result table of a trained network: transfer results, leave-one-out
// values and jacobian rows side by side, and the plan of its column titles.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel::qxtoolbox {

struct ResultShape {
    std::size_t rows;     // examples
    std::size_t nf;       // transfer-result columns
    std::size_t outputs;  // network outputs
    std::size_t nj;       // jacobian columns
    std::size_t width() const { return nf + outputs + nj; }
};

// Column of a transfer-result row that is read for the leave-one-out values
// but lies beyond `nf`, or -1 when every column read exists.  The columns
// are read per output: target, leverage, residual.
long first_missing_column(const ResultShape &shape);

// Fill `table` (rows x width, row-major): each row holds the transfer row,
// then target + residual / (1 - leverage) per output, then the jacobian row.
// `transfer` is rows x nf and `jacobian` at least rows x nj, both row-major.
void fill_result_table(const double *transfer, const double *jacobian, const ResultShape &shape, double *table);

// One column title, before it is quoted.
enum class TitleKind {
    Input,       // input name `index`
    Output,      // output name `index`
    Computed,    // "Computed %s" of output `index`
    LeverageOf,  // "Leverage(%s)" of output `index`
    ResidualOf,  // "Residual(%s)"
    CostOf,      // "cost(%s)"
    Loo,         // "LOO %s" of output `index`
    Property,    // the property name of a single output
    ComputedProperty,
    Leverage,  // the bare texts of a single output
    Residual,
    Cost,
    LooProperty,
    Parameter,  // parameter name `index`
};

struct TitlePart {
    TitleKind kind;
    std::size_t index = 0;
};

// Titles of a network with `outputs` outputs: one output gives its six
// names; any other count lists the input names (when `with_inputs`) and six
// groups over the `output_names` names.  The parameter names follow.
std::vector<TitlePart> title_plan(long outputs, bool with_inputs, std::size_t input_names, std::size_t output_names,
                                  std::size_t parameters);

}  // namespace korvel::qxtoolbox
