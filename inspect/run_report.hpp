#pragma once
// Running a package's tiles on the host model and reporting what they did: a summary (tiles run,
// how many completed, the output bindings' values as the host would read them from the tiles'
// final memory), then the tiles that did not complete, grouped where they ended the same way;
// as text or as one JSON document. One tile can be run with a trace of every instruction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/tile_model.hpp"
#include "package/application.hpp"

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

// An output binding as the host reads it: its bytes from the slices' tiles, element by element
// as its dtype says; an element with a byte that nothing set is unset.
struct OutputValues {
  std::string name;
  std::string dtype;
  std::vector<nlohmann::json> values;  // numbers, or null when unset
};

struct PackageRun {
  std::vector<TileOutcome> tiles;
  std::vector<OutputValues> outputs;
  std::uint64_t budget = default_step_budget;
  // True when there were tiles and every one completed.
  bool all_completed() const;
};

PackageRun run_package(const Application& application, const RunOptions& options, TraceSink* trace = nullptr);

// The text report: the summary line, the outputs, then each group of tiles that did not complete.
std::string run_text(const PackageRun& run);
nlohmann::json run_document(const PackageRun& run);

// One line of the trace: address, word, disassembly and what the instruction changed.
std::string trace_line(std::uint32_t pc, std::uint32_t word, const StepChange& change);
nlohmann::json trace_entry(std::uint32_t pc, std::uint32_t word, const StepChange& change);

// Writes the trace as it is made, in chunks, through `write` (which returns false when it cannot);
// as text lines, or as the items of a JSON array.
class TraceWriter final : public TraceSink {
 public:
  TraceWriter(std::function<bool(std::string_view)> write, bool json) : write_(std::move(write)), json_(json) {}
  void step(std::uint32_t pc, std::uint32_t word, const StepChange& change) override;
  // Writes what is left; false when any write failed.
  bool finish();

 private:
  std::function<bool(std::string_view)> write_;
  bool json_;
  bool first_ = true;
  bool failed_ = false;
  std::string buffer_;
};

}  // namespace brelvane
