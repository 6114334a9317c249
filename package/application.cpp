/*
 * Compares segment bytes by content, however they are held, and turns package errors into text.
 * Equality fetches both sides through one helper, which runs the producer where there is one. For
 * errors, the type of the stored payload fixes the kind, which then selects the prefix and whether
 * a cause is reported.
 */
#include "package/application.hpp"

#include <algorithm>
#include <optional>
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

// The bytes themselves: held or viewed ones as they are, produced ones made into `scratch`; none
// when the producer fails.
std::optional<std::span<const std::byte>> contents(const SegmentBytes& bytes, std::vector<std::byte>& scratch) {
  if (!bytes.is_produced()) return bytes.bytes();
  scratch.resize(bytes.size());
  if (!bytes.producer()->produce(bytes.key(), scratch)) return std::nullopt;
  // The span points into `scratch`, so it holds only while the caller keeps that vector alive and
  // unresized.
  return scratch;
}

}  // namespace

bool operator==(const SegmentBytes& a, const SegmentBytes& b) {
  // Sizes are known without producing anything, so a mismatch costs no producer call.
  if (a.size() != b.size()) return false;
  std::vector<std::byte> a_scratch;
  std::vector<std::byte> b_scratch;
  const auto a_bytes = contents(a, a_scratch);
  const auto b_bytes = contents(b, b_scratch);
  // A failed producer makes the result false, even for an object compared with itself.
  return a_bytes && b_bytes && std::ranges::equal(*a_bytes, *b_bytes);
}

PackageError::Kind PackageError::kind() const {
  return std::visit([](const auto& v) { return kind_of(v); }, value_);
}

std::string PackageError::payload() const {
  return std::visit([](const auto& v) { return v.message(); }, value_);
}

// An Io error whose payload is "disk full" gives "I/O error: disk full".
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
