// Fuzz target: arbitrary bytes as an object file, inspected and then linked with fixed options
// (the runtime's link options, and options without regions for an entry name that the small
// fixtures define). The bundled runtime, assembled by the stand-in SDK, is among the seeds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/runtime_link_options.hpp"
#include "elf/inspect.hpp"
#include "elf/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brelvane;
  static const LinkOptions runtime_options = runtime::link_options({{std::string(runtime::sync_context_symbol), 40},
                                                                    {std::string(runtime::stack_base_symbol), 0x580E0},
                                                                    {std::string(runtime::prng_seed_symbol), 48},
                                                                    {std::string(runtime::program_symbol), 0x4D000},
                                                                    {std::string(runtime::completion_symbol), 0x58000},
                                                                    {"ext", 0x777}});
  // No regions: one region from the base to the top of memory, kept to 1 MiB so that a huge
  // zero-initialised section cannot ask for gigabytes of image.
  static const LinkOptions whole_memory{0xFFF00000, {}, "f", {}, {}};

  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)inspect_object(bytes);
  const std::span<const std::byte> objects[] = {bytes, bytes};
  (void)link(std::span(objects, 1), runtime_options);
  (void)link(std::span(objects, 1), whole_memory);
  (void)link(objects, whole_memory);  // the same object twice: duplicates across objects
  return 0;
}
