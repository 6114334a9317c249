/*
 * Compares two packages and gives their differences as changes, each holding a line of text and a
 * JSON record. diff_packages turns summary fields that differ into ordered documents and walks
 * them with compare; tiles are paired by partners, compared segment by segment, and gathered by
 * Grouping so that differences which read the same are told once. The pairing has to come first,
 * since both the check of the tile order and the grouping read it. diff_text and diff_document
 * then show a finished diff, each cutting its lists at a limit and counting what is left out.
 */
#include "inspect/diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "device/runtime.hpp"
#include "exchange/decode.hpp"
#include "support/escape.hpp"

namespace brelvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A summary field as a document whose keys keep the record's field order, so that walking two of
// them side by side goes from the top down. Only fields that differ are turned into one.
ordered_json bindings_record(const std::vector<Binding>& bindings) {
  // Started as an explicit array because a default document is null: an empty list would then not
  // be an array to compare, and the whole list would be reported as one change instead of element
  // by element.
  ordered_json list = ordered_json::array();
  for (const Binding& binding : bindings) {
    ordered_json slices = ordered_json::array();
    for (const RegionSlice& s : binding.slices) {
      slices.push_back(
          {{"tile", s.tile}, {"tile_address", s.tile_address}, {"file_offset", s.file_offset}, {"size", s.size}});
    }
    list.push_back({{"name", binding.name}, {"dtype", binding.dtype}, {"shape", binding.shape}, {"slices", slices}});
  }
  return list;
}

// Serves the inputs and the outputs of a call alike, so a change in one reads like
// `host_exchange.calls[0].inputs[1].size`.
ordered_json host_slices_record(const std::vector<HostSlice>& slices) {
  ordered_json list = ordered_json::array();
  for (const HostSlice& s : slices) {
    list.push_back(
        {{"page", s.page}, {"page_offset", s.page_offset}, {"file_offset", s.file_offset}, {"size", s.size}});
  }
  return list;
}

// The keys written here become the field names in the report, and their order is the order in
// which compare reports differences.
ordered_json host_exchange_record(const HostExchange& host) {
  ordered_json pages = ordered_json::array();
  for (const HostPage& page : host.pages) pages.push_back({{"index", page.index}, {"size", page.size}});
  ordered_json calls = ordered_json::array();
  for (const HostCall& call : host.calls) {
    calls.push_back({{"name", call.name},
                     {"command", call.command},
                     {"phases", call.phases},
                     {"inputs", host_slices_record(call.inputs)},
                     {"outputs", host_slices_record(call.outputs)},
                     {"invocations", call.invocations},
                     {"input_batch_ends", call.input_batch_ends},
                     {"output_batch_ends", call.output_batch_ends}});
  }
  return {{"startup_mark", host.startup_mark},     {"command_page", host.command_page},
          {"command_offset", host.command_offset}, {"pages", pages},
          {"attach_order", host.attach_order},     {"calls", calls}};
}

ordered_json entry_points_record(const std::vector<EntryPoint>& entry_points) {
  ordered_json entries = ordered_json::array();
  for (const EntryPoint& entry : entry_points) {
    entries.push_back({{"name", entry.name}, {"command", entry.command}, {"external_syncs", entry.external_syncs}});
  }
  return entries;
}

ordered_json config_writes_record(const std::vector<DeviceConfigWrite>& config_writes) {
  ordered_json writes = ordered_json::array();
  for (const DeviceConfigWrite& write : config_writes)
    writes.push_back({{"offset", write.offset}, {"value", write.value}});
  return writes;
}

// A value as the text report shows it: texts quoted and escaped, lists and records in JSON's
// shape with their texts shown the same way, numbers as they are.
std::string value_text(const ordered_json& value) {
  if (value.is_string()) return in_quotes(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string text = "[";
    for (const ordered_json& element : value) {
      // The text is longer than its opening bracket only once an element has been written, so the
      // first element gets no comma. The object branch below does the same.
      if (text.size() > 1) text += ',';
      text += value_text(element);
    }
    return text + "]";
  }
  if (value.is_object()) {
    std::string text = "{";
    for (const auto& [key, element] : value.items()) {
      if (text.size() > 1) text += ',';
      text += in_quotes(key);
      text += ':';
      text += value_text(element);
    }
    return text + "}";
  }
  return value.dump();
}

// Makes the change for one path, where a null pointer means that this side has no such value. At
// most one of the two may be null: with `before` null, `after` is read without a further test.
Change field_change(const std::string& path, const ordered_json* before, const ordered_json* after) {
  json record = {{"field", path}, {"before", nullptr}, {"after", nullptr}};
  // The conversion goes to plain json, whose objects sort their keys, while the text below is made
  // from the ordered value and keeps the record's order.
  if (before != nullptr) record["before"] = json(*before);
  if (after != nullptr) record["after"] = json(*after);
  if (before == nullptr) return {fmt::format("{}: added {}", path, value_text(*after)), record};
  if (after == nullptr) return {fmt::format("{}: removed {}", path, value_text(*before)), record};
  return {fmt::format("{}: {} -> {}", path, value_text(*before), value_text(*after)), record};
}

// Descends as long as both sides are objects or both are arrays, and reports a change where it can
// go no deeper: at a number or text, at values of different kinds, or where one side is missing.
// Equal parts are cut off at once. With shapes [2,3] and [2,4] in the first input, the one change
// has the path `inputs[0].shape[1]`.
void compare(const ordered_json* before, const ordered_json* after, const std::string& path, std::vector<Change>& out) {
  if (before != nullptr && after != nullptr && *before == *after) return;
  if (before != nullptr && after != nullptr && before->is_object() && after->is_object()) {
    // Walking the keys of `before` is enough because both documents come from the same record
    // function and so have the same keys at the same place.
    for (const auto& [key, value] : before->items()) {
      compare(&value, after->contains(key) ? &(*after)[key] : nullptr, path.empty() ? key : path + "." + key, out);
    }
    return;
  }
  if (before != nullptr && after != nullptr && before->is_array() && after->is_array()) {
    // Elements are matched by index up to the longer length. An index that only one side has
    // passes a null pointer for the other, so the whole element is reported as added or removed.
    for (std::size_t i = 0; i < std::max(before->size(), after->size()); ++i) {
      compare(i < before->size() ? &(*before)[i] : nullptr, i < after->size() ? &(*after)[i] : nullptr,
              fmt::format("{}[{}]", path, i), out);
    }
    return;
  }
  out.push_back(field_change(path, before, after));
}

// Copies the word out instead of casting the pointer, since the bytes need not be aligned for a
// word. The caller must leave four bytes from `at` on; the value is in the byte order of the host.
std::uint32_t word_at(std::span<const std::byte> data, std::size_t at) {
  std::uint32_t word = 0;
  std::memcpy(&word, data.data() + at, sizeof word);
  return word;
}

bool is_code(const Segment& segment) { return segment.flags == tile::code_flags; }

// With `code` set, both words are also disassembled, the older first, in the text and in the
// record; otherwise only their hexadecimal values are given.
Change word_change(std::uint64_t address, std::uint32_t before, std::uint32_t after, bool code) {
  json record = {{"kind", "word"}, {"address", address}, {"before", before}, {"after", after}};
  std::string text = fmt::format("0x{:05x}: {:08x} -> {:08x}", address, before, after);
  if (code) {
    record["instructions"] = {disassemble(before), disassemble(after)};
    text += fmt::format("  {} -> {}", disassemble(before), disassemble(after));
  }
  return {std::move(text), std::move(record)};
}

// Two hexadecimal digits for each byte with a space between, so bytes 10 and 255 read `0a ff`.
std::string bytes_text(std::span<const std::byte> bytes) {
  std::string text;
  for (std::byte byte : bytes)
    text += fmt::format("{}{:02x}", text.empty() ? "" : " ", std::to_integer<unsigned>(byte));
  return text;
}

// The 1 to 3 bytes after the last whole word that both segments' data hold.
Change tail_change(std::uint64_t address, std::span<const std::byte> before, std::span<const std::byte> after) {
  json record = {{"kind", "bytes"}, {"address", address}, {"before", json::array()}, {"after", json::array()}};
  for (std::byte byte : before) record["before"].push_back(std::to_integer<unsigned>(byte));
  for (std::byte byte : after) record["after"].push_back(std::to_integer<unsigned>(byte));
  return {fmt::format("0x{:05x}: bytes {} -> {}", address, bytes_text(before), bytes_text(after)), std::move(record)};
}

// Every difference in the data that both segments hold: whole words, then the bytes after the
// last whole word. The first `max_words` are listed, and the rest counted in one change; data of
// different lengths is reported as a resized segment.
void word_changes(const Segment& before, const Segment& after, std::size_t max_words, std::vector<Change>& out) {
  const std::size_t common = std::min(before.data.size(), after.data.size());
  // Segments whose shared data is equal are done after this one comparison; the loop below runs
  // only where there is something to find. Data past the shorter length is not looked at here.
  if (common == 0 || std::memcmp(before.data.data(), after.data.data(), common) == 0) return;
  // Rounded down to whole words: with 10 shared bytes this is 8, the loop reads offsets 0 and 4,
  // and 2 bytes are left for the tail.
  const std::size_t words = common / 4 * 4;
  std::size_t differing = 0;
  for (std::size_t at = 0; at < words; at += 4) {
    const std::uint32_t old_word = word_at(before.data.bytes(), at);
    const std::uint32_t new_word = word_at(after.data.bytes(), at);
    if (old_word == new_word) continue;
    // The counter goes up for each differing word, listed or not, so that the rest can be counted
    // at the end. With `max_words` 3 and 5 differing words, 3 are listed and 2 counted.
    if (differing++ < max_words) {
      // The address is the one in the `after` package, also for a segment that moved. One side
      // being code is enough to show instructions, so a segment whose flags changed still gets
      // them.
      out.push_back(
          word_change(std::uint64_t{after.address} + at, old_word, new_word, is_code(before) || is_code(after)));
    }
  }
  const auto old_tail = before.data.bytes().subspan(words, common - words);
  const auto new_tail = after.data.bytes().subspan(words, common - words);
  // The tail counts as one more difference, and only when it differs, since the counter stands
  // after the `&&`. Empty tails are equal.
  if (!std::ranges::equal(old_tail, new_tail) && differing++ < max_words) {
    out.push_back(tail_change(std::uint64_t{after.address} + words, old_tail, new_tail));
  }
  if (differing > max_words) {
    const std::size_t more = differing - max_words;
    out.push_back({fmt::format("segment 0x{:x}: {} more differing words", after.address, more),
                   {{"kind", "more_words"}, {"segment", after.address}, {"count", more}}});
  }
}

json segment_record(const Segment& segment) {
  return {{"address", segment.address},
          {"memory_size", segment.memory_size},
          {"data_size", segment.data.size()},
          {"flags", segment.flags}};
}

// Compares two segments already paired by segments_of_tile. A move, a new size, new flags and
// changed data are reported independently, so one pair may give all of them. After the move
// itself, the text names the segment by its new address.
void segment_changes(const Segment& before, const Segment& after, std::size_t max_words, std::vector<Change>& out) {
  if (before.address != after.address) {
    out.push_back({fmt::format("segment 0x{:x} moved to 0x{:x}", before.address, after.address),
                   {{"kind", "moved"}, {"before", before.address}, {"after", after.address}}});
  }
  if (before.memory_size != after.memory_size || before.data.size() != after.data.size()) {
    out.push_back({fmt::format("segment 0x{:x} resized: {} bytes ({} of data) -> {} bytes ({} of data)", after.address,
                               before.memory_size, before.data.size(), after.memory_size, after.data.size()),
                   {{"kind", "resized"}, {"before", segment_record(before)}, {"after", segment_record(after)}}});
  }
  if (before.flags != after.flags) {
    out.push_back({fmt::format("segment 0x{:x} flags {} -> {}", after.address, before.flags, after.flags),
                   {{"kind", "flags"}, {"segment", after.address}, {"before", before.flags}, {"after", after.flags}}});
  }
  word_changes(before, after, max_words, out);
}

// `kind` ends the line of text and is also the record's kind, so the callers' words `removed` and
// `added` are part of the JSON output.
Change segment_presence(std::string_view kind, const Segment& segment) {
  return {fmt::format("segment 0x{:x}..0x{:x} flags {} {}", segment.address,
                      std::uint64_t{segment.address} + segment.memory_size, segment.flags, kind),
          {{"kind", kind}, {"segment", segment_record(segment)}}};
}

}  // namespace

namespace {

// Of paired elements, as (index before, index after) in the order of the first, the first two
// neighbours whose partners come in the other order; nothing when the order is kept.
std::optional<std::pair<std::size_t, std::size_t>> first_out_of_order(
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  // Looking at neighbours is enough, since a list in which no element is smaller than the one
  // before it is in order. The result holds positions in `pairs`, not indices of segments or
  // tiles: (0,0), (1,2), (2,1) gives 1 and 2.
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].second < pairs[i - 1].second) return std::pair{i - 1, i};
  }
  return std::nullopt;
}

// Segments paired by address first; those left over are paired in their order (moved), and what
// remains of either tile was removed or added.
void segments_of_tile(const TileImage& before, const TileImage& after, std::size_t max_words,
                      std::vector<Change>& out) {
  std::unordered_map<std::uint32_t, std::size_t> by_address;
  // Of several segments at one address, the first is kept, because try_emplace leaves an existing
  // entry alone.
  for (std::size_t s = 0; s < after.segments.size(); ++s) by_address.try_emplace(after.segments[s].address, s);
  std::vector<bool> paired(after.segments.size(), false);
  std::vector<std::size_t> unpaired_before;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t s = 0; s < before.segments.size(); ++s) {
    auto found = by_address.find(before.segments[s].address);
    // A segment of `after` is taken only once; a second segment of `before` at the same address
    // joins the leftovers.
    if (found != by_address.end() && !paired[found->second]) {
      paired[found->second] = true;
      pairs.emplace_back(s, found->second);
    } else {
      unpaired_before.push_back(s);
    }
  }
  // Moves only forward over the segments of `after`, so leftovers are paired in order. With
  // segments at 0x100, 0x200, 0x300 before and 0x100, 0x400 after, 0x200 is paired with 0x400 as
  // moved and 0x300 is removed.
  std::size_t next_after = 0;
  for (std::size_t s : unpaired_before) {
    while (next_after < paired.size() && paired[next_after]) ++next_after;
    if (next_after == paired.size()) {
      out.push_back(segment_presence("removed", before.segments[s]));
      continue;
    }
    paired[next_after] = true;
    pairs.emplace_back(s, next_after);
  }
  // Pairs of leftovers were appended after those found by address, so the list is put back into
  // the order of `before`, which first_out_of_order relies on.
  std::ranges::sort(pairs);
  if (auto swapped = first_out_of_order(pairs)) {
    const auto [first, second] = *swapped;
    const std::uint32_t old_order[] = {before.segments[pairs[first].first].address,
                                       before.segments[pairs[second].first].address};
    // The second pair comes first here because its partner stands earlier in `after`. For 0x100,
    // 0x200 before and 0x200, 0x100 after, the pairs are (0,1) and (1,0), and the line reads
    // 0x100, 0x200 -> 0x200, 0x100.
    const std::uint32_t new_order[] = {after.segments[pairs[second].second].address,
                                       after.segments[pairs[first].second].address};
    out.push_back({fmt::format("segment order: 0x{:x}, 0x{:x} -> 0x{:x}, 0x{:x}", old_order[0], old_order[1],
                               new_order[0], new_order[1]),
                   {{"kind", "segment order"}, {"before", old_order}, {"after", new_order}}});
  }
  for (auto [b, a] : pairs) segment_changes(before.segments[b], after.segments[a], max_words, out);
  // What is still unpaired has no counterpart in `before`. This must wait until the leftovers have
  // had their turn, or a moved segment would also be reported as added.
  for (std::size_t s = 0; s < paired.size(); ++s) {
    if (!paired[s]) out.push_back(segment_presence("added", after.segments[s]));
  }
}

void address_change(std::string_view name, std::uint32_t before, std::uint32_t after, std::vector<Change>& out) {
  if (before == after) return;
  out.push_back({fmt::format("{} 0x{:x} -> 0x{:x}", name, before, after),
                 {{"kind", name}, {"before", before}, {"after", after}}});
}

// The physical tile number is left out of the changes: Grouping compares their text, and a number
// in it would put each tile into a group of its own.
std::vector<Change> tile_changes(const TileImage& before, const TileImage& after, std::size_t max_words) {
  std::vector<Change> out;
  address_change("entry point", before.entry_point, after.entry_point, out);
  address_change("command address", before.command_address, after.command_address, out);
  address_change("diagnostic area", before.diagnostic_address, after.diagnostic_address, out);
  segments_of_tile(before, after, max_words, out);
  return out;
}

// Collects each tile's changes into the group of tiles whose changes read the same.
class Grouping {
 public:
  // An unchanged tile leaves no trace, so the groups hold only tiles that differ. Groups stand in
  // the order in which their text first came up, and the tiles of a group in the order they were
  // added.
  void add(std::uint32_t physical_tile, std::vector<Change> changes) {
    if (changes.empty()) return;
    // The texts alone make the key, so words that were only counted do not keep tiles apart. The
    // group keeps the changes, and so the JSON records, of its first tile.
    std::string key;
    for (const Change& change : changes) key += change.text + "\n";
    // The size is read before the new group is appended, so it is the index that the group is
    // about to get.
    auto [found, added] = index_.try_emplace(std::move(key), groups_.size());
    if (added) groups_.push_back(TileGroup{{}, std::move(changes)});
    groups_[found->second].physical_tiles.push_back(physical_tile);
  }
  // To be called last: the groups are moved out, while `index_` still holds their positions.
  std::vector<TileGroup> take() { return std::move(groups_); }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<TileGroup> groups_;
};

// Gives the number of segments but not the tile, so that removed tiles with equally many segments
// fall into one group, and likewise added ones.
Change tile_presence(std::string_view kind, const TileImage& tile) {
  return {fmt::format("tile {} with {} segments", kind, tile.segments.size()),
          {{"kind", fmt::format("tile {}", kind)}, {"segments", tile.segments.size()}}};
}

// For each tile of `before`, the index of its partner in `after`, if any: the k-th tile with a
// physical tile number in one package pairs with the k-th with that number in the other, so that
// even a package listing a tile twice is the same as itself.
std::vector<std::optional<std::size_t>> partners(const Application& before, const Application& after) {
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  order.reserve(after.tiles.size());
  for (std::size_t t = 0; t < after.tiles.size(); ++t) order.emplace_back(after.tiles[t].physical_tile, t);
  // Sorted by physical number and then by index, so tiles with the same number stand together in
  // their package order.
  std::ranges::sort(order);
  std::vector<std::size_t> taken(order.size(), 0);  // at the first position of each number: how many are paired
  std::vector<std::optional<std::size_t>> out;
  out.reserve(before.tiles.size());
  for (const TileImage& tile : before.tiles) {
    // No index is below 0, so this finds the first entry with the number, or the place where it
    // would stand.
    const auto first = std::ranges::lower_bound(order, std::pair{tile.physical_tile, std::size_t{0}});
    const auto at = static_cast<std::size_t>(first - order.begin());
    // The position is the end of the list when the number is larger than all in `after`, hence the
    // test before reading `taken`. If tile 5 stands at indices 1 and 3 of `after`, the first tile
    // 5 of `before` gets 1, the second gets 3 and a third gets none.
    const std::size_t next = at + (at < taken.size() ? taken[at] : 0);
    if (next < order.size() && order[next].first == tile.physical_tile) {
      ++taken[at];
      out.emplace_back(order[next].second);
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// Goes through `before` first, marking the partners it meets, and then reports the unmarked tiles
// of `after` as added. `partner` must have one entry for each tile of `before`.
std::vector<TileGroup> tile_groups(const Application& before, const Application& after,
                                   const std::vector<std::optional<std::size_t>>& partner, std::size_t max_words) {
  std::vector<bool> paired(after.tiles.size(), false);
  Grouping grouping;
  for (std::size_t t = 0; t < before.tiles.size(); ++t) {
    const TileImage& tile = before.tiles[t];
    if (!partner[t]) {
      grouping.add(tile.physical_tile, {tile_presence("removed", tile)});
      continue;
    }
    paired[*partner[t]] = true;
    grouping.add(tile.physical_tile, tile_changes(tile, after.tiles[*partner[t]], max_words));
  }
  for (std::size_t t = 0; t < after.tiles.size(); ++t) {
    if (!paired[t]) grouping.add(after.tiles[t].physical_tile, {tile_presence("added", after.tiles[t])});
  }
  return grouping.take();
}

// Tiles that both packages hold but list in another order.
std::optional<Change> tile_order_change(const Application& before, const Application& after,
                                        const std::vector<std::optional<std::size_t>>& partner) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // The pairs come out in the order of `before` without sorting. Tiles without a partner are left
  // out, so adding or removing a tile is not by itself a change of order.
  for (std::size_t t = 0; t < partner.size(); ++t) {
    if (partner[t]) pairs.emplace_back(t, *partner[t]);
  }
  const auto swapped = first_out_of_order(pairs);
  if (!swapped) return std::nullopt;
  const std::uint32_t old_order[] = {before.tiles[pairs[swapped->first].first].physical_tile,
                                     before.tiles[pairs[swapped->second].first].physical_tile};
  const std::uint32_t new_order[] = {after.tiles[pairs[swapped->second].second].physical_tile,
                                     after.tiles[pairs[swapped->first].second].physical_tile};
  return Change{fmt::format("tile order: physical tiles {}, {} -> {}, {}", old_order[0], old_order[1], new_order[0],
                            new_order[1]),
                {{"field", "tile_order"}, {"before", old_order}, {"after", new_order}}};
}

}  // namespace

// Writes the numbers in the order given, joining neighbours that go up by one: 3, 4, 5, 9 becomes
// `physical tiles 3-5, 9`. The list is not sorted, so 5, 4 stays `5, 4`.
std::string tiles_text(const std::vector<std::uint32_t>& tiles) {
  std::string text = tiles.size() == 1 ? "physical tile " : "physical tiles ";
  for (std::size_t i = 0; i < tiles.size();) {
    std::size_t j = i;
    while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
    if (i > 0) text += ", ";
    text += j == i ? fmt::format("{}", tiles[i]) : fmt::format("{}-{}", tiles[i], tiles[j]);
    i = j + 1;
  }
  return text;
}

namespace {

void append_more(std::string& text, std::string_view indent, std::size_t total, std::size_t max,
                 std::string_view what) {
  // The test also keeps the unsigned subtraction from wrapping. With a total of 12 and a limit of
  // 10, the line says 2 more.
  if (total > max) text += fmt::format("{}... {} more {}\n", indent, total - max, what);
}

}  // namespace

PackageDiff diff_packages(const Application& before, const Application& after, std::size_t max_words) {
  PackageDiff diff;
  // Compares the values themselves first and builds records only for a difference. A member added
  // to one of these types must therefore go into its record function too: a difference that the
  // records do not show is dropped by compare.
  const auto field = [&](std::string_view name, const auto& old_value, const auto& new_value, auto record) {
    if (old_value == new_value) return;
    const ordered_json old_record = record(old_value);
    const ordered_json new_record = record(new_value);
    compare(&old_record, &new_record, std::string(name), diff.summary);
  };
  const auto plain = [](const auto& value) { return ordered_json(value); };
  field("compiler_version", before.compiler_version, after.compiler_version, plain);
  // Only the number of tiles is compared here; their contents and order follow below.
  field("tiles", before.tiles.size(), after.tiles.size(), plain);
  field("inputs", before.inputs, after.inputs, bindings_record);
  field("outputs", before.outputs, after.outputs, bindings_record);
  field("weights", before.weights, after.weights, bindings_record);
  field("host_exchange", before.host_exchange, after.host_exchange, host_exchange_record);
  field("entry_points", before.entry_points, after.entry_points, entry_points_record);
  field("device_config_writes", before.device_config_writes, after.device_config_writes, config_writes_record);
  const std::vector<std::optional<std::size_t>> partner = partners(before, after);
  if (auto order = tile_order_change(before, after, partner)) diff.summary.push_back(std::move(*order));
  diff.tiles = tile_groups(before, after, partner, max_words);
  return diff;
}

// The limit applies to each list on its own: the summary, the groups, and the changes inside each
// group. Words beyond `max_words` were already reduced to a count when the diff was made.
std::string diff_text(const PackageDiff& diff, std::size_t max) {
  std::string text;
  for (std::size_t i = 0; i < std::min(max, diff.summary.size()); ++i) text += diff.summary[i].text + "\n";
  append_more(text, "", diff.summary.size(), max, "differences of the summary");
  for (std::size_t g = 0; g < std::min(max, diff.tiles.size()); ++g) {
    const TileGroup& group = diff.tiles[g];
    text += tiles_text(group.physical_tiles) + ":\n";
    for (std::size_t i = 0; i < std::min(max, group.changes.size()); ++i)
      text += fmt::format("  {}\n", group.changes[i].text);
    append_more(text, "  ", group.changes.size(), max, "differences of these tiles");
  }
  append_more(text, "", diff.tiles.size(), max, "groups of tiles that differ");
  return text;
}

// Cuts the lists as diff_text does, but always gives the number left out, which is 0 when all is
// shown: with 7 changes and a limit of 5, `changes_not_shown` is 2.
nlohmann::json diff_document(const PackageDiff& diff, std::size_t max) {
  json summary = json::array();
  for (std::size_t i = 0; i < std::min(max, diff.summary.size()); ++i) summary.push_back(diff.summary[i].json);
  json tiles = json::array();
  for (std::size_t g = 0; g < std::min(max, diff.tiles.size()); ++g) {
    const TileGroup& group = diff.tiles[g];
    json changes = json::array();
    for (std::size_t i = 0; i < std::min(max, group.changes.size()); ++i) changes.push_back(group.changes[i].json);
    tiles.push_back({{"physical_tiles", group.physical_tiles},
                     {"changes", changes},
                     {"changes_not_shown", group.changes.size() - changes.size()}});
  }
  // Whether the packages are the same is asked of the diff itself and not of the cut lists, so the
  // limit has no part in it.
  return {{"same", diff.same()},
          {"summary", summary},
          {"summary_not_shown", diff.summary.size() - summary.size()},
          {"tiles", tiles},
          {"tile_groups_not_shown", diff.tiles.size() - tiles.size()}};
}

}  // namespace brelvane
