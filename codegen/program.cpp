/*
 * Checks each step's structure in program order and stops at the first bad one, before any code is
 * emitted or symbol looked up.
 */
#include "codegen/program.hpp"

#include <fmt/format.h>

namespace brelvane {

namespace {

std::expected<void, CodegenError> check(const ExchangeStep& step) {
  if (step.address % 4 != 0) return std::unexpected(invalid("exchange row address is not word aligned"));
  // This also rejects an empty row, which `active_exchange` would count as active.
  if (step.row.size() != exchange_row_words)
    return std::unexpected(
        invalid(fmt::format("exchange row has {} words, expected {}", step.row.size(), exchange_row_words)));
  return {};
}

std::expected<void, CodegenError> check(const ComputeStep& step) {
  if (step.symbol.empty()) return std::unexpected(invalid("compute symbol is empty"));
  const std::size_t values = step.input_addresses.size() + step.arguments.size();
  // At least one input is required even when there are arguments. Two inputs and five arguments
  // just fit; an eighth value would land in register 10, which the kernel call uses for its
  // return.
  if (step.input_addresses.empty() || values > max_kernel_values)
    return std::unexpected(invalid(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported",
                                               step.symbol, values, max_kernel_values)));
  return {};
}

}  // namespace

std::expected<void, CodegenError> validate(const TileProgram& program) {
  for (const auto& step : program.steps) {
    if (auto valid = std::visit([](const auto& s) { return check(s); }, step); !valid) return valid;
  }
  return {};
}

}  // namespace brelvane
