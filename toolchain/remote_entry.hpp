#pragma once
// A kernel cache entry as one object of the remote store: the entry's three files with their
// lengths, the key they were compiled for and a SHA-256 over everything, written with one request
// so that a reader gets the whole entry or nothing, and checked whole before any of it is used.
//
// Format 1 (integers little-endian):
//   offset  size  field
//   0       8     magic "BRVKENT\n"
//   8       4     format number, 1; a new layout takes a new number, and a reader refuses any
//                 number it does not know (the entry is then compiled and stored again)
//   12      64    the key, 64 lower-case hexadecimal digits
//   76      8     length of kernel.gp (u64)
//   84      8     length of kernel.json (u64)
//   92      8     length of kernel.o (u64)
//   100     -     kernel.gp, kernel.json and kernel.o, back to back
//   end-32  32    SHA-256 of every byte before it
// A whole object is at most `remote_entry_limit` bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

inline constexpr std::size_t remote_entry_limit = std::size_t{64} << 20;

// The name of a key's object in the store: <URL>/<key><suffix>.
inline constexpr std::string_view remote_entry_suffix = ".kernel-entry";

struct EntryFiles {
  std::vector<std::byte> graph_program;  // kernel.gp
  std::vector<std::byte> metadata;       // kernel.json
  std::vector<std::byte> object;         // kernel.o
};

// Each file with its name in the entry, in the order an entry publishes them: kernel.o last.
inline std::array<std::pair<const char*, const std::vector<std::byte>*>, 3> entry_files(const EntryFiles& files) {
  return {{{"kernel.gp", &files.graph_program}, {"kernel.json", &files.metadata}, {"kernel.o", &files.object}}};
}

// The object of `files` under `key`; fails (with the reason) only when it would be over the limit.
std::expected<std::vector<std::byte>, std::string> encode_remote_entry(std::string_view key, const EntryFiles& files);

// The files of an object fetched for `key`, once its size, magic, format, key, lengths and digest
// hold and its kernel.o passes the object inspection a local entry passes; otherwise why not.
std::expected<EntryFiles, std::string> decode_remote_entry(std::span<const std::byte> bytes, std::string_view key);

}  // namespace brelvane
