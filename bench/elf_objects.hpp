#pragma once
// Benchmark objects: relocatable Colossus ELF32 objects of a chosen size, written directly so
// that the benchmark can scale them freely.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brelvane::bench {

struct ObjectShape {
  std::uint32_t code_bytes;   // one code section, a multiple of 4
  std::uint32_t relocations;  // RELA records against it
  std::uint32_t symbols;      // global functions defined in it, besides the runtime's externals
};

// Every fourth record refers to one of the runtime's five external symbols, the others to the
// defined functions, with types Word, Immediate20, WordAddress18 and SplitBaseWordOffset in turn.
// An unreferenced code section and a zero-initialised one come along. Entry and retained symbol:
// the runtime's start and completion routines.
std::vector<std::byte> make_object(const ObjectShape& shape);

}  // namespace brelvane::bench
