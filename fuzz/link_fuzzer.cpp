// Fuzz target: arbitrary bytes as an object file, inspected and then linked with fixed options
// (the runtime's link options, and options without regions for an entry name that the small
// fixtures define).

#include <cstddef>
#include <cstdint>
#include <span>

#include "elf/inspect.hpp"
#include "elf/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brelvane;
  static const LinkOptions runtime{0x4C000,
                                   {{0x4C018, 0x80000}},
                                   "start",
                                   {"complete"},
                                   {{"tarnwick_static_worker_sync_context", 40},
                                    {"tarnwick_static_worker_stack_base", 0x580E0},
                                    {"tarnwick_static_prng_seed", 48},
                                    {"tarnwick_static_program", 0x4D000},
                                    {"tarnwick_static_completion", 0x58000},
                                    {"ext", 0x777}}};
  // No regions: one region from the base to the top of memory, kept to 1 MiB so that a huge
  // zero-initialised section cannot ask for gigabytes of image.
  static const LinkOptions whole_memory{0xFFF00000, {}, "f", {}, {}};

  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)inspect_object(bytes);
  const std::span<const std::byte> objects[] = {bytes, bytes};
  (void)link(std::span(objects, 1), runtime);
  (void)link(std::span(objects, 1), whole_memory);
  (void)link(objects, whole_memory);  // the same object twice: duplicates across objects
  return 0;
}
