#pragma once
// The model of one tile's generated program: the steps (exchange rows to call, kernels to call),
// the host phases that run around them, the options of code generation and the result. `validate`
// checks the steps' structure before anything is emitted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codegen/tile_code.hpp"

namespace brelvane {

// An exchange row is this many instruction words.
inline constexpr std::size_t exchange_row_words = 9;
// A row starting with this word takes no part in the exchange, so its workers need no barrier.
inline constexpr std::uint32_t inactive_row_marker = 0x40C00000;
// Inputs and arguments together occupy registers 3 to 9.
inline constexpr std::size_t max_kernel_values = 7;

// Cycle samples around one step.
struct StepProfile {
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;
};

// Calls the exchange row at `address`; the row itself is returned for placement, not copied in.
struct ExchangeStep {
  std::uint32_t address;
  std::vector<std::uint32_t> row;
  StepProfile profile;
};

// Calls the kernel `symbol` with the output address in register 2, then the inputs and the
// arguments in registers 3 upwards.
struct ComputeStep {
  std::string symbol;
  std::uint32_t output_address;
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  StepProfile profile;
};

using TileStep = std::variant<ExchangeStep, ComputeStep>;

struct TileProgram {
  std::uint16_t tile = 0;  // only named in the message of a missing kernel
  std::vector<TileStep> steps;
};

struct HostPhase {
  std::uint32_t address;
  bool active;
  std::optional<std::uint32_t> run_table;  // required when active
};

struct HostProgram {
  std::vector<HostPhase> initialize;  // once, before the first invocation
  std::vector<HostPhase> inputs;      // at the start of every invocation
  std::vector<HostPhase> outputs;     // at the end of every invocation
};

struct CodegenOptions {
  std::uint32_t code_address = 0;
  std::uint32_t invocations = 1;
  std::optional<std::uint32_t> initial_profile_address;
  std::optional<std::uint32_t> final_profile_address;
};

struct PlacedExchangeRow {
  std::uint32_t address;
  std::vector<std::uint32_t> words;
};

struct GeneratedProgram {
  std::vector<std::byte> bytes;  // the words in program order, each little-endian
  std::vector<PlacedExchangeRow> exchange_rows;
};

// The first step that breaks a structural rule, as `Invalid`.
std::expected<void, CodegenError> validate(const TileProgram& program);

}  // namespace brelvane
