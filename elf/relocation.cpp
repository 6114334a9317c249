#include "elf/relocation.hpp"

#include <fmt/format.h>

namespace brelvane {

ElfError outside_section() { return ElfError::link("relocation outside section"); }

ElfError relocation_error(std::uint32_t relocation, RelocationFault fault) {
  switch (fault.kind) {
    case RelocationFault::Kind::Unrepresentable:
      return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, fault.value));
    case RelocationFault::Kind::Outside:
      return outside_section();
    case RelocationFault::Kind::None:
    case RelocationFault::Kind::Unknown:
      break;
  }
  return ElfError::link(fmt::format("unknown Colossus relocation {}", relocation));
}

std::expected<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                               std::uint64_t value, std::uint32_t image_base) {
  if (const auto fault = encode_relocation(image, offset, relocation, value, image_base))
    return std::unexpected(relocation_error(relocation, fault));
  return {};
}

}  // namespace brelvane
