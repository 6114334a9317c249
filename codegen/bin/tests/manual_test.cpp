// The manual pages and the bash completion against the programs' --help: each manual page lists
// exactly the options of --help, with a value where --help shows one, and renders without a
// warning; the completion offers the options of --help and completes their values.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

struct Program {
  const char* executable;
  fs::path manual_page;
};

const Program programs[] = {
    {BRELVANE_EXE, fs::path(BRELVANE_SOURCE_DIR) / "codegen/bin/brelvane.1"},
    {BRELVANE_INSPECT, fs::path(BRELVANE_SOURCE_DIR) / "inspect/brelvane-inspect.1"},
    {BRELVANE_CACHE, fs::path(BRELVANE_SOURCE_DIR) / "cache/brelvane-cache.1"},
};

const fs::path completion_script = fs::path(BRELVANE_SOURCE_DIR) / "packaging/completion.bash";

// Option spelling -> whether it takes a value.
using OptionList = std::map<std::string, bool>;

// A help line names an option's spellings, then its value after one space, then two spaces or
// the end of the line: "  -h,--help   Print help", "  --sdk <SDK>   Poplar SDK root ...".
OptionList help_options(const char* executable) {
  ProcessResult help = run_process({executable, "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  static const std::regex option_line(R"(^ +(-[^ ]+)( [^ ]+)?(  .*)?$)");
  OptionList options;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, option_line)) continue;
    std::istringstream names(match[1].str());
    for (std::string name; std::getline(names, name, ',');) options[name] = match[2].matched;
  }
  return options;
}

// Each .TP entry of the OPTIONS section whose tag names an option: ".BI \-\-sdk " SDK"" is --sdk
// with a value, ".BR \-h ", " \-\-help" is -h and --help without one.
OptionList manual_options(const fs::path& page) {
  std::istringstream lines(testing::read_file(page));
  OptionList options;
  bool in_options = false;
  bool tag_next = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".SH")) in_options = line == ".SH OPTIONS";
    if (!in_options) continue;
    if (line == ".TP") {
      tag_next = true;
      continue;
    }
    if (!tag_next) continue;
    tag_next = false;
    std::string tag = line.substr(std::min(line.find(' '), line.size()));
    tag = std::regex_replace(tag, std::regex(R"(\\f[BIRP])"), "");
    tag = std::regex_replace(tag, std::regex(R"(\\-)"), "-");
    tag = std::regex_replace(tag, std::regex(R"([",])"), " ");
    std::istringstream words(tag);
    std::vector<std::string> names;
    bool value = false;
    for (std::string word; words >> word;) {
      if (word.starts_with("-")) {
        names.push_back(word);
      } else {
        value = true;
      }
    }
    for (const std::string& name : names) options[name] = value;
  }
  return options;
}

TEST(ManualPage, ListsTheOptionsOfHelp) {
  for (const Program& program : programs) {
    SCOPED_TRACE(program.manual_page.string());
    OptionList help = help_options(program.executable);
    ASSERT_TRUE(help.contains("--help")) << "no options read from --help";
    EXPECT_EQ(manual_options(program.manual_page), help)
        << "each option of --help needs a .TP entry in the page's OPTIONS, its value (if any) in italics";
  }
}

TEST(ManualPage, RendersWithoutWarnings) {
  for (const Program& program : programs) {
    ProcessResult rendered = run_process({"/usr/bin/env", "groff", "-ww", "-z", "-man", program.manual_page.string()});
    EXPECT_EQ(rendered.status, 0) << program.manual_page;
    EXPECT_EQ(rendered.err, "") << program.manual_page;
  }
}

// The completion's candidates, sorted, for the command line `words` with the cursor at the end of
// the last word.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"/usr/bin/env", "bash", "-c",
                                   ". \"$0\" || exit 1\n"
                                   "COMP_WORDS=(\"$@\")\n"
                                   "COMP_CWORD=$(($# - 1))\n"
                                   "_brelvane \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                                   "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                   completion_script.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  ProcessResult completed = run_process(argv);
  EXPECT_EQ(completed.status, 0) << completed.err;
  std::vector<std::string> candidates;
  std::istringstream lines(completed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) candidates.push_back(line);
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

TEST(Completion, OffersTheOptionsOfHelp) {
  for (const Program& program : programs) {
    SCOPED_TRACE(program.executable);
    std::vector<std::string> expected;
    for (const auto& [name, value] : help_options(program.executable)) expected.push_back(name);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(complete({program.executable, "-"}), expected);
  }
}

TEST(Completion, CompletesValuesAndPaths) {
  TempDir dir;
  testing::write_file(dir.path() / "runtime.S", "");
  fs::create_directory(dir.path() / "sdk");
  const std::string prefix = dir.path().string() + "/";

  std::vector<std::string> all_tile_counts;
  for (int tiles = 64; tiles <= 1472; tiles += 64) all_tile_counts.push_back(std::to_string(tiles));
  std::sort(all_tile_counts.begin(), all_tile_counts.end());

  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"every tile count", {BRELVANE_EXE, "--tiles", ""}, all_tile_counts},
      {"tile counts by prefix", {BRELVANE_EXE, "--tiles", "14"}, {"1408", "1472"}},
      {"tile counts after = (bash splits the word there)", {BRELVANE_EXE, "--tiles", "=", "14"}, {"1408", "1472"}},
      {"tile counts right after =", {BRELVANE_EXE, "--tiles", "="}, all_tile_counts},
      {"the SDK is a directory", {BRELVANE_EXE, "--sdk", prefix}, {prefix + "sdk"}},
      {"a map is a file", {BRELVANE_EXE, "--map", prefix + "r"}, {prefix + "runtime.S"}},
      {"the output is a file", {BRELVANE_EXE, "--sdk", "sdk", prefix + "r"}, {prefix + "runtime.S"}},
      {"a tile index is a number", {BRELVANE_INSPECT, "--tile", ""}, {}},
      {"the package is a file", {BRELVANE_INSPECT, "--json", prefix + "r"}, {prefix + "runtime.S"}},
      {"options by prefix", {BRELVANE_INSPECT, "--js"}, {"--json"}},
      {"the cache's commands", {BRELVANE_CACHE, ""}, {"clear", "list", "stats", "trim", "verify", "zero"}},
      {"commands by prefix", {BRELVANE_CACHE, "--root", "/", "t"}, {"trim"}},
      {"a command's own options", {BRELVANE_CACHE, "trim", "--max-"}, {"--max-age", "--max-size"}},
      {"the root is a directory", {BRELVANE_CACHE, "--root", prefix}, {prefix + "sdk"}},
      {"a size is no path", {BRELVANE_CACHE, "trim", "--max-size", ""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.words), c.expected) << c.name;
}

}  // namespace
}  // namespace brelvane
