// The inspector: the record read back from real packages, the failures of files that are not
// packages, and the program's report.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "exchange/decode.hpp"
#include "inspect/read_package.hpp"
#include "inspect/tests/packages.hpp"
#include "ipuexe.capnp.h"
#include "support/escape.hpp"
#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::edited;
using testing::package_bytes;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::small_record;
using testing::TempDir;
using testing::write_file;
using testing::write_package;

// Each test gets a new fixture object, so packages, caches and temporary files made through `dir`
// are not shared between tests. The tests run the real executables as child processes and judge
// them by exit status, standard output and standard error.
class Inspector : public ::testing::Test {
 protected:
  // A package of `tiles` tiles built by the command with the bundled stand-in SDK.
  fs::path build(const std::string& tiles, const fs::path& runtime = BRELVANE_RUNTIME, const std::string& name = "") {
    // Without a name the file is called after the tile count, so `build("64")` gives
    // package-64.ipuexe. Two builds of the same tile count in one test need different names, or
    // the second writes over the first.
    fs::path output = dir.path() / (name.empty() ? "package-" + tiles + ".ipuexe" : name);
    ProcessOptions options;
    // The kernel cache and the temporary files go under the test's own directory, so a build does
    // not depend on what earlier runs left in the user's cache. Builds within one test do share
    // the cache directory.
    options.environment.emplace("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
    options.environment.emplace("TMPDIR", dir.path().string());
    ProcessResult built = run_process(
        {BRELVANE_EXE, "--sdk", BRELVANE_SDK, "--tiles", tiles, "--runtime-source", runtime.string(), output.string()},
        options);
    // This is EXPECT because gtest's ASSERT macros can only be used in functions that return void.
    // After a failed build the path is still returned, and the caller's later checks fail as well.
    EXPECT_EQ(built.status, 0) << built.err;
    return output;
  }

  ProcessResult inspect(std::vector<std::string> args) {
    // Callers pass only the arguments. The program path is put in front of them here, which is why
    // the vector is taken by value.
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
  // Ranges are printed with an exclusive end: 0x4c010 to 0x4c018 is 8 bytes, and 0x58000 to
  // 0x586e0 is 0x6e0, or 1760 bytes. The runtime and program lines are matched only from "bytes"
  // on, which leaves their addresses and sizes free to change with the code.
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
    // Each fragment is searched for from the start of the output, so the loop proves that it is
    // present but not that the fragments come in this order.
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  }
}

TEST_F(Inspector, JsonDocumentCarriesTheSameReportForScripts) {
  const fs::path package = build("128");
  ProcessResult text = inspect({package.string(), "--tile", "1"});
  // Both runs take the same package and tile, so the two reports can be compared with each other
  // below.
  ProcessResult json = inspect({package.string(), "--tile", "1", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["tiles"], 128);
  EXPECT_EQ(document["last_physical_tile"], 127);
  EXPECT_EQ(document["valid"], true);
  EXPECT_EQ(document["entry_points"][0]["name"], "run");
  EXPECT_EQ(document["tile"]["physical_tile"], 1);
  const auto& segments = document["tile"]["segments"];
  // This must stop the test when it fails, because `front()` and `back()` below need a list that
  // is not empty.
  ASSERT_GE(segments.size(), 4U);
  EXPECT_EQ(segments.front()["role"], "trampoline");
  EXPECT_EQ(segments.back()["role"], "diagnostic area");
  EXPECT_EQ(segments.back()["address"], 0x58000);
  // The same differing words as the text report names.
  std::string listed;
  // JSON carries the addresses as numbers, while the text report prints them in hex. The loop
  // rebuilds the text form, so 311312 becomes " 0x4c010".
  for (const auto& address : document["differing_words"])
    listed += fmt::format(" 0x{:x}", address.get<std::uint32_t>());
  // With an empty list the search below would look for a bare heading and show nothing about the
  // words.
  EXPECT_FALSE(listed.empty());
  // The newline closing the searched text makes the match exact: a text report that listed further
  // words after these would fail.
  EXPECT_NE(text.out.find("tiles differ from the first in the words at:" + listed + "\n"), std::string::npos)
      << text.out;
}

TEST_F(Inspector, PackageBreakingARuleIsReportedWithTheRule) {
  // Tile 1's second segment moved onto its first: two segments overlap.
  const std::string bytes = read_file(build("64"));
  // The unedited package has to pass first, so that the failure below can only come from the edit.
  ProcessResult fine = inspect({(dir.path() / "package-64.ipuexe").string()});
  ASSERT_EQ(fine.status, 0);
  const fs::path file =
      write_package(dir.path() / "overlap.ipuexe", edited(bytes, [](ipuexe::Application::Builder root) {
                      auto segments = root.getTiles()[1].getSegments();
                      segments[1].setAddress(segments[0].getAddress());
                    }));

  ProcessResult result = inspect({file.string()});
  EXPECT_EQ(result.status, 1);
  // The broken rule goes to the error stream with status 1, and the report must not carry its
  // closing "valid" line.
  EXPECT_TRUE(result.err.starts_with("Error: invalid package: ")) << result.err;
  EXPECT_EQ(result.out.find("\nvalid\n"), std::string::npos);
}

TEST_F(Inspector, ReadsAPackageLargerThanTheReadersDefaultLimit) {
  // The bundled runtime with 46 KB more code in its start section: 1472 tiles of it make a package
  // of about 68 MB, beyond the 64 MB the official reader walks by default.
  std::string source = read_file(BRELVANE_RUNTIME);
  // The leading newline ends the last line of the runtime source in case it has no line end of its
  // own, so the section directive starts on a fresh line.
  source += "\n        .section .text.start, \"ax\"\n";
  // At 4 bytes an instruction this adds 46,000 bytes to each tile, and 1472 tiles make 67,712,000
  // bytes. That is only about 600 KB above the limit of 67,108,864, so a noticeably lower count
  // could leave the package under it.
  for (int i = 0; i < 11500; ++i) source += "        br $m0\n";
  const fs::path heavy = dir.path() / "heavy.S";
  write_file(heavy, source);
  const fs::path package = build("1472", heavy);
  // A package at or below the limit would let the rest pass without testing anything, so the size
  // is checked first.
  ASSERT_GT(fs::file_size(package), std::uintmax_t{64} << 20);

  // Tiles count from 0, so 1471 is the last one, and showing it needs the far end of the package
  // to be readable.
  ProcessResult result = inspect({package.string(), "--tile", "1471"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("tiles: 1472 (physical 0 to 1471)\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nvalid\n"), std::string::npos);
}

TEST_F(Inspector, DefaultPackageDiffersOnlyWhereTileValuesAreRelocated) {
  const fs::path package = dir.path() / "default.ipuexe";
  const fs::path map = dir.path() / "default.map";
  // `build` is not used here because it always passes `--tiles`. This test wants the command's own
  // default count, and the link map too.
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
  // Skips to the table's heading row and consumes it, so the next loop starts at the first data
  // row. If the heading is absent the stream runs out, `per_tile` stays 0 and the assertion below
  // fails.
  while (std::getline(lines, line) && !line.starts_with("  address")) {
  }
  std::size_t per_tile = 0;
  // The table ends at the first empty line.
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream fields(line);
    std::string address, size, align, relocations;
    // Starts at 0 and ends at 0 if the fifth column is missing or is not a number, so such a row
    // adds nothing to the sum.
    std::size_t count = 0;
    fields >> address >> size >> align >> relocations >> count;
    // A dash in the address column marks a section that was given no place in the tile image. Its
    // relocations cannot show up as differing words and are left out.
    if (address != "-") per_tile += count;
  }
  ASSERT_GT(per_tile, 0U);

  ProcessResult result = inspect({package.string(), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["tiles"], 1472);
  EXPECT_EQ(document["valid"], true);
  // The counts must match exactly: each counted relocation accounts for one word that differs. A
  // surplus would mean that tiles differ somewhere the linker did not intend, a shortfall that a
  // tile value was not applied.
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
  // The truncated case is cut to whole 8-byte words, so 1000 bytes become 500 and then 496. It
  // therefore gets past the word-size check that the next case aims at and fails inside the
  // message instead. The raw literals are given explicit lengths because they hold zero bytes, at
  // which a plain C string would end.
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
    // The cases take turns at one path, so the expected prefix differs between them only in the
    // reason that follows it.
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
  // The version and the segment address are the only parts a caller chooses. Everything else is
  // fixed to values that `read_package` accepts, so a refusal can be traced to one of the two
  // arguments.
  root.setSchemaVersion(schema_version);
  root.setTarget("ipu21");
  root.setCompilerVersion("0.1.0");
  // Tile memory runs from 0x4C000 for 0x9C000 bytes, so it ends at 0xE8000. A segment at 0x4C100
  // lies inside it and one at 0x1000 lies below it.
  root.setTileMemoryBase(0x4C000);
  root.setTileMemorySize(0x9C000);
  auto tile = root.initTiles(1)[0];
  tile.setEntryPoint(0x4C010);
  auto segment = tile.initSegments(1)[0];
  segment.setAddress(segment_address);
  segment.setMemorySize(4);
  // Cap'n Proto zero-fills new data, so the segment holds one zero word, and its length agrees
  // with the memory size of 4 set above.
  segment.initData(4);
  auto words = capnp::messageToFlatArray(message);
  // The flat array counts in 8-byte words, hence the multiplication. The string takes a copy
  // because the array is freed on return.
  return std::string(reinterpret_cast<const char*>(words.begin()), words.size() * sizeof(capnp::word));
}

TEST(ReadPackage, RecordComesBackForValidationAndForeignRootValuesAreRefused) {
  // Copies the bytes into storage aligned for Cap'n Proto words, which a string's buffer does not
  // promise. The input must be a whole number of words: the division rounds down, while the copy
  // takes every byte.
  auto aligned = [](const std::string& bytes) {
    std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
  };
  // The words are kept in a named variable because the record's segment data views the bytes it
  // was read from, so they have to outlive the record.
  auto inside = aligned(message_with(3, 0x4C100));
  auto read = read_package(std::as_bytes(std::span(inside)));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->tiles.size(), 1U);
  EXPECT_EQ(read->tiles[0].segments[0].address, 0x4C100U);

  // A segment outside tile memory is no reading error. The record comes back, and only `validate`
  // refuses it.
  auto outside = aligned(message_with(3, 0x1000));
  auto invalid = read_package(std::as_bytes(std::span(outside)));
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE(invalid->validate().has_value());

  // A wrong schema version is refused by `read_package` itself, so no record comes back to
  // validate.
  auto old = aligned(message_with(2, 0x4C100));
  auto refused = read_package(std::as_bytes(std::span(old)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid package: schema version 2 is not 3");
}

// The inspector run through the shell with its standard output redirected by `redirection`.
ProcessResult inspect_redirected(const std::string& redirection, std::vector<std::string> args) {
  // The shell takes the first argument after the script as `$0` and the rest as `$@`, so quoting
  // both passes every argument through unchanged. Only the redirection is pasted into the script,
  // since the shell has to interpret it. `exec` replaces the shell, so the status is the
  // inspector's own.
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, BRELVANE_INSPECT});
  return run_process(args);
}

// These three bytes are the UTF-8 form of U+FFFD, the character that stands in for bytes which
// cannot be decoded.
bool holds_utf8_replacement(const std::string& text) { return text.find("\xef\xbf\xbd") != std::string::npos; }

TEST_F(Inspector, TextThatIsNotUtf8OrHoldsControlsIsEscapedInTextAndJson) {
  struct Case {
    const char* name;
    std::function<void(Application&)> edit;
    std::string file;
    std::string shown;
    // False when the case puts bytes that are not UTF-8 into the path or the record. JSON cannot
    // carry those, so a replacement character is expected in its output exactly then.
    bool utf8;
  };
  const Case cases[] = {
      {"path", [](Application&) {}, "b\xff.ipuexe", "package: " + (dir.path() / "b\\xff.ipuexe").string(), false},
      {"compiler version", [](Application& a) { a.compiler_version = "0.1\xff"; }, "version.ipuexe",
       "compiler version: 0.1\\xff\n", false},
      {"binding name", [](Application& a) { a.outputs[0].name = "done\xfe"; }, "binding.ipuexe", "  done\\xfe u32",
       false},
      {"entry point name", [](Application& a) { a.entry_points[0].name = "r\xc3"; }, "entry.ipuexe",
       "  r\\xc3 command 0", false},
      {"terminal controls in a binding name", [](Application& a) { a.outputs[0].name = "\x1b[2J\nOK!!\x07"; },
       "controls.ipuexe", "  \\x1b[2J\\nOK!!\\x07 u32", true},
      {"a quote and characters that vanish or reorder in the compiler version",
       [](Application& a) { a.compiler_version = "a\" \xe2\x80\xa8\xe2\x80\xae\xe2\x80\x8b\xef\xbb\xbf"; },
       "hidden.ipuexe", "compiler version: a\\\" \\u{2028}\\u{202e}\\u{200b}\\u{feff}\n", true},
      {"the same in a binding name",
       [](Application& a) { a.outputs[0].name = "n\"\xe2\x80\xa8\xe2\x80\xae\xe2\x80\x8b\xef\xbb\xbf"; },
       "hidden-binding.ipuexe", "  n\\\"\\u{2028}\\u{202e}\\u{200b}\\u{feff} u32", true},
      {"the same in the path", [](Application&) {}, "p\"\xe2\x80\xa8\xe2\x80\xae\xe2\x80\x8b\xef\xbb\xbf.ipuexe",
       "package: " + escaped(dir.path().string()) + "/p\\\"\\u{2028}\\u{202e}\\u{200b}\\u{feff}.ipuexe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application application = small_record();
    c.edit(application);
    const fs::path package = write_package(dir.path() / c.file, package_bytes(application));
    ProcessResult text = inspect({package.string()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(c.shown), std::string::npos) << text.out;
    // Newline is not in this list because the report uses it itself. The search for "OK!!" at the
    // start of a line, further down, covers a newline that came from a name.
    for (char raw : {'\x1b', '\x07', '\xff', '\xfe'}) EXPECT_EQ(text.out.find(raw), std::string::npos);
    // The UTF-8 forms of the line separator, the right-to-left override, the zero-width space and
    // the byte order mark. They are valid text, so a check for bad UTF-8 alone would let them
    // through.
    for (const char* hidden : {"\xe2\x80\xa8", "\xe2\x80\xae", "\xe2\x80\x8b", "\xef\xbb\xbf"}) {
      EXPECT_EQ(text.out.find(hidden), std::string::npos);
    }
    EXPECT_EQ(text.out.find("\nOK!!"), std::string::npos);

    ProcessResult json = inspect({package.string(), "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_TRUE(nlohmann::json::accept(json.out)) << json.out;
    EXPECT_EQ(holds_utf8_replacement(json.out), !c.utf8);
    // Valid names must come back from the JSON unchanged, control characters included. Bytes that
    // were replaced cannot be recovered, so the other cases have nothing to compare.
    if (c.utf8) {
      EXPECT_EQ(nlohmann::json::parse(json.out)["bindings"]["outputs"][0]["name"], application.outputs[0].name);
    }
  }
}

TEST_F(Inspector, RuleFailuresNamingPackageTextAreEscapedOnTheErrorStream) {
  // The output and the new input get the same name. Inputs and outputs share one set of names, so
  // this breaks the rule on duplicates and makes the message quote the name.
  const std::string bytes = edited(package_bytes(small_record()), [](ipuexe::Application::Builder root) {
    root.getOutputs()[0].setName("\x1b[2J\xff");
    auto inputs = root.initInputs(1);
    inputs[0].setName("\x1b[2J\xff");
  });
  ProcessResult result = inspect({write_package(dir.path() / "twice.ipuexe", bytes).string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: invalid package: empty or duplicate binding \\x1b[2J\\xff\n");
}

// A hostile package name and hostile names in a package, through each kind of message the
// inspector writes to the error stream: a failed read (inspection, --run, --diff), a rule the
// package breaks, and the device checks' causes. Quotes stay as typed there.
TEST_F(Inspector, HostileNamesReachEveryMessageEscaped) {
  const std::string hostile = "x\ny\x1b]0;pwned\x07\xe2\x80\xae\xff \"q\"";
  const std::string shown = "x\\ny\\x1b]0;pwned\\x07\\u{202e}\\xff \"q\"";
  // The name holds no slash, so it stays a single path component. No file is created there, which
  // is what makes the read fail.
  const fs::path missing = dir.path() / (hostile + ".ipuexe");
  const std::string fine = package_bytes(small_record());
  const fs::path twice =
      write_package(dir.path() / "twice.ipuexe", edited(fine, [&](ipuexe::Application::Builder root) {
                      root.getOutputs()[0].setName(hostile);
                      root.initInputs(1)[0].setName(hostile);
                    }));
  const fs::path off_tile =
      write_package(dir.path() / "entry.ipuexe", edited(fine, [&](ipuexe::Application::Builder root) {
                      root.getEntryPoints()[0].setName(hostile);
                      // The address is that of the diagnostic area, which is not code, so the
                      // record can still be read but a device check fails.
                      root.getTiles()[0].setEntryPoint(0x58000);
                    }));
  const std::string read_failure = fmt::format(
      "Error: read {}/{}.ipuexe\n\nCaused by:\n    No such file or directory\n", dir.path().string(), shown);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string start;
  };
  // Trouble gives status 2 under `--diff` and 1 elsewhere. The second package of the `--diff` case
  // breaks a rule as well, yet the message expected is the missing file's.
  const std::vector<Case> cases = {
      {{missing.string()}, 1, read_failure},
      {{"--run", missing.string()}, 1, read_failure},
      {{"--diff", missing.string(), twice.string()}, 2, read_failure},
      {{twice.string()}, 1, "Error: invalid package: empty or duplicate binding " + shown + "\n"},
      {{"--run", twice.string()}, 1, "Error: invalid package: empty or duplicate binding " + shown + "\n"},
      {{off_tile.string()}, 1, "Error: the package fails "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const ProcessResult result = inspect(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.err.starts_with(c.start)) << result.err;
    // Looks at the whole stream, so it also covers the causes printed after the part that `start`
    // matches.
    EXPECT_EQ(result.err.find_first_of("\x07\x1b"), std::string::npos) << result.err;
  }
}

TEST_F(Inspector, AReportThatCannotBeWrittenIsAnError) {
  const fs::path package = write_package(dir.path() / "one.ipuexe", package_bytes(small_record(1)));
  // The two packages differ in tile count so that `--diff` has something to write. Equal packages
  // give empty output, and an empty write may never meet the full device.
  const fs::path other = write_package(dir.path() / "two.ipuexe", package_bytes(small_record(2)));
  struct Case {
    const char* redirection;
    std::vector<std::string> args;
    int status;
    const char* reason;
  };
  // On Linux every write to /dev/full fails for lack of space, and `>&-` starts the program with
  // its standard output closed. A failed write under `--diff` must give 2, because 1 would read as
  // "the packages differ".
  const Case cases[] = {
      {">/dev/full", {package.string()}, 1, "No space left on device"},
      {">/dev/full", {package.string(), "--json"}, 1, "No space left on device"},
      {">&-", {package.string()}, 1, "Bad file descriptor"},
      {">/dev/full", {"--diff", other.string(), package.string()}, 2, "No space left on device"},
      {">&-", {"--diff", other.string(), package.string()}, 2, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    // The parentheses make the inner sum a `std::string` first. Without them two C string pointers
    // would be added, which does not compile.
    SCOPED_TRACE(c.redirection + (" " + c.args.front()));
    ProcessResult result = inspect_redirected(c.redirection, c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, fmt::format("Error: write the report\n\nCaused by:\n    {}\n", c.reason));
  }
}

TEST_F(Inspector, DiffShowsTextOfThePackagesQuotedEscapedAndReadableBack) {
  Application changed = small_record();
  // The value imitates the diff's own separator, closing quote and arrow included. Only the
  // escaped quotes let a reader tell where the old value ends and the new one begins.
  changed.compiler_version = "a\" -> \"b\xe2\x80\xa8";
  changed.outputs[0].name = "n\xe2\x80\xae\xe2\x80\x8b\xef\xbb\xbf\xff";
  const fs::path before = write_package(dir.path() / "before.ipuexe", package_bytes(small_record()));
  const fs::path after = write_package(dir.path() / "after.ipuexe", package_bytes(changed));
  ProcessResult diff = inspect({"--diff", before.string(), after.string()});
  EXPECT_EQ(diff.status, 1) << diff.err;
  EXPECT_EQ(diff.out,
            "compiler_version: \"0.1.0\" -> \"a\\\" -> \\\"b\\u{2028}\"\n"
            "outputs[0].name: \"completion\" -> \"n\\u{202e}\\u{200b}\\u{feff}\\xff\"\n");
  // Each value, between its quotes, reads back to the package's bytes.
  const std::string line = diff.out.substr(0, diff.out.find('\n'));
  // The first match is the real separator, since inside the value a backslash stands between the
  // arrow and the quote. Adding 4 skips the arrow, the space and the opening quote. The closing
  // quote is still there and is dropped on the next line.
  const std::string value = line.substr(line.find("-> \"") + 4);
  EXPECT_EQ(unescaped(value.substr(0, value.size() - 1)), changed.compiler_version);
}

TEST_F(Inspector, HelpOrVersionThatCannotBeWrittenFails) {
  struct Case {
    const char* program;
    const char* flag;
  };
  const Case cases[] = {
      {BRELVANE_EXE, "--help"}, {BRELVANE_EXE, "--version"}, {BRELVANE_INSPECT, "--help"}, {BRELVANE_EXE, "-V"}};
  for (const Case& c : cases) {
    for (const char* redirection : {">/dev/full", ">&-"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", c.program, c.flag, redirection));
      ProcessResult result =
          run_process({"/bin/sh", "-c", fmt::format("exec \"$0\" {} {}", c.flag, redirection), c.program});
      EXPECT_EQ(result.status, 1);
      // The second character tells the redirections apart: a slash in `>/dev/full`, an ampersand
      // in `>&-`.
      EXPECT_EQ(result.err, fmt::format("Error: write to standard output\n\nCaused by:\n    {}\n",
                                        redirection[1] == '/' ? "No space left on device" : "Bad file descriptor"));
    }
    // The same flag with a working output must succeed and print something, which shows that the
    // failures above come from the output alone.
    ProcessResult shown = run_process({c.program, c.flag});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out, "");
  }
}

TEST_F(Inspector, AnythingButARegularFileIsRefusedWithoutBlocking) {
  const fs::path fifo = dir.path() / "fifo.ipuexe";
  // Opening a FIFO for reading normally waits until a writer opens it, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path package = write_package(dir.path() / "one.ipuexe", package_bytes(small_record()));
  for (const fs::path& path : {fifo, fs::path("/dev/null"), dir.path()}) {
    SCOPED_TRACE(path.string());
    // Bounded by `timeout`, so that an inspector blocking in open fails the test instead of hanging it.
    ProcessResult result = run_process({"/usr/bin/timeout", "20", BRELVANE_INSPECT, path.string()});
    // When `timeout` has to stop the program it exits with 124, so a blocked inspector fails this
    // check and the one for `--diff`.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: read " + path.string() + "\n\nCaused by:\n    not a regular file\n");
    ProcessResult diff =
        run_process({"/usr/bin/timeout", "20", BRELVANE_INSPECT, "--diff", package.string(), path.string()});
    EXPECT_EQ(diff.status, 2);
  }
  // A file whose size is not what it reads as (procfs reports 0 bytes) is refused too.
  ProcessResult changing = inspect({"/proc/self/status"});
  EXPECT_EQ(changing.status, 1);
  EXPECT_NE(changing.err.find("the file changed size while it was read (0 bytes, then "), std::string::npos)
      << changing.err;
}

TEST_F(Inspector, NumbersOnTheCommandLineArePlainDecimal) {
  const fs::path package = write_package(dir.path() / "one.ipuexe", package_bytes(small_record(2)));
  // 4294967296 and 18446744073709551616 are 2^32 and 2^64. Both would wrap to 0 in 32 bits and
  // select a real tile, so they have to be refused and not cut down.
  for (const char* tile : {"-1", "18446744073709551616", "4294967296", "0x10", " 5", "5 ", "+1", ""}) {
    SCOPED_TRACE(tile);
    ProcessResult result = inspect({package.string(), "--tile", tile});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(fmt::format("{} is not an unsigned 32-bit decimal number", tile)), std::string::npos)
        << result.err;
  }
  // The package has tiles 0 and 1. Asking for tile 2 is a well-formed request that this package
  // cannot meet, so it gives 1, while a malformed number gives 2.
  EXPECT_EQ(inspect({package.string(), "--tile", "1"}).status, 0);
  EXPECT_EQ(inspect({package.string(), "--tile", "2"}).status, 1);
  EXPECT_EQ(inspect({"--diff", package.string(), package.string(), "--max", "0x10"}).status, 2);
  // Here and in the next check the numbers are fine but the options do not go together: `--tile`
  // is refused with `--diff`, and `--max` without it.
  EXPECT_EQ(inspect({"--diff", package.string(), package.string(), "--tile", "1"}).status, 2);
  EXPECT_EQ(inspect({package.string(), "--max", "3"}).status, 2);
}

TEST(PackageFile, TheRecordViewsBytesThatAWriterCanNoLongerChange) {
  TempDir dir;
  const Application original = small_record(2);
  const fs::path path = write_package(dir.path() / "changing.ipuexe", package_bytes(original));
  auto file = PackageFile::read(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // The writer truncates and rewrites the file: a mapping would fault on the pages that vanished.
  fs::resize_file(path, 0);
  write_file(path, "something else");

  // The record is read only after the file on disk was replaced, so its contents can only come
  // from what `PackageFile` holds. `file` must stay alive as long as the record is used.
  auto application = read_package(file->bytes());
  ASSERT_TRUE(application.has_value()) << application.error().message();
  ASSERT_EQ(application->tiles.size(), 2U);
  const auto bytes = file->bytes();
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t s = 0; s < 3; ++s) {
      const SegmentBytes& data = application->tiles[t].segments[s].data;
      EXPECT_EQ(data, original.tiles[t].segments[s].data);
      // Viewed where it lies in the file's bytes, not copied.
      EXPECT_TRUE(data.data() >= bytes.data() && data.data() + data.size() <= bytes.data() + bytes.size());
    }
  }
}

TEST_F(Inspector, DeviceChecksFollowTheRulesWithTheirOwnStatusAndAJsonList) {
  // The record keeps one tile but loses its segments, outputs and entry points, since initialising
  // a list with 0 leaves it empty. The tile number of 4,000,000,000 still fits in 32 bits, so it
  // reaches the device check unchanged.
  const std::string bytes = edited(package_bytes(small_record()), [](ipuexe::Application::Builder root) {
    auto tile = root.getTiles()[0];
    tile.setPhysicalTile(4'000'000'000);
    tile.setEntryPoint(0);
    tile.initSegments(0);
    root.initOutputs(0);
    root.initEntryPoints(0);
  });
  const fs::path package = write_package(dir.path() / "nowhere.ipuexe", bytes);
  ProcessResult text = inspect({package.string()});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("device checks:\n"
                          "  failure: tile 0 (physical 4000000000): the processor has tiles 0 to 1471 only\n"
                          "  failure: tile 0 (physical 4000000000): entry point 0x0 lies in no code segment\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("\nvalid\n"), std::string::npos);
  EXPECT_TRUE(text.err.starts_with("Error: the package fails 4 device checks\n\nCaused by:\n")) << text.err;

  ProcessResult json = inspect({package.string(), "--json"});
  EXPECT_EQ(json.status, 1);
  const nlohmann::json document = nlohmann::json::parse(json.out);
  // Two separate verdicts: the record keeps the package rules, so `valid` is true, but it cannot
  // run on the device. The text report prints its "valid" line only when the device checks pass
  // too, which is why it is missing above.
  EXPECT_EQ(document["valid"], true);
  EXPECT_EQ(document["device_ready"], false);
  ASSERT_EQ(document["checks"].size(), 4U);
  EXPECT_EQ(document["checks"][0]["check"], "physical tile");
  EXPECT_EQ(document["checks"][0]["severity"], "failure");
  EXPECT_EQ(document["checks"][3]["check"], "entry points");

  Application laid_out = small_record(2);
  // The size and the data change together, four words of 4 bytes for 16 bytes, so the segment
  // stays consistent and only the layout differs from tile 0. That is reported as information and
  // leaves the status at 0.
  laid_out.tiles[1].segments[1].memory_size = 16;
  laid_out.tiles[1].segments[1].data = testing::words_of({0, 0, 0, 0});
  ProcessResult legal = inspect({write_package(dir.path() / "laid-out.ipuexe", package_bytes(laid_out)).string()});
  EXPECT_EQ(legal.status, 0) << legal.err;
  EXPECT_NE(legal.out.find("device checks:\n  information: tile 1 is laid out differently from the first\n\nvalid\n"),
            std::string::npos)
      << legal.out;
}

TEST_F(Inspector, DiffOfARebuildIsEmptyAndOfOneChangedWordShowsItOnItsTilesOnly) {
  const fs::path first = build("64");
  // The separate name keeps the first package in place. With the default name the rebuild would
  // replace it, and the diff would compare a file with itself.
  const fs::path rebuilt = build("64", BRELVANE_RUNTIME, "rebuilt.ipuexe");
  ProcessResult same = inspect({"--diff", first.string(), rebuilt.string()});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");
  ProcessResult same_json = inspect({"--diff", first.string(), rebuilt.string(), "--json"});
  EXPECT_EQ(same_json.status, 0);
  EXPECT_EQ(nlohmann::json::parse(same_json.out)["same"], true);

  // One word of the runtime segment changed on tiles 3 and 7.
  std::uint32_t address = 0;
  std::uint32_t old_word = 0;
  const std::uint32_t new_word = *encode_br_m(7);
  const std::string bytes = edited(read_file(first), [&](ipuexe::Application::Builder root) {
    // Both tiles write to the same `address` and `old_word`, so the values of tile 7 remain. The
    // expected output relies on tile 3 having the same ones, as the diff joins tiles only when
    // their changes are equal.
    for (unsigned t : {3U, 7U}) {
      auto segment = root.getTiles()[t].getSegments()[1];
      auto data = segment.getData();
      address = segment.getAddress() + 4;
      // The old word is saved before it is overwritten. The offset of 4 picks the segment's second
      // word, and `memcpy` is used because the data is a plain run of bytes.
      std::memcpy(&old_word, data.begin() + 4, 4);
      std::memcpy(data.begin() + 4, &new_word, 4);
    }
  });
  const fs::path changed = write_package(dir.path() / "changed.ipuexe", bytes);
  ProcessResult diff = inspect({"--diff", first.string(), changed.string()});
  EXPECT_EQ(diff.status, 1) << diff.err;
  EXPECT_EQ(diff.out, fmt::format("physical tiles 3, 7:\n  0x{:05x}: {:08x} -> {:08x}  {} -> {}\n", address, old_word,
                                  new_word, disassemble(old_word), disassemble(new_word)));
  ProcessResult json = inspect({"--diff", first.string(), changed.string(), "--json"});
  EXPECT_EQ(json.status, 1);
  const nlohmann::json document = nlohmann::json::parse(json.out);
  // Only tile code changed, so the summary is empty and the two tiles share one entry.
  EXPECT_EQ(document["summary"].size(), 0U);
  ASSERT_EQ(document["tiles"].size(), 1U);
  EXPECT_EQ(document["tiles"][0]["physical_tiles"], nlohmann::json::array({3, 7}));
  EXPECT_EQ(document["tiles"][0]["changes"][0]["address"], address);

  // Completes the statuses of `--diff`: 0 for the same, 1 for different, 2 for trouble. A script
  // can thus tell an unreadable package from a changed one.
  ProcessResult trouble = inspect({"--diff", (dir.path() / "missing.ipuexe").string(), first.string()});
  EXPECT_EQ(trouble.status, 2);
  EXPECT_TRUE(trouble.err.starts_with("Error: read ")) << trouble.err;
}

}  // namespace
}  // namespace brelvane
