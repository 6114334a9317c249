#include "package/application.hpp"

#include <utility>

namespace brelvane {

namespace {

const char* prefix(PackageError::Kind kind) {
  switch (kind) {
    case PackageError::Kind::Capnp:
      return "Cap'n Proto error: ";
    case PackageError::Kind::Io:
      return "I/O error: ";
    case PackageError::Kind::Utf8:
      return "invalid UTF-8 text: ";
    case PackageError::Kind::SchemaEnum:
      return "unknown schema enum value: ";
    case PackageError::Kind::Invalid:
      return "invalid package: ";
  }
  std::unreachable();
}

}  // namespace

PackageError::Kind PackageError::kind() const {
  return std::visit([](const auto& v) { return kind_of(v); }, value_);
}

std::string PackageError::payload() const {
  return std::visit([](const auto& v) { return v.message(); }, value_);
}

std::string PackageError::message() const { return prefix(kind()) + payload(); }

std::vector<std::string> PackageError::causes() const {
  switch (kind()) {
    case Kind::Capnp:
    case Kind::Io:
    case Kind::Utf8:
    case Kind::SchemaEnum:
      return {payload()};
    case Kind::Invalid:
      return {};
  }
  std::unreachable();
}

}  // namespace brelvane
