/*
 * Runs a package's tiles on the tile model, collects the values its outputs hold afterwards, and
 * renders the result as text or JSON. run_package produces a PackageRun, which run_text and
 * run_document only read. Large documents and traces are streamed instead: TraceWriter and
 * write_run_document send pieces through JsonObjectWriter or straight to ReportOutput, which
 * buffers them and remembers the first write failure. The JSON writer keeps only enough state to
 * place braces and commas, so its calls must follow the order of the document.
 */
#include "inspect/run_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "exchange/decode.hpp"
#include "inspect/diff.hpp"
#include "support/escape.hpp"

namespace brelvane {

namespace {

using nlohmann::json;

// Limits the text form only; run_document writes every element.
constexpr std::size_t values_shown_in_text = 16;

// Where each physical tile's final memory is read for the outputs: binding index and slice.
using SliceIndex = std::unordered_map<std::uint32_t, std::vector<std::pair<std::size_t, const RegionSlice*>>>;

// The stored pointers refer to slices inside application.outputs, so the index is valid only while
// those vectors stay alive and unchanged. A tile can have several entries, from one binding or
// from many.
SliceIndex slices_by_tile(const Application& application) {
  SliceIndex index;
  for (std::size_t b = 0; b < application.outputs.size(); ++b) {
    for (const RegionSlice& slice : application.outputs[b].slices) index[slice.tile].emplace_back(b, &slice);
  }
  return index;
}

// run.detail has no fixed meaning: depending on the fault it is an address or a register number,
// and for some endings it is not used at all.
std::string detail_text(const TileRun& run, std::uint64_t budget) {
  switch (run.status) {
    case TileStatus::Completed:
      return fmt::format("completion word 0x{:x}", run.completion.value_or(0));
    case TileStatus::Idle:
      // This tests whether a completion word is present, not its value: a word that was read as 0
      // and one that was never set are told apart.
      return run.completion ? "the completion word is 0" : "the completion word is unset";
    case TileStatus::Limit:
      return fmt::format("the budget of {} steps is spent", budget);
    case TileStatus::Fault:
      break;
  }
  // Only the Fault status reaches this point, and such a run must carry a fault kind, since
  // dereferencing an empty optional is undefined.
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
  // Every case above returns. A new fault kind needs its own case, because reaching this line is
  // undefined behaviour.
  std::unreachable();
}

// incomplete_groups uses this text as its grouping key, so anything added here also splits groups.
// Two tiles that stop at the same address after 10 and 11 steps already land in different ones.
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
  // Maps each ending to its position in groups. The vector keeps the order of first appearance,
  // which the unordered map would lose.
  std::unordered_map<std::string, std::size_t> index;
  for (const TileOutcome& tile : run.tiles) {
    if (tile.run.status == TileStatus::Completed) continue;
    std::string ending = ending_text(tile.run, budget);
    // groups.size() is the position a new group is about to take, so the append must follow
    // directly. The map copies the text as its key, which is why it can be moved into the vector
    // afterwards.
    auto [found, added] = index.try_emplace(ending, groups.size());
    if (added) groups.emplace_back(std::move(ending), std::vector<std::uint32_t>{});
    groups[found->second].second.push_back(tile.physical_tile);
  }
  return groups;
}

// An element in the JSON document: null only when unset; NaN and the infinities, which JSON's
// numbers cannot hold, as the texts the text report shows.
json element_json(const Element& element) {
  if (std::holds_alternative<Unset>(element)) return nullptr;
  // Integers are returned as integers rather than through double, which cannot hold all 64-bit
  // values: 9007199254740993 would become 9007199254740992.
  if (const auto* value = std::get_if<std::uint64_t>(&element)) return *value;
  if (const auto* value = std::get_if<std::int64_t>(&element)) return *value;
  const double value = std::get<double>(element);
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

// An element as the text report shows it: a number as JSON writes it, or one of the texts above.
std::string element_text(const Element& element) {
  // Must come before the conversion, which turns an unset element into null and would print it as
  // "null".
  if (std::holds_alternative<Unset>(element)) return "unset";
  const json value = element_json(element);
  // The texts for NaN and the infinities are taken out of the JSON value directly, because dump()
  // would put quotes around them.
  return value.is_string() ? value.get<std::string>() : value.dump();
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

std::string values_text(const std::vector<Element>& values) {
  std::vector<std::string> shown;
  // With 20 values the text shows 16 followed by " and 4 more"; with exactly 16 there is no
  // suffix.
  for (std::size_t i = 0; i < std::min(values.size(), values_shown_in_text); ++i)
    shown.push_back(element_text(values[i]));
  std::string text = fmt::format("[{}]", fmt::join(shown, ", "));
  if (values.size() > values_shown_in_text) text += fmt::format(" and {} more", values.size() - shown.size());
  return text;
}

bool PackageRun::all_completed() const {
  // all_of is true for an empty range, so without this test a run of no tiles would count as
  // completed.
  return !tiles.empty() &&
         std::ranges::all_of(tiles, [](const TileOutcome& t) { return t.run.status == TileStatus::Completed; });
}

// Every output binding gets an entry in the result, even when only one tile is run and other tiles
// hold some of its slices.
PackageRun run_package(const Application& application, const RunOptions& options, TraceSink* trace) {
  PackageRun result;
  std::vector<BindingView> bytes;
  for (const Binding& binding : application.outputs) bytes.emplace_back(binding);
  const SliceIndex slices = slices_by_tile(application);
  std::unordered_set<std::uint32_t> seen;  // the first tile of a physical number is the one the host reads
  TileModel model;
  const std::size_t first = options.tile.value_or(0);
  const std::size_t end = options.tile ? first + 1 : application.tiles.size();
  // With options.tile set to 5 the range is 5 to 6. If the package has fewer tiles, the second
  // condition stops the loop at once and the run has no tiles, rather than throwing.
  for (std::size_t t = first; t < end && t < application.tiles.size(); ++t) {
    const TileImage& tile = application.tiles[t];
    result.tiles.push_back(TileOutcome{t, tile.physical_tile, model.run(tile, options.budget, trace)});
    const auto found = slices.find(tile.physical_tile);
    // A later tile with the same physical number is still run and reported, but its memory does
    // not feed the outputs.
    if (found == slices.end() || !seen.insert(tile.physical_tile).second) continue;
    // One model serves all tiles, so the slices must be gathered here, before the next run reuses
    // it. This happens whatever status the tile ended with.
    for (const auto& [binding, slice] : found->second) bytes[binding].gather(*slice, model);
  }
  for (const BindingView& binding : bytes) result.outputs.push_back(binding.values());
  result.budget = options.budget;
  return result;
}

std::string problems_text(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& problem : problems) text += fmt::format("problem: {}\n", escaped(problem));
  return text;
}

std::string run_text(const PackageRun& run) {
  std::string text = fmt::format("run: {} tile{}", run.tiles.size(), run.tiles.size() == 1 ? "" : "s");
  for (TileStatus status : {TileStatus::Completed, TileStatus::Idle, TileStatus::Fault, TileStatus::Limit}) {
    const auto count = std::ranges::count(run.tiles, status, [](const TileOutcome& t) { return t.run.status; });
    // The completed count is printed even when it is 0; the other statuses appear only if some
    // tile has them.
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

// Absent values are written as null instead of being left out, so every tile object has the same
// members. Names are not escaped here, unlike in run_text.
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
    json values = json::array();
    for (const Element& element : output.values) values.push_back(element_json(element));
    outputs.push_back({{"name", output.name}, {"dtype", output.dtype}, {"values", std::move(values)}});
  }
  const auto completed =
      std::ranges::count(run.tiles, TileStatus::Completed, [](const TileOutcome& t) { return t.run.status; });
  return {{"tiles_run", run.tiles.size()}, {"completed", completed}, {"all_completed", run.all_completed()},
          {"steps_budget", run.budget},    {"outputs", outputs},     {"tiles", tiles}};
}

std::string trace_line(std::uint32_t pc, std::uint32_t word, const StepChange& change) {
  // The instruction is padded to 28 columns so that the changes line up; a longer one pushes its
  // change to the right. When nothing changed, the padding is left at the end of the line.
  return fmt::format("0x{:05x}: {:08x}  {:<28} {}", pc, word, disassemble(word), change_text(change));
}

json trace_entry(std::uint32_t pc, std::uint32_t word, const StepChange& change) {
  return {{"address", pc}, {"word", word}, {"instruction", disassemble(word)}, {"change", change_text(change)}};
}

// True means no failure so far, not that the text has been written: it may still sit in the
// buffer. At 65000 buffered bytes, adding 600 passes the 65536 limit and writes everything. A
// final flush() is needed for the rest. After a failure, further text is dropped.
bool ReportOutput::add(std::string_view text) {
  constexpr std::size_t chunk = 1 << 16;
  if (failure_) return false;
  buffer_ += text;
  return buffer_.size() < chunk || flush();
}

bool ReportOutput::flush() {
  if (!failure_ && !buffer_.empty()) {
    if (auto written = write_(buffer_); !written) failure_ = written.error();
  }
  // Cleared on failure as well, so bytes that could not be written are not retried and the buffer
  // cannot keep growing.
  buffer_.clear();
  return !failure_;
}

namespace {

// A value as json_text lays it out, one level further in. A string never holds a raw newline in
// JSON, so each newline of the text starts a line of the layout.
std::string nested(const json& value) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw in the middle
  // of the output.
  std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

bool JsonObjectWriter::key(std::string_view key) {
  // The first member opens the object and later ones put a comma before themselves, so no caller
  // needs to know which member is last.
  const bool ok = out_.add(first_member_ ? "{\n  " : ",\n  ") && out_.add(json(key).dump()) && out_.add(": ");
  first_member_ = false;
  return ok;
}

bool JsonObjectWriter::member(std::string_view name, const json& value) { return key(name) && out_.add(nested(value)); }

bool JsonObjectWriter::open_array(std::string_view name) {
  // Reset for each array; otherwise a second array would start with a comma.
  first_item_ = true;
  return key(name) && out_.add("[");
}

bool JsonObjectWriter::item(const json& value) {
  // Each item takes one line, without inner line breaks, which keeps a long trace at one step per
  // line.
  const bool ok = out_.add(first_item_ ? "\n    " : ",\n    ") &&
                  out_.add(value.dump(-1, ' ', false, json::error_handler_t::replace));
  first_item_ = false;
  return ok;
}

// An array without items closes on the same line as "[]".
bool JsonObjectWriter::close_array() { return out_.add(first_item_ ? "]" : "\n  ]"); }

// Ends the object but does not flush, so the last part may still be in the buffer.
bool JsonObjectWriter::close() { return out_.add(first_member_ ? "{}\n" : "\n}\n"); }

bool write_run_document(JsonObjectWriter& writer, const PackageRun& run) {
  const json document = run_document(run);
  // nlohmann::json keeps object keys sorted, so members come out alphabetically, "all_completed"
  // first. Anything the caller wants in the same object must be written before this function,
  // which closes it.
  for (const auto& [name, value] : document.items()) {
    if (!writer.member(name, value)) return false;
  }
  return writer.close();
}

bool TraceWriter::step(std::uint32_t pc, std::uint32_t word, const StepChange& change) {
  // In JSON mode an array must already be open in the writer, since item() writes only the
  // separator and the value.
  if (json_ != nullptr) return json_->item(trace_entry(pc, word, change));
  std::string line = trace_line(pc, word, change);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += '\n';
  return out_.add(line);
}

}  // namespace brelvane
