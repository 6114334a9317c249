#pragma once
// Running a package's tiles on the host model and reporting what they did: a summary (tiles run,
// how many completed, the output bindings' values as the host would read them from the tiles'
// final memory), then the tiles that did not complete, grouped where they ended the same way;
// as text or as one JSON document. One tile can be run with a trace of every instruction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/host_view.hpp"
#include "inspect/tile_model.hpp"
#include "package/application.hpp"
#include "support/io_error.hpp"

namespace brelvane {

inline constexpr std::uint64_t default_step_budget = 1'000'000;

struct RunOptions {
  std::uint64_t budget = default_step_budget;
  std::optional<std::size_t> tile;  // run this tile (index in the package) alone
};

struct TileOutcome {
  std::size_t tile;
  std::uint32_t physical_tile;
  TileRun run;
};

struct PackageRun {
  std::vector<TileOutcome> tiles;
  std::vector<OutputValues> outputs;
  std::uint64_t budget = default_step_budget;
  // True when there were tiles and every one completed.
  bool all_completed() const;
};

PackageRun run_package(const Application& application, const RunOptions& options, TraceSink* trace = nullptr);

// What the package's rules and the device checks found (a failure's message and causes), said
// before the run, since a run of such a package shows what no device would do: a line each.
std::string problems_text(const std::vector<std::string>& problems);

// An output's values as the text report shows them: the first few, then how many more.
std::string values_text(const std::vector<Element>& values);

// The text report: the summary line, the outputs, then each group of tiles that did not complete.
std::string run_text(const PackageRun& run);
nlohmann::json run_document(const PackageRun& run);

// One line of the trace: address, word, disassembly and what the instruction changed.
std::string trace_line(std::uint32_t pc, std::uint32_t word, const StepChange& change);
nlohmann::json trace_entry(std::uint32_t pc, std::uint32_t word, const StepChange& change);

// Standard output as the run report writes it: in chunks, stopping at the first failed write and
// keeping its error, so that a run whose report cannot be written ends at once and says why.
class ReportOutput {
 public:
  using Write = std::function<std::expected<void, IoError>(std::string_view)>;
  explicit ReportOutput(Write write) : write_(std::move(write)) {}
  // Adds `text`; the buffer goes out once it holds a chunk. False once a write has failed.
  bool add(std::string_view text);
  // Writes what is left; false when any write failed.
  bool flush();
  const std::optional<IoError>& failure() const { return failure_; }

 private:
  Write write_;
  std::string buffer_;
  std::optional<IoError> failure_;
};

// One JSON object written member by member, laid out as json_text lays out a whole document, so
// that a member made as the run goes (the trace) is written before the rest exist.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(ReportOutput& out) : out_(out) {}
  bool member(std::string_view key, const nlohmann::json& value);
  // A member whose value is an array of items, each on a line of its own.
  bool open_array(std::string_view key);
  bool item(const nlohmann::json& value);
  bool close_array();
  bool close();  // ends the object and the line

 private:
  bool key(std::string_view key);
  ReportOutput& out_;
  bool first_member_ = true;
  bool first_item_ = true;
};

// The run's document, the members of run_document after those already written (the problems and
// the trace).
bool write_run_document(JsonObjectWriter& writer, const PackageRun& run);

// Writes each executed instruction as it is made: as a text line, or as an item of the open
// array of a JSON document. A step that cannot be written stops the run.
class TraceWriter final : public TraceSink {
 public:
  TraceWriter(ReportOutput& out, JsonObjectWriter* json) : out_(out), json_(json) {}
  bool step(std::uint32_t pc, std::uint32_t word, const StepChange& change) override;

 private:
  ReportOutput& out_;
  JsonObjectWriter* json_;
};

}  // namespace brelvane
