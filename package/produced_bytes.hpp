#pragma once
// Bytes made when the package is written rather than held until then: the command links each
// tile's runtime while its message is written, into memory that the writer reuses, instead of
// holding every tile's bytes at once (68 MB for a heavy runtime, all of it zeroed by the system
// before the first tile is linked into it).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace brelvane {

class BytesProducer {
 public:
  // Fills `out` with the bytes that `key` names: as many as the producer said `key` has. The
  // same key gives the same bytes every time. A failure is described by the returned text; a
  // producer checks what it hands out, so a failure here means the producer is broken.
  virtual std::expected<void, std::string> produce(std::uint64_t key, std::span<std::byte> out) const = 0;

 protected:
  ~BytesProducer() = default;
};

}  // namespace brelvane
