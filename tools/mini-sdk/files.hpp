#pragma once
// Whole-file reading and writing for the two stand-in programs; failures carry the system's text.

#include <cstddef>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brelvane::minisdk {

std::expected<std::vector<std::byte>, std::string> read_whole_file(const std::string& path);
std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const std::byte> bytes);
// Writes to an open stream such as standard output and flushes it.
std::expected<void, std::string> write_stream(std::FILE* stream, std::span<const std::byte> bytes);

}  // namespace brelvane::minisdk
