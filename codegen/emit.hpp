#pragma once
// Program emission: turns a tile program, its host phases and the options into one tile's machine
// code. The program runs the host phases and the steps in a fixed frame, optionally repeats its
// body, and ends with a jump to the static runtime's completion routine. Everything beyond the
// straight-line code is a call of a runtime routine found by name in the caller's symbol table.

#include <cstdint>
#include <expected>
#include <span>

#include "codegen/program.hpp"
#include "codegen/tile_code.hpp"

namespace brelvane {

// The whole program, or the first failure met in program order; never a partial program.
std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolTable& symbols,
                                                   const HostProgram& host, const CodegenOptions& options);

// One list of host phases: runs of active phases with one address go to the host runner, runs of
// inactive phases to the repeat helper. An empty list emits and looks up nothing.
std::expected<void, CodegenError> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                                   std::span<const HostPhase> phases);

// Loads the output address, the inputs and the arguments into registers 2 upwards and calls the
// kernel. `tile` is only named in the message of a missing kernel.
std::expected<void, CodegenError> emit_compute(TileCode& code, std::uint16_t tile, const ComputeStep& compute,
                                               const SymbolTable& symbols);

// Calls the runtime's cycle-sample routine with `address` in register 2.
std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t address);

// True for an exchange step whose row does not start with the inactive marker; false for a
// compute step.
bool active_exchange(const TileStep& step);

}  // namespace brelvane
