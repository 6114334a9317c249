#pragma once
// ElfError: the one error type of the tile linker and of the kernel toolchain.

#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "support/error_text.hpp"
#include "support/io_error.hpp"

namespace brelvane {

// A structural defect found by the object reader.
using ObjectError = ErrorText<struct ObjectErrorTag>;

class ElfError {
 public:
  enum class Kind { Io, Object, Tool, Link };

  ElfError(IoError error) : value_(std::move(error)) {}      // NOLINT: converts implicitly
  ElfError(ObjectError error) : value_(std::move(error)) {}  // NOLINT: converts implicitly

  static ElfError tool(std::string text) { return ElfError(ToolText{std::move(text)}); }
  static ElfError link(std::string text) { return ElfError(LinkText{std::move(text)}); }

  Kind kind() const {
    return std::visit([](const auto& v) { return kind_of(v); }, value_);
  }

  // The payload's own text, without the kind's prefix.
  std::string payload() const {
    return std::visit([](const auto& v) { return v.message(); }, value_);
  }

  std::string message() const { return prefix(kind()) + payload(); }

  // Io and Object report their payload as the cause; Tool and Link have none.
  std::vector<std::string> causes() const {
    switch (kind()) {
      case Kind::Io:
      case Kind::Object:
        return {payload()};
      case Kind::Tool:
      case Kind::Link:
        return {};
    }
    std::unreachable();
  }

  const IoError* io() const { return std::get_if<IoError>(&value_); }

 private:
  struct ToolTag {};
  struct LinkTag {};
  using ToolText = ErrorText<ToolTag>;
  using LinkText = ErrorText<LinkTag>;
  explicit ElfError(ToolText text) : value_(std::move(text)) {}
  explicit ElfError(LinkText text) : value_(std::move(text)) {}

  // The kind of each payload type: a type without one does not compile.
  static constexpr Kind kind_of(const IoError&) { return Kind::Io; }
  static constexpr Kind kind_of(const ObjectError&) { return Kind::Object; }
  static constexpr Kind kind_of(const ToolText&) { return Kind::Tool; }
  static constexpr Kind kind_of(const LinkText&) { return Kind::Link; }

  static const char* prefix(Kind kind) {
    switch (kind) {
      case Kind::Io:
        return "I/O error: ";
      case Kind::Object:
        return "object error: ";
      case Kind::Tool:
        return "tool failed: ";
      case Kind::Link:
        return "link error: ";
    }
    std::unreachable();
  }

  std::variant<IoError, ObjectError, ToolText, LinkText> value_;
};

}  // namespace brelvane
