/*
 * Links the runtime object once into a plan and derives from it what each tile needs.
 * `lay_out_runtime` makes the plan, links tile 0 with a placeholder program address and measures
 * where the runtime ends, which gives the real program address. `link_runtime` then finishes the
 * plan for a tile with that address, and `TileRuntimes` later turns the kept results into segment
 * bytes on request. Arithmetic on tile numbers and addresses is checked, so overflow comes back as
 * a failure instead of a wrapped address.
 */
#include "codegen/bin/runtime_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "device/runtime_link_options.hpp"
#include "support/assert.hpp"
#include "support/checked.hpp"

namespace brelvane {

std::expected<TileValues, Failure> tile_values(std::uint32_t physical_tile, std::uint32_t program_address) {
  // Tile 3 gets sync context 24 and seed (3 + 1) * 8 = 32. The seed needs its own check: tile
  // 0x1fffffff passes here with 0xfffffff8, but its seed would be 2^32.
  std::optional<std::uint32_t> sync_context = checked_mul<std::uint32_t>(physical_tile, 8);
  if (!sync_context) return std::unexpected(failure_of("tile index overflow"));
  std::optional<std::uint32_t> seed = checked_add<std::uint32_t>(physical_tile, 1).and_then([](std::uint32_t next) {
    return checked_mul<std::uint32_t>(next, 8);
  });
  if (!seed) return std::unexpected(failure_of("PRNG seed overflow"));
  // The order must match `per_tile_symbols`, since values are paired with names by position alone.
  return TileValues{*sync_context, *seed, program_address};
}

std::expected<ExternalSymbols, Failure> runtime_symbols(std::uint32_t physical_tile, std::uint32_t program_address) {
  const auto values = tile_values(physical_tile, program_address);
  if (!values) return std::unexpected(values.error());
  ExternalSymbols externals;
  for (std::size_t i = 0; i < per_tile_symbols.size(); ++i) externals.emplace(per_tile_symbols[i], (*values)[i]);
  externals.emplace(runtime::stack_base_symbol, tile::worker_stack_base);
  externals.emplace(runtime::completion_symbol, tile::completion_address);
  return externals;
}

std::expected<LinkPlan, ElfError> plan_runtime(std::span<const std::byte> object) {
  // Placeholders: tile 0's values and a program at 0; every tile gives its own.
  const std::span<const std::byte> objects[] = {object};
  // Dereferenced unchecked because tile 0 cannot overflow: its values are 0 and 8.
  return LinkPlan::make(objects, runtime::link_options(*runtime_symbols(0, 0)),
                        std::vector<std::string>(per_tile_symbols.begin(), per_tile_symbols.end()));
}

std::expected<RuntimeLayout, Failure> lay_out_runtime(std::span<const std::byte> object) {
  auto plan = plan_runtime(object);
  if (!plan) return std::unexpected(failure_of(plan.error()));
  // The program address can only be 0 here, as the real one is computed below from the end of this
  // same plan.
  const auto tile = link_runtime(*plan, 0, 0);
  if (!tile) return std::unexpected(tile.error());
  const auto end = linked_end(plan->segments());
  if (!end) return std::unexpected(end.error());
  const auto code_address = align_up(*end, 4);
  if (!code_address) return std::unexpected(code_address.error());
  const auto complete = linked_symbol(plan->symbols(), runtime::complete_symbol);
  if (!complete) return std::unexpected(complete.error());
  return RuntimeLayout{std::move(*plan), tile->entry(), *code_address, *complete};
}

std::expected<LinkPlan::Tile, Failure> link_runtime(const LinkPlan& plan, std::uint32_t physical_tile,
                                                    std::uint32_t program_address) {
  const auto values = tile_values(physical_tile, program_address);
  if (!values) return std::unexpected(values.error());
  auto tile = plan.link_tile(*values);
  if (!tile) return std::unexpected(failure_of(tile.error()));
  return std::move(*tile);
}

std::expected<void, std::string> TileRuntimes::produce(std::uint64_t key, std::span<std::byte> out) const {
  const std::size_t segments = plan_.segments().size();
  // With 3 segments, key 7 is tile 2, segment 1. The divisor is not zero for a laid-out plan,
  // because `linked_end` rejects an empty segment list.
  const auto physical_tile = static_cast<std::uint32_t>(key / segments);
  const LinkedSegment& segment = plan_.segments()[key % segments];
  BRELVANE_ASSERT(physical_tile < tiles_.size() && out.size() == segment.size,
                  "a tile already linked, and room for exactly the segment");
  const LinkPlan::Tile& tile = tiles_[physical_tile];
  // A segment that is the whole image is written where it is wanted.
  if (segment.offset == 0 && segment.size == plan_.image_size()) {
    plan_.write_tile(tile, out);
    return {};
  }
  // Requests for several segments of one tile in a row write the image once; switching tiles
  // overwrites it.
  if (image_tile_ != physical_tile) {
    image_.resize(plan_.image_size());
    plan_.write_tile(tile, image_);
    image_tile_ = physical_tile;
  }
  std::ranges::copy(std::span(image_).subspan(segment.offset, segment.size), out.begin());
  return {};
}

std::expected<std::uint32_t, Failure> linked_end(std::span<const LinkedSegment> segments) {
  std::optional<std::uint32_t> end;
  for (const LinkedSegment& segment : segments) {
    std::optional<std::uint32_t> size = checked_narrow<std::uint32_t>(segment.size);
    std::optional<std::uint32_t> segment_end =
        size.and_then([&](std::uint32_t n) { return checked_add<std::uint32_t>(segment.address, n); });
    if (!segment_end) {
      // Drops the maximum found so far, so one bad segment fails the whole link just as an empty
      // list does.
      end.reset();
      break;
    }
    // Segments need not be sorted: ends of 40 and then 32 give 40.
    end = std::max(end.value_or(0), *segment_end);
  }
  if (!end) return std::unexpected(failure_of("linked runtime has no valid segments"));
  return *end;
}

std::expected<std::uint32_t, Failure> linked_symbol(const ExternalSymbols& symbols, std::string_view name) {
  auto found = symbols.find(name);
  if (found == symbols.end()) return std::unexpected(failure_of(fmt::format("linked runtime has no {} symbol", name)));
  return found->second;
}

std::expected<std::uint32_t, Failure> align_up(std::uint32_t value, std::uint32_t alignment) {
  std::optional<std::uint32_t> raised = checked_add<std::uint32_t>(value, alignment - 1);
  if (!raised) return std::unexpected(failure_of("address alignment overflow"));
  // Clears the low bits: 10 aligned to 4 is 13 & ~3 = 12, while 12 becomes 15 and returns to 12.
  return *raised & ~(alignment - 1);
}

}  // namespace brelvane
