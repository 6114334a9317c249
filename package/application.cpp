#include "package/application.hpp"

namespace brelvane {

std::string PackageError::payload() const {
  return std::visit([](const auto& v) { return v.message(); }, value_);
}

std::string PackageError::message() const {
  static constexpr const char* prefixes[] = {"Cap'n Proto error: ", "I/O error: ", "invalid UTF-8 text: ",
                                             "unknown schema enum value: ", "invalid package: "};
  return prefixes[value_.index()] + payload();
}

std::vector<std::string> PackageError::causes() const {
  if (kind() == Kind::Invalid) return {};
  return {payload()};
}

}  // namespace brelvane
