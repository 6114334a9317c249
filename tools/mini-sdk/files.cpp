/*
 * Moves whole files between disk and memory through C stdio, in binary mode so that bytes pass
 * unchanged. The whole-file writer goes through the stream writer, so both share one check of the
 * write and the flush.
 */
#include "tools/mini-sdk/files.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

namespace brelvane::minisdk {

namespace {

std::string system_text() { return std::strerror(errno); }

struct Closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, Closer>;

}  // namespace

std::expected<std::vector<std::byte>, std::string> read_whole_file(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(system_text());
  std::vector<std::byte> bytes;
  std::byte chunk[65536];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    // A short count means end of file or a read error; the ferror check after the loop tells them
    // apart.
    if (got < sizeof chunk) break;
  }
  // A directory opens but does not read.
  if (std::ferror(file.get()) != 0) return std::unexpected(system_text());
  return bytes;
}

std::expected<void, std::string> write_stream(std::FILE* stream, std::span<const std::byte> bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() || std::fflush(stream) != 0)
    return std::unexpected(system_text());
  return {};
}

std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const std::byte> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return std::unexpected(system_text());
  auto written = write_stream(file, bytes);
  // The close comes first in the condition so that it runs even after a failed write, whose own
  // error is then the one returned.
  if (std::fclose(file) != 0 && written) return std::unexpected(system_text());
  return written;
}

}  // namespace brelvane::minisdk
