// Fuzz target: arbitrary bytes as a source of the stand-in SDK's assembler and, when they
// assemble, the object written as an ELF file. The bundled runtime and the assembly sources of
// the stand-in SDK's tests are the seeds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/mini-sdk/assembler.hpp"
#include "tools/mini-sdk/elf_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brelvane::minisdk;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  auto object = assemble(source, "fuzz.S");
  if (!object) {
    (void)object.error().message();
    return 0;
  }
  (void)write_object(*object);
  return 0;
}
