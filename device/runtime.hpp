#pragma once
// The static runtime (device/static_runtime.S) as the rest of the system sees it: where it and
// the tile's fixed areas lie in tile memory, and the names of the symbols it defines, needs and
// offers to the code generator. Every value here is defined once.

#include <cstdint>
#include <string_view>

#include "support/tile_memory.hpp"

namespace brelvane::tile {

// The runtime is linked at this base, into the region after the entry trampoline.
inline constexpr std::uint32_t image_base = 0x4C000;
inline constexpr std::uint32_t entry_point = 0x4C010;
inline constexpr std::uint32_t trampoline_size = 8;
inline constexpr std::uint32_t link_region_start = 0x4C018;

// The diagnostic area; its first word is the completion word.
inline constexpr std::uint32_t diagnostic_address = 0x58000;
inline constexpr std::uint32_t diagnostic_size = 0x6E0;
inline constexpr std::uint32_t completion_address = 0x58000;
inline constexpr std::uint32_t completion_size = 4;
inline constexpr std::uint32_t worker_stack_base = 0x580E0;

// Segment attribute bits.
inline constexpr std::uint32_t code_flags = 5;
inline constexpr std::uint32_t diagnostic_flags = 3;

}  // namespace brelvane::tile

namespace brelvane::runtime {

// Symbols the static runtime defines.
inline constexpr std::string_view start_symbol = "tarnwick_static_start";
inline constexpr std::string_view complete_symbol = "tarnwick_static_complete";

// Symbols the runtime may leave undefined; the command supplies their values per tile.
inline constexpr std::string_view sync_context_symbol = "tarnwick_static_worker_sync_context";
inline constexpr std::string_view stack_base_symbol = "tarnwick_static_worker_stack_base";
inline constexpr std::string_view prng_seed_symbol = "tarnwick_static_prng_seed";
inline constexpr std::string_view program_symbol = "tarnwick_static_program";
inline constexpr std::string_view completion_symbol = "tarnwick_static_completion";

// Further routines the code generator may call.
inline constexpr std::string_view worker_barrier_symbol = "tarnwick_static_worker_barrier";
inline constexpr std::string_view host_run_symbol = "tarnwick_static_host_run";
inline constexpr std::string_view repeat_call_symbol = "tarnwick_static_repeat_call";
inline constexpr std::string_view sample_cycle_symbol = "tarnwick_static_sample_cycle";

inline constexpr std::string_view kernel_name = "static_runtime";

}  // namespace brelvane::runtime
