/*
 * Turns the inputs of a kernel compilation into a cache key, chooses the cache's root directory
 * and checks who may write to it. One running digest takes the texts, source and flags first and
 * the metadata of the two tools last, and a failure inside it surfaces only when it is finished.
 * The checks of a private directory open it first and then test the descriptor, while the check of
 * the parent goes by path. A refused directory is reported as an I/O error with a text of its own.
 */
#include "toolchain/kernel_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
// The direct SHA-256 functions, which OpenSSL 3 marks deprecated in favour of fetching the
// algorithm through a provider. Fetching initialises the library's whole table of algorithm
// names first, about a millisecond, a tenth of a default build; the direct functions compute the
// same digest with nothing to set up.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <concepts>
#include <cstdint>

#include "support/little_endian.hpp"

namespace brelvane {

namespace {

constexpr std::string_view key_domain = "tarnwick-kernel-cache-v1";

// Feeds `value` as little-endian bytes of its own width.
template <std::unsigned_integral T>
void update_le(Sha256& digest, T value) {
  std::array<std::byte, sizeof(T)> bytes{};
  store_le(bytes.data(), value);
  digest.update(bytes);
}

// Writes the high half of each byte first, so 0x3a becomes "3a" and the 32 bytes of a digest
// become 64 digits.
std::string lower_hex(std::span<const std::byte> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::byte b : bytes) {
    auto value = std::to_integer<unsigned>(b);
    text.push_back(digits[value >> 4]);
    text.push_back(digits[value & 0xF]);
  }
  return text;
}

// A cache directory we refuse to use: permission denied, with a text naming it and why.
IoError refusal(std::string text) {
  return IoError{std::make_error_code(std::errc::permission_denied), std::move(text)};
}

enum class Refusal { NotDirectory, NotOwned, OpenToOthers, ParentOpenToOthers };

std::string refusal_text(Refusal reason, const std::filesystem::path& directory) {
  std::string_view why;
  // There is no default case: a new reason without a case here would leave `why` empty in the
  // message.
  switch (reason) {
    case Refusal::NotDirectory:
      why = "is not a directory";
      break;
    case Refusal::NotOwned:
      why = "is not owned by the current user";
      break;
    case Refusal::OpenToOthers:
      why = "is writable by group or others";
      break;
    case Refusal::ParentOpenToOthers:
      why = "is writable by others and not sticky";
      break;
  }
  return fmt::format("kernel cache directory {} {}; set IPU_KERNEL_CACHE to a directory of your own",
                     directory.string(), why);
}

}  // namespace

Sha256::Sha256() : context_(new SHA256state_st) { failed_ = SHA256_Init(context_) != 1; }

Sha256::~Sha256() { delete context_; }

void Sha256::update(std::span<const std::byte> bytes) {
  // An empty span may carry a null pointer and adds nothing to a digest, so it is skipped. After a
  // failure further input is ignored, which lets callers feed everything and check once, in
  // `finish`.
  if (failed_ || bytes.empty()) return;
  failed_ = SHA256_Update(context_, bytes.data(), bytes.size()) != 1;
}

void Sha256::update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }

std::expected<std::array<std::byte, 32>, IoError> Sha256::finish() {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<std::byte, 32> digest{};
  // An earlier failure short-circuits the final step, so a digest of only part of the input is
  // never returned.
  if (failed_ || SHA256_Final(reinterpret_cast<unsigned char*>(digest.data()), context_) != 1) {
    failed_ = true;
    return std::unexpected(IoError{std::make_error_code(std::errc::io_error)});
  }
  return digest;
}

std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& path) {
  std::error_code error;
  // Resolving links gives a tool the same identity whichever link names it, and a link pointed at
  // another program changes the key. Errors still name the path the caller gave.
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(IoError{error}.at(path.native()));
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return std::unexpected(IoError::from_errno().at(path.native()));

  // Both parts stay zero for a time before the epoch, since a cast of -1 seconds to unsigned would
  // wrap to 2^64 - 1.
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (info.st_mtim.tv_sec >= 0) {
    seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  }
  digest.update(canonical.native());
  update_le(digest, static_cast<std::uint64_t>(info.st_size));
  update_le(digest, seconds);
  update_le(digest, nanoseconds);
  return {};
}

// The match is on the prefix and its case: "-O0" and a bare "-O" both count as a choice, "-o" does
// not, and an empty list gives true.
bool wants_default_optimisation(std::span<const std::string> flags) {
  for (const std::string& flag : flags) {
    if (flag.starts_with("-O")) return false;
  }
  return true;
}

std::expected<std::string, ElfError> kernel_cache_key(const KernelCacheInputs& inputs) {
  // The zero byte ends each text, so that the flags "-a" "b" and the single flag "-ab" feed
  // different bytes.
  static constexpr std::byte zero[1] = {std::byte{0}};
  Sha256 digest;
  digest.update(key_domain);
  digest.update(zero);
  digest.update(inputs.target);
  digest.update(zero);
  digest.update(inputs.source);
  digest.update(zero);
  // No flags at all and the single flag "-O2" give the same key, as both feed "-O2" and a zero
  // byte. The default goes before the caller's flags, so "-g" alone and "-g" "-O2" differ.
  if (wants_default_optimisation(inputs.flags)) {
    digest.update(default_optimisation_flag);
    digest.update(zero);
  }
  for (const std::string& flag : inputs.flags) {
    digest.update(flag);
    digest.update(zero);
  }
  // The order of the two tools is part of the key; swapping these lines would change every key.
  if (auto hashed = hash_tool_identity(digest, inputs.popc); !hashed) return std::unexpected(hashed.error());
  if (auto hashed = hash_tool_identity(digest, inputs.pop_objdump); !hashed) return std::unexpected(hashed.error());
  auto bytes = digest.finish();
  if (!bytes) return std::unexpected(bytes.error());
  return lower_hex(*bytes);
}

// IPU_KERNEL_CACHE is the whole root, with nothing appended, whereas XDG_CACHE_HOME=/c gives
// /c/tarnwick/kernels. Only the last fallback is marked shared.
CacheRoot locate_cache_root(const EnvironmentLookup& lookup) {
  if (auto value = lookup("IPU_KERNEL_CACHE")) return CacheRoot{*value, false};
  if (auto value = lookup("XDG_CACHE_HOME"))
    return CacheRoot{std::filesystem::path(*value) / "tarnwick/kernels", false};
  if (auto value = lookup("HOME")) return CacheRoot{std::filesystem::path(*value) / ".cache/tarnwick/kernels", false};
  std::filesystem::path temporary = lookup("TMPDIR").value_or("/tmp");
  return CacheRoot{temporary / "tarnwick-kernels", true};
}

std::expected<void, ElfError> check_private_descriptor(int directory, const std::filesystem::path& shown) {
  struct stat info {};
  // Testing the open descriptor rather than the name means that the directory checked is the one
  // used, even if the name is replaced meanwhile.
  if (::fstat(directory, &info) != 0) return std::unexpected(IoError::from_errno());
  if (info.st_uid != ::geteuid()) return std::unexpected(refusal(refusal_text(Refusal::NotOwned, shown)));
  // Only write permission matters: mode 0755 passes, 0775 is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(refusal(refusal_text(Refusal::OpenToOthers, shown)));
  }
  return {};
}

std::expected<UniqueFd, ElfError> open_private_directory(int at, const std::filesystem::path& name,
                                                         const std::filesystem::path& shown) {
  // O_NOFOLLOW applies to the last component of `name` alone. A link or a plain file there fails
  // with ELOOP or ENOTDIR, which become a refusal below; other errors are passed on as they are.
  UniqueFd directory(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(refusal(refusal_text(Refusal::NotDirectory, shown)));
    return std::unexpected(IoError::from_errno());
  }
  if (auto checked = check_private_descriptor(directory.get(), shown); !checked) {
    return std::unexpected(checked.error());
  }
  return directory;
}

std::expected<UniqueFd, ElfError> create_private_directory(int at, const std::filesystem::path& name,
                                                           const std::filesystem::path& shown) {
  // Makes one level only, so the parent must exist. The umask can only take bits away from 0700,
  // so it never opens the directory to others.
  if (::mkdirat(at, name.c_str(), S_IRWXU) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno());
  // An existing directory, whoever made it, is only used when it passes the check.
  return open_private_directory(at, name, shown);
}

std::expected<void, ElfError> check_private_directory(const std::filesystem::path& directory) {
  auto opened = open_private_directory(AT_FDCWD, directory, directory);
  // Refusals are I/O errors too, so the code has to be compared: only a missing path passes, while
  // a refusal or another failure goes on to the caller.
  if (!opened && opened.error().io() != nullptr && opened.error().io()->code == std::errc::no_such_file_or_directory) {
    return {};
  }
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<void, ElfError> create_private_directory(const std::filesystem::path& directory) {
  // AT_FDCWD makes a relative path start from the working directory; the path also serves as the
  // name shown in a refusal.
  auto created = create_private_directory(AT_FDCWD, directory, directory);
  if (!created) return std::unexpected(created.error());
  return {};
}

std::expected<void, ElfError> check_shared_parent(const std::filesystem::path& directory) {
  struct stat info {};
  // Unlike the root itself, the parent may be reached through a link, which stat follows, and a
  // missing parent is an error.
  if (::stat(directory.c_str(), &info) != 0) return std::unexpected(IoError::from_errno());
  // Mode 1777, usual for /tmp, passes because of the sticky bit; 0777 is refused and 0755 passes.
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return std::unexpected(refusal(refusal_text(Refusal::ParentOpenToOthers, directory)));
  }
  return {};
}

}  // namespace brelvane
