#pragma once
// A system library opened when a build first needs it instead of linked into the program: every
// library the program links is mapped and relocated at each start, and most builds never call
// these. The handle is never closed; such libraries keep global state until the process ends.

#include <expected>
#include <string>

namespace brelvane {

// The library `name` (its soname, "libz.so.1"), opened with every symbol bound now; why not,
// when it cannot be.
std::expected<void*, std::string> open_shared_library(const char* name);

// The address of `symbol` in `library`, or null.
void* shared_library_symbol(void* library, const char* symbol);

// Points `function` at `symbol` in `library`; false when the library lacks it.
template <class F>
bool bind_function(void* library, F& function, const char* symbol) {
  function = reinterpret_cast<F>(shared_library_symbol(library, symbol));
  return function != nullptr;
}

}  // namespace brelvane
