#pragma once
// Where a remote kernel store keeps its objects: get and put of one object by name, and one
// failure type that says what went wrong. libcurl's HTTP transport is one implementation
// (toolchain/curl_backend.hpp); the tests' double is another, so that the store's protocol is
// tested without a server.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brelvane {

struct StoreFailure {
  enum class Kind {
    Transport,  // no answer: the connection, the name, the protocol
    Timeout,    // no whole answer within the time limit
    Status,     // an answer other than the protocol allows
    Refused,    // an object this build will not take (over the size limit)
  };
  Kind kind;
  std::string reason;  // the transport's text; for Status, "HTTP status N"
};

class RemoteBackend {
 public:
  virtual ~RemoteBackend() = default;
  // The object `name`; nothing when the store does not hold it.
  virtual std::expected<std::optional<std::vector<std::byte>>, StoreFailure> get(const std::string& name) = 0;
  // Stores `bytes` as the object `name`, replacing any.
  virtual std::expected<void, StoreFailure> put(const std::string& name, std::span<const std::byte> bytes) = 0;
};

}  // namespace brelvane
