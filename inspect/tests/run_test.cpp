// --run over packages the command builds: every tile of the bundled runtime completes and records
// the values its link gave it; runtimes that go wrong are reported by how they ended; the trace,
// the JSON document and the exit statuses.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "inspect/read_package.hpp"
#include "inspect/run_report.hpp"
#include "inspect/tests/packages.hpp"
#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

class Run : public ::testing::Test {
 protected:
  // The package the command builds of `tiles` tiles with `runtime`, or an empty path on failure.
  fs::path built(const std::string& tiles, const fs::path& runtime = BRELVANE_RUNTIME) {
    const fs::path output = dir.path() / fmt::format("{}-{}.ipuexe", runtime.stem().string(), tiles);
    ProcessOptions options;
    options.environment.emplace("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
    options.environment.emplace("TMPDIR", dir.path().string());
    const ProcessResult result = run_process(
        {BRELVANE_EXE, "--sdk", BRELVANE_SDK, "--tiles", tiles, "--runtime-source", runtime.string(), output.string()},
        options);
    EXPECT_EQ(result.status, 0) << result.err;
    return output;
  }

  fs::path runtime(const std::string& name, const std::string& text) {
    const fs::path path = dir.path() / (name + ".S");
    write_file(path, text);
    return path;
  }

  ProcessResult inspect(std::vector<std::string> args) {
    args.insert(args.begin(), BRELVANE_INSPECT);
    return run_process(args);
  }

  TempDir dir;
};

// Each tile runs to its completion in 19 steps and leaves, in diagnostic words 1 and 2, the sync
// context and seed that its physical tile's link must give it: physical tile x 8 and (physical
// tile + 1) x 8.
void expect_every_tile_completes_with_its_own_values(const fs::path& path, std::size_t tiles) {
  auto file = PackageFile::read(path);
  ASSERT_TRUE(file);
  auto application = read_package(file->bytes());
  ASSERT_TRUE(application);
  ASSERT_EQ(application->tiles.size(), tiles);
  TileModel model;
  for (const TileImage& tile : application->tiles) {
    SCOPED_TRACE(fmt::format("physical tile {}", tile.physical_tile));
    const TileRun run = model.run(tile, default_step_budget);
    ASSERT_EQ(run.status, TileStatus::Completed);
    ASSERT_EQ(run.steps, 19u);
    ASSERT_EQ(model.word_at(0x58004), tile.physical_tile * 8);
    ASSERT_EQ(model.word_at(0x58008), (tile.physical_tile + 1) * 8);
  }
}

TEST_F(Run, EveryTileOfTheDefaultAndTheSmallestPackageCompletesWithItsLinkedValues) {
  expect_every_tile_completes_with_its_own_values(built("64"), 64);
  const fs::path whole = built("1472");
  expect_every_tile_completes_with_its_own_values(whole, 1472);
  const ProcessResult result = inspect({"--run", whole.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "run: 1472 tiles, 1472 completed\noutputs:\n  completion u32 = [1]\nevery tile completed\n");
}

TEST_F(Run, OneTileIsTracedInstructionByInstruction) {
  const fs::path package = built("64");
  ProcessResult result = inspect({"--run", "--tile", "5", package.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(result.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 19u + 4u);
  EXPECT_EQ(lines[0], "0x4c010: 1904c018  setzi $m0, 0x4c018           $m0 = 0x4c018");
  EXPECT_EQ(lines[1], "0x4c014: 43000000  br $m0");
  EXPECT_NE(std::ranges::find(lines, "0x4c030: 4f123002  st32 $m2, $m1, $m3, 2        [0x58008] = 0x30"), lines.end());
  EXPECT_EQ(lines[19], "run: 1 tile, 1 completed");
  // Physical tile 0's memory was not modelled in this run.
  EXPECT_EQ(lines[21], "  completion u32 = [unset]");

  result = inspect({"--run", "--tile", "5", "--json", package.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  ASSERT_EQ(document["trace"].size(), 19u);
  EXPECT_EQ(document["trace"][18]["instruction"], "brz $m3, 0x4c050");
  EXPECT_EQ(document["tiles"][0]["physical_tile"], 5);
  EXPECT_EQ(document["tiles"][0]["completion"], 1);
}

// A runtime that links, validates and passes every device check, but branches to the program
// through a register that it never set.
TEST_F(Run, ARuntimeThatNeverReachesItsProgramFailsWithItsTilesGrouped) {
  const fs::path broken = runtime("unset_branch", R"(
        .globl tarnwick_static_start, tarnwick_static_complete, tarnwick_static_program
        .text
tarnwick_static_start:
        setzi   $m1, tarnwick_static_program
        br      $m4
tarnwick_static_complete:
        brz     $m15, tarnwick_static_complete
)");
  const fs::path package = built("64", broken);
  ASSERT_EQ(inspect({package.string()}).status, 0);
  ProcessResult result = inspect({"--run", package.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "run: 64 tiles, 0 completed, 64 fault\n"
            "outputs:\n  completion u32 = [0]\n"
            "physical tiles 0-63: fault (unset-register) at 0x4c01c after 3 steps: 43400000  br $m4; $m4 is unset\n");
  result = inspect({"--run", "--json", package.string()});
  EXPECT_EQ(result.status, 1);
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["all_completed"], false);
  EXPECT_EQ(document["outputs"][0]["values"], nlohmann::json::array({0}));
  EXPECT_EQ(document["tiles"][63]["fault"], "unset-register");
  EXPECT_EQ(document["tiles"][63]["pc"], 0x4c01c);
  EXPECT_EQ(document["tiles"][63]["completion"], 0);
}

TEST_F(Run, StepBudgetAndUsageErrors) {
  const fs::path package = built("64");
  ProcessResult result = inspect({"--run", "--steps", "18", "--tile", "63", package.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("physical tile 63: limit at 0x4c050 after 18 steps: 13313014  brz $m3, 0x4c050; "
                            "the budget of 18 steps is spent\n"),
            std::string::npos)
      << result.out;
  for (const std::vector<std::string>& usage : {
           std::vector<std::string>{"--steps", "5", package.string()},
           {"--run", "--diff", package.string(), package.string()},
           {"--run", "--disassemble", package.string()},
           {"--run", "--steps", "-1", package.string()},
       }) {
    EXPECT_EQ(inspect(usage).status, 2) << fmt::format("{}", fmt::join(usage, " "));
  }
  result = inspect({"--run", "--tile", "64", package.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: --tile 64 is beyond the package's 64 tiles\n");
  result = inspect({"--run", (dir.path() / "missing.ipuexe").string()});
  EXPECT_EQ(result.status, 1);
}

// Names from the package reach the report escaped, as everywhere in the inspector.
TEST_F(Run, OutputNamesAreEscaped) {
  Application application = testing::small_record(2);
  application.outputs[0].name = "done\x1b[2J";
  const fs::path package = testing::write_package(dir.path() / "small.ipuexe", testing::package_bytes(application));
  const ProcessResult result = inspect({"--run", package.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("  done\\x1b[2J u32 = [0]\n"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace brelvane
