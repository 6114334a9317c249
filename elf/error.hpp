#pragma once
// ElfError: the one error type of the tile linker and of the kernel toolchain.

#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "support/io_error.hpp"

namespace brelvane {

// A structural defect found by the object reader.
struct ObjectError {
  std::string text;
  std::string message() const { return text; }
};

// Reading or writing a JSON document; no operation of this system produces one.
struct JsonError {
  std::string text;
  std::string message() const { return text; }
};

class ElfError {
 public:
  enum class Kind { Io, Object, Json, Tool, Link };

  ElfError(IoError error) : value_(std::move(error)) {}        // NOLINT: converts implicitly
  ElfError(ObjectError error) : value_(std::move(error)) {}    // NOLINT: converts implicitly
  ElfError(JsonError error) : value_(std::move(error)) {}      // NOLINT: converts implicitly

  static ElfError tool(std::string text) { return ElfError(ToolText{std::move(text)}); }
  static ElfError link(std::string text) { return ElfError(LinkText{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The payload's own text, without the variant's prefix.
  std::string payload() const {
    return std::visit([](const auto& v) { return v.message(); }, value_);
  }

  std::string message() const {
    static constexpr const char* prefixes[] = {"I/O error: ", "object error: ", "JSON error: ", "tool failed: ",
                                               "link error: "};
    return prefixes[value_.index()] + payload();
  }

  // Io, Object and Json report their payload as the cause; Tool and Link have none.
  std::vector<std::string> causes() const {
    if (kind() == Kind::Tool || kind() == Kind::Link) return {};
    return {payload()};
  }

  const IoError* io() const { return std::get_if<IoError>(&value_); }

 private:
  struct ToolText {
    std::string text;
    std::string message() const { return text; }
  };
  struct LinkText {
    std::string text;
    std::string message() const { return text; }
  };
  explicit ElfError(ToolText text) : value_(std::move(text)) {}
  explicit ElfError(LinkText text) : value_(std::move(text)) {}

  std::variant<IoError, ObjectError, JsonError, ToolText, LinkText> value_;
};

}  // namespace brelvane
