#pragma once
// Object inspection: checks that a buffer is a little-endian ELF32 object for the Colossus
// machine and summarises what it contains. The kernel toolchain inspects every object it hands on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "elf/error.hpp"

namespace brelvane {

struct ObjectSummary {
  std::string architecture;
  std::vector<std::string> sections;
  std::vector<std::string> defined_symbols;
  std::vector<std::string> undefined_symbols;
  std::vector<std::uint32_t> relocation_types;
};

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::byte> bytes);

// Whether `inspect_object` succeeds, and its failure, without the summary: for a caller that
// only needs to know that the object can be linked, such as the kernel cache's check of an entry.
std::expected<void, ElfError> check_object(std::span<const std::byte> bytes);

}  // namespace brelvane
