#include "codegen/bin/tile_image.hpp"

#include <array>

#include "codegen/bin/runtime_link.hpp"
#include "device/runtime.hpp"
#include "exchange/encode.hpp"
#include "support/little_endian.hpp"

namespace brelvane {

namespace {

std::vector<std::byte> copy_bytes(std::span<const std::byte> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::expected<TileImage, Failure> build_tile(std::uint32_t physical_tile, std::span<const std::byte> runtime_object,
                                             std::uint32_t code_address, std::span<const std::byte> generated) {
  auto externals = runtime_symbols(physical_tile, code_address);
  if (!externals) return std::unexpected(std::move(externals.error()));
  auto linked = link_runtime(runtime_object, std::move(*externals));
  if (!linked) return std::unexpected(failure_of(linked.error()));

  // The trampoline loads the runtime's start address into register 0 and branches there.
  auto load = encode_setzi_m(0, linked->entry);
  if (!load) return std::unexpected(failure_of(load.error()));
  auto branch = encode_br_m(0);
  if (!branch) return std::unexpected(failure_of(branch.error()));
  std::vector<std::byte> trampoline(tile::trampoline_size);
  store_le(trampoline.data(), *load);
  store_le(trampoline.data() + 4, *branch);

  TileImage image{
      .physical_tile = physical_tile,
      .entry_point = tile::entry_point,
      .command_address = 0,
      .diagnostic_address = tile::diagnostic_address,
      .segments = {},
  };
  image.segments.reserve(linked->segments.size() + 3);
  image.segments.push_back(Segment{tile::entry_point, tile::trampoline_size, std::move(trampoline), tile::code_flags});
  std::span<const std::byte> bytes = linked->bytes;
  for (const LinkedSegment& segment : linked->segments) {
    // The usual runtime links into one segment that spans the whole image: hand the image over
    // rather than copy it.
    bool whole_image = linked->segments.size() == 1 && segment.offset == 0 && segment.size == bytes.size();
    image.segments.push_back(
        Segment{segment.address, static_cast<std::uint32_t>(segment.size),
                whole_image ? std::move(linked->bytes) : copy_bytes(bytes.subspan(segment.offset, segment.size)),
                tile::code_flags});
  }
  image.segments.push_back(
      Segment{code_address, static_cast<std::uint32_t>(generated.size()), copy_bytes(generated), tile::code_flags});
  image.segments.push_back(Segment{tile::diagnostic_address, tile::diagnostic_size,
                                   std::vector<std::byte>(tile::completion_size), tile::diagnostic_flags});
  return image;
}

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
