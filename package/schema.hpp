/*
 * Pairs compile-time layout constants with thin setter views that write a package in Cap'n Proto's
 * struct encoding. A caller starts at the root view, and each init_ call allocates a list or child
 * struct in the same message and returns views onto it, so a record is built from the top down. A
 * view holds one StructBuilder and no state of its own, which is why its setters are const
 * although they write to the message. Scalars go to byte offsets in a struct's data section, while
 * text, bytes, lists and child structs go through its pointer section.
 */
#pragma once
// The package schema's layout (section sizes, byte offsets of scalar fields, pointer indices) and a
// typed builder view per struct. package/ipuexe.capnp declares the same layout for readers; a test
// checks the two against each other.

#include <cstdint>
#include <span>
#include <string_view>

#include "package/message_builder.hpp"

namespace brelvane::wire {

namespace layout {

struct Application {
  // Data words come first, then pointers. The last scalar starts at byte 8 and ends at 12, which
  // rounds up to two 8-byte words; pointer indices 0 to 8 make nine. A new field past either limit
  // needs a larger size here as well.
  static constexpr StructSize size{2, 9};
  static constexpr std::uint32_t schema_version = 0;
  static constexpr std::uint32_t tile_memory_base = 4;
  static constexpr std::uint32_t tile_memory_size = 8;
  // From here on the numbers are pointer indices, not byte offsets, so this 0 does not collide
  // with schema_version at byte 0. The 16-bit type marks the difference.
  static constexpr std::uint16_t compiler_version = 0;
  static constexpr std::uint16_t target = 1;
  static constexpr std::uint16_t tiles = 2;
  static constexpr std::uint16_t inputs = 3;
  static constexpr std::uint16_t outputs = 4;
  static constexpr std::uint16_t weights = 5;
  static constexpr std::uint16_t host_exchange = 6;
  static constexpr std::uint16_t entry_points = 7;
  static constexpr std::uint16_t device_config_writes = 8;
};

struct TileImage {
  // Four 4-byte scalars end at byte 16, so both data words are full and another scalar would need
  // a third.
  static constexpr StructSize size{2, 1};
  static constexpr std::uint32_t physical_tile = 0;
  static constexpr std::uint32_t entry_point = 4;
  static constexpr std::uint32_t command_address = 8;
  static constexpr std::uint32_t diagnostic_address = 12;
  static constexpr std::uint16_t segments = 0;
};

struct Segment {
  static constexpr StructSize size{2, 1};
  static constexpr std::uint32_t address = 0;
  // Kept apart from the length of data: a segment may occupy more memory than it has bytes for,
  // but validation rejects data longer than this.
  static constexpr std::uint32_t memory_size = 4;
  static constexpr std::uint32_t flags = 8;
  static constexpr std::uint16_t data = 0;
};

struct Binding {
  // No data section at all: the four members are reached through pointers.
  static constexpr StructSize size{0, 4};
  static constexpr std::uint16_t name = 0;
  static constexpr std::uint16_t dtype = 1;
  static constexpr std::uint16_t shape = 2;
  static constexpr std::uint16_t slices = 3;
};

struct RegionSlice {
  static constexpr StructSize size{3, 0};
  static constexpr std::uint32_t tile = 0;
  static constexpr std::uint32_t tile_address = 4;
  // A 64-bit field sits on an 8-byte boundary. The two 32-bit fields before it fill bytes 0 to 7,
  // so nothing is lost to padding.
  static constexpr std::uint32_t file_offset = 8;
  static constexpr std::uint32_t size_bytes = 16;  // the `size` field
};

struct HostExchange {
  static constexpr StructSize size{2, 3};
  static constexpr std::uint32_t startup_mark = 0;
  // Holds a page's index value as stored in HostPage, not a position in the pages list.
  static constexpr std::uint32_t command_page = 4;
  static constexpr std::uint32_t command_offset = 8;
  static constexpr std::uint16_t pages = 0;
  static constexpr std::uint16_t attach_order = 1;
  static constexpr std::uint16_t calls = 2;
};

struct HostPage {
  static constexpr StructSize size{2, 0};
  static constexpr std::uint32_t index = 0;
  // Starts at 8 rather than 4 because a 64-bit value must be aligned to its own width; bytes 4 to
  // 7 stay unused.
  static constexpr std::uint32_t size_bytes = 8;  // the `size` field
};

struct HostCall {
  static constexpr StructSize size{2, 5};
  static constexpr std::uint32_t command = 0;
  static constexpr std::uint32_t phases = 4;
  static constexpr std::uint32_t invocations = 8;
  // Cap'n Proto stores a scalar XORed with its default, so that zeroed memory reads back as the
  // default. Here a count of 1 is stored as 0, and 3 is stored as 2.
  static constexpr std::uint32_t invocations_default = 1;  // stored XOR this
  static constexpr std::uint16_t name = 0;
  static constexpr std::uint16_t inputs = 1;
  static constexpr std::uint16_t outputs = 2;
  // Entries are running slice counts, not batch sizes: with two input slices, {1, 2} means two
  // batches of one slice each. They must rise strictly and end at the slice count, or the list may
  // be empty.
  static constexpr std::uint16_t input_batch_ends = 3;
  static constexpr std::uint16_t output_batch_ends = 4;
};

struct HostSlice {
  static constexpr StructSize size{4, 0};
  // A 32-bit field followed by 64-bit ones, so bytes 4 to 7 are padding and the four fields take
  // four words.
  static constexpr std::uint32_t page = 0;
  static constexpr std::uint32_t page_offset = 8;
  static constexpr std::uint32_t file_offset = 16;
  static constexpr std::uint32_t size_bytes = 24;  // the `size` field
};

struct EntryPoint {
  // Both 32-bit scalars share the single data word.
  static constexpr StructSize size{1, 1};
  static constexpr std::uint32_t command = 0;
  static constexpr std::uint32_t external_syncs = 4;
  static constexpr std::uint16_t name = 0;
};

struct DeviceConfigWrite {
  static constexpr StructSize size{1, 0};
  static constexpr std::uint32_t offset = 0;
  static constexpr std::uint32_t value = 4;
};

}  // namespace layout

// Base of the typed views: the struct and its layout.
template <class Layout>
class StructView {
 public:
  using L = Layout;
  // Republished from the layout so that child() can ask a view type for the size to allocate.
  static constexpr StructSize size = Layout::size;
  // Only wraps the struct: its space must already have been allocated in the message, as
  // init_root() and child() do before constructing a view.
  explicit StructView(StructBuilder s) : s_(s) {}

 protected:
  void u32(std::uint32_t offset, std::uint32_t value) const { s_.set_u32(offset, value); }
  // Writes eight bytes, so the offset must leave room for them: HostSlice::size_bytes at 24 ends
  // at 32, exactly the end of its four words.
  void u64(std::uint32_t offset, std::uint64_t value) const { s_.set_u64(offset, value); }
  // The argument is a pointer index. The struct resolves it to a slot, and the message stores the
  // content and links it from there.
  void text(std::uint16_t pointer, std::string_view value) const { s_.message().set_text(s_.pointer(pointer), value); }
  void data(std::uint16_t pointer, std::span<const std::byte> value) const {
    s_.message().set_data(s_.pointer(pointer), value);
  }
  // Fills the same kind of slot as data(), but hands over a producer, a key and a length instead
  // of the bytes themselves. The length therefore has to be known at this point.
  void produced(std::uint16_t pointer, const BytesProducer& producer, std::uint64_t key, std::size_t bytes) const {
    s_.message().set_produced(s_.pointer(pointer), producer, key, bytes);
  }
  U32ListBuilder u32_list(std::uint16_t pointer, std::size_t count) const {
    return s_.message().init_u32_list(s_.pointer(pointer), count);
  }
  // The count must be known up front, because a Cap'n Proto list has a fixed length once
  // allocated.
  template <class V>
  StructListBuilder<V> list(std::uint16_t pointer, std::size_t count) const {
    return s_.message().template init_struct_list<V>(s_.pointer(pointer), count);
  }
  // Allocates one struct of V's size behind the pointer and returns the view for filling it in.
  template <class V>
  V child(std::uint16_t pointer) const {
    return V(s_.message().init_struct(s_.pointer(pointer), V::size));
  }

 private:
  StructBuilder s_;
};

struct SegmentBuilder : StructView<layout::Segment> {
  using StructView::StructView;
  void set_address(std::uint32_t v) const { u32(L::address, v); }
  void set_memory_size(std::uint32_t v) const { u32(L::memory_size, v); }
  void set_flags(std::uint32_t v) const { u32(L::flags, v); }
  void set_data(std::span<const std::byte> v) const { data(L::data, v); }
  // An alternative to set_data(): both fill the same pointer, so a segment should use one or the
  // other.
  void set_produced_data(const BytesProducer& producer, std::uint64_t key, std::size_t bytes) const {
    produced(L::data, producer, key, bytes);
  }
};

struct TileImageBuilder : StructView<layout::TileImage> {
  using StructView::StructView;
  void set_physical_tile(std::uint32_t v) const { u32(L::physical_tile, v); }
  void set_entry_point(std::uint32_t v) const { u32(L::entry_point, v); }
  void set_command_address(std::uint32_t v) const { u32(L::command_address, v); }
  void set_diagnostic_address(std::uint32_t v) const { u32(L::diagnostic_address, v); }
  StructListBuilder<SegmentBuilder> init_segments(std::size_t n) const { return list<SegmentBuilder>(L::segments, n); }
};

struct RegionSliceBuilder : StructView<layout::RegionSlice> {
  using StructView::StructView;
  void set_tile(std::uint32_t v) const { u32(L::tile, v); }
  void set_tile_address(std::uint32_t v) const { u32(L::tile_address, v); }
  void set_file_offset(std::uint64_t v) const { u64(L::file_offset, v); }
  void set_size(std::uint64_t v) const { u64(L::size_bytes, v); }
};

struct BindingBuilder : StructView<layout::Binding> {
  using StructView::StructView;
  void set_name(std::string_view v) const { text(L::name, v); }
  void set_dtype(std::string_view v) const { text(L::dtype, v); }
  U32ListBuilder init_shape(std::size_t n) const { return u32_list(L::shape, n); }
  StructListBuilder<RegionSliceBuilder> init_slices(std::size_t n) const {
    return list<RegionSliceBuilder>(L::slices, n);
  }
};

struct HostPageBuilder : StructView<layout::HostPage> {
  using StructView::StructView;
  void set_index(std::uint32_t v) const { u32(L::index, v); }
  void set_size(std::uint64_t v) const { u64(L::size_bytes, v); }
};

struct HostSliceBuilder : StructView<layout::HostSlice> {
  using StructView::StructView;
  void set_page(std::uint32_t v) const { u32(L::page, v); }
  void set_page_offset(std::uint64_t v) const { u64(L::page_offset, v); }
  void set_file_offset(std::uint64_t v) const { u64(L::file_offset, v); }
  void set_size(std::uint64_t v) const { u64(L::size_bytes, v); }
};

struct HostCallBuilder : StructView<layout::HostCall> {
  using StructView::StructView;
  void set_name(std::string_view v) const { text(L::name, v); }
  void set_command(std::uint32_t v) const { u32(L::command, v); }
  void set_phases(std::uint32_t v) const { u32(L::phases, v); }
  // The XOR must match the schema's default, or readers see a wrong count. Passing 1 stores 0 and
  // passing 0 stores 1, so an explicit zero stays distinct from an unset field.
  void set_invocations(std::uint32_t v) const { u32(L::invocations, v ^ L::invocations_default); }
  // Here n counts the batches, not the slices; init_inputs() takes the slice count.
  U32ListBuilder init_input_batch_ends(std::size_t n) const { return u32_list(L::input_batch_ends, n); }
  U32ListBuilder init_output_batch_ends(std::size_t n) const { return u32_list(L::output_batch_ends, n); }
  StructListBuilder<HostSliceBuilder> init_inputs(std::size_t n) const { return list<HostSliceBuilder>(L::inputs, n); }
  StructListBuilder<HostSliceBuilder> init_outputs(std::size_t n) const {
    return list<HostSliceBuilder>(L::outputs, n);
  }
};

struct HostExchangeBuilder : StructView<layout::HostExchange> {
  using StructView::StructView;
  void set_startup_mark(std::uint32_t v) const { u32(L::startup_mark, v); }
  void set_command_page(std::uint32_t v) const { u32(L::command_page, v); }
  void set_command_offset(std::uint64_t v) const { u64(L::command_offset, v); }
  StructListBuilder<HostPageBuilder> init_pages(std::size_t n) const { return list<HostPageBuilder>(L::pages, n); }
  // Entries are page index values, so with pages numbered 1 and 2 the list {2, 1} is valid and 3
  // is not.
  U32ListBuilder init_attach_order(std::size_t n) const { return u32_list(L::attach_order, n); }
  StructListBuilder<HostCallBuilder> init_calls(std::size_t n) const { return list<HostCallBuilder>(L::calls, n); }
};

struct EntryPointBuilder : StructView<layout::EntryPoint> {
  using StructView::StructView;
  void set_name(std::string_view v) const { text(L::name, v); }
  void set_command(std::uint32_t v) const { u32(L::command, v); }
  void set_external_syncs(std::uint32_t v) const { u32(L::external_syncs, v); }
};

struct DeviceConfigWriteBuilder : StructView<layout::DeviceConfigWrite> {
  using StructView::StructView;
  void set_offset(std::uint32_t v) const { u32(L::offset, v); }
  void set_value(std::uint32_t v) const { u32(L::value, v); }
};

// Entry point for building a package. Inputs, outputs and weights share one element type and
// differ only in the pointer they hang from; validation treats their names as one namespace, so a
// name may not recur across the three lists.
struct ApplicationBuilder : StructView<layout::Application> {
  using StructView::StructView;
  // The message's root.
  static ApplicationBuilder init_root(MessageBuilder& message) { return ApplicationBuilder(message.init_root(size)); }
  void set_schema_version(std::uint32_t v) const { u32(L::schema_version, v); }
  void set_compiler_version(std::string_view v) const { text(L::compiler_version, v); }
  void set_target(std::string_view v) const { text(L::target, v); }
  void set_tile_memory_base(std::uint32_t v) const { u32(L::tile_memory_base, v); }
  void set_tile_memory_size(std::uint32_t v) const { u32(L::tile_memory_size, v); }
  StructListBuilder<TileImageBuilder> init_tiles(std::size_t n) const { return list<TileImageBuilder>(L::tiles, n); }
  StructListBuilder<BindingBuilder> init_inputs(std::size_t n) const { return list<BindingBuilder>(L::inputs, n); }
  StructListBuilder<BindingBuilder> init_outputs(std::size_t n) const { return list<BindingBuilder>(L::outputs, n); }
  StructListBuilder<BindingBuilder> init_weights(std::size_t n) const { return list<BindingBuilder>(L::weights, n); }
  // A single child struct rather than a list, so it takes no count.
  HostExchangeBuilder init_host_exchange() const { return child<HostExchangeBuilder>(L::host_exchange); }
  StructListBuilder<EntryPointBuilder> init_entry_points(std::size_t n) const {
    return list<EntryPointBuilder>(L::entry_points, n);
  }
  StructListBuilder<DeviceConfigWriteBuilder> init_device_config_writes(std::size_t n) const {
    return list<DeviceConfigWriteBuilder>(L::device_config_writes, n);
  }
};

}  // namespace brelvane::wire
