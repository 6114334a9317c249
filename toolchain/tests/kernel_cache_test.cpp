/*
 * Checks how the kernel cache picks its root directory, how it derives a key from the target,
 * source, flags and the two compiler programs, and which directories it agrees to use. The root
 * tests feed a table of variables through a lookup callable, then repeat the choice against the
 * real process environment. The key tests rebuild the expected input byte by byte and hash it with
 * OpenSSL directly, so a change of recipe shows up as a different digest. The directory tests work
 * on real files under a temporary directory and compare the refusal text in full.
 */
#include "toolchain/kernel_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "toolchain/tests/toolchain_scripts.hpp"

namespace brelvane {
namespace {

using testing::environment_settings;
using testing::ScopedEnvironment;
using testing::TempDir;
namespace fs = std::filesystem;

// The order is IPU_KERNEL_CACHE, XDG_CACHE_HOME, HOME, TMPDIR, then /tmp. A variable set to the
// empty string still ends the search: with XDG_CACHE_HOME empty and HOME=/h the root is the
// relative path tarnwick/kernels, not one under /h.
TEST(KernelCacheRoot, FirstSetVariableWinsAndEmptyValuesCountAsSet) {
  using Variables = std::map<std::string, std::string>;
  struct Case {
    Variables variables;
    fs::path root;
    // True just for the rows that fall through to TMPDIR or /tmp, where the directory name is also
    // the flat tarnwick-kernels.
    bool shared;
  };
  const Case cases[] = {
      {{{"IPU_KERNEL_CACHE", "/c"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}, {"TMPDIR", "/t"}}, "/c", false},
      {{{"IPU_KERNEL_CACHE", ""}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "", false},
      {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}, {"TMPDIR", "/t"}}, "/x/tarnwick/kernels", false},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "tarnwick/kernels", false},
      {{{"HOME", "/h"}, {"TMPDIR", "/t"}}, "/h/.cache/tarnwick/kernels", false},
      {{{"HOME", ""}}, ".cache/tarnwick/kernels", false},
      {{{"TMPDIR", "/t"}}, "/t/tarnwick-kernels", true},
      {{{"TMPDIR", ""}}, "tarnwick-kernels", true},
      {{}, "/tmp/tarnwick-kernels", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.string());
    // The lookup reads the row's map instead of the process environment. It must keep nullopt
    // (unset) apart from an empty string (set), because the two lead to different roots.
    CacheRoot root = locate_cache_root([&](const char* name) -> std::optional<std::string> {
      auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(root.path, c.root);
    EXPECT_EQ(root.shared, c.shared);
  }
}

TEST(KernelCacheRoot, ReadsTheProcessEnvironment) {
  ScopedEnvironment environment;
  // Unset first, since a value inherited from the caller's environment would win over
  // XDG_CACHE_HOME.
  environment.set("IPU_KERNEL_CACHE", std::nullopt);
  environment.set("XDG_CACHE_HOME", "/cache home");
  EXPECT_EQ(environment_settings().root.path, fs::path("/cache home/tarnwick/kernels"));
  environment.set("IPU_KERNEL_CACHE", "/explicit");
  EXPECT_EQ(environment_settings().root.path, fs::path("/explicit"));
}

TEST(KernelCacheKey, MissingProgramIsAnIoError) {
  TempDir dir;
  // popc exists, so the error can come only from pop-objdump, whose path the message must name.
  testing::write_file(dir.path() / "popc", "");
  std::string source = "kernel";
  auto key = kernel_cache_key(
      {"ipu21", std::as_bytes(std::span(source)), {}, dir.path() / "popc", dir.path() / "pop-objdump"});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind(), ElfError::Kind::Io);
  EXPECT_EQ(key.error().message(),
            "I/O error: " + (dir.path() / "pop-objdump").string() + ": No such file or directory");
}

// The digest of `bytes` as 64 lower-case hexadecimal digits, from the digest library directly.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a becomes "0a". SHA-256 sets length to 32, which
  // gives 64 digits out of the larger buffer.
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The key's input bytes spelled out for programs of known size and modification time; only the
// canonical paths of the two programs come from the machine.
TEST(KernelCacheKey, DigestsExactlyTheRecipesBytes) {
  using namespace std::string_literals;
  TempDir dir;
  const fs::path popc = dir.path() / "popc";
  const fs::path pop_objdump = dir.path() / "pop-objdump";
  testing::write_file(popc, "#!/bin/sh\n");                 // 10 bytes
  testing::write_file(pop_objdump, "#!/bin/sh\nexit 0\n");  // 17 bytes
  auto set_mtime = [](const fs::path& path, time_t seconds, long nanoseconds) {
    // UTIME_OMIT leaves the access time alone; the second element is the modification time, the
    // one the key depends on.
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The times are set after the files are written, because writing would move them again. An
  // identity is the canonical path, the size in 8 bytes, the seconds in 8 and the nanoseconds in
  // 4, little-endian, with no separator after the path.
  set_mtime(popc, 1700000000, 123456789);
  set_mtime(pop_objdump, -5, 7);  // before the epoch: 0 s 0 ns
  // size 10, 1700000000 s (0x6553F100), 123456789 ns (0x075BCD15)
  const std::string popc_identity =
      fs::canonical(popc).string() + "\x0a\0\0\0\0\0\0\0"s + "\x00\xf1\x53\x65\0\0\0\0"s + "\x15\xcd\x5b\x07"s;
  // size 17, then zeros
  const std::string pop_objdump_identity =
      fs::canonical(pop_objdump).string() + "\x11\0\0\0\0\0\0\0"s + "\0\0\0\0\0\0\0\0"s + "\0\0\0\0"s;

  struct Case {
    std::vector<std::string> flags;
    // Each field ends in a NUL, so the literals need the s suffix to keep their embedded zeros.
    // -O2 comes before the caller's flags unless these hold an optimisation level: {"-g", "-DX=1"}
    // gives -O2, -g, -DX=1, while {"-g", "-O0"} stays as it is.
    std::string head;  // everything before the programs' identities
  };
  const Case cases[] = {
      {{}, "tarnwick-kernel-cache-v1\0ipu21\0kernel text\0-O2\0"s},
      {{"-g", "-DX=1"}, "tarnwick-kernel-cache-v1\0ipu21\0kernel text\0-O2\0-g\0-DX=1\0"s},
      {{"-g", "-O0"}, "tarnwick-kernel-cache-v1\0ipu21\0kernel text\0-g\0-O0\0"s},
  };
  const std::string source = "kernel text";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto key = kernel_cache_key({"ipu21", std::as_bytes(std::span(source)), c.flags, popc, pop_objdump});
    ASSERT_TRUE(key.has_value()) << key.error().message();
    // The order of the identities matters: popc first, then pop-objdump.
    EXPECT_EQ(*key, sha256_hex(c.head + popc_identity + pop_objdump_identity));
  }
}

std::string refusal_message(const fs::path& directory, const char* why) {
  return "I/O error: kernel cache directory " + directory.string() + " " + why +
         "; set IPU_KERNEL_CACHE to a directory of your own";
}

TEST(KernelCachePrivateDirectory, CreatesOwnerOnlyDirectoriesAndAcceptsMissingOnes) {
  TempDir dir;
  fs::path created = dir.path() / "root";
  // A directory that does not exist yet passes the check.
  EXPECT_TRUE(check_private_directory(created).has_value());
  ASSERT_TRUE(create_private_directory(created).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(created.c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so the mode has to be
  // exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  // An existing private directory is accepted as it is.
  EXPECT_TRUE(create_private_directory(created).has_value());
}

TEST(KernelCachePrivateDirectory, RefusesDirectoriesOthersCouldHavePlanted) {
  TempDir dir;
  fs::path group_writable = dir.path() / "group-writable";
  fs::path world_writable = dir.path() / "world-writable";
  fs::path link = dir.path() / "link";
  fs::path file = dir.path() / "file";
  // The modes are set by chmod afterwards because the umask would trim those given at creation.
  // 0720 lets just the group write and 0757 just the others, so each write bit has to be refused
  // by itself.
  fs::create_directory(group_writable);
  fs::create_directory(world_writable);
  ::chmod(group_writable.c_str(), 0720);
  ::chmod(world_writable.c_str(), 0757);
  // The link leads to a real directory, so a check that followed it would see one; the expected
  // refusal requires the link itself to be examined.
  fs::create_directory_symlink(dir.path(), link);
  testing::write_file(file, "");

  struct Case {
    fs::path directory;
    const char* why;
  };
  const Case cases[] = {
      {group_writable, "is writable by group or others"},
      {world_writable, "is writable by group or others"},
      {link, "is not a directory"},
      {file, "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory.string());
    // Checking and creating must refuse alike, with the same text and the same error code.
    for (auto result : {check_private_directory(c.directory), create_private_directory(c.directory)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
      EXPECT_EQ(result.error().message(), refusal_message(c.directory, c.why));
      EXPECT_EQ(result.error().io()->code, std::errc::permission_denied);
    }
  }
}

TEST(KernelCachePrivateDirectory, RefusesADirectoryOfAnotherUser) {
  // Changing a file's owner takes privileges that an ordinary user lacks, so the test is skipped
  // there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir dir;
  fs::path foreign = dir.path() / "foreign";
  // The directory gets mode 0700, which passes the permission check and leaves the owner as the
  // one reason to refuse.
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // The effective user is 0 here, so 65534 is a different owner.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto result = create_private_directory(foreign);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), refusal_message(foreign, "is not owned by the current user"));
}

}  // namespace
}  // namespace brelvane
