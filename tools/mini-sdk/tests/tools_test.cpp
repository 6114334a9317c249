// popc and pop-objdump as processes with the toolchain's exact command lines, and the objects they
// produce checked by llvm-readelf.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing/process.hpp"
#include "tools/mini-sdk/assembler.hpp"
#include "tools/mini-sdk/elf_writer.hpp"
#include "tools/mini-sdk/tests/sources.hpp"

namespace brelvane::minisdk {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// Both usage texts are compared exactly, final newline included, so a change of wording in a tool
// has to be repeated here.
constexpr const char* popc_usage = "usage: popc --target ipu21 [-O<level>] [flags...] SOURCE -o GRAPH_PROGRAM\n";
constexpr const char* objdump_usage = "usage: pop-objdump (extract | metadata) ipu21 GRAPH_PROGRAM\n";

// Produces in this process the bytes that the tools should produce in theirs. The string is built
// with an explicit size because an object contains zero bytes. A failure is recorded and gives an
// empty string.
std::string object_text(std::string_view source, std::string_view file) {
  auto object = assemble(source, file);
  EXPECT_TRUE(object.has_value()) << (object ? "" : object.error().message());
  if (!object) return {};
  auto bytes = write_object(*object);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The argument list is taken by value, so putting the program's path in front leaves the caller's
// list alone.
ProcessResult popc(std::vector<std::string> args) {
  args.insert(args.begin(), POPC);
  return run_process(args);
}

ProcessResult pop_objdump(std::vector<std::string> args) {
  args.insert(args.begin(), POP_OBJDUMP);
  return run_process(args);
}

TEST(StandInTools, CompileThenExtractTheObjectAndTheMetadata) {
  TempDir dir;
  const std::string source = (dir.path() / "kernel.s").string();
  const std::string gp = (dir.path() / "kernel.gp").string();
  write_file(source, kernel_source);

  ProcessResult compiled = popc({"--target", "ipu21", "-O2", "-g", source, "-o", gp});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  // Joining the two streams checks in one step that a successful compile prints nothing at all.
  EXPECT_EQ(compiled.out + compiled.err, "");

  ProcessResult extracted = pop_objdump({"extract", "ipu21", gp});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.err, "");
  // The object arrives on standard output as raw bytes and must equal the one assembled here. The
  // same source path is passed to both, so a result that depended on the file name would still
  // agree.
  EXPECT_EQ(extracted.out, object_text(kernel_source, source));

  ProcessResult metadata = pop_objdump({"metadata", "ipu21", gp});
  EXPECT_EQ(metadata.status, 0) << metadata.err;
  // The sizes follow from the source: nine instructions of 4 bytes make 36; the data is 2 bytes, a
  // short, a word and a quad, 2 + 2 + 4 + 8 = 16, with the alignment adding nothing. Of the
  // defined symbols only the global entry is listed, not the local done and table.
  EXPECT_EQ(metadata.out, R"({
  "kernel": "kernel",
  "target": "ipu21",
  "defined_symbols": ["entry"],
  "undefined_symbols": ["ext", "maybe"],
  "sections": [
    {"name": ".text", "size": 36},
    {"name": ".data", "size": 16},
    {"name": ".bss", "size": 64}
  ]
}
)");
}

TEST(StandInTools, ObjectsPassLlvmReadelfWithoutWarnings) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string source;
  };
  const Case cases[] = {{"kernel", std::string(kernel_source)}, {"runtime", read_file(RUNTIME_SOURCE)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path object = dir.path() / (c.name + ".o");
    write_file(object, object_text(c.source, c.name));
    ProcessResult result = run_process({LLVM_READELF, "-a", "--wide", object.string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Both streams are searched, since the empty standard error above does not rule out a warning
    // printed among the normal output.
    EXPECT_EQ(result.out.find("warning"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Type:                              REL (Relocatable file)"), std::string::npos);
  }
}

TEST(StandInTools, OtherCommandLinesAreUsageErrors) {
  TempDir dir;
  const std::string source = (dir.path() / "k.s").string();
  // The source exists and is readable, so the command line is the only thing wrong in the cases
  // below.
  write_file(source, "br $m0\n");
  struct Case {
    std::vector<std::string> popc_args;
    std::string problem;
  };
  const Case cases[] = {
      {{"--target", "ipu2", source, "-o", "out.gp"}, "unsupported target 'ipu2'"},
      {{source, "-o", "out.gp"}, "missing --target"},
      {{"--target", "ipu21", source}, "missing -o"},
      {{"--target", "ipu21", "-o", "out.gp"}, "missing source file"},
      {{"--target", "ipu21", source, source, "-o", "out.gp"}, "more than one source file"},
      {{"--target", "ipu21", source, "-o"}, "option '-o' needs a value"},
      {{"--target", "ipu21", "-o", "a.gp", source, "-o", "b.gp"}, "option '-o' given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    ProcessResult result = popc(c.popc_args);
    // Status 2 marks a wrong command line, as opposed to status 1 for a run that fails on its
    // input.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "popc: " + c.problem + "\n" + popc_usage);
  }

  struct ObjdumpCase {
    std::vector<std::string> args;
    std::string problem;
  };
  // No k.gp is ever written, so these results also show that the arguments are checked before the
  // file is opened. In the third case the count is tested first: four arguments are reported as
  // such, not as an unsupported target '--target'.
  const ObjdumpCase objdump_cases[] = {
      {{"disassemble", "ipu21", "k.gp"}, "unknown command 'disassemble'"},
      {{"extract", "ipu20", "k.gp"}, "unsupported target 'ipu20'"},
      {{"metadata", "--target", "ipu21", "k.gp"}, "expected a command, a target and a graph program"},
      {{"extract", "ipu21"}, "expected a command, a target and a graph program"},
  };
  for (const ObjdumpCase& c : objdump_cases) {
    SCOPED_TRACE(c.problem);
    ProcessResult result = pop_objdump(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "pop-objdump: " + c.problem + "\n" + objdump_usage);
  }
}

TEST(StandInTools, FailuresExitWithStatusOneAndWriteNothing) {
  TempDir dir;
  const std::string bad = (dir.path() / "bad.s").string();
  const std::string text = (dir.path() / "text.gp").string();
  const std::string missing = (dir.path() / "missing").string();
  const std::string gp = (dir.path() / "out.gp").string();
  // The first line is valid, so the error must point at the second. Lines and columns count from
  // 1: eight spaces and "brz $m0, " take 17 columns, which puts nowhere at 2:18.
  write_file(bad, "        br $m0\n        brz $m0, nowhere\n");
  write_file(text, "just text");

  struct Case {
    ProcessResult result;
    std::string err;
  };
  // The processes run while this array is being initialised, so all four have finished before the
  // first check. The assembly error starts with the source position, the others with the tool's
  // name.
  const Case cases[] = {
      {popc({"--target", "ipu21", bad, "-o", gp}), bad + ":2:18: undefined symbol 'nowhere'\n"},
      {popc({"--target", "ipu21", missing, "-o", gp}),
       "popc: cannot read " + missing + ": No such file or directory\n"},
      {pop_objdump({"extract", "ipu21", missing}),
       "pop-objdump: cannot read " + missing + ": No such file or directory\n"},
      {pop_objdump({"metadata", "ipu21", text}), "pop-objdump: " + text + ": not a graph program\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.status, 1);
    EXPECT_EQ(c.result.out, "");
    EXPECT_EQ(c.result.err, c.err);
  }
  // Both popc cases name this output, so its absence shows that neither a source with errors nor
  // an unreadable one leaves a file behind.
  EXPECT_FALSE(std::filesystem::exists(gp));
}

}  // namespace
}  // namespace brelvane::minisdk
