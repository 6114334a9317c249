// The whole command as a process, with the bundled stand-in SDK: the package it writes, read back
// with the official Cap'n Proto reader, and its failure reports.

#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codegen/bin/runtime_link.hpp"
#include "codegen/bin/tests/fresh_link.hpp"
#include "exchange/encode.hpp"
#include "inspect/read_package.hpp"
#include "inspect/run_report.hpp"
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

const fs::path bundled_sdk = BRELVANE_SDK;
const fs::path bundled_runtime = BRELVANE_RUNTIME;

// memcpy reads four bytes at any alignment, which matters because the callers step through byte
// vectors. The value comes out in the host's byte order, so it matches `le_words` on a
// little-endian host.
std::uint32_t le32(const std::byte* p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

std::vector<std::byte> to_bytes(const std::string& text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// Shifts the low byte out first, so the result doesn't depend on the host's byte order: 0x12345678
// becomes 78 56 34 12. The expected instruction words are compared with segment data in this form.
std::vector<std::byte> le_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::byte> bytes;
  for (std::uint32_t word : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::byte>(word >> (8 * i)));
  }
  return bytes;
}

// Two pointers can't form a list of std::byte, so the braces choose the range constructor. The
// result is a copy and stays valid after the reader and its message are gone.
std::vector<std::byte> bytes_of(capnp::Data::Reader data) {
  return {reinterpret_cast<const std::byte*>(data.begin()), reinterpret_cast<const std::byte*>(data.end())};
}

// A package read back with the official reader; the words are copied to get their alignment.
class Package {
 public:
  // The comma expression fills `words_` before it is handed to the reader, whose constructor
  // already reads the segment table. The size is rounded down to whole words. The traversal limit
  // is raised to 2^40 words because Cap'n Proto charges for data each time it is reached, and
  // `check_package` fetches the tile list anew for each tile.
  explicit Package(const std::string& bytes)
      : words_(kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word))),
        reader_((std::memcpy(words_.begin(), bytes.data(), words_.size() * sizeof(capnp::word)), words_),
                capnp::ReaderOptions{std::uint64_t{1} << 40, 64}) {}
  // The root and whatever is fetched through it point into `words_`, so they may be used only
  // while this Package is alive.
  ipuexe::Application::Reader root() { return reader_.getRoot<ipuexe::Application>(); }

 private:
  // Must stay declared before `reader_`: members are initialised in declaration order, and the
  // reader is built over this array.
  kj::Array<capnp::word> words_;
  capnp::FlatArrayMessageReader reader_;
};

// One sandbox per test: its own cache, temporary directory and working directory.
class Pipeline : public ::testing::Test {
 protected:
  fs::path dir() const { return sandbox_.path(); }
  fs::path cache() const { return dir() / "cache"; }
  fs::path command_ = BRELVANE_EXE;  // what `run` starts

  // `launcher`, when given, starts the command with the command's path and arguments after its own.
  ProcessResult run(std::vector<std::string> args, const fs::path& sdk = bundled_sdk, ProcessOptions options = {},
                    std::vector<std::string> launcher = {}) {
    // Both insertions go to the front, so the launcher added second comes first: launcher,
    // command, --sdk, its path, then the test's own arguments.
    args.insert(args.begin(), {command_.string(), "--sdk", sdk.string()});
    args.insert(args.begin(), launcher.begin(), launcher.end());
    // try_emplace keeps a value that the test has already put in `options`, so a test can move the
    // cache or TMPDIR elsewhere while the others get the sandbox defaults. The working directory
    // follows the same rule.
    options.environment.try_emplace("IPU_KERNEL_CACHE", cache().string());
    options.environment.try_emplace("TMPDIR", dir().string());
    options.environment.try_emplace("POPLAR_SDK_ENABLED", std::nullopt);
    if (!options.working_directory) options.working_directory = dir();
    return run_process(args, options);
  }

  // The command started by `sh -c "<setup>; exec ..."`, for what it must inherit: a limit, a mask.
  ProcessResult run_after(const std::string& setup, std::vector<std::string> args) {
    // After `sh -c script`, the next argument becomes $0 and the rest "$@", so $0 is the command's
    // path. exec replaces the shell, which keeps the umask, file size limit and ignored signals
    // that the setup made, and leaves the exit status as the command's own.
    return run(std::move(args), bundled_sdk, {}, {"/bin/sh", "-c", setup + "; exec \"$0\" \"$@\""});
  }

  // The object the command compiled: the one entry of the cache.
  std::vector<std::byte> cached_object() const {
    // Calling this with more than one kernel in the cache fails the test. The count check doesn't
    // stop the function, so at() is used below: on an empty cache it throws instead of indexing
    // past the end.
    std::vector<fs::path> entries = testing::cache_entries(cache());
    EXPECT_EQ(entries.size(), 1u);
    return to_bytes(read_file(entries.at(0) / "kernel.o"));
  }

  fs::path write_source(const std::string& name, const std::string& text) const {
    fs::path path = dir() / name;
    write_file(path, text);
    return path;
  }

  // An SDK of shell scripts: `popc` writes a graph program and runs `popc_body`, `pop-objdump
  // extract` prints `object`.
  fs::path script_sdk(const std::string& popc_body, const fs::path& object = {}) const {
    // The directory name is fixed, so a second call in the same test rewrites the same SDK rather
    // than adding another.
    fs::path sdk = dir() / "script-sdk";
    fs::create_directories(sdk / "bin");
    // The loop shifts until one argument is left and takes that as the output path. The graph file
    // is written before `popc_body` runs, so a body that fails does so with its output already in
    // place.
    write_file(sdk / "bin" / "popc",
               "#!/bin/sh\nwhile [ $# -gt 1 ]; do shift; done\necho graph > \"$1\"\n" + popc_body + "\n");
    // Calls other than `extract` print an empty JSON object, which serves the `metadata` call that
    // follows extraction. The object's path is put between single quotes, so it must not contain
    // one.
    write_file(sdk / "bin" / "pop-objdump",
               "#!/bin/sh\nif [ \"$1\" = extract ]; then cat '" + object.string() + "'; else echo '{}'; fi\n");
    for (const char* tool : {"popc", "pop-objdump"}) fs::permissions(sdk / "bin" / tool, fs::perms::owner_all);
    return sdk;
  }

 private:
  TempDir sandbox_;
};

// Where the bundled runtime, as the stand-in SDK compiles it, puts its entry and its completion
// routine, and where the generated program follows it: the addresses this build yields, written
// out so that a change which moves them shows up here.
struct Expected {
  // The address the trampoline jumps to, not the package's entry point, which is the trampoline
  // itself at 0x4C010.
  std::uint32_t entry;
  // Also the address passed to `runtime_symbols` when the tests link the runtime afresh, so a
  // wrong value here makes the relinked bytes differ too.
  std::uint32_t code_address;
  std::uint32_t complete;
};
// The trampoline takes 8 bytes from 0x4C010, which puts the entry at 0x4C018. The generated
// program starts 60 bytes later at 0x4C054 and ends at 0x4C05C, and the completion routine lies
// between the two.
constexpr Expected bundled_layout{0x4C018, 0x4C054, 0x4C040};

// Compares the package with a link made here from the same compiled object, tile by tile, then
// runs it on the host model. `object` must therefore be the one this build used, as
// `cached_object` returns it. A failed ASSERT leaves only this function; the calling test goes on.
void check_package(const std::string& bytes, const std::vector<std::byte>& object, std::uint32_t tiles) {
  const Expected& layout = bundled_layout;
  Package package(bytes);
  auto root = package.root();
  EXPECT_EQ(root.getSchemaVersion(), 3u);
  EXPECT_EQ(root.getCompilerVersion(), "0.1.0");
  EXPECT_EQ(root.getTarget(), "ipu21");
  ASSERT_EQ(root.getTiles().size(), tiles);

  // Two instructions: load the runtime's entry address into $m0, then branch to it. Both encoders
  // return a result that is dereferenced unchecked, so the layout's addresses must fit the 20-bit
  // immediate.
  const std::vector<std::byte> trampoline = le_words({*encode_setzi_m(0, layout.entry), *encode_br_m(0)});
  // The same pair aimed at the completion routine: the generated program has no work of its own
  // and goes straight to the end.
  const std::vector<std::byte> program = le_words({*encode_setzi_m(0, layout.complete), *encode_br_m(0)});
  // Holds tile 0's runtime bytes from the first pass on, as the baseline for the later tiles.
  std::vector<std::byte> tile0_runtime;
  for (std::uint32_t i = 0; i < tiles; ++i) {
    SCOPED_TRACE(fmt::format("tile {}", i));
    auto tile = root.getTiles()[i];
    ASSERT_EQ(tile.getPhysicalTile(), i);
    EXPECT_EQ(tile.getEntryPoint(), 0x4C010u);
    EXPECT_EQ(tile.getCommandAddress(), 0u);
    EXPECT_EQ(tile.getDiagnosticAddress(), 0x58000u);
    auto segments = tile.getSegments();
    // The build links once and finishes each tile from that link. Linking anew here with this
    // tile's symbols checks that the shortcut gives the same bytes as a full link.
    auto linked = fresh_runtime_link(object, *runtime_symbols(i, layout.code_address));
    ASSERT_TRUE(linked);
    // The three besides the runtime's are the trampoline in front, and the generated program and
    // diagnostic area behind. Checking the count here keeps the indexing below in range.
    ASSERT_EQ(segments.size(), 3 + linked->segments.size());

    EXPECT_EQ(segments[0].getAddress(), 0x4C010u);
    EXPECT_EQ(segments[0].getMemorySize(), 8u);
    EXPECT_EQ(segments[0].getFlags(), 5u);
    EXPECT_EQ(bytes_of(segments[0].getData()), trampoline);

    std::vector<std::byte> runtime;
    for (std::size_t s = 0; s < linked->segments.size(); ++s) {
      const LinkedSegment& part = linked->segments[s];
      // Offset by one because segment 0 is the trampoline.
      auto segment = segments[static_cast<unsigned>(s + 1)];
      EXPECT_EQ(segment.getAddress(), part.address);
      EXPECT_EQ(segment.getMemorySize(), part.size);
      EXPECT_EQ(segment.getFlags(), 5u);
      auto data = bytes_of(segment.getData());
      // This form of std::equal takes both ends of both ranges, so data that is too short or too
      // long fails as well. `part.offset` is a position in the linked bytes, whereas
      // `part.address` is where the segment is loaded.
      EXPECT_TRUE(std::equal(data.begin(), data.end(), linked->bytes.begin() + static_cast<std::ptrdiff_t>(part.offset),
                             linked->bytes.begin() + static_cast<std::ptrdiff_t>(part.offset + part.size)));
      runtime.insert(runtime.end(), data.begin(), data.end());
    }
    if (i == 0) tile0_runtime = runtime;
    // Tiles differ from tile 0 only in words that carry their own sync context and seed.
    ASSERT_EQ(runtime.size(), tile0_runtime.size());
    // Words equal to tile 0's are skipped; for the rest, the low 20 bits must be i * 8 or (i + 1)
    // * 8. For tile 3 that allows 0x18 and 0x20. The upper bits aren't looked at here, as the
    // comparison with the fresh link has covered them.
    for (std::size_t at = 0; at + 4 <= runtime.size(); at += 4) {
      std::uint32_t word = le32(runtime.data() + at);
      if (word == le32(tile0_runtime.data() + at)) continue;
      std::uint32_t field = word & 0xFFFFF;
      EXPECT_TRUE(field == i * 8 || field == (i + 1) * 8) << fmt::format("word 0x{:08x} at {}", word, at);
    }

    // Counted from the end because the number of runtime segments depends on the link.
    auto generated = segments[segments.size() - 2];
    EXPECT_EQ(generated.getAddress(), layout.code_address);
    EXPECT_EQ(generated.getMemorySize(), 8u);
    EXPECT_EQ(generated.getFlags(), 5u);
    EXPECT_EQ(bytes_of(generated.getData()), program);

    auto diagnostic = segments[segments.size() - 1];
    EXPECT_EQ(diagnostic.getAddress(), 0x58000u);
    // The area is larger in memory than in the file: 0x6E0 bytes from 0x58000 to 0x586E0, of which
    // the package supplies just the first four, as zeros.
    EXPECT_EQ(diagnostic.getMemorySize(), 0x6E0u);
    EXPECT_EQ(diagnostic.getFlags(), 3u);
    EXPECT_EQ(bytes_of(diagnostic.getData()), std::vector<std::byte>(4));
  }

  // The sole output is one u32 read from tile 0 at 0x58000, the same four bytes that the
  // diagnostic segment sets to zero at load.
  ASSERT_EQ(root.getOutputs().size(), 1u);
  auto completion = root.getOutputs()[0];
  EXPECT_EQ(completion.getName(), "completion");
  EXPECT_EQ(completion.getDtype(), "u32");
  ASSERT_EQ(completion.getShape().size(), 1u);
  EXPECT_EQ(completion.getShape()[0], 1u);
  ASSERT_EQ(completion.getSlices().size(), 1u);
  EXPECT_EQ(completion.getSlices()[0].getTile(), 0u);
  EXPECT_EQ(completion.getSlices()[0].getTileAddress(), 0x58000u);
  EXPECT_EQ(completion.getSlices()[0].getFileOffset(), 0u);
  EXPECT_EQ(completion.getSlices()[0].getSize(), 4u);
  ASSERT_EQ(root.getEntryPoints().size(), 1u);
  EXPECT_EQ(root.getEntryPoints()[0].getName(), "run");
  EXPECT_EQ(root.getEntryPoints()[0].getCommand(), 0u);
  EXPECT_EQ(root.getEntryPoints()[0].getExternalSyncs(), 0u);
  EXPECT_EQ(root.getInputs().size(), 0u);
  EXPECT_EQ(root.getWeights().size(), 0u);
  EXPECT_EQ(root.getDeviceConfigWrites().size(), 0u);

  // And the package does what it claims: on the host model every tile reaches its completion.
  std::vector<std::uint64_t> words(bytes.size() / sizeof(std::uint64_t));
  // A std::string promises no 8-byte alignment for its bytes, so they are copied into 64-bit words
  // before being read as a message. `words` stays in scope until the run is over.
  std::memcpy(words.data(), bytes.data(), words.size() * sizeof(std::uint64_t));
  auto application = read_package(std::as_bytes(std::span(words)));
  ASSERT_TRUE(application) << application.error().message();
  const PackageRun run = run_package(*application, RunOptions{});
  EXPECT_TRUE(run.all_completed()) << run_text(run);
  // Checks the number of tiles separately, so a run that left some out can't pass on the
  // completion of the others.
  EXPECT_EQ(run.tiles.size(), tiles);
}

// Directory iteration has no defined order, so the names are sorted to let tests compare them with
// a literal list.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where a temporary package would show up.
std::vector<std::string> hidden_names_in(const fs::path& directory) {
  // The iterator already leaves out "." and "..", so what remains are real hidden entries. It
  // doesn't descend, so tests that write into a subdirectory have to look there as well.
  std::vector<std::string> names = names_in(directory);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with('.'); });
  return names;
}

// For out.ipuexe with 64 tiles and the bundled layout this gives "package=out.ipuexe tiles=64
// entry=0x4c018 program=0x4c054 completion=0x58000" and a newline. The path is inserted as it
// stands, so use this only for paths that the command prints without quotes.
std::string summary(const std::string& output, std::uint32_t tiles, const Expected& layout) {
  return fmt::format("package={} tiles={} entry=0x{:x} program=0x{:x} completion=0x58000\n", output, tiles,
                     layout.entry, layout.code_address);
}

// No --tiles is given, so this also fixes the default count of 1472. Standard error must be empty,
// since progress is reported only on request.
TEST_F(Pipeline, DefaultBuildHoldsEveryTile) {
  ProcessResult result = run({"out.ipuexe"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Read after the build, because it is the build that fills the cache.
  std::vector<std::byte> object = cached_object();
  EXPECT_EQ(result.out, summary("out.ipuexe", 1472, bundled_layout));
  check_package(read_file(dir() / "out.ipuexe"), object, 1472);
}

TEST_F(Pipeline, SmallerTileCounts) {
  for (std::uint32_t tiles : {64u, 128u}) {
    std::string output = (dir() / fmt::format("t{}.ipuexe", tiles)).string();
    ProcessResult result = run({output, "--tiles", std::to_string(tiles)});
    ASSERT_EQ(result.status, 0) << result.err;
    // In the second round this also shows that the tile count isn't part of the cache key: had 128
    // tiles compiled another kernel, the cache would hold two entries and the check in
    // `cached_object` would fail.
    std::vector<std::byte> object = cached_object();
    EXPECT_EQ(result.out, summary(output, tiles, bundled_layout));
    check_package(read_file(output), object, tiles);
  }
}

// The event lines on standard error that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  // On a last line without a newline, `end` is npos; substr then cuts the huge length down to what
  // is left, and `start` moves to the end of the text to stop the loop. "INFO a\nDEBUG b" with the
  // prefix "DEBUG " yields just "DEBUG b". Empty text yields no lines.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) lines.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST_F(Pipeline, VerboseShowsWhyTheKernelWasCompiledAndTheLinkStagesOnlyWhenAsked) {
  const std::string out = (dir() / "out.ipuexe").string();
  const std::string source = bundled_runtime.string();
  ProcessResult quiet = run({"--tiles", "64", "--runtime-source", source, out});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // Without this the next run would find the kernel that the quiet run cached, and would have no
  // compilation to report as "absent".
  fs::remove_all(cache());

  ProcessResult cold = run({"-v", "--tiles", "64", "--runtime-source", source, out});
  ASSERT_EQ(cold.status, 0) << cold.err;
  EXPECT_EQ(cold.out, quiet.out);
  // The entry's directory is named after the key, which is why its filename is expected after key=
  // below.
  fs::path entry = testing::cache_entries(cache()).at(0);
  // Compares the whole list, so a missing, additional or reordered INFO line fails, not just a
  // changed one.
  EXPECT_EQ(lines_starting(cold.err, "INFO "),
            (std::vector<std::string>{
                "INFO compiling kernel source=" + bundled_runtime.string() + " name=static_runtime target=ipu21 key=" +
                    entry.filename().string() + " entry=" + entry.string() + " reason=absent",
                "INFO kernel artifact created object=" + (entry / "kernel.o").string() +
                    " metadata=" + (entry / "kernel.json").string(),
                "INFO writing application package tiles=64", "INFO application package written"}));
  EXPECT_TRUE(lines_starting(cold.err, "DEBUG ").empty()) << cold.err;

  // The cache is left as the cold run filled it, so this run shows the hit, and -vv adds the DEBUG
  // lines that -v must not print.
  ProcessResult warm = run({"-vv", "--tiles", "64", "--runtime-source", source, out});
  ASSERT_EQ(warm.status, 0) << warm.err;
  EXPECT_EQ(lines_starting(warm.err, "DEBUG using cached kernel artifact"),
            std::vector<std::string>{"DEBUG using cached kernel artifact source=" + bundled_runtime.string() +
                                     " name=static_runtime entry=" + entry.string()});
  // One link for the whole build, finished for each tile without linking again.
  EXPECT_EQ(lines_starting(warm.err, "DEBUG planning tile link").size(), 1U);
  const auto planned = lines_starting(warm.err, "DEBUG tile link planned");
  ASSERT_EQ(planned.size(), 1U);
  // "no" means that the one planned link serves each tile, which agrees with the absence of
  // "linking tile image" lines checked below.
  EXPECT_TRUE(planned[0].ends_with(" relink_each_tile=no")) << planned[0];
  EXPECT_EQ(lines_starting(warm.err, "DEBUG linking tile image").size(), 0U);
  EXPECT_EQ(lines_starting(warm.err, "INFO compiling kernel").size(), 0U);
}

TEST_F(Pipeline, LinkMapNamesEverySectionAndSymbolWhereTheLinkPutThem) {
  const fs::path map = dir() / "runtime.map";
  ProcessResult result = run({"--tiles", "64", "--map", map.string(), (dir() / "out.ipuexe").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = read_file(map);

  const Expected& layout = bundled_layout;
  // Linked with tile 0's symbols; the addresses of this link are what the map is expected to list.
  auto linked = fresh_runtime_link(cached_object(), *runtime_symbols(0, layout.code_address));
  ASSERT_TRUE(linked);
  EXPECT_NE(text.find("entry    0x4c018\n"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("program  0x{:x} 8 bytes\n", layout.code_address)), std::string::npos) << text;
  // Free space starts after the 8-byte program: 0x4C054 + 8 = 0x4C05C, and 0x58000 - 0x4C05C
  // leaves 49060 bytes.
  EXPECT_NE(text.find(fmt::format("free     0x{:x}-0x58000 {} bytes before the diagnostic area\n",
                                  layout.code_address + 8, 0x58000 - (layout.code_address + 8))),
            std::string::npos)
      << text;
  // Going through the symbols of the fresh link, rather than a written list, means that a symbol
  // added to the runtime must show up in the map without a change here.
  for (const auto& [name, address] : linked->symbols) {
    EXPECT_NE(text.find(fmt::format("  0x{:05x}  {}\n", address, name)), std::string::npos) << name;
  }
  // Kept sections start where the runtime's routines are; the unreached one is discarded.
  EXPECT_NE(text.find(fmt::format("  0x{:x}", linked->symbols.at("tarnwick_static_start"))), std::string::npos);
  EXPECT_NE(text.find(" .text.start\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" .text.unreached (discarded)\n"), std::string::npos) << text;

  // A map that cannot be written fails the build like the package would, and writes no package.
  const fs::path nowhere = dir() / "missing" / "runtime.map";
  const fs::path output = dir() / "never.ipuexe";
  // The map's directory doesn't exist but the package's does, so the package could have been
  // written. The check that it is absent shows that the map's failure stops it.
  ProcessResult failed = run({"--tiles", "64", "--map", nowhere.string(), output.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: create " + nowhere.string() + "\n")) << failed.err;
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(Pipeline, SecondRunIsACacheHitWithIdenticalBytes) {
  // Wrappers around the bundled tools that log every start.
  fs::path sdk = dir() / "logging-sdk";
  fs::create_directories(sdk / "bin");
  fs::path log = dir() / "tool.log";
  for (const char* tool : {"popc", "pop-objdump"}) {
    // Each wrapper logs its name and first argument, then execs the real tool with the arguments
    // untouched, so the build behaves as with the bundled SDK. The log is opened for appending, so
    // it gathers the starts of both runs.
    write_file(sdk / "bin" / tool, fmt::format("#!/bin/sh\necho {} \"$1\" >> '{}'\nexec '{}' \"$@\"\n", tool,
                                               log.string(), (bundled_sdk / "bin" / tool).string()));
    fs::permissions(sdk / "bin" / tool, fs::perms::owner_all);
  }
  ASSERT_EQ(run({"first.ipuexe", "--tiles", "64"}, sdk).status, 0);
  // A cold build starts popc once and pop-objdump twice, in this order. The log must read the same
  // after the second run, which means that no tool was started again.
  EXPECT_EQ(read_file(log), "popc --target\npop-objdump extract\npop-objdump metadata\n");
  ProcessResult second = run({"second.ipuexe", "--tiles", "64"}, sdk);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(log), "popc --target\npop-objdump extract\npop-objdump metadata\n");
  EXPECT_EQ(read_file(dir() / "first.ipuexe"), read_file(dir() / "second.ipuexe"));
}

TEST_F(Pipeline, SameTileCountSameBytesWhateverTheDirectoryAndEnvironment) {
  fs::create_directories(dir() / "elsewhere");
  ASSERT_EQ(run({"a.ipuexe", "--tiles", "64"}).status, 0);
  // The second build changes the working directory, locale, home and cache at once and names the
  // runtime source explicitly. If this test fails, change them one at a time to find which one
  // reached the bytes.
  ProcessOptions options;
  options.working_directory = dir() / "elsewhere";
  options.environment["LANG"] = "C.UTF-8";
  options.environment["HOME"] = (dir() / "elsewhere").string();
  // A cache of its own makes the second build compile the kernel again. With the shared one it
  // would reuse the first build's object, and a compilation that depended on its surroundings
  // would go unnoticed.
  options.environment["IPU_KERNEL_CACHE"] = (dir() / "elsewhere" / "cache").string();
  ASSERT_EQ(
      run({"b.ipuexe", "--tiles", "64", "--runtime-source", bundled_runtime.string()}, bundled_sdk, options).status, 0);
  EXPECT_EQ(read_file(dir() / "a.ipuexe"), read_file(dir() / "elsewhere" / "b.ipuexe"));
}

TEST_F(Pipeline, FailureReportsAreExact) {
  // Shared preamble of the small runtimes below. The linker wants both symbols, so they are
  // declared global here, and each source places its labels itself, often both on the same
  // instruction.
  const std::string start = ".globl tarnwick_static_start\n.globl tarnwick_static_complete\n.text\n";
  // The runtime plus the two-word program then ends 4 bytes past the diagnostic area's start.
  const std::string overlapping = start + "tarnwick_static_start:\ntarnwick_static_complete:\nbr $m0\n.zero 49120\n";
  // `report` is the whole of standard error, not a part of it; `name` only labels a failed check.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string report;
  };
  fs::path missing_source = dir() / "missing.S";
  // Defines the start symbol alone, so the link fails on the missing completion symbol.
  fs::path no_complete =
      write_source("no_complete.S", ".globl tarnwick_static_start\n.text\ntarnwick_static_start:\nbr $m0\n");
  // One 4-byte instruction and 262140 bytes of zeros make 262144 bytes. The region runs from
  // 311320 (0x4C018, after the trampoline) to 524288, which is 212968 bytes.
  fs::path too_large =
      write_source("too_large.S", start + "tarnwick_static_start:\ntarnwick_static_complete:\nbr $m0\n.zero 262140\n");
  // 4 + 49120 = 49124 bytes from 0x4C018 end at 0x57FFC. The 8-byte program placed there reaches
  // 0x58004, past the diagnostic area's start at 0x58000. The next source has one more instruction
  // and so 4 bytes less padding, which gives the same addresses.
  fs::path overlap = write_source("overlap.S", overlapping);
  // The same layout, with a field that tile 2's sync context no longer fits: the layout's fault,
  // which every tile shares, is reported before the tiles are built.
  fs::path overlap_and_tile_fault =
      write_source("overlap_and_tile_fault.S", ".globl tarnwick_static_worker_sync_context\n" + start +
                                                   "tarnwick_static_start:\ntarnwick_static_complete:\n"
                                                   "setzi $m1, tarnwick_static_worker_sync_context+1048560\n"
                                                   "br $m0\n.zero 49116\n");
  // The field alone: tiles 0 and 1 link, tile 2 is the first that cannot. Tiles are linked only
  // as the package is written, so this is the check made before anything is written.
  fs::path tile_fault = write_source("tile_fault.S", ".globl tarnwick_static_worker_sync_context\n" + start +
                                                         "tarnwick_static_start:\ntarnwick_static_complete:\n"
                                                         "setzi $m1, tarnwick_static_worker_sync_context+1048560\n"
                                                         "br $m0\n");
  fs::path missing_dir_output = dir() / "no-such-dir" / "out.ipuexe";
  fs::create_directory(dir() / "folder");
  // A regular file used as a directory in one case's output path, which has to fail as "Not a
  // directory" and leave the file as it is.
  write_file(dir() / "plain", "plain");
  // The tile faults rest on the 20-bit immediate of setzi. 1048560 is 0xFFFF0 and the sync context
  // adds 8 per tile: tile 1 gives 0xFFFF8, which fits, and tile 2 gives 0x100000, one more than
  // the field holds. Those cases pass no --tiles, so the build goes past tile 2. A case with
  // --tiles 64 would as well, but with fewer than 3 tiles the fault would never appear.
  const std::vector<Case> cases = {
      {"missing runtime source",
       {"out.ipuexe", "--runtime-source", missing_source.string()},
       fmt::format("Error: compile {0}\n\nCaused by:\n    0: I/O error: {0}: No such file or directory\n"
                   "    1: {0}: No such file or directory\n",
                   missing_source.string())},
      {"no completion routine",
       {"out.ipuexe", "--runtime-source", no_complete.string()},
       "Error: link error: missing retained symbol tarnwick_static_complete\n"},
      {"runtime too large",
       {"out.ipuexe", "--runtime-source", too_large.string()},
       "Error: link error: retained section .text (262144 bytes, alignment 4) cannot fit executable regions "
       "[(311320, 524288)] (212968 bytes total, 0 image bytes already placed)\n"},
      {"program overlaps the diagnostic area",
       {"out.ipuexe", "--runtime-source", overlap.string()},
       "Error: invalid package: overlapping segments on tile 0: 0x57ffc..0x58004 and 0x58000..0x586e0\n"},
      {"overlap before a later tile's own fault",
       {"out.ipuexe", "--runtime-source", overlap_and_tile_fault.string()},
       "Error: invalid package: overlapping segments on tile 0: 0x57ffc..0x58004 and 0x58000..0x586e0\n"},
      {"a later tile's link fails",
       {"out.ipuexe", "--runtime-source", tile_fault.string()},
       "Error: link error: unrepresentable relocation type 3 value 0x100000\n"},
      {"output directory missing",
       {missing_dir_output.string(), "--tiles", "64"},
       fmt::format("Error: create {}\n\nCaused by:\n    No such file or directory\n", missing_dir_output.string())},
      {"a file in the output path",
       {"plain/out.ipuexe", "--tiles", "64"},
       "Error: create plain/out.ipuexe\n\nCaused by:\n    Not a directory\n"},
      {"output is a directory",
       {"folder", "--tiles", "64"},
       "Error: create folder\n\nCaused by:\n    Is a directory\n"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.report) << c.name;
  }
  // Checked once after the loop because the cases share one sandbox: if any of them had left a
  // package or a temporary file, it would still be there.
  EXPECT_FALSE(fs::exists(dir() / "out.ipuexe"));
  EXPECT_TRUE(fs::is_directory(dir() / "folder") && fs::is_empty(dir() / "folder"));
  EXPECT_EQ(read_file(dir() / "plain"), "plain");
  EXPECT_EQ(hidden_names_in(dir()), std::vector<std::string>{});
}

// Paths reach the failure report escaped, in its message and in each cause: a newline cannot forge
// an "Error:" line, an escape sequence cannot drive the terminal, and bytes that are not UTF-8 or
// characters a terminal hides are shown. Quotes, backslashes and blanks stay as typed.
TEST_F(Pipeline, HostilePathsReachTheFailureReportEscaped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path sdk;
    std::string report;
  };
  // Holds a newline, a terminal title sequence and a bell. A hex escape in C++ swallows as many
  // hex digits as follow it, so when editing these strings keep the next character something else,
  // as ']' and '.' are here.
  const std::string forged = "q\nError: fake\x1b]0;pwned\x07.S";
  const std::string forged_shown = "q\\nError: fake\\x1b]0;pwned\\x07.S";
  // Expected in the report exactly as typed. The summary line is stricter and puts a path with
  // blanks or quotes between quotes.
  const std::string plain = "it's \"a\" \\b.S";
  const std::vector<Case> cases = {
      {"a runtime source that forges a line",
       {"out.ipuexe", "--runtime-source", forged},
       bundled_sdk,
       fmt::format("Error: compile {0}\n\nCaused by:\n    0: I/O error: {0}: No such file or directory\n"
                   "    1: {0}: No such file or directory\n",
                   forged_shown)},
      {"an output below a directory named with bidirectional controls and a stray byte",
       {"bad\xff\xe2\x80\xae\xe2\x80\x8b/out.ipuexe", "--tiles", "64"},
       bundled_sdk,
       "Error: create bad\\xff\\u{202e}\\u{200b}/out.ipuexe\n\nCaused by:\n    No such file or directory\n"},
      {"an SDK that clears the screen",
       {"out.ipuexe", "--tiles", "64", "--runtime-source", bundled_runtime.string()},
       "/x\ny\x1b[2J",
       "Error: compile " + bundled_runtime.string() +
           "\n\nCaused by:\n    0: I/O error: /x\\ny\\x1b[2J/bin/popc: No such file or directory\n"
           "    1: /x\\ny\\x1b[2J/bin/popc: No such file or directory\n"},
      {"an ordinary path with quotes, a backslash and blanks",
       {"out.ipuexe", "--runtime-source", plain},
       bundled_sdk,
       fmt::format("Error: compile {0}\n\nCaused by:\n    0: I/O error: {0}: No such file or directory\n"
                   "    1: {0}: No such file or directory\n",
                   plain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = run(c.args, c.sdk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.report);
  }
}

TEST_F(Pipeline, ToolFailuresNameTheToolAndItsStatus) {
  struct Case {
    const char* popc_body;
    const char* status;
  };
  for (const Case& c : {Case{"exit 3", "exit status: 3"}, Case{"kill -9 $$", "signal: 9 (SIGKILL)"}}) {
    fs::path sdk = script_sdk(c.popc_body);
    ProcessResult result = run({"out.ipuexe", "--runtime-source", bundled_runtime.string()}, sdk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("Error: compile {}\n\nCaused by:\n    tool failed: popc exited with {}\n",
                                      bundled_runtime.string(), c.status));
  }
}

TEST_F(Pipeline, UnsupportedRelocationIsReported) {
  // popc succeeds here and `extract` hands over a prepared object, so the build gets as far as the
  // link, where the relocation is refused.
  fs::path sdk = script_sdk("exit 0", BRELVANE_UNKNOWN_RELOCATION_OBJECT);
  ProcessResult result = run({"out.ipuexe"}, sdk);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: link error: unknown Colossus relocation 12\n");
  EXPECT_FALSE(fs::exists(dir() / "out.ipuexe"));
}

// Writing OUTPUT: the previous package stays until the new one is complete, and only a regular
// file (or none) is ever replaced.

TEST_F(Pipeline, FailedWriteLeavesThePreviousPackage) {
  // The package gets a directory of its own, so the final check can list the directory in full and
  // notice any leftover, hidden or not.
  fs::create_directory(dir() / "out");
  const fs::path output = dir() / "out" / "app.ipuexe";
  // Builds the package that must survive and also warms the cache. On a cold cache the size limit
  // could stop a file other than the package.
  ASSERT_EQ(run({output.string(), "--tiles", "64"}).status, 0);
  const std::string previous = read_file(output);
  // 1472 tiles make about 330 KB of package; the limit stops the write at 64 or 128 KB, whether
  // the shell counts blocks of 512 or 1024 bytes. The kernel cache is warm: nothing else is written.
  ProcessResult result = run_after("trap '' XFSZ; ulimit -f 128", {output.string()});
  // Ignoring XFSZ is inherited through exec. With the signal's default action the command would be
  // killed at the limit; ignored, the write fails with "File too large" and the command can report
  // it and exit with 1.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The failure names the file it could not write.
  const std::string cause = output.string() + ": File too large";
  EXPECT_EQ(result.err, "Error: Cap'n Proto error: " + cause + "\n\nCaused by:\n    " + cause + "\n");
  EXPECT_TRUE(read_file(output) == previous) << "the previous package changed";
  EXPECT_EQ(names_in(dir() / "out"), std::vector<std::string>{"app.ipuexe"});
}

TEST_F(Pipeline, OutputThroughASymbolicLinkReplacesTheFileItNames) {
  fs::create_directory(dir() / "store");
  // A relative link target is resolved from the link's own directory, so this names
  // store/app.ipuexe in the sandbox whatever the command's working directory is.
  fs::create_symlink("store/app.ipuexe", dir() / "app.ipuexe");
  // The first build creates the file the dangling link names, the second replaces it.
  for (const char* tiles : {"128", "64"}) {
    SCOPED_TRACE(tiles);
    const std::string lone = fmt::format("lone{}.ipuexe", tiles);
    // Builds the reference for this tile count under a plain name, so the bytes reached through
    // the link can be compared with it.
    ASSERT_EQ(run({lone, "--tiles", tiles}).status, 0);
    ProcessResult result = run({"app.ipuexe", "--tiles", tiles});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(fmt::format("package=app.ipuexe tiles={} ", tiles))) << result.out;
    // Replacing the link itself would also give the right bytes at app.ipuexe, so the link and its
    // target are checked separately.
    EXPECT_TRUE(fs::is_symlink(dir() / "app.ipuexe"));
    EXPECT_EQ(fs::read_symlink(dir() / "app.ipuexe"), "store/app.ipuexe");
    EXPECT_TRUE(read_file(dir() / "store" / "app.ipuexe") == read_file(dir() / lone)) << "not the lone build's bytes";
    // Temporary files are looked for both beside the file and beside the link, since either
    // directory could have been used.
    EXPECT_EQ(names_in(dir() / "store"), std::vector<std::string>{"app.ipuexe"});
    EXPECT_EQ(hidden_names_in(dir()), std::vector<std::string>{});
  }
}

TEST_F(Pipeline, OutputThatIsAFifoIsWrittenInPlace) {
  ASSERT_EQ(run({"lone.ipuexe", "--tiles", "64"}).status, 0);
  const std::string lone = read_file(dir() / "lone.ipuexe");
  // Nothing is read until the command has ended. A package larger than the buffer would block the
  // command in its write, and the test would wait for it forever.
  ASSERT_LT(lone.size(), 65536u) << "the package must fit in the FIFO's buffer";
  const fs::path fifo = dir() / "app.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The test's end is open before the command starts, so the command's open does not wait, and
  // the whole package waits in the buffer until the command has ended.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // `run` returns once the command has ended, so by then the FIFO has no writer, and the loop
  // below reads to a plain end of file instead of stopping early on an empty buffer.
  ProcessResult result = run({fifo.string(), "--tiles", "64"});
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(received == lone) << received.size() << " bytes, not the lone build's";
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(hidden_names_in(dir()), std::vector<std::string>{});
}

TEST_F(Pipeline, OutputThatIsADeviceIsWrittenInPlace) {
  // A node of the null device in the sandbox: were it replaced, /dev/null would be next.
  const fs::path null = dir() / "null";
  // Making a device node takes a privilege that ordinary users lack, so the test is skipped for
  // them.
  if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node";
  ProcessResult result = run({null.string(), "--tiles", "64"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_character_file(null));
  EXPECT_EQ(hidden_names_in(dir()), std::vector<std::string>{});
}

// A new file gets 0666 without the bits in the umask: 022 gives 0644 and 027 gives 0640. A
// temporary file created as private would show up here with a narrower mode.
TEST_F(Pipeline, PackageGetsTheModeOfAPlainlyCreatedFile) {
  write_file(dir() / "private.ipuexe", "previous");
  // Starts at 0600, which differs from the expected 0644, so a build that carried over the old
  // mode would be noticed.
  fs::permissions(dir() / "private.ipuexe", fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    const char* output;
    const char* mask;
    unsigned mode;
  } cases[] = {
      {"new.ipuexe", "022", 0644},
      {"other.ipuexe", "027", 0640},
      {"private.ipuexe", "022", 0644},  // a replaced file does not keep its own mode
  };
  for (const auto& c : cases) {
    ProcessResult result = run_after(fmt::format("umask {}", c.mask), {c.output, "--tiles", "64"});
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat status {};
    ASSERT_EQ(::stat((dir() / c.output).c_str(), &status), 0);
    // The mask drops the file type from st_mode but keeps the set-id and sticky bits, so these
    // must be clear too.
    EXPECT_EQ(status.st_mode & 07777, c.mode) << c.output;
  }
}

TEST_F(Pipeline, RacingBuildsLeaveOneCompletePackage) {
  // Builds of nearly the same length write at nearly the same time: written in place, about one
  // round in eight ended with a mixture of both packages.
  const std::vector<std::string> tile_counts = {"64", "128"};
  // The two packages that are acceptable, in the order of `tile_counts`. Building them first also
  // warms the cache, so the racing builds don't spend differing times on compiling.
  std::vector<std::string> lone;
  for (const std::string& tiles : tile_counts) {
    ASSERT_EQ(run({"lone" + tiles, "--tiles", tiles}).status, 0);
    lone.push_back(read_file(dir() / ("lone" + tiles)));
  }
  fs::create_directory(dir() / "out");
  const std::string output = (dir() / "out" / "app.ipuexe").string();
  // The race is met where the programs are optimised; under the sanitizers a few rounds.
  const int rounds = testing::sanitized ? 5 : 40;
  for (int round = 0; round < rounds; ++round) {
    // Sized before the threads start, so each writes to its own element without a lock. `run` may
    // be called from several threads because it only reads the fixture's members.
    std::vector<ProcessResult> results(4);
    std::vector<std::thread> builds;
    for (std::size_t i = 0; i < results.size(); ++i)
      builds.emplace_back([&, i] { results[i] = run({output, "--tiles", tile_counts[i % 2]}); });
    // Joining comes before the results and the package are read; until then the builds may still
    // be writing both.
    for (std::thread& build : builds) build.join();
    // All four must succeed: being overtaken by another build isn't an error.
    for (const ProcessResult& result : results) EXPECT_EQ(result.status, 0) << result.err;
    const std::string package = read_file(output);
    EXPECT_TRUE(package == lone[0] || package == lone[1]) << "round " << round << ": " << package.size() << " bytes";
    EXPECT_EQ(names_in(dir() / "out"), std::vector<std::string>{"app.ipuexe"});
  }
}

TEST_F(Pipeline, PackageThatMayNotBeReplacedIsLeftAlone) {
  // Root may write anywhere, so there the command runs as another user.
  std::vector<std::string> launcher;
  fs::path sdk = bundled_sdk;
  // The command needs a writable place for its cache and temporary files even where it may not
  // write its output. Without one it could fail for that reason instead of the one being tested.
  const fs::path home = dir() / "home";
  fs::create_directory(home);
  if (::geteuid() == 0) {
    // Tries the switch of user with a harmless program first, so that an environment that forbids
    // it skips the test instead of failing it.
    if (!fs::exists("/usr/bin/setpriv") ||
        run_process({"/usr/bin/setpriv", "--reuid=65534", "--", "/bin/true"}).status != 0)
      GTEST_SKIP() << "cannot run a command as another user";
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    // This is mode 0755: the other user can pass through the sandbox to reach the files but can't
    // create anything directly in it.
    fs::permissions(dir(), fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    // The other user runs copies that they can reach wherever the checkout lives.
    const testing::StagedCommand staged =
        testing::stage_for_another_user(dir() / "staged", BRELVANE_EXE, bundled_sdk, BRELVANE_RUNTIME);
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    // `run` starts `command_`, so from here on this fixture runs the staged copy. The fixture is
    // made anew for each test, so others aren't affected.
    command_ = staged.command;
    sdk = staged.sdk;
  }
  // The first case is a 0555 directory with a 0666 file: the file could be overwritten in place
  // but not replaced. The second is a 0777 directory with a 0444 file: a rename would succeed, so
  // the refusal must come from the file's own mode. The write bits are cleared for owner, group
  // and others, so this holds whether or not the test switched user.
  const struct {
    const char* directory;
    fs::perms directory_mode;
    fs::perms file_mode;
  } cases[] = {
      {"locked", fs::perms::all & ~fs::perms::owner_write & ~fs::perms::group_write & ~fs::perms::others_write,
       fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec},
      {"read-only file", fs::perms::all, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
  };
  ProcessOptions options;
  options.environment["IPU_KERNEL_CACHE"] = (home / "cache").string();
  options.environment["TMPDIR"] = home.string();
  for (const auto& c : cases) {
    const fs::path output = dir() / c.directory / "app.ipuexe";
    fs::create_directory(output.parent_path());
    // The file has to be created before its directory loses write permission.
    write_file(output, "previous");
    fs::permissions(output, c.file_mode);
    fs::permissions(output.parent_path(), c.directory_mode);
    ProcessResult result = run({output.string(), "--tiles", "64"}, sdk, options, launcher);
    EXPECT_EQ(result.status, 1) << c.directory;
    EXPECT_EQ(result.err, fmt::format("Error: create {}\n\nCaused by:\n    Permission denied\n", output.string()));
    EXPECT_TRUE(read_file(output) == "previous") << c.directory << ": replaced";
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::string>{"app.ipuexe"}) << c.directory;
    // Files can't be removed from a directory without write permission, so the owner's bits are
    // added back before the sandbox is deleted.
    fs::permissions(output.parent_path(), fs::perms::owner_all, fs::perm_options::add);  // for the clean-up
  }
}

}  // namespace
}  // namespace brelvane
