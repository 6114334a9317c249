/*
 * Builds the link error for a fault that encode_relocation returned, out of line so that the
 * encoder itself formats no text.
 */
#include "elf/relocation.hpp"

#include <fmt/format.h>

namespace brelvane {

namespace {

ElfError outside_section() { return ElfError::link("relocation outside section"); }

}  // namespace

ElfError relocation_error(std::uint32_t relocation, RelocationFault fault) {
  switch (fault.kind) {
    case RelocationFault::Kind::Unrepresentable:
      return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, fault.value));
    case RelocationFault::Kind::Outside:
      return outside_section();
    // None has no text of its own: passing it here would yield the unknown-type message.
    case RelocationFault::Kind::None:
    case RelocationFault::Kind::Unknown:
      break;
  }
  return ElfError::link(fmt::format("unknown Colossus relocation {}", relocation));
}

}  // namespace brelvane
