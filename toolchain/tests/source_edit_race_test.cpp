// The bytes compiled are the bytes hashed: cold compilations of one source while an editor keeps
// rewriting it, alternately, with two versions of the same size, on file systems whose times cannot
// tell the two apart (one-second times on ext2; times set back after each write anywhere). Every
// entry must hold the object of the source its key was computed from.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "toolchain/tests/toolchain_scripts.hpp"
#include "toolchain/toolchain.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::environment_settings;
using testing::run_process;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::write_file;

// Cold compilations per file system. Each runs three programs, each under a supervisor: about
// three forks and three execs, which on a busy two-core machine cost some milliseconds each. Every
// compilation is checked, and the two versions alternate fast enough that both are compiled many
// times: a build that reads the source again for the copy it compiles (a second read after the one
// hashed) had 3 to 24 of forty compilations poisoned in ten runs, and of three hundred the first
// poisoned was among the first four. Under the address sanitizer thirty, still enough that both
// versions are compiled several times.
constexpr int compilations = testing::sanitized ? 30 : 40;

// Two versions that differ in one byte, so that a read that meets a write halfway still sees one
// of the two.
const std::string version_a = "kernel source, version A\n";
const std::string version_b = "kernel source, version B\n";

// Rewrites `source` in place, alternating the two versions about every half millisecond; with
// `times_equal`, sets its modification time back to one fixed value after each write, as
// `touch -d` would.
class Editor {
 public:
  Editor(const fs::path& source, bool times_equal) {
    thread_ = std::thread([this, source, times_equal] {
      const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const off_t at = static_cast<off_t>(version_a.find('A'));
      const timespec fixed[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      for (bool b = true; !stop_; b = !b) {
        ASSERT_EQ(::pwrite(fd, b ? "B" : "A", 1, at), 1);
        if (times_equal) {
          ASSERT_EQ(::futimens(fd, fixed), 0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ::close(fd);
    });
  }
  ~Editor() {
    stop_ = true;
    thread_.join();
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class SourceEditRace : public ::testing::Test {
 protected:
  SourceEditRace() {
    environment.set("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
    environment.set("QUICK_SDK_OBJECT", TOOLCHAIN_FIXTURE_OBJECT);
    fs::create_directories(dir.path() / "tmp");
  }

  // Compiles `source` cold, again and again, while the editor works on it.
  void race(const fs::path& source, bool times_equal) {
    const Toolchain toolchain = Toolchain::from_sdk(TOOLCHAIN_QUICK_SDK, environment_settings());
    // The text each key belongs to, from copies that nobody edits.
    std::map<std::string, std::string> text_of_entry;
    for (const std::string& text : {version_a, version_b}) {
      const fs::path copy = dir.path() / "reference.S";
      write_file(copy, text);
      auto entry = toolchain.cached_artifact(copy, {});
      ASSERT_TRUE(entry.has_value());
      text_of_entry[entry->gp.parent_path().string()] = text;
    }
    write_file(source, version_a);
    std::map<std::string, int> built;
    int poisoned = 0;
    {
      Editor editor(source, times_equal);
      for (int i = 0; i < compilations; ++i) {
        WorkDirectory work(dir.path() / "tmp");
        auto artifact = toolchain.compile(source, work, "race", {});
        ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
        // The object ends with the source it was compiled from.
        const std::vector<std::byte>& object = artifact->object_bytes;
        ASSERT_GE(object.size(), version_a.size());
        const std::string compiled(reinterpret_cast<const char*>(object.data() + object.size() - version_a.size()),
                                   version_a.size());
        const fs::path entry = artifact->gp.parent_path();
        if (text_of_entry[entry.string()] != compiled) ++poisoned;
        ++built[compiled];
        fs::remove_all(entry);  // the next compilation is cold again
      }
    }
    EXPECT_EQ(poisoned, 0);
    // Both versions were compiled, many times each: the editor did race the compilations.
    EXPECT_GT(built[version_a], compilations / 10);
    EXPECT_GT(built[version_b], compilations / 10);
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
  }

  TempDir dir;
  ScopedEnvironment environment;
};

TEST_F(SourceEditRace, TimesSetBackAfterEachWrite) { race(dir.path() / "src.S", true); }

// An ext2 image, loop-mounted for the test's life.
class LoopMountedExt2 {
 public:
  explicit LoopMountedExt2(const fs::path& directory) : image_(directory / "ext2.img"), mount_(directory / "ext2") {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/mkfs.ext2")) return;
    write_file(image_, "");
    fs::resize_file(image_, 16 << 20);
    fs::create_directory(mount_);
    if (run_process({"/usr/sbin/mkfs.ext2", "-q", "-F", image_.string()}).status != 0) return;
    mounted_ = run_process({"/usr/bin/mount", "-o", "loop", image_.string(), mount_.string()}).status == 0;
  }
  ~LoopMountedExt2() {
    if (mounted_) run_process({"/usr/bin/umount", mount_.string()});
  }
  LoopMountedExt2(const LoopMountedExt2&) = delete;
  LoopMountedExt2& operator=(const LoopMountedExt2&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return mount_; }

 private:
  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(SourceEditRace, OneSecondTimesOfExt2) {
  LoopMountedExt2 ext2(dir.path());
  if (!ext2.mounted()) GTEST_SKIP() << "cannot loop-mount an ext2 image here (needs root, mkfs.ext2 and loop devices)";
  race(ext2.path() / "src.S", false);
}

}  // namespace
}  // namespace brelvane
