/*
 * Reports a failed assertion on stderr with its place, condition and text, then aborts, so the
 * caller never resumes.
 */
#include "support/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace brelvane {

void assertion_failed(const char* condition, const char* text, std::source_location where) {
  std::fprintf(stderr, "%s:%u: %s: assertion failed: %s (%s)\n", where.file_name(), static_cast<unsigned>(where.line()),
               where.function_name(), condition, text);
  std::abort();
}

}  // namespace brelvane
