// Fuzz target: arbitrary bytes as an object file, inspected (and checked without a summary, which
// must fail alike) and then linked with fixed options
// (the runtime's link options, and options without regions for an entry name that the small
// fixtures define). The bundled runtime, assembled by the stand-in SDK, is among the seeds. Each
// link is also planned once and linked per tile, for several tiles' values, which must give what
// a fresh link with those values gives: the same bytes and entry, or the same failure.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "device/runtime_link_options.hpp"
#include "elf/inspect.hpp"
#include "elf/link_plan.hpp"

namespace {

using namespace brelvane;

// Values of a first tile, of a last tile, and values that overflow most fields.
constexpr std::uint32_t tile_values[][4] = {
    {0, 8, 0x4D000, 0x777}, {1471 * 8, 1472 * 8, 0x4E004, 0}, {0xFFFFFFFF, 0x7FFFFFFF, 3, 0x10000}};

void plan_and_compare(std::span<const std::span<const std::byte>> objects, const LinkOptions& options,
                      const std::vector<std::string>& per_tile) {
  LinkOptions placeholders = options;
  for (const std::string& name : per_tile) placeholders.externals[name] = 0;
  const auto plan = LinkPlan::make(objects, placeholders, per_tile);
  for (const auto& all_values : tile_values) {
    const std::span<const std::uint32_t> values(all_values, per_tile.size());
    LinkOptions tile = options;
    for (std::size_t i = 0; i < per_tile.size(); ++i) tile.externals[per_tile[i]] = values[i];
    const auto fresh = link(objects, tile);
    if (!plan) {
      if (fresh || fresh.error().message() != plan.error().message()) std::abort();
      continue;
    }
    const auto made = plan->link_tile(values);
    if (made.has_value() != fresh.has_value()) std::abort();
    if (!made && made.error().message() != fresh.error().message()) std::abort();
    if (!made) continue;
    std::vector<std::byte> out(plan->image_size(), std::byte{0x5A});  // anything the plan must overwrite
    plan->write_tile(*made, out);
    if (made->entry() != fresh->entry || out != fresh->bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  // The check without a summary must say what inspection says.
  const auto inspected = inspect_object(bytes);
  const auto checked = check_object(bytes);
  if (inspected.has_value() != checked.has_value()) std::abort();
  if (!checked && checked.error().message() != inspected.error().message()) std::abort();
  const std::span<const std::byte> objects[] = {bytes, bytes};
  const std::vector<std::string> runtime_per_tile = {std::string(runtime::sync_context_symbol),
                                                     std::string(runtime::prng_seed_symbol),
                                                     std::string(runtime::program_symbol), "ext"};
  plan_and_compare(std::span(objects, 1), runtime_options, runtime_per_tile);
  plan_and_compare(std::span(objects, 1), whole_memory, {"ext"});
  plan_and_compare(objects, whole_memory, {"ext"});  // the same object twice: duplicates across objects
  return 0;
}
