/*
 * Turns dlopen failures into error values that carry the loader's own message, while a failed
 * symbol lookup comes back as the plain null pointer from dlsym.
 */
#include "support/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace brelvane {

std::expected<void*, std::string> open_shared_library(const char* name) {
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load {}: {}", name, why != nullptr ? why : "unknown error"));
  }
  return library;
}

void* shared_library_symbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

}  // namespace brelvane
