#include "inspect/run_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "exchange/decode.hpp"
#include "inspect/diff.hpp"
#include "support/escape.hpp"

namespace brelvane {

namespace {

using nlohmann::json;

// How many bytes of one binding the report reads: enough for any value a person reads, and a
// bound on what a package's slices can make it gather.
constexpr std::uint64_t binding_bytes_shown = 4096;
constexpr std::size_t values_shown_in_text = 16;

struct ElementType {
  std::size_t size;
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
};

// A dtype the report does not know is shown byte by byte.
ElementType element_type(std::string_view dtype) {
  using Kind = ElementType::Kind;
  static constexpr std::array<std::pair<std::string_view, ElementType>, 10> types = {{
      {"u8", {1, Kind::Unsigned}},
      {"u16", {2, Kind::Unsigned}},
      {"u32", {4, Kind::Unsigned}},
      {"u64", {8, Kind::Unsigned}},
      {"i8", {1, Kind::Signed}},
      {"i16", {2, Kind::Signed}},
      {"i32", {4, Kind::Signed}},
      {"i64", {8, Kind::Signed}},
      {"f32", {4, Kind::Float}},
      {"f64", {8, Kind::Float}},
  }};
  const auto* found = std::ranges::find(types, dtype, &std::pair<std::string_view, ElementType>::first);
  return found == types.end() ? ElementType{1, Kind::Unsigned} : found->second;
}

json element_value(std::uint64_t bits, ElementType type) {
  const unsigned width = static_cast<unsigned>(type.size * 8);
  switch (type.kind) {
    case ElementType::Kind::Unsigned:
      return bits;
    case ElementType::Kind::Signed:
      return width == 64 ? static_cast<std::int64_t>(bits)
                         : static_cast<std::int64_t>(bits << (64 - width)) >> (64 - width);
    case ElementType::Kind::Float:
      return width == 32 ? double{std::bit_cast<float>(static_cast<std::uint32_t>(bits))} : std::bit_cast<double>(bits);
  }
  return nullptr;
}

// The bytes of one binding gathered from its slices; nullopt where no slice set them.
using BindingBytes = std::vector<std::optional<std::uint8_t>>;

// How many bytes of the binding a slice reaches, at most `binding_bytes_shown`.
std::uint64_t shown_size(const RegionSlice& slice) {
  if (slice.file_offset >= binding_bytes_shown) return 0;
  return std::min(slice.size, binding_bytes_shown - slice.file_offset);
}

// Every byte a slice covers starts unset, so that a slice of a tile that did not run reads so.
BindingBytes unset_bytes(const Binding& binding) {
  std::uint64_t size = 0;
  for (const RegionSlice& slice : binding.slices) {
    if (shown_size(slice) > 0) size = std::max(size, slice.file_offset + shown_size(slice));
  }
  return BindingBytes(size);
}

void gather(const RegionSlice& slice, const TileModel& model, BindingBytes& bytes) {
  const std::uint64_t size = shown_size(slice);
  for (std::uint64_t i = 0; i < size; ++i) {
    const std::uint64_t address = std::uint64_t{slice.tile_address} + i;
    if (address > UINT32_MAX) break;
    bytes[slice.file_offset + i] = model.byte_at(static_cast<std::uint32_t>(address));
  }
}

OutputValues values_of(const Binding& binding, const BindingBytes& bytes) {
  OutputValues output{binding.name, binding.dtype, {}};
  const ElementType type = element_type(binding.dtype);
  for (std::size_t at = 0; at + type.size <= bytes.size(); at += type.size) {
    std::uint64_t bits = 0;
    bool set = true;
    for (std::size_t b = 0; b < type.size && set; ++b) {
      set = bytes[at + b].has_value();
      if (set) bits |= std::uint64_t{*bytes[at + b]} << (8 * b);
    }
    output.values.push_back(set ? element_value(bits, type) : json(nullptr));
  }
  return output;
}

// Where each physical tile's final memory is read for the outputs: binding index and slice.
using SliceIndex = std::unordered_map<std::uint32_t, std::vector<std::pair<std::size_t, const RegionSlice*>>>;

SliceIndex slices_by_tile(const Application& application) {
  SliceIndex index;
  for (std::size_t b = 0; b < application.outputs.size(); ++b) {
    for (const RegionSlice& slice : application.outputs[b].slices) index[slice.tile].emplace_back(b, &slice);
  }
  return index;
}

std::string detail_text(const TileRun& run, std::uint64_t budget) {
  switch (run.status) {
    case TileStatus::Completed:
      return fmt::format("completion word 0x{:x}", run.completion.value_or(0));
    case TileStatus::Idle:
      return run.completion ? "the completion word is 0" : "the completion word is unset";
    case TileStatus::Limit:
      return fmt::format("the budget of {} steps is spent", budget);
    case TileStatus::Fault:
      break;
  }
  switch (*run.fault) {
    case FaultKind::Fetch:
      return fmt::format("0x{:x} is not an aligned word of a code segment", run.detail);
    case FaultKind::Instruction:
      return "the word is none of the instructions the model runs";
    case FaultKind::Access:
      return fmt::format("address 0x{:x} is not an aligned word of the tile memory window", run.detail);
    case FaultKind::CodeWrite:
      return fmt::format("store to 0x{:x} in a code segment", run.detail);
    case FaultKind::UnsetRegister:
      return fmt::format("$m{} is unset", run.detail);
    case FaultKind::UnsetMemory:
      return fmt::format("the word at 0x{:x} is unset", run.detail);
  }
  std::unreachable();
}

std::string ending_text(const TileRun& run, std::uint64_t budget) {
  std::string text(status_name(run.status));
  if (run.fault) text += fmt::format(" ({})", fault_name(*run.fault));
  text += fmt::format(" at 0x{:x} after {} step{}", run.pc, run.steps, run.steps == 1 ? "" : "s");
  if (run.word) text += fmt::format(": {:08x}  {}", *run.word, disassemble(*run.word));
  return text + "; " + detail_text(run, budget);
}

// The tiles that did not complete, grouped where their endings read the same, in order of first
// appearance.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> incomplete_groups(const PackageRun& run,
                                                                                  std::uint64_t budget) {
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const TileOutcome& tile : run.tiles) {
    if (tile.run.status == TileStatus::Completed) continue;
    std::string ending = ending_text(tile.run, budget);
    auto [found, added] = index.try_emplace(ending, groups.size());
    if (added) groups.emplace_back(std::move(ending), std::vector<std::uint32_t>{});
    groups[found->second].second.push_back(tile.physical_tile);
  }
  return groups;
}

std::string values_text(const std::vector<json>& values) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < std::min(values.size(), values_shown_in_text); ++i)
    shown.push_back(values[i].is_null() ? "unset" : values[i].dump());
  std::string text = fmt::format("[{}]", fmt::join(shown, ", "));
  if (values.size() > values_shown_in_text) text += fmt::format(" and {} more", values.size() - shown.size());
  return text;
}

std::string change_text(const StepChange& change) {
  switch (change.kind) {
    case StepChange::Kind::None:
      return "";
    case StepChange::Kind::Register:
      return fmt::format("$m{} = 0x{:x}", change.where, change.value);
    case StepChange::Kind::Memory:
      return fmt::format("[0x{:x}] = 0x{:x}", change.where, change.value);
    case StepChange::Kind::Special:
      return fmt::format("special {} = 0x{:x}", change.where, change.value);
  }
  std::unreachable();
}

}  // namespace

bool PackageRun::all_completed() const {
  return !tiles.empty() &&
         std::ranges::all_of(tiles, [](const TileOutcome& t) { return t.run.status == TileStatus::Completed; });
}

PackageRun run_package(const Application& application, const RunOptions& options, TraceSink* trace) {
  PackageRun result;
  std::vector<BindingBytes> bytes;
  for (const Binding& binding : application.outputs) bytes.push_back(unset_bytes(binding));
  const SliceIndex slices = slices_by_tile(application);
  std::unordered_set<std::uint32_t> seen;  // the first tile of a physical number is the one the host reads
  TileModel model;
  const std::size_t first = options.tile.value_or(0);
  const std::size_t end = options.tile ? first + 1 : application.tiles.size();
  for (std::size_t t = first; t < end && t < application.tiles.size(); ++t) {
    const TileImage& tile = application.tiles[t];
    result.tiles.push_back(TileOutcome{t, tile.physical_tile, model.run(tile, options.budget, trace)});
    const auto found = slices.find(tile.physical_tile);
    if (found == slices.end() || !seen.insert(tile.physical_tile).second) continue;
    for (const auto& [binding, slice] : found->second) gather(*slice, model, bytes[binding]);
  }
  for (std::size_t b = 0; b < application.outputs.size(); ++b)
    result.outputs.push_back(values_of(application.outputs[b], bytes[b]));
  result.budget = options.budget;
  return result;
}

std::string run_text(const PackageRun& run) {
  std::string text = fmt::format("run: {} tile{}", run.tiles.size(), run.tiles.size() == 1 ? "" : "s");
  for (TileStatus status : {TileStatus::Completed, TileStatus::Idle, TileStatus::Fault, TileStatus::Limit}) {
    const auto count = std::ranges::count(run.tiles, status, [](const TileOutcome& t) { return t.run.status; });
    if (count > 0 || status == TileStatus::Completed) text += fmt::format(", {} {}", count, status_name(status));
  }
  text += run.outputs.empty() ? "\noutputs: none\n" : "\noutputs:\n";
  for (const OutputValues& output : run.outputs) {
    text += fmt::format("  {} {} = {}\n", escaped(output.name), escaped(output.dtype), values_text(output.values));
  }
  for (const auto& [ending, tiles] : incomplete_groups(run, run.budget)) {
    text += fmt::format("{}: {}\n", tiles_text(tiles), ending);
  }
  return text + (run.all_completed() ? "every tile completed\n" : "");
}

json run_document(const PackageRun& run) {
  json tiles = json::array();
  for (const TileOutcome& tile : run.tiles) {
    const TileRun& r = tile.run;
    tiles.push_back({{"tile", tile.tile},
                     {"physical_tile", tile.physical_tile},
                     {"status", status_name(r.status)},
                     {"fault", r.fault ? json(fault_name(*r.fault)) : json(nullptr)},
                     {"steps", r.steps},
                     {"pc", r.pc},
                     {"word", r.word ? json(*r.word) : json(nullptr)},
                     {"instruction", r.word ? json(disassemble(*r.word)) : json(nullptr)},
                     {"completion", r.completion ? json(*r.completion) : json(nullptr)},
                     {"detail", detail_text(r, run.budget)}});
  }
  json outputs = json::array();
  for (const OutputValues& output : run.outputs) {
    outputs.push_back({{"name", output.name}, {"dtype", output.dtype}, {"values", output.values}});
  }
  const auto completed =
      std::ranges::count(run.tiles, TileStatus::Completed, [](const TileOutcome& t) { return t.run.status; });
  return {{"tiles_run", run.tiles.size()}, {"completed", completed}, {"all_completed", run.all_completed()},
          {"steps_budget", run.budget},    {"outputs", outputs},     {"tiles", tiles}};
}

std::string trace_line(std::uint32_t pc, std::uint32_t word, const StepChange& change) {
  return fmt::format("0x{:05x}: {:08x}  {:<28} {}", pc, word, disassemble(word), change_text(change));
}

json trace_entry(std::uint32_t pc, std::uint32_t word, const StepChange& change) {
  return {{"address", pc}, {"word", word}, {"instruction", disassemble(word)}, {"change", change_text(change)}};
}

void TraceWriter::step(std::uint32_t pc, std::uint32_t word, const StepChange& change) {
  constexpr std::size_t chunk = 1 << 16;
  if (json_) {
    buffer_ += first_ ? "    " : ",\n    ";
    buffer_ += trace_entry(pc, word, change).dump();
  } else {
    std::string line = trace_line(pc, word, change);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    buffer_ += line + "\n";
  }
  first_ = false;
  if (buffer_.size() >= chunk) finish();
}

bool TraceWriter::finish() {
  if (!failed_ && !buffer_.empty() && !write_(buffer_)) failed_ = true;
  buffer_.clear();
  return !failed_;
}

}  // namespace brelvane
