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

#include "exchange/encode.hpp"
#include "inspect/host_view.hpp"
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

// Tiles of small_record with one more segment at 0x60000 holding `data`, read back through output
// bindings of each dtype; nothing runs there, so what the host reads is what the segment holds.
PackageRun run_over(const std::vector<std::uint8_t>& data, const std::vector<Binding>& outputs) {
  Application application = testing::small_record(1);
  std::vector<std::byte> bytes(data.size());
  std::memcpy(bytes.data(), data.data(), data.size());
  application.tiles[0].segments.push_back(Segment{0x60000, static_cast<std::uint32_t>(data.size()), bytes, 3});
  application.outputs = outputs;
  EXPECT_TRUE(application.validate());
  return run_package(application, RunOptions{});
}

Binding over(const char* dtype, std::uint64_t size, std::uint32_t address = 0x60000, std::uint64_t offset = 0) {
  return Binding{dtype, dtype, {}, {RegionSlice{0, address, offset, size}}};
}

TEST(HostView, EachDtypeIsReadAsItsTypeWithSignAndNonFiniteFloats) {
  // Little-endian: f32 NaN, +Inf, -Inf; then f64 NaN, +Inf, -Inf; then -2 in every width.
  std::vector<std::uint8_t> data = {0xff, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0x7f, 0x00, 0x00, 0x80, 0xff};
  for (std::uint64_t bits : {0x7ff8000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull}) {
    for (int b = 0; b < 8; ++b) data.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  const std::size_t minus_two = data.size();
  data.insert(data.end(), {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  struct Case {
    Binding binding;
    const char* text;
    nlohmann::json json;
  };
  const auto at = [&](std::size_t offset) { return static_cast<std::uint32_t>(0x60000 + offset); };
  const std::vector<Case> cases = {
      {over("f32", 12), "[nan, inf, -inf]", {"nan", "inf", "-inf"}},
      {over("f64", 24, at(12)), "[nan, inf, -inf]", {"nan", "inf", "-inf"}},
      {over("u8", 1, at(minus_two)), "[254]", {254}},
      {over("i8", 1, at(minus_two)), "[-2]", {-2}},
      {over("u16", 2, at(minus_two)), "[65534]", {65534}},
      {over("i16", 2, at(minus_two)), "[-2]", {-2}},
      {over("u32", 4, at(minus_two)), "[4294967294]", {4294967294u}},
      {over("i32", 4, at(minus_two)), "[-2]", {-2}},
      {over("u64", 8, at(minus_two)), "[18446744073709551614]", {18446744073709551614ull}},
      {over("i64", 8, at(minus_two)), "[-2]", {-2}},
      {over("f32", 4, 0x58000), "[0.0]", {0.0}},
      // An unknown dtype is read byte by byte.
      {over("bf16", 2, at(minus_two)), "[254, 255]", {254, 255}},
      // A byte that nothing set makes its element unset: null in JSON, and only there.
      {over("u16", 4, at(minus_two + 6)), "[65535, unset]", {65535, nullptr}},
  };
  std::vector<Binding> outputs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    outputs.push_back(cases[i].binding);
    outputs.back().name = fmt::format("b{}", i);
  }
  const PackageRun run = run_over(data, outputs);
  const std::string text = run_text(run);
  const nlohmann::json document = run_document(run);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(fmt::format("{} {}", cases[i].binding.dtype, cases[i].text));
    EXPECT_NE(text.find(fmt::format("  b{} {} = {}\n", i, cases[i].binding.dtype, cases[i].text)), std::string::npos)
        << text;
    EXPECT_EQ(document["outputs"][i]["values"], cases[i].json);
  }
}

TEST(HostView, ABindingIsReadUpTo4096BytesAndTheTextShows16Values) {
  const std::vector<std::uint8_t> data(8192, 7);
  struct Case {
    Binding binding;
    std::size_t values;
    const char* text;
  };
  const std::vector<Case> cases = {
      {over("u8", 16), 16, "[7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7]\n"},
      {over("u8", 17), 17, "7, 7, 7, 7] and 1 more\n"},
      {over("u8", 8192), 4096, "7, 7, 7, 7] and 4080 more\n"},
      {over("u32", 8192), 1024, "117901063] and 1008 more\n"},
      // A slice that starts at or beyond the bound adds nothing; one that crosses it is cut there.
      {Binding{"", "u8", {}, {RegionSlice{0, 0x60000, 4096, 4}}}, 0, "[]\n"},
      {Binding{"", "u16", {}, {RegionSlice{0, 0x60000, 4095, 4}}}, 0, "[unset, unset, unset, unset, unset, "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Binding binding = cases[i].binding;
    binding.name = "b";
    const PackageRun run = run_over(data, {binding});
    SCOPED_TRACE(fmt::format("case {}", i));
    if (i != 5) {
      EXPECT_EQ(run.outputs[0].values.size(), cases[i].values);
    } else {
      // 4096 bytes, 2048 u16 elements, all unset: the one byte the slice gives before the bound
      // pairs with one that nothing gave.
      ASSERT_EQ(run.outputs[0].values.size(), 2048u);
      EXPECT_EQ(run.outputs[0].values[2047], Element{Unset{}});
    }
    EXPECT_NE(run_text(run).find(cases[i].text), std::string::npos) << run_text(run);
  }
}

// Of two tile images of one physical tile (which the rules refuse, but a run still shows), the
// host's outputs are read from the first. The value read tells which image it was.
TEST(HostView, AnOutputIsReadFromTheFirstImageOfItsPhysicalTile) {
  Application application = testing::small_record(2);
  application.tiles[1].physical_tile = 0;
  application.tiles[0].segments.push_back(Segment{0x60000, 4, testing::words_of({1}), 3});
  application.tiles[1].segments.push_back(Segment{0x60000, 4, testing::words_of({2}), 3});
  application.outputs.push_back(Binding{"which", "u32", {}, {RegionSlice{0, 0x60000, 0, 4}}});
  const PackageRun run = run_package(application, RunOptions{});
  EXPECT_EQ(run.outputs[1].values, std::vector<Element>{std::uint64_t{1}});
}

// A package that breaks a rule of the package or a device check: --run says so first, may show
// the run, and ends with 1 and the same report on the error stream as plain inspection.
TEST_F(Run, APackageThatBreaksTheRulesOrTheDeviceChecksFailsTheRun) {
  const std::string fine = testing::package_bytes(testing::small_record(1));
  struct Case {
    const char* name;
    std::function<void(ipuexe::Application::Builder)> edit;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"no tiles", [](auto root) { root.initTiles(0); }, "invalid package: application has no tiles"},
      {"segment address overflow", [](auto root) { root.getTiles()[0].getSegments()[2].setMemorySize(0xFFFFFFFF); },
       "invalid package: segment address overflow"},
      {"overlap", [](auto root) { root.getTiles()[0].getSegments()[1].setAddress(0x4C010); },
       "invalid package: overlapping segments on tile 0: 0x4c010..0x4c018 and 0x4c010..0x4c01c"},
      {"duplicate binding", [](auto root) { root.initInputs(1)[0].setName("completion"); },
       "invalid package: empty or duplicate binding completion"},
      {"binding off the tiles", [](auto root) { root.getOutputs()[0].getSlices()[0].setTile(9); },
       "invalid package: binding completion references invalid tile memory"},
      {"host page table", [](auto root) { root.getHostExchange().initAttachOrder(1).set(0, 3); },
       "invalid package: invalid host page table"},
      {"device check", [](auto root) { root.getTiles()[0].setEntryPoint(0x58000); },
       "the package fails 1 device check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = testing::write_package(dir.path() / "broken.ipuexe", testing::edited(fine, c.edit));
    const ProcessResult plain = inspect({package.string()});
    ASSERT_EQ(plain.status, 1);
    ProcessResult result = inspect({"--run", package.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.starts_with(fmt::format("problem: {}\n", c.problem))) << result.out;
    EXPECT_EQ(result.err, plain.err);
    result = inspect({"--run", "--json", package.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(nlohmann::json::parse(result.out)["problems"][0], c.problem);
  }
}

// A report or a trace that cannot be written ends the run at once with its cause: a traced loop
// with the largest budget would otherwise run for minutes. `timeout` bounds a run that does not
// stop, so that it fails instead of hanging the test.
TEST_F(Run, AReportOrTraceThatCannotBeWrittenEndsTheRunWithItsCause) {
  Application looping = testing::small_record(1);
  looping.tiles[0].segments[1].data =
      testing::words_of({*encode_setzi_m(1, 0), *encode_brz_m_immediate(15, 0x4C018), 0});
  const fs::path loop = testing::write_package(dir.path() / "loop.ipuexe", testing::package_bytes(looping));
  const fs::path small =
      testing::write_package(dir.path() / "small.ipuexe", testing::package_bytes(testing::small_record(2)));
  struct Case {
    const char* redirection;
    std::vector<std::string> args;
    const char* reason;
  };
  const std::string budget = "4294967295";
  const std::vector<Case> cases = {
      {">/dev/full", {"--run", "--tile", "0", "--steps", budget, loop.string()}, "No space left on device"},
      {">/dev/full", {"--run", "--tile", "0", "--steps", budget, "--json", loop.string()}, "No space left on device"},
      {">&-", {"--run", "--tile", "0", "--steps", budget, loop.string()}, "Bad file descriptor"},
      {">&-", {"--run", "--tile", "0", "--steps", budget, "--json", loop.string()}, "Bad file descriptor"},
      {">/dev/full", {"--run", small.string()}, "No space left on device"},
      {">&-", {"--run", "--json", small.string()}, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), c.redirection));
    std::vector<std::string> args = {"/bin/sh", "-c", std::string("exec timeout 60 \"$0\" \"$@\" ") + c.redirection,
                                     BRELVANE_INSPECT};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run_process(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("Error: write the report\n\nCaused by:\n    {}\n", c.reason));
  }
}

}  // namespace
}  // namespace brelvane
