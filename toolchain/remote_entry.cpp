/*
 * Packs the three files of a cache entry into one byte string and unpacks such a string again, so
 * both directions must agree byte for byte on the layout. Encoding appends the header, the files
 * and then a digest of what precedes it. Decoding runs the cheap checks on size and header first,
 * then hashes, and copies the files out only once the digest matches; the inspection of kernel.o
 * comes last. No state is kept between calls, and a failure comes back as a reason in words.
 */
#include "toolchain/remote_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "elf/inspect.hpp"
#include "support/checked.hpp"
#include "support/little_endian.hpp"
#include "toolchain/kernel_cache.hpp"

namespace brelvane {

namespace {

constexpr std::array<char, 8> magic = {'B', 'R', 'V', 'K', 'E', 'N', 'T', '\n'};
constexpr std::uint32_t format_number = 1;
constexpr std::size_t key_length = 64;
// The lengths start at 8 + 4 + 64 = 76 and take 24 bytes, which makes a header of 100; with the
// digest, nothing shorter than 132 bytes is decoded.
constexpr std::size_t lengths_at = magic.size() + 4 + key_length;
constexpr std::size_t header_size = lengths_at + 3 * 8;
constexpr std::size_t digest_size = 32;

std::optional<std::array<std::byte, digest_size>> digest_of(std::span<const std::byte> bytes) {
  Sha256 digest;
  digest.update(bytes);
  auto finished = digest.finish();
  if (!finished) return std::nullopt;
  return *finished;
}

// The three lengths of a header, if their sum is exactly what lies between header and digest.
std::optional<std::array<std::size_t, 3>> file_lengths(std::span<const std::byte> bytes) {
  std::array<std::size_t, 3> lengths{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::uint64_t length = load_le<std::uint64_t>(bytes.data() + lengths_at + 8 * i);
    // The lengths come from the fetched bytes. A sum that wrapped could still look right (2^64 -
    // 1, 1 and 10 would add up to 10) while one length ran far past the end.
    auto sum = checked_add(total, length);
    if (!sum) return std::nullopt;
    total = *sum;
    lengths[i] = static_cast<std::size_t>(length);
  }
  // The subtraction cannot wrap, because the decoder refuses objects shorter than header and
  // digest before it calls this.
  if (total != bytes.size() - header_size - digest_size) return std::nullopt;
  return lengths;
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> encode_remote_entry(std::string_view key, const EntryFiles& files) {
  const std::size_t size =
      header_size + files.graph_program.size() + files.metadata.size() + files.object.size() + digest_size;
  if (size > remote_entry_limit) {
    return std::unexpected(fmt::format("entry of {} bytes is over the limit of {} bytes", size, remote_entry_limit));
  }
  std::vector<std::byte> bytes;
  bytes.reserve(size);
  const auto* magic_bytes = reinterpret_cast<const std::byte*>(magic.data());
  bytes.insert(bytes.end(), magic_bytes, magic_bytes + magic.size());
  append_le(bytes, format_number);
  const auto key_bytes = std::as_bytes(std::span(key));
  bytes.insert(bytes.end(), key_bytes.begin(), key_bytes.end());
  for (const auto* file : {&files.graph_program, &files.metadata, &files.object}) {
    append_le(bytes, static_cast<std::uint64_t>(file->size()));
  }
  for (const auto* file : {&files.graph_program, &files.metadata, &files.object}) {
    bytes.insert(bytes.end(), file->begin(), file->end());
  }
  // Taken before the digest is appended, so it covers the header and the key as well as the files.
  auto digest = digest_of(bytes);
  if (!digest) return std::unexpected(std::string("the digest library failed"));
  bytes.insert(bytes.end(), digest->begin(), digest->end());
  return bytes;
}

std::expected<EntryFiles, std::string> decode_remote_entry(std::span<const std::byte> bytes, std::string_view key) {
  if (bytes.size() > remote_entry_limit) {
    return std::unexpected(fmt::format("object of {} bytes is over the limit of {}", bytes.size(), remote_entry_limit));
  }
  if (bytes.size() < header_size + digest_size) {
    return std::unexpected(fmt::format("object of {} bytes is too short for an entry", bytes.size()));
  }
  if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) {
    return std::unexpected(std::string("not a kernel cache entry"));
  }
  if (auto format = load_le<std::uint32_t>(bytes.data() + magic.size()); format != format_number) {
    return std::unexpected(fmt::format("entry format {} is not format {}", format, format_number));
  }
  // The size check above already guarantees that these 64 bytes are there.
  const auto* stored_key = reinterpret_cast<const char*>(bytes.data() + magic.size() + 4);
  if (key.size() != key_length || std::string_view(stored_key, key_length) != key) {
    return std::unexpected(fmt::format("entry is for another key ({})", std::string_view(stored_key, key_length)));
  }
  auto lengths = file_lengths(bytes);
  if (!lengths) return std::unexpected(std::string("file lengths do not add up to the object's size"));
  const auto body = bytes.first(bytes.size() - digest_size);
  auto digest = digest_of(body);
  if (!digest) return std::unexpected(std::string("the digest library failed"));
  if (!std::ranges::equal(*digest, bytes.last(digest_size))) return std::unexpected(std::string("digest mismatch"));

  EntryFiles files;
  auto rest = body.subspan(header_size);
  // Cuts the files off the front in the order the encoder wrote them: lengths 2, 3 and 5 start at
  // 0, 2 and 5. The lengths sum to exactly what `rest` holds, so no cut overruns it.
  for (auto [file, length] : {std::pair{&files.graph_program, (*lengths)[0]}, std::pair{&files.metadata, (*lengths)[1]},
                              std::pair{&files.object, (*lengths)[2]}}) {
    file->assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length));
    rest = rest.subspan(length);
  }
  // A matching digest shows only that the bytes are those that were encoded, not that they form an
  // acceptable object.
  if (auto checked = check_object(files.object); !checked) {
    return std::unexpected(fmt::format("kernel.o fails inspection: {}", checked.error().message()));
  }
  return files;
}

}  // namespace brelvane
