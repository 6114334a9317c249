#pragma once
// What differs between two packages, from the top down: the summary fields (compiler version,
// tile count, bindings, host exchange, entry points, configuration writes), then tile by tile the
// tile's own addresses and its segments (added, removed, moved, resized, flags), then the first
// differing words of each segment. Tiles paired by physical tile number; tiles whose differences
// read the same are listed once, as a group. Nothing that is the same is shown.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/application.hpp"

namespace brelvane {

// One difference: a line of the text report (names from the package already escaped) and the
// same as a JSON object.
struct Change {
  std::string text;
  nlohmann::json json;
};

struct TileGroup {
  std::vector<std::uint32_t> physical_tiles;
  std::vector<Change> changes;
};

struct PackageDiff {
  std::vector<Change> summary;
  std::vector<TileGroup> tiles;
  bool same() const { return summary.empty() && tiles.empty(); }
};

// The differences from `before` to `after`; at most `max_words` differing words are listed per
// segment, and the rest are counted in one change.
PackageDiff diff_packages(const Application& before, const Application& after, std::size_t max_words);

// The report, at most `max` entries of each list (summary changes, tile groups, changes of a
// group), the rest counted; empty when the packages are the same.
std::string diff_text(const PackageDiff& diff, std::size_t max);
nlohmann::json diff_document(const PackageDiff& diff, std::size_t max);

// "physical tile 3" or "physical tiles 0-63, 70".
std::string tiles_text(const std::vector<std::uint32_t>& tiles);

}  // namespace brelvane
