#pragma once
// BRELVANE_ASSERT(condition, text): a precondition of the caller's that the code relies on without
// checking it at run time. The sanitizer presets define BRELVANE_ASSERTIONS, and there a broken
// precondition prints the condition, the text and the place, then aborts. Elsewhere the condition
// is compiled but never evaluated, so it costs nothing.

#include <source_location>

namespace brelvane {

[[noreturn]] void assertion_failed(const char* condition, const char* text, std::source_location where);

}  // namespace brelvane

#ifdef BRELVANE_ASSERTIONS
#define BRELVANE_ASSERT(condition, text) \
  ((condition) ? void(0) : ::brelvane::assertion_failed(#condition, text, std::source_location::current()))
#else
#define BRELVANE_ASSERT(condition, text) static_cast<void>(sizeof(!(condition)))
#endif
