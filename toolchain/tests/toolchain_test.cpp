/*
 * Exercises kernel compilation and its on-disk cache, with shell scripts in the place of popc and
 * pop-objdump. The fixture gives a test its own source, cache root and call log; the test
 * compiles, then judges the outcome by the entry's name, its files, the logged program calls and
 * sometimes the log events. An entry's name comes from cached_artifact, while compile also fills
 * the entry, and expected_key works out the same name independently. The scripts' paths, sizes and
 * modification times are part of the key, so a test that rewrites a script must do so before it
 * asks for the entry it expects.
 */
#include "toolchain/toolchain.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <thread>

#include "support/log.hpp"
#include "toolchain/tests/toolchain_scripts.hpp"

namespace brelvane {
namespace {

using ::testing::ElementsAre;
using testing::environment_settings;
using testing::FakeSdk;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// One log call, copied. The defaulted comparison covers level, message and the whole field map, so
// an expected event must spell out its fields completely, while the order in which they were
// logged does not matter.
struct Event {
  LogLevel level;
  std::string message;
  std::map<std::string, std::string> fields;
  bool operator==(const Event&) const = default;
};

// Collects log events while alive.
class EventRecorder {
 public:
  // The sink captures this, which is why the recorder can be neither copied nor moved. It appends
  // without a lock, so events must not arrive from several threads at once.
  EventRecorder() {
    previous_ = set_log_sink([this](LogLevel level, std::string_view message, std::span<const LogField> fields) {
      // The message and fields arrive as views, so they are copied into owned strings before the
      // sink returns.
      Event event{level, std::string(message), {}};
      for (const LogField& field : fields) event.fields[std::string(field.name)] = field.value;
      events.push_back(std::move(event));
    });
  }
  // Puts back the sink that set_log_sink returned. Nested recorders must therefore end in the
  // reverse order of their creation, or an ended recorder's sink would be installed again.
  ~EventRecorder() { set_log_sink(std::move(previous_)); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;
  std::vector<Event> events;

 private:
  LogSink previous_;
};

// The cache key, assembled by hand from the recipe's rules with the tools' real metadata.
// `fed_flags` are the flags exactly as they enter the digest (with "-O2" when it belongs there).
std::string expected_key(const std::string& source, const std::vector<std::string>& fed_flags, const fs::path& popc,
                         const fs::path& pop_objdump) {
  // A zero byte ends each string fed here except the tools' paths, so that neighbours cannot run
  // together: the flags "-g" and "-DX" feed different bytes from a single "-g-DX". The zeros are
  // pushed separately because a std::string made from a literal stops at the first zero.
  std::string bytes = "tarnwick-kernel-cache-v1";
  bytes.push_back('\0');
  bytes += "ipu21";
  bytes.push_back('\0');
  bytes += source;
  bytes.push_back('\0');
  for (const std::string& flag : fed_flags) {
    bytes += flag;
    bytes.push_back('\0');
  }
  // Appends the lowest byte first whatever the host's byte order: 300 with width 8 gives 2C 01 and
  // six zero bytes.
  auto little_endian = [&](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  for (const fs::path& tool : {popc, pop_objdump}) {
    // Symbolic links are resolved before the path is fed, so an SDK reached through a link gives
    // the same key as the SDK itself, and a moved one gives another.
    fs::path canonical = fs::canonical(tool);
    struct stat info {};
    EXPECT_EQ(::stat(canonical.c_str(), &info), 0);
    bytes += canonical.string();
    little_endian(static_cast<std::uint64_t>(info.st_size), 8);
    // Negative seconds cast to unsigned would wrap to a huge number. Both parts become zero
    // instead, so half a second before the epoch feeds the same twelve zero bytes as the epoch
    // itself.
    bool before_epoch = info.st_mtim.tv_sec < 0;
    little_endian(before_epoch ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8);
    little_endian(before_epoch ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
  }
  // The buffer has room for the largest digest the library knows; length receives the part used,
  // 32 bytes for SHA-256, which become 64 hexadecimal digits, high half first: 0x2F gives "2f".
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0xF]);
  }
  return hex;
}

// The names in a directory, sorted.
std::vector<std::string> files_in(const fs::path& directory) {
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  // Since nothing is filtered out, a leftover temporary file in an entry would make the comparison
  // with three_files fail.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a complete entry holds, in the sorted order that files_in returns.
const std::vector<std::string> three_files = {"kernel.gp", "kernel.json", "kernel.o"};

// Neither SDK exists, so from_sdk can only be joining names here. A relative SDK directory stays
// relative, and the target has its default without being asked for.
TEST(ToolchainFromSdk, JoinsProgramPathsWithoutCheckingThem) {
  struct Case {
    fs::path sdk;
    fs::path popc;
    fs::path pop_objdump;
  };
  const Case cases[] = {
      {"/opt/no-such-sdk", "/opt/no-such-sdk/bin/popc", "/opt/no-such-sdk/bin/pop-objdump"},
      {"relative/sdk", "relative/sdk/bin/popc", "relative/sdk/bin/pop-objdump"},
  };
  for (const Case& c : cases) {
    Toolchain toolchain = Toolchain::from_sdk(c.sdk, environment_settings());
    EXPECT_EQ(toolchain.popc, c.popc);
    EXPECT_EQ(toolchain.pop_objdump, c.pop_objdump);
    EXPECT_EQ(toolchain.target, "ipu21");
  }
}

// A throwaway SDK, a kernel source and a cache root of the test's own.
class ToolchainCompile : public ::testing::Test {
 protected:
  // The cache root is set before any toolchain is made, because toolchain() reads the settings
  // from the environment. The kernel source gets a directory of its own, which also serves as a
  // source that is a directory in the refusal test.
  ToolchainCompile() : sdk(dir.path() / "sdk", dir.path() / "calls.log") {
    environment.set("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
    fs::create_directories(dir.path() / "src");
    fs::create_directories(temporary);
    write_file(source, source_text);
  }

  // Made anew on each call from the environment as it stands then, so a test that changes a cache
  // variable affects its next compilation.
  Toolchain toolchain() const { return Toolchain::from_sdk(sdk.root, environment_settings()); }

  // The work directory ends with this call, before the caller looks at the result, so a test can
  // check afterwards that `temporary` is empty.
  std::expected<KernelArtifact, ElfError> compile(const std::vector<std::string>& flags = {}) const {
    WorkDirectory work(temporary);
    return toolchain().compile(source, work, "static_runtime", flags);
  }

  // Gives the directory where the source and flags belong, whether or not it has been built yet. A
  // failed expectation does not stop the test, so a failure returns an empty path instead of
  // reading a missing artifact.
  fs::path entry_of(const std::vector<std::string>& flags = {}) const {
    auto artifact = toolchain().cached_artifact(source, flags);
    EXPECT_TRUE(artifact.has_value());
    return artifact ? artifact->gp.parent_path() : fs::path();
  }

  // popc compiles a private copy of the source, named like it, in the build's work directory
  // (shown as WORK).
  std::vector<std::string> program_lines(const KernelArtifact& artifact,
                                         const std::string& optimisation_and_flags) const {
    // The caller ends each flag with '|', as the log does: "-O3|-g|" gives
    // "popc|--target|ipu21|-O3|-g|kernel.S|-o|" and the path. The three lines also fix the order
    // of the programs.
    std::string gp = artifact.gp.string();
    // The private copy, by its name alone from its own directory, so that popc's messages name
    // the user's file rather than a directory that is gone when they are read.
    return {"popc|--target|ipu21|" + optimisation_and_flags + "kernel.S|-o|" + gp + " in WORK/source",
            "pop-objdump|extract|ipu21|" + gp, "pop-objdump|metadata|ipu21|" + gp};
  }

  // The programs' calls, with each work directory's unique name shown as WORK.
  std::vector<std::string> calls() const {
    // The directory's name becomes part of a pattern, so its special characters are escaped first:
    // "a.b" turns into "a\.b" and no longer matches "axb". The six characters after "brelvane-"
    // differ from run to run, and replacing them lets lines be compared exactly.
    const std::regex work(std::regex_replace(temporary.string(), std::regex(R"([.^$|()\\[\]{}*+?])"), R"(\$&)") +
                          "/brelvane-[A-Za-z0-9]{6}");
    std::vector<std::string> lines = sdk.calls();
    for (std::string& line : lines) line = std::regex_replace(line, work, "WORK");
    return lines;
  }

  // Declared first because sdk, source and temporary take their paths from it, and members are
  // initialised in order of declaration. It is also destroyed last, after the environment has been
  // restored.
  TempDir dir;
  ScopedEnvironment environment;
  FakeSdk sdk;
  const std::string source_text = "kernel source\n";
  fs::path source = dir.path() / "src" / "kernel.S";
  // Where a build makes its private work directory when it needs one.
  fs::path temporary = dir.path() / "tmp";
};

TEST_F(ToolchainCompile, CompilesIntoTheKeyedEntryThenReusesItWithoutRunningAProgram) {
  EventRecorder recorder;
  auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error().message();

  // Worked out without asking the toolchain, so that a change to the key recipe shows up here
  // instead of agreeing with itself.
  fs::path entry = dir.path() / "cache" /
                   expected_key(source_text, {"-O2"}, sdk.root / "bin" / "popc", sdk.root / "bin" / "pop-objdump");
  EXPECT_EQ(first->gp, entry / "kernel.gp");
  EXPECT_EQ(first->object, entry / "kernel.o");
  EXPECT_EQ(first->metadata, entry / "kernel.json");
  EXPECT_EQ(calls(), program_lines(*first, "-O2|"));
  EXPECT_EQ(read_file(first->gp), "graph program");
  EXPECT_EQ(read_file(first->object), read_file(TOOLCHAIN_FIXTURE_OBJECT));
  // The bytes that were inspected travel with the artifact, fresh or reused.
  const auto as_text = [](const std::vector<std::byte>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  EXPECT_EQ(as_text(first->object_bytes), read_file(TOOLCHAIN_FIXTURE_OBJECT));
  EXPECT_EQ(read_file(first->metadata), "{\"kernel\": true}\n");
  EXPECT_TRUE(fs::is_empty(temporary)) << "a regular source needs no work directory";

  auto second = compile();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->gp, first->gp);
  EXPECT_EQ(second->object, first->object);
  EXPECT_EQ(second->metadata, first->metadata);
  EXPECT_EQ(as_text(second->object_bytes), read_file(TOOLCHAIN_FIXTURE_OBJECT));
  // Still the three calls of the first compilation: popc once and pop-objdump twice. The second
  // compilation ran nothing.
  EXPECT_EQ(sdk.calls().size(), 3U);

  // The list is exact, so an extra event fails the test. The first compilation gives two Info
  // events, the start with its key and reason and then the result; the reuse adds one Debug event.
  // The key is the entry directory's name.
  EXPECT_THAT(recorder.events,
              ElementsAre(Event{LogLevel::Info,
                                "compiling kernel",
                                {{"source", source.string()},
                                 {"name", "static_runtime"},
                                 {"target", "ipu21"},
                                 {"key", entry.filename().string()},
                                 {"entry", entry.string()},
                                 {"reason", "absent"}}},
                          Event{LogLevel::Info,
                                "kernel artifact created",
                                {{"object", first->object.string()}, {"metadata", first->metadata.string()}}},
                          Event{LogLevel::Debug,
                                "using cached kernel artifact",
                                {{"source", source.string()}, {"name", "static_runtime"}, {"entry", entry.string()}}}));
}

TEST_F(ToolchainCompile, KeyFollowsContentsFlagsAndTarget) {
  fs::path base = entry_of();
  EXPECT_EQ(base.filename(),
            expected_key(source_text, {"-O2"}, sdk.root / "bin" / "popc", sdk.root / "bin" / "pop-objdump"));
  // With "-O3" given, "-O2" must not enter the digest; without an optimisation flag, as in the
  // check above, it must.
  EXPECT_EQ(entry_of({"-O3", "-g"}).filename(),
            expected_key(source_text, {"-O3", "-g"}, sdk.root / "bin" / "popc", sdk.root / "bin" / "pop-objdump"));

  EXPECT_EQ(entry_of({"-O2"}), base);
  EXPECT_NE(entry_of({"-O3"}), base);
  // Flags are fed in the order given, so the same two flags swapped make another key, as later
  // flags may override earlier ones.
  EXPECT_NE(entry_of({"-g", "-DX"}), entry_of({"-DX", "-g"}));

  // The same bytes under another name, extension and directory keep the entry: the source's path
  // is no part of the key.
  fs::path copy = dir.path() / "elsewhere.txt";
  fs::copy_file(source, copy);
  EXPECT_EQ(toolchain().cached_artifact(copy, {})->gp.parent_path(), base);

  Toolchain other_target = toolchain();
  other_target.target = "ipu2";
  EXPECT_NE(other_target.cached_artifact(source, {})->gp.parent_path(), base);

  write_file(source, source_text + " ");
  EXPECT_NE(entry_of(), base);
}

TEST_F(ToolchainCompile, DefaultOptimisationJoinsTheCommandLineOnlyWithoutAnOptimisationFlag) {
  auto plain = compile();
  ASSERT_TRUE(plain.has_value());
  auto explicit_default = compile({"-O2"});
  ASSERT_TRUE(explicit_default.has_value());
  // An explicit "-O2" feeds the same digest as no flag at all, so the second call finds the first
  // one's entry and the count stays at three.
  EXPECT_EQ(explicit_default->gp, plain->gp);
  EXPECT_EQ(sdk.calls().size(), 3U);

  // The scripts append to the log, so it is removed to leave the next compilation's lines alone in
  // it.
  fs::remove(sdk.log);
  auto other_level = compile({"-O3", "-g"});
  ASSERT_TRUE(other_level.has_value());
  EXPECT_EQ(calls(), program_lines(*other_level, "-O3|-g|"));
}

TEST_F(ToolchainCompile, KeyFollowsTheProgramsIdentity) {
  fs::path base = entry_of();

  fs::path linked = dir.path() / "linked-sdk";
  fs::create_directory_symlink(sdk.root, linked);
  EXPECT_EQ(Toolchain::from_sdk(linked, environment_settings()).cached_artifact(source, {})->gp.parent_path(), base);

  for (const char* program : {"popc", "pop-objdump"}) {
    SCOPED_TRACE(program);
    fs::path path = sdk.root / "bin" / program;
    // Taken again for each program, because the change made to popc in the first round has already
    // moved the key.
    auto before = entry_of();
    // The script's bytes and size stay as they were; one second on its modification time is enough
    // to change the key.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
    EXPECT_NE(entry_of(), before);
  }

  // Every modification time before the epoch counts as the epoch itself.
  fs::path popc = sdk.root / "bin" / "popc";
  // UTIME_OMIT leaves the access time alone, so only the modification time moves.
  auto set_mtime = [&](std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, popc.c_str(), times, 0), 0);
  };
  // Five years before the epoch, plus half a second; the second time, twenty years before it, has
  // no fraction. Both must give one key, which shows that the nanoseconds are dropped along with
  // the seconds.
  set_mtime(-157766400, 500000000);
  fs::path in_1965 = entry_of();
  EXPECT_EQ(in_1965.filename(), expected_key(source_text, {"-O2"}, popc, sdk.root / "bin" / "pop-objdump"));
  set_mtime(-631152000, 0);
  EXPECT_EQ(entry_of(), in_1965);

  fs::path before_move = entry_of();
  fs::path moved = dir.path() / "moved-sdk";
  // Renaming a directory keeps the sizes and times of the programs in it, so the changed path
  // alone must account for the new key.
  fs::rename(sdk.root, moved);
  EXPECT_NE(Toolchain::from_sdk(moved, environment_settings()).cached_artifact(source, {})->gp.parent_path(),
            before_move);
}

TEST_F(ToolchainCompile, DamagedEntriesAreRebuiltAndUnreadDocumentsReused) {
  struct Case {
    std::string damage;
    std::function<void(const KernelArtifact&)> apply;
    const char* rebuilt_because;  // the reason the rebuild gives, or none when the entry is reused
  };
  // A file that is missing or is no regular file makes the entry "incomplete"; a kernel.o cut to
  // 10 bytes, shorter than the 52 of an ELF32 header, makes it "invalid". The contents of
  // kernel.json and kernel.gp are not examined on reuse, so garbage there changes nothing.
  const Case cases[] = {
      {"kernel.json deleted", [](const KernelArtifact& a) { fs::remove(a.metadata); }, "incomplete"},
      {"kernel.o truncated", [](const KernelArtifact& a) { fs::resize_file(a.object, 10); }, "invalid"},
      {"kernel.json garbage", [](const KernelArtifact& a) { write_file(a.metadata, "\x01\xff not json"); }, nullptr},
      {"kernel.gp garbage", [](const KernelArtifact& a) { write_file(a.gp, "\x01\xff"); }, nullptr},
  };
  std::vector<Case> in_the_way(std::begin(cases), std::end(cases));
  // Whatever stands in place of an entry file, a later run neither hangs nor fails: it rebuilds.
  for (const char* file : {"kernel.o", "kernel.json", "kernel.gp"}) {
    // Captures the name by value and is itself copied into the stored functions, which run after
    // this loop has ended.
    auto at = [file](const KernelArtifact& a) { return a.gp.parent_path() / file; };
    in_the_way.push_back({std::string(file) + " a FIFO",
                          [at](const KernelArtifact& a) {
                            // Opening a FIFO for reading waits for a writer, and none comes here,
                            // so a check that simply opened the entry's files would hang.
                            fs::remove(at(a));
                            ::mkfifo(at(a).c_str(), 0600);
                          },
                          "incomplete"});
    in_the_way.push_back({std::string(file) + " a directory",
                          [at](const KernelArtifact& a) {
                            fs::remove(at(a));
                            // The directory is not empty, so neither unlinking it nor removing it
                            // as an empty directory would clear the way.
                            fs::create_directories(at(a) / "inside");
                          },
                          "incomplete"});
    in_the_way.push_back({std::string(file) + " a dangling link",
                          [at](const KernelArtifact& a) {
                            fs::remove(at(a));
                            fs::create_symlink("/nonexistent/target", at(a));
                          },
                          "incomplete"});
  }
  for (const Case& c : in_the_way) {
    SCOPED_TRACE(c.damage);
    auto built = compile();
    ASSERT_TRUE(built.has_value());
    std::string gp_before = read_file(built->gp);
    // Plants a wrong graph program before the damage, so that finding the old text again after a
    // rebuild proves that popc really ran and its output was kept.
    write_file(built->gp, "stale graph program");
    c.apply(*built);
    fs::remove(sdk.log);

    // Starts after the first build, so the first event recorded is the rebuild's "compiling
    // kernel", the one that carries the reason.
    EventRecorder recorder;
    auto again = compile();
    if (c.rebuilt_because != nullptr) {
      ASSERT_TRUE(again.has_value()) << again.error().message();
      ASSERT_FALSE(recorder.events.empty());
      EXPECT_EQ(recorder.events.front().fields["reason"], c.rebuilt_because);
      EXPECT_EQ(calls(), program_lines(*again, "-O2|"));
      EXPECT_EQ(read_file(again->gp), gp_before);
      EXPECT_EQ(read_file(again->object), read_file(TOOLCHAIN_FIXTURE_OBJECT));
      EXPECT_EQ(read_file(again->metadata), "{\"kernel\": true}\n");
      EXPECT_EQ(files_in(again->gp.parent_path()), three_files);
    } else {
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->object, built->object);
      EXPECT_TRUE(sdk.calls().empty());
    }
    // All cases share one key, so the entry is removed to make the next case begin with a cold
    // build.
    fs::remove_all(built->gp.parent_path());
  }
}

// Writes `text` into a pipe from another thread, as a shell feeding a process substitution does.
class PipeSource {
 public:
  // The thread closes the write end once the text is written, which is how the reader sees the end
  // of the source. The text should fit in the pipe's buffer: a longer one that nobody reads would
  // leave the writer, and the join in the destructor, waiting.
  explicit PipeSource(std::string text) {
    EXPECT_EQ(::pipe(fds_), 0);
    writer_ = std::thread([this, text = std::move(text)] {
      EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fds_[1]);
    });
  }
  ~PipeSource() {
    // The writer is joined before the read end is closed; the other way round, a write still under
    // way could meet a pipe without readers and raise SIGPIPE.
    writer_.join();
    ::close(fds_[0]);
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;
  // Usable while this object lives, and in this process: a child program that opened the path
  // would look up the number among its own descriptors.
  fs::path path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST_F(ToolchainCompile, SourceReadableOnlyOnceIsCompiledFromAPrivateCopyOfTheBytesHashed) {
  // popc copies its source into the graph program, so the entry shows what it compiled.
  // It is given the copy's name and runs in the copy's directory.
  sdk.write_popc("cat \"$src\" > \"$out\"\necho \"$PWD/$src\" > '" + (dir.path() / "compiled-from").string() + "'\n");
  // Asked for after popc was rewritten, since the new script changes the key. It comes from the
  // regular source, so the pipe and the FIFO must reach the same entry by their bytes alone.
  fs::path regular_entry = entry_of();

  auto from_pipe = [&] {
    PipeSource pipe(source_text);
    WorkDirectory work(temporary);
    return toolchain().compile(pipe.path(), work, "static_runtime", {});
  };
  auto from_fifo = [&] {
    fs::path fifo = dir.path() / "fifo.S";
    fs::remove(fifo);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so the writing needs its own thread; the
    // compilation's opening of the FIFO releases it.
    std::thread writer([&] { write_file(fifo, source_text); });
    WorkDirectory work(temporary);
    auto result = toolchain().compile(fifo, work, "static_runtime", {});
    writer.join();
    return result;
  };
  using Compile = std::function<std::expected<KernelArtifact, ElfError>()>;
  // The private copy of what has no name of its own has a fixed name, with the original's
  // extension; a regular file's copy has the file's name.
  const std::pair<Compile, std::string> cases[] = {
      {from_pipe, "kernel-source"}, {from_fifo, "kernel-source.S"}, {[&] { return compile(); }, "kernel.S"}};
  for (const auto& [compile_from, copy_name] : cases) {
    // The three sources have the same bytes and so the same key; without this the later ones would
    // be cache hits and popc would not run.
    fs::remove_all(dir.path() / "cache");
    auto built = compile_from();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(built->gp.parent_path(), regular_entry);
    EXPECT_EQ(read_file(built->gp), source_text);
    fs::path compiled_from = testing::read_lines(dir.path() / "compiled-from").at(0);
    EXPECT_EQ(compiled_from.filename(), copy_name);
    EXPECT_EQ(compiled_from.parent_path().filename(), "source");
    // The recorded path has the form temporary/brelvane-XXXXXX/source/kernel-source.S, so three
    // steps up lead back to `temporary`.
    EXPECT_EQ(compiled_from.parent_path().parent_path().parent_path(), temporary);
    EXPECT_TRUE(fs::is_empty(temporary)) << "the work directory is removed";
  }
}

TEST_F(ToolchainCompile, SourcesThatCannotBeKernelsAreRefusedWithTheirPath) {
  fs::path huge = dir.path() / "huge.S";
  write_file(huge, "");
  // One byte over the limit: 256 shifted left by 20 is 268435456, and the file has 268435457. The
  // size is set without writing any data.
  fs::resize_file(huge, (std::uintmax_t{256} << 20) + 1);
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path() / "src", "kernel source " + (dir.path() / "src").string() + " is a directory"},
      {"/dev/zero", "kernel source /dev/zero is not a regular file or a pipe"},
      {huge, "kernel source " + huge.string() + " is 268435457 bytes, more than the limit of 268435456 bytes"},
  };
  for (const auto& [path, text] : cases) {
    WorkDirectory work(temporary);
    auto refused = toolchain().compile(path, work, "static_runtime", {});
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().message(), "I/O error: " + text);
  }
  EXPECT_TRUE(sdk.calls().empty());
}

TEST_F(ToolchainCompile, SourceEditedWhileCompiledBuildsTheBytesThatWereHashed) {
  // An editor saves the file while popc runs; popc copies what it compiles into the graph program.
  fs::path flag = dir.path() / "edit";
  // The script looks for the flag file when it runs, so switching the edit on and off leaves the
  // script, and with it the key, unchanged. The edit comes before the cat: had popc been given the
  // user's file, the graph program would read "edited".
  sdk.write_popc("if [ -e '" + flag.string() + "' ]; then printf 'edited\\n' > '" + source.string() +
                 "'; fi\ncat \"$src\" > \"$out\"\n");
  fs::path entry = entry_of();
  write_file(flag, "");
  auto built = compile();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->gp.parent_path(), entry);
  EXPECT_EQ(read_file(built->gp), source_text) << "the entry holds what its key was computed from";
  EXPECT_EQ(read_file(source), "edited\n");

  // Without the flag popc no longer touches the source, and the text saved earlier is compiled
  // under a key of its own.
  fs::remove(flag);
  auto edited = compile();
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  EXPECT_NE(edited->gp.parent_path(), entry);
  EXPECT_EQ(read_file(edited->gp), "edited\n");
}

TEST_F(ToolchainCompile, NonDirectoryAtTheEntrysNameIsRemovedAndTheEntryBuilt) {
  const fs::path entry = entry_of();
  // Only the entry's parent is made, so that each case can plant its own obstacle at the entry's
  // name.
  fs::create_directories(entry.parent_path());
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"a plain file", [&] { write_file(entry, "a file where the entry belongs"); }},
      {"a dangling link", [&] { fs::create_symlink("/nonexistent/entry", entry); }},
      {"a link to a file", [&] { fs::create_symlink(source, entry); }},
  };
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(entry);
    plant();
    auto built = compile();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ(built->gp.parent_path(), entry);
    // symlink_status does not follow links, so a link that leads to a directory would not pass for
    // the entry.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry)));
    EXPECT_EQ(files_in(entry), three_files);
    EXPECT_EQ(read_file(source), source_text) << "a link's target is left alone";
  }

  // What cannot be removed is named.
  fs::remove_all(dir.path() / "cache");
  // Here the obstacle is the cache root itself. It is not cleared away as an entry would be; the
  // build fails and names it.
  write_file(dir.path() / "cache", "a file where the root belongs");
  auto failed = compile();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "I/O error: " + (dir.path() / "cache").string() + ": Not a directory");
}

TEST_F(ToolchainCompile, MissingSourceOrProgramFailsWithIoEvenWhenAnEntryExists) {
  // Builds a complete entry first. The key needs the source's bytes and the programs' metadata, so
  // with either missing the entry cannot be looked up, and the failure must come before any
  // program runs.
  ASSERT_TRUE(compile().has_value());
  fs::remove(sdk.log);

  fs::path source_copy = dir.path() / "copy.S";
  fs::copy_file(source, source_copy);
  fs::remove(source);
  auto no_source = compile();
  ASSERT_FALSE(no_source.has_value());
  EXPECT_EQ(no_source.error().message(), "I/O error: " + source.string() + ": No such file or directory");

  // Restores the source under its old name with the same bytes, which leaves the missing popc as
  // the sole cause of the next failure.
  fs::rename(source_copy, source);
  fs::remove(sdk.root / "bin" / "popc");
  auto no_popc = compile();
  ASSERT_FALSE(no_popc.has_value());
  EXPECT_EQ(no_popc.error().kind(), ElfError::Kind::Io);
  EXPECT_EQ(no_popc.error().message(),
            "I/O error: " + (sdk.root / "bin" / "popc").string() + ": No such file or directory");
  EXPECT_TRUE(sdk.calls().empty());
}

TEST_F(ToolchainCompile, FailedProgramLeavesTheEntryIncompleteForTheNextCall) {
  // The programs fail while the flag file exists, so that they keep their identity (and the key)
  // when the failure goes away.
  std::string flag = (dir.path() / "fail").string();
  struct Case {
    std::string popc_tail;
    std::string objdump_tail;
    const char* message;
    std::size_t calls;  // programs run before the failure, the failing one included
  };
  const Case cases[] = {
      {"if [ -e '" + flag + "' ]; then exit 3; fi\n", "", "tool failed: popc exited with exit status: 3", 1},
      {"", "if [ -e '" + flag + "' ] && [ \"$1\" = extract ]; then kill -KILL $$; fi\n",
       "tool failed: pop-objdump extract exited with signal: 9 (SIGKILL)", 2},
      {"", "if [ -e '" + flag + "' ] && [ \"$1\" = metadata ]; then exit 3; fi\n",
       "tool failed: pop-objdump metadata exited with exit status: 3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case's scripts differ from the last one's, so the key does too and no earlier case's
    // entry is reused.
    sdk.write_popc(c.popc_tail);
    sdk.write_objdump(c.objdump_tail);
    write_file(flag, "");
    fs::remove(sdk.log);
    auto failed = compile();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ElfError::Kind::Tool);
    EXPECT_EQ(failed.error().message(), c.message);
    // A script logs its call before its tail runs, so the failing program is counted: a failing
    // extract is the second call, after popc.
    EXPECT_EQ(sdk.calls().size(), c.calls);
    // Nothing is published before the whole entry is ready: without kernel.o it is incomplete.
    fs::path entry = entry_of();
    EXPECT_FALSE(fs::exists(entry / "kernel.o"));

    fs::remove(flag);
    fs::remove(sdk.log);
    auto rebuilt = compile();
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_EQ(rebuilt->gp.parent_path(), entry);
    // The rebuild runs all three programs from the start; it does not go on from the step that
    // failed.
    EXPECT_EQ(calls(), program_lines(*rebuilt, "-O2|"));
    EXPECT_EQ(files_in(entry), three_files);
  }
}

TEST_F(ToolchainCompile, ProgramThatExitsZeroWithoutItsOutputIsNamedWithTheFile) {
  const fs::path empty_object = dir.path() / "empty.o";
  write_file(empty_object, "");
  struct Case {
    std::string popc_tail;
    bool prints_metadata;
    std::string object;
    std::string message;  // the file in it is the entry's, given below as ENTRY
  };
  // A zero exit status is not taken as success: the output must exist and hold something. The
  // message tells a file that was not created from one left empty, and names it by its place in
  // the entry.
  const Case cases[] = {
      {"rm -f \"$out\"\n", true, TOOLCHAIN_FIXTURE_OBJECT,
       "tool failed: popc exited with exit status: 0 but did not create ENTRY/kernel.gp"},
      {": > \"$out\"\n", true, TOOLCHAIN_FIXTURE_OBJECT,
       "tool failed: popc exited with exit status: 0 but wrote nothing to ENTRY/kernel.gp"},
      {"", true, empty_object.string(),
       "tool failed: pop-objdump extract exited with exit status: 0 but wrote nothing to ENTRY/kernel.o"},
      {"", false, TOOLCHAIN_FIXTURE_OBJECT,
       "tool failed: pop-objdump metadata exited with exit status: 0 but wrote nothing to ENTRY/kernel.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sdk.write_popc(c.popc_tail);
    // This script does not log its calls. Its final "exit 0" is needed because the bracket test
    // fails for "metadata", and that status would otherwise be the script's own.
    if (!c.prints_metadata) {
      // An object tool that extracts the object and prints no metadata.
      testing::write_script(sdk.root / "bin" / "pop-objdump",
                            "[ \"$1\" = extract ] && cat '" + c.object + "'\nexit 0\n");
    } else {
      sdk.write_objdump("", c.object);
    }
    const fs::path case_entry = entry_of();
    auto failed = compile();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ElfError::Kind::Tool);
    std::string expected = c.message;
    // The entry's path depends on the scripts just written, so it is filled in here; 5 is the
    // length of "ENTRY". A message without that word would make replace throw.
    expected.replace(expected.find("ENTRY"), 5, case_entry.string());
    EXPECT_EQ(failed.error().message(), expected);
    EXPECT_FALSE(fs::exists(case_entry / "kernel.o"));
  }
}

TEST_F(ToolchainCompile, FreshObjectThatFailsInspectionIsTheError) {
  // The object exists and is not empty, and the tool exits with zero, so the output checks pass
  // and the inspection is what refuses it, with a link error instead of a tool error.
  fs::path bogus = dir.path() / "bogus.o";
  write_file(bogus, "not an object at all");
  sdk.write_objdump("", bogus.string());
  auto result = compile();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "link error: kernel object is not little-endian ELF32");
  // An object that fails inspection is never published.
  EXPECT_FALSE(fs::exists(entry_of() / "kernel.o"));
}

TEST_F(ToolchainCompile, SharedTemporaryRootMustStayPrivateToTheUser) {
  // With these three unset, the cache falls back to a directory under TMPDIR, a place that several
  // users may share; hence the checks of owner and mode.
  for (const char* name : {"IPU_KERNEL_CACHE", "XDG_CACHE_HOME", "HOME"}) environment.set(name, std::nullopt);
  environment.set("TMPDIR", (dir.path() / "tmp").string());
  fs::path root = dir.path() / "tmp" / "tarnwick-kernels";
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type that st_mode also holds.
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  };
  // Expects the build to stop before any program runs, with a message that names the directory at
  // fault and the variable to set. The log is removed first, so that an earlier build's calls are
  // not counted.
  auto expect_refusal = [&](const fs::path& directory, const std::string& why) {
    fs::remove(sdk.log);
    auto refused = compile();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(refused.error().message(), "I/O error: kernel cache directory " + directory.string() + " " + why +
                                             "; set IPU_KERNEL_CACHE to a directory of your own");
    EXPECT_TRUE(sdk.calls().empty());
  };

  auto built = compile();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  fs::path entry = built->gp.parent_path();
  EXPECT_EQ(entry.parent_path(), root);
  EXPECT_EQ(mode_of(root), 0700U);
  EXPECT_EQ(mode_of(entry), 0700U);

  ::chmod(entry.c_str(), 0770);
  // Mode 0770 gives write permission to the group, and 0703 below to others, so the two refusals
  // cover both halves of the rule. Each mode is set back to 0700 before the next check, so that
  // one directory is at fault at a time.
  expect_refusal(entry, "is writable by group or others");
  ::chmod(entry.c_str(), 0700);
  ::chmod(root.c_str(), 0703);
  expect_refusal(root, "is writable by group or others");
  ::chmod(root.c_str(), 0700);
  ASSERT_TRUE(compile().has_value());

  // Giving a file to another user takes root. Root can read the directory whoever owns it, so the
  // refusal here comes from the ownership check and not from a failed access.
  if (::geteuid() == 0) {
    // A complete entry planted by another user is never reused.
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    expect_refusal(entry, "is not owned by the current user");
    ASSERT_EQ(::chown(entry.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    expect_refusal(root, "is not owned by the current user");
  }

  // A root planted before the first build is refused when it would be created.
  fs::remove_all(root);
  // The mode is set in a separate step because the process's umask would take bits away from the
  // one given at creation.
  fs::create_directory(root);
  ::chmod(root.c_str(), 0777);
  expect_refusal(root, "is writable by group or others");
}

}  // namespace
}  // namespace brelvane
