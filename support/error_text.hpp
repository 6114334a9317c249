#pragma once
// ErrorText<Tag>: an error that is nothing but its text. The tag tells apart the text-only errors
// that sit side by side in one error type's variant.

#include <string>

namespace brelvane {

template <class Tag>
struct ErrorText {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace brelvane
