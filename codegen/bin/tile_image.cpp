/*
 * Puts together the loadable image of one tile, along with the binding and entry point a host uses
 * to run it and read its completion word. The image starts in a small trampoline that jumps to the
 * linked runtime, followed by the runtime's own segments, the generated code and the diagnostic
 * area. Runtime bytes are not passed in here but referred to by a key into the shared runtimes.
 */
#include "codegen/bin/tile_image.hpp"

#include <array>

#include "device/runtime.hpp"
#include "exchange/encode.hpp"
#include "support/little_endian.hpp"

namespace brelvane {

namespace {

// The diagnostic area starts with the completion word, zero until the program completes.
constexpr std::array<std::byte, tile::completion_size> cleared_completion{};

}  // namespace

std::expected<TileImage, Failure> build_tile(std::uint32_t physical_tile, std::uint32_t entry,
                                             std::span<std::byte, tile::trampoline_size> trampoline,
                                             std::span<const LinkedSegment> segments, const TileRuntimes& runtimes,
                                             std::uint32_t code_address, std::span<const std::byte> generated,
                                             std::pmr::memory_resource* storage) {
  // The trampoline loads the runtime's start address into register 0 and branches there.
  auto load = encode_setzi_m(0, entry);
  // Both instructions are encoded before either is stored, so a failure, such as an entry the load
  // can't encode, leaves the trampoline buffer untouched.
  if (!load) return std::unexpected(failure_of(load.error()));
  auto branch = encode_br_m(0);
  if (!branch) return std::unexpected(failure_of(branch.error()));
  store_le(trampoline.data(), *load);
  store_le(trampoline.data() + 4, *branch);

  // The image's entry point is the trampoline's address; the runtime's own `entry` lives only
  // inside the load instruction.
  TileImage image{
      .physical_tile = physical_tile,
      .entry_point = tile::entry_point,
      .command_address = 0,
      .diagnostic_address = tile::diagnostic_address,
      .segments = std::pmr::vector<Segment>(storage),
  };
  // Three segments are added besides the runtime's, so two runtime segments make five in all.
  image.segments.reserve(segments.size() + tile_segments_besides_runtime);
  image.segments.push_back(
      Segment{tile::entry_point, tile::trampoline_size, SegmentBytes::view_of(trampoline), tile::code_flags});
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const LinkedSegment& segment = segments[s];
    // The key combines the tile with the segment's position, so the order of `segments` matters to
    // which bytes are produced.
    image.segments.push_back(Segment{segment.address, static_cast<std::uint32_t>(segment.size),
                                     SegmentBytes::produced_by(runtimes, runtimes.key(physical_tile, s), segment.size),
                                     tile::code_flags});
  }
  image.segments.push_back(Segment{code_address, static_cast<std::uint32_t>(generated.size()),
                                   SegmentBytes::view_of(generated), tile::code_flags});
  // The bytes supplied cover just the completion word, from a constant with static lifetime that
  // the image can keep viewing.
  image.segments.push_back(Segment{tile::diagnostic_address, tile::diagnostic_size,
                                   SegmentBytes::view_of(cleared_completion), tile::diagnostic_flags});
  return image;
}

// Describes the completion word as a single u32 taken from tile 0, held in one slice at the start
// of the file data.
Binding completion_binding() {
  return Binding{
      .name = "completion",
      .dtype = "u32",
      .shape = {1},
      .slices = {RegionSlice{
          .tile = 0, .tile_address = tile::completion_address, .file_offset = 0, .size = tile::completion_size}},
  };
}

EntryPoint run_entry_point() { return EntryPoint{.name = "run", .command = 0, .external_syncs = 0}; }

}  // namespace brelvane
