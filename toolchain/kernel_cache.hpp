#pragma once
// The content-addressed kernel cache: where its entries live, how their keys are computed, and
// the ownership rules for a cache under the shared temporary directory.
//
// Key recipe. The entry of a kernel is <root>/<key>, the key being the SHA-256 digest, as 64
// lower-case hexadecimal digits, of these bytes in this order (each "0" is one zero byte):
//   "tarnwick-kernel-cache-v1" 0          domain text; change it when the recipe changes
//   target 0                              the toolchain's target name, UTF-8
//   source contents 0                     the whole source file (its path and name are not hashed)
//   "-O2" 0                               only when no flag begins with "-O", as on popc's command line
//   flag 0, for each flag                 in the caller's order
//   identity of popc, identity of pop-objdump, back to back, each made of
//     canonical path bytes                absolute, links resolved, no terminator
//     file size                           u64 little-endian
//     modification time, whole seconds    u64 little-endian (a time before the epoch counts as 0 s 0 ns)
//     modification time, nanoseconds      u32 little-endian
// Only the programs' metadata is hashed, never their contents, so a lookup stays cheap.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "elf/error.hpp"
#include "support/environment.hpp"
#include "support/file.hpp"
#include "support/io_error.hpp"

struct SHA256state_st;

namespace brelvane {

// A running SHA-256 digest. A failure of the digest library is kept and reported by `finish`.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view text);
  std::expected<std::array<std::byte, 32>, IoError> finish();

 private:
  SHA256state_st* context_;
  bool failed_ = false;
};

// Feeds one program's identity (canonical path, size, modification time) into `digest`.
// `Io` when the path cannot be canonicalised or its metadata cannot be read.
std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& path);

// Added to popc's command line and to the key when no flag chooses an optimisation level.
inline constexpr std::string_view default_optimisation_flag = "-O2";

// True when no flag begins with "-O": "-O2" then joins both popc's command line and the key.
bool wants_default_optimisation(std::span<const std::string> flags);

struct KernelCacheInputs {
  std::string_view target;
  std::span<const std::byte> source;
  std::span<const std::string> flags;
  const std::filesystem::path& popc;
  const std::filesystem::path& pop_objdump;
};

// The key text of the recipe above.
std::expected<std::string, ElfError> kernel_cache_key(const KernelCacheInputs& inputs);

struct CacheRoot {
  std::filesystem::path path;
  // The last-resort root under the temporary directory, which other local users can write to:
  // its directories must be private to the current user (see `check_private_directory`).
  bool shared = false;
};

// The first of IPU_KERNEL_CACHE, XDG_CACHE_HOME/tarnwick/kernels, HOME/.cache/tarnwick/kernels
// and <TMPDIR or /tmp>/tarnwick-kernels whose variable is set; values are used unchanged.
CacheRoot locate_cache_root(const EnvironmentLookup& lookup);

// For a shared root: a directory must be a real directory (not a link), owned by the current
// user and not writable by group or others. `open_private_directory` opens `name` relative to the
// descriptor `at` without following a link and checks what it opened; `shown` names it in a
// refusal.
std::expected<UniqueFd, ElfError> open_private_directory(int at, const std::filesystem::path& name,
                                                         const std::filesystem::path& shown);

// The check of `open_private_directory` on an open directory.
std::expected<void, ElfError> check_private_descriptor(int directory, const std::filesystem::path& shown);

// Creates `name` with mode 0700 unless it exists, then opens and checks it as above.
std::expected<UniqueFd, ElfError> create_private_directory(int at, const std::filesystem::path& name,
                                                           const std::filesystem::path& shown);

// The same for a path; a missing directory passes `check_private_directory`.
std::expected<void, ElfError> check_private_directory(const std::filesystem::path& directory);
std::expected<void, ElfError> create_private_directory(const std::filesystem::path& directory);

// The directory that holds a shared root: others may write to it only when it is sticky, for
// otherwise they could move the root away and put their own in its place.
std::expected<void, ElfError> check_shared_parent(const std::filesystem::path& directory);

}  // namespace brelvane
