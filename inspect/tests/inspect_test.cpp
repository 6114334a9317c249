// The inspector: the record read back from real packages, the failures of files that are not
// packages, and the program's report.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "inspect/read_package.hpp"
#include "ipuexe.capnp.h"
#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

class Inspector : public ::testing::Test {
 protected:
  // A package of `tiles` tiles built by the command with the bundled stand-in SDK.
  fs::path build(const std::string& tiles, const fs::path& runtime = BRELVANE_RUNTIME) {
    fs::path output = dir.path() / ("package-" + tiles + ".ipuexe");
    ProcessOptions options;
    options.environment.emplace("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
    options.environment.emplace("TMPDIR", dir.path().string());
    ProcessResult built = run_process(
        {BRELVANE_EXE, "--sdk", BRELVANE_SDK, "--tiles", tiles, "--runtime-source", runtime.string(), output.string()},
        options);
    EXPECT_EQ(built.status, 0) << built.err;
    return output;
  }

  ProcessResult inspect(std::vector<std::string> args) {
    args.insert(args.begin(), BRELVANE_INSPECT);
    return run_process(args);
  }

  TempDir dir;
};

TEST_F(Inspector, ReportsAValidPackageWithItsTileMapDifferencesAndCode) {
  const fs::path package = build("64");
  ProcessResult result = inspect({package.string(), "--tile", "5", "--disassemble"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (const char* expected : {
           "compiler version: 0.1.0\n",
           "tiles: 64 (physical 0 to 63)\n",
           "outputs: 1\n  completion u32 shape [1] slices 1\n",
           "entry points: 1\n  run command 0 external syncs 0\n",
           "tile 5 (physical 5): entry 0x4c010, diagnostic area 0x58000\n",
           "  0x4c010-0x4c018       8 bytes  flags 5  trampoline\n",
           "bytes  flags 5  runtime\n",
           "bytes  flags 5  program\n",
           "  0x58000-0x586e0    1760 bytes  flags 3  diagnostic area\n",
           "tiles differ from the first in the words at: 0x",
           "trampoline at 0x4c010:\n  0x4c010: ",
           "  br $m0\n",
           "\nvalid\n",
       }) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  }
}

TEST_F(Inspector, JsonDocumentCarriesTheSameReportForScripts) {
  const fs::path package = build("128");
  ProcessResult text = inspect({package.string(), "--tile", "1"});
  ProcessResult json = inspect({package.string(), "--tile", "1", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["tiles"], 128);
  EXPECT_EQ(document["last_physical_tile"], 127);
  EXPECT_EQ(document["valid"], true);
  EXPECT_EQ(document["entry_points"][0]["name"], "run");
  EXPECT_EQ(document["tile"]["physical_tile"], 1);
  const auto& segments = document["tile"]["segments"];
  ASSERT_GE(segments.size(), 4U);
  EXPECT_EQ(segments.front()["role"], "trampoline");
  EXPECT_EQ(segments.back()["role"], "diagnostic area");
  EXPECT_EQ(segments.back()["address"], 0x58000);
  // The same differing words as the text report names.
  std::string listed;
  for (const auto& address : document["differing_words"])
    listed += fmt::format(" 0x{:x}", address.get<std::uint32_t>());
  EXPECT_FALSE(listed.empty());
  EXPECT_NE(text.out.find("tiles differ from the first in the words at:" + listed + "\n"), std::string::npos)
      << text.out;
}

TEST_F(Inspector, PackageBreakingARuleIsReportedWithTheRule) {
  // Tile 1's second segment moved onto its first: two segments overlap.
  const std::string bytes = read_file(build("64"));
  ProcessResult fine = inspect({(dir.path() / "package-64.ipuexe").string()});
  ASSERT_EQ(fine.status, 0);
  std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.data(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
  capnp::MallocMessageBuilder copy;
  copy.setRoot(reader.getRoot<ipuexe::Application>());
  auto segments = copy.getRoot<ipuexe::Application>().getTiles()[1].getSegments();
  segments[1].setAddress(segments[0].getAddress());
  auto edited = capnp::messageToFlatArray(copy);
  const fs::path file = dir.path() / "overlap.ipuexe";
  write_file(file,
             std::string_view(reinterpret_cast<const char*>(edited.begin()), edited.size() * sizeof(capnp::word)));

  ProcessResult result = inspect({file.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: invalid package: ")) << result.err;
  EXPECT_EQ(result.out.find("\nvalid\n"), std::string::npos);
}

TEST_F(Inspector, ReadsAPackageLargerThanTheReadersDefaultLimit) {
  // The bundled runtime with 46 KB more code in its start section: 1472 tiles of it make a package
  // of about 68 MB, beyond the 64 MB the official reader walks by default.
  std::string source = read_file(BRELVANE_RUNTIME);
  source += "\n        .section .text.start, \"ax\"\n";
  for (int i = 0; i < 11500; ++i) source += "        br $m0\n";
  const fs::path heavy = dir.path() / "heavy.S";
  write_file(heavy, source);
  const fs::path package = build("1472", heavy);
  ASSERT_GT(fs::file_size(package), std::uintmax_t{64} << 20);

  ProcessResult result = inspect({package.string(), "--tile", "1471"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("tiles: 1472 (physical 0 to 1471)\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nvalid\n"), std::string::npos);
}

TEST_F(Inspector, DefaultPackageDiffersOnlyWhereTileValuesAreRelocated) {
  const fs::path package = dir.path() / "default.ipuexe";
  const fs::path map = dir.path() / "default.map";
  ProcessOptions options;
  options.environment.emplace("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
  options.environment.emplace("TMPDIR", dir.path().string());
  ProcessResult built = run_process({BRELVANE_EXE, "--sdk", BRELVANE_SDK, "--runtime-source", BRELVANE_RUNTIME, "--map",
                                     map.string(), package.string()},
                                    options);
  ASSERT_EQ(built.status, 0) << built.err;

  // The relocations of kept sections whose values differ between tiles, as the link map counts them.
  std::istringstream lines(read_file(map));
  std::string line;
  while (std::getline(lines, line) && !line.starts_with("  address")) {
  }
  std::size_t per_tile = 0;
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream fields(line);
    std::string address, size, align, relocations;
    std::size_t count = 0;
    fields >> address >> size >> align >> relocations >> count;
    if (address != "-") per_tile += count;
  }
  ASSERT_GT(per_tile, 0U);

  ProcessResult result = inspect({package.string(), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["tiles"], 1472);
  EXPECT_EQ(document["valid"], true);
  EXPECT_EQ(document["differing_words"].size(), per_tile);
}

TEST_F(Inspector, FilesThatAreNotPackagesFailWithAReadError) {
  const fs::path package = build("64");
  const std::string bytes = read_file(package);
  struct Case {
    const char* name;
    std::string contents;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "Message did not contain a root pointer"},
      {"truncated", bytes.substr(0, bytes.size() / 2 / 8 * 8), "Message ends prematurely"},
      {"not whole words", bytes.substr(0, bytes.size() - 3), "bytes are not a whole number of words"},
      {"trailing bytes", bytes + std::string(8, '\0'), "8 bytes follow the message"},
      {"far too many segments", std::string("\xff\xff\xff\x7f", 4) + std::string(12, '\0'),
       "Message ends prematurely in segment table"},
      {"a pointer out of its segment",
       std::string("\0\0\0\0\x02\0\0\0\x10\0\0\0\x02\0\x09\0", 16) + std::string(8, '\0'),
       "out-of-bounds struct pointer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "bad.ipuexe";
    write_file(file, c.contents);
    ProcessResult result = inspect({file.string()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("Error: read " + file.string() + "\n")) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
  ProcessResult directory = inspect({dir.path().string()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_TRUE(directory.err.starts_with("Error: read " + dir.path().string())) << directory.err;
}

// A message the official builder writes, with the fixed root values and `tiles` tile images.
std::string message_with(std::uint32_t schema_version, std::uint32_t segment_address) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<ipuexe::Application>();
  root.setSchemaVersion(schema_version);
  root.setTarget("ipu21");
  root.setCompilerVersion("0.1.0");
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  auto tile = root.initTiles(1)[0];
  tile.setEntryPoint(0x4C010);
  auto segment = tile.initSegments(1)[0];
  segment.setAddress(segment_address);
  segment.setMemorySize(4);
  segment.initData(4);
  auto words = capnp::messageToFlatArray(message);
  return std::string(reinterpret_cast<const char*>(words.begin()), words.size() * sizeof(capnp::word));
}

TEST(ReadPackage, RecordComesBackForValidationAndForeignRootValuesAreRefused) {
  auto aligned = [](const std::string& bytes) {
    std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  };
  auto inside = aligned(message_with(3, 0x4C100));
  auto read = read_package(std::as_bytes(std::span(inside)));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->tiles.size(), 1U);
  EXPECT_EQ(read->tiles[0].segments[0].address, 0x4C100U);

  auto outside = aligned(message_with(3, 0x1000));
  auto invalid = read_package(std::as_bytes(std::span(outside)));
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE(invalid->validate().has_value());

  auto old = aligned(message_with(2, 0x4C100));
  auto refused = read_package(std::as_bytes(std::span(old)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid package: schema version 2 is not 3");
}

}  // namespace
}  // namespace brelvane
