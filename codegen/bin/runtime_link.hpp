#pragma once
// Linking the static runtime: the per-tile table of external symbol values, the fixed link
// options, the build's one link plan and the runtime's layout that it answers, and the three
// small questions the command asks of a link.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/runtime.hpp"
#include "elf/link_plan.hpp"
#include "package/produced_bytes.hpp"
#include "support/failure.hpp"

namespace brelvane {

using ExternalSymbols = decltype(LinkOptions::externals);

// The values of the symbols the runtime leaves undefined, for one physical tile.
std::expected<ExternalSymbols, Failure> runtime_symbols(std::uint32_t physical_tile, std::uint32_t program_address);

// The externals a tile's link plan takes per tile: the two whose values differ between tiles, and
// the program's address, which is known only once the layout is.
inline constexpr std::array<std::string_view, 3> per_tile_symbols = {
    runtime::sync_context_symbol, runtime::prng_seed_symbol, runtime::program_symbol};
using TileValues = std::array<std::uint32_t, per_tile_symbols.size()>;

// The values of `per_tile_symbols` for one physical tile, with the failures of `runtime_symbols`.
std::expected<TileValues, Failure> tile_values(std::uint32_t physical_tile, std::uint32_t program_address);

// The build's one link of the runtime, which `link_runtime` finishes for each tile. The object
// must outlive the plan.
std::expected<LinkPlan, ElfError> plan_runtime(std::span<const std::byte> object);

// Links the runtime for one physical tile, the one way a tile's runtime is made: the plan decides
// whether the tile's per-tile fields are patched into the planned image or the tile is linked
// afresh, which happens here, once. Fails as that tile's fresh link fails. The tile's bytes are
// written from what this returns as the package is written (TileRuntimes).
std::expected<LinkPlan::Tile, Failure> link_runtime(const LinkPlan& plan, std::uint32_t physical_tile,
                                                    std::uint32_t program_address);

// Where the runtime lies on every tile, from the build's one link of it: the layout does not
// depend on the external values, so tile 0's link tells every tile's.
struct RuntimeLayout {
  LinkPlan plan;
  std::uint32_t entry;         // the runtime's start
  std::uint32_t code_address;  // where the generated program goes: the runtime's end, aligned to 4
  std::uint32_t complete;      // the completion routine that the program calls
};

// The plan, and what tile 0's link with a placeholder program address gives: its entry, or the
// failure of that link; then the end of the runtime and its completion routine.
std::expected<RuntimeLayout, Failure> lay_out_runtime(std::span<const std::byte> object);

// Every tile's runtime, written as the package is: key `tile * segments + s` is segment `s` (of
// the plan's segments) of physical tile `tile`. Each tile is added, in physical-tile order, as
// `link_runtime` made it, before its key is handed out; writing its bytes then decides and fails
// nothing. Not for two threads at once: it keeps the last tile it wrote whole.
class TileRuntimes final : public BytesProducer {
 public:
  explicit TileRuntimes(const LinkPlan& plan) : plan_(plan) {}
  void reserve(std::size_t tiles) { tiles_.reserve(tiles); }
  // Physical tile tiles().size() from now on.
  void add(LinkPlan::Tile tile) { tiles_.push_back(std::move(tile)); }
  std::uint64_t key(std::uint32_t physical_tile, std::size_t segment) const {
    return std::uint64_t{physical_tile} * plan_.segments().size() + segment;
  }
  std::expected<void, std::string> produce(std::uint64_t key, std::span<std::byte> out) const override;

 private:
  const LinkPlan& plan_;
  std::vector<LinkPlan::Tile> tiles_;
  // The last tile written whole, for segments that are only part of the image.
  mutable std::vector<std::byte> image_;
  mutable std::optional<std::uint32_t> image_tile_;
};

// The address just past the highest linked segment.
std::expected<std::uint32_t, Failure> linked_end(std::span<const LinkedSegment> segments);

// The tile address of a symbol the runtime defines.
std::expected<std::uint32_t, Failure> linked_symbol(const ExternalSymbols& symbols, std::string_view name);

// Rounds `value` up to a multiple of `alignment`, a nonzero power of two.
std::expected<std::uint32_t, Failure> align_up(std::uint32_t value, std::uint32_t alignment);

}  // namespace brelvane
