#pragma once
// The application record: the in-memory form of an .ipuexe package (tile images, host-visible
// tensors, the host-exchange protocol, entry points and device configuration writes), and
// PackageError, the one error type of the package subsystem. The records are plain data; field
// names are the package's field names, fields are in declaration order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "package/produced_bytes.hpp"
#include "support/assert.hpp"
#include "support/error_text.hpp"
#include "support/io_error.hpp"

namespace brelvane {

class ByteSink;

// The bytes of a segment: its own; a view of bytes that whoever builds the record keeps alive and
// unchanged until the record is written; or bytes that a producer makes while the record is
// written (see package/produced_bytes.hpp). Held or viewed bytes start at `data_`, an owned copy
// lives in `owned_`; produced bytes are `producer_`'s `key_`.
class SegmentBytes {
 public:
  SegmentBytes() = default;
  SegmentBytes(const std::vector<std::byte>& bytes) { own(bytes); }  // NOLINT: converts implicitly
  static SegmentBytes view_of(std::span<const std::byte> bytes) {
    SegmentBytes viewed;
    viewed.data_ = bytes.data();
    viewed.size_ = bytes.size();
    return viewed;
  }
  static SegmentBytes produced_by(const BytesProducer& producer, std::uint64_t key, std::size_t size) {
    SegmentBytes produced;
    produced.size_ = size;
    produced.producer_ = &producer;
    produced.key_ = key;
    return produced;
  }
  SegmentBytes(const SegmentBytes& other)
      : data_(other.data_), size_(other.size_), producer_(other.producer_), key_(other.key_) {
    if (other.owned_) own(other.bytes());
  }
  SegmentBytes& operator=(const SegmentBytes& other) {
    if (this != &other) *this = SegmentBytes(other);
    return *this;
  }
  SegmentBytes(SegmentBytes&& other) noexcept
      : owned_(std::move(other.owned_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        producer_(std::exchange(other.producer_, nullptr)),
        key_(other.key_) {}
  SegmentBytes& operator=(SegmentBytes&& other) noexcept {
    owned_ = std::move(other.owned_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    producer_ = std::exchange(other.producer_, nullptr);
    key_ = other.key_;
    return *this;
  }
  ~SegmentBytes() = default;

  std::size_t size() const { return size_; }
  bool is_produced() const { return producer_ != nullptr; }
  // Held or viewed bytes; produced bytes exist only as their producer makes them.
  std::span<const std::byte> bytes() const {
    BRELVANE_ASSERT(!is_produced(), "bytes that are held or viewed");
    return {data_, size_};
  }
  const std::byte* data() const { return bytes().data(); }
  auto begin() const { return bytes().begin(); }
  auto end() const { return bytes().end(); }
  const BytesProducer* producer() const { return producer_; }
  std::uint64_t key() const { return key_; }
  // Equal bytes, whatever holds them: produced bytes are made to be compared.
  friend bool operator==(const SegmentBytes& a, const SegmentBytes& b);

 private:
  void own(std::span<const std::byte> bytes) {
    if (bytes.empty()) return;
    owned_ = std::make_unique_for_overwrite<std::byte[]>(bytes.size());
    std::ranges::copy(bytes, owned_.get());
    data_ = owned_.get();
    size_ = bytes.size();
  }

  std::unique_ptr<std::byte[]> owned_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  const BytesProducer* producer_ = nullptr;
  std::uint64_t key_ = 0;
};

// One contiguous range of tile memory; `data` fills its first bytes.
struct Segment {
  std::uint32_t address;
  std::uint32_t memory_size;
  SegmentBytes data;
  std::uint32_t flags;

  bool operator==(const Segment&) const = default;
};

// The memory image of one physical tile.
struct TileImage {
  std::uint32_t physical_tile;
  std::uint32_t entry_point;
  std::uint32_t command_address;
  std::uint32_t diagnostic_address;
  std::pmr::vector<Segment> segments;  // a builder of many tiles gives them storage reserved once

  bool operator==(const TileImage&) const = default;
};

// One piece of a binding: where it lies on a tile and in the binding's host-side data.
struct RegionSlice {
  std::uint32_t tile;
  std::uint32_t tile_address;
  std::uint64_t file_offset;
  std::uint64_t size;

  bool operator==(const RegionSlice&) const = default;
};

// A named tensor placed in tile memory.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t index;
  std::uint64_t size;

  bool operator==(const HostPage&) const = default;
};

struct HostSlice {
  std::uint32_t page;
  std::uint64_t page_offset;
  std::uint64_t file_offset;
  std::uint64_t size;

  bool operator==(const HostSlice&) const = default;
};

// One call that moves data between host pages and the device. A batch-ends entry is the index one
// past the last slice of a batch.
struct HostCall {
  std::string name;
  std::uint32_t command;
  std::uint32_t phases;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command;
  std::uint32_t external_syncs;

  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset;
  std::uint32_t value;

  bool operator==(const DeviceConfigWrite&) const = default;
};

// An error of the package's Cap'n Proto message library (building or streaming a message).
using CapnpError = ErrorText<struct CapnpErrorTag>;

// A text field of a package that is not valid UTF-8; only readers of packages produce it.
using Utf8Error = ErrorText<struct Utf8ErrorTag>;

// An enumerant value that the schema does not define; only readers of packages produce it.
using SchemaEnumError = ErrorText<struct SchemaEnumErrorTag>;

class PackageError {
 public:
  enum class Kind { Capnp, Io, Utf8, SchemaEnum, Invalid };

  PackageError(CapnpError error) : value_(std::move(error)) {}       // NOLINT: converts implicitly
  PackageError(IoError error) : value_(std::move(error)) {}          // NOLINT: converts implicitly
  PackageError(Utf8Error error) : value_(std::move(error)) {}        // NOLINT: converts implicitly
  PackageError(SchemaEnumError error) : value_(std::move(error)) {}  // NOLINT: converts implicitly

  // A record that breaks a package rule; the text names the rule and the offending value.
  static PackageError invalid(std::string text) { return PackageError(InvalidText{std::move(text)}); }

  Kind kind() const;

  // The payload's own text, without the kind's prefix.
  std::string payload() const;

  std::string message() const;

  // The wrapping kinds report their inner error as the cause; Invalid has none.
  std::vector<std::string> causes() const;

 private:
  struct InvalidTag {};
  using InvalidText = ErrorText<InvalidTag>;
  explicit PackageError(InvalidText text) : value_(std::move(text)) {}

  // The kind of each payload type: a type without one does not compile.
  static constexpr Kind kind_of(const CapnpError&) { return Kind::Capnp; }
  static constexpr Kind kind_of(const IoError&) { return Kind::Io; }
  static constexpr Kind kind_of(const Utf8Error&) { return Kind::Utf8; }
  static constexpr Kind kind_of(const SchemaEnumError&) { return Kind::SchemaEnum; }
  static constexpr Kind kind_of(const InvalidText&) { return Kind::Invalid; }

  std::variant<CapnpError, IoError, Utf8Error, SchemaEnumError, InvalidText> value_;
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  bool operator==(const Application&) const = default;

  // Checks every package rule in a fixed order and reports the first violation as Invalid.
  std::expected<void, PackageError> validate() const;

  // Validates, builds the whole message in memory and writes it to `output` in stream framing.
  // A failing record writes nothing; a failing sink keeps what it already received.
  std::expected<void, PackageError> write(ByteSink& output) const;
};

// The rules `validate` checks for each tile image on its own (segments inside tile memory, none
// overlapping another), with the same failures.
std::expected<void, PackageError> validate_tile(const TileImage& tile);

// Checks one list of batch boundaries of `call`; `direction` is "input" or "output".
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count);

}  // namespace brelvane
