/*
 * Collects an output binding's bytes from tile memory into one buffer and decodes that buffer into
 * typed elements. The constructor sizes the buffer from the binding's slices, gather fills it one
 * slice at a time, and values reads whatever has been filled so far. A slice given to gather must
 * be one of those the view was built from, since the buffer is sized for these alone. The view
 * keeps a pointer to the binding, which must outlive it.
 */
#include "inspect/host_view.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace brelvane {

ElementType element_type(std::string_view dtype) {
  using Kind = ElementType::Kind;
  static constexpr std::array<std::pair<std::string_view, ElementType>, 10> types = {{
      {"u8", {1, Kind::Unsigned}},
      {"u16", {2, Kind::Unsigned}},
      {"u32", {4, Kind::Unsigned}},
      {"u64", {8, Kind::Unsigned}},
      {"i8", {1, Kind::Signed}},
      {"i16", {2, Kind::Signed}},
      {"i32", {4, Kind::Signed}},
      {"i64", {8, Kind::Signed}},
      {"f32", {4, Kind::Float}},
      {"f64", {8, Kind::Float}},
  }};
  const auto* found = std::ranges::find(types, dtype, &std::pair<std::string_view, ElementType>::first);
  return found == types.end() ? ElementType{1, Kind::Unsigned} : found->second;
}

Element element_of(std::uint64_t bits, ElementType type) {
  const unsigned width = static_cast<unsigned>(type.size * 8);
  switch (type.kind) {
    case ElementType::Kind::Unsigned:
      return bits;
    case ElementType::Kind::Signed:
      // Shifted up and back so that the element's sign bit fills the upper bits.
      return width == 64 ? static_cast<std::int64_t>(bits)
                         : static_cast<std::int64_t>(bits << (64 - width)) >> (64 - width);
    case ElementType::Kind::Float:
      return width == 32 ? double{std::bit_cast<float>(static_cast<std::uint32_t>(bits))} : std::bit_cast<double>(bits);
  }
  std::unreachable();
}

namespace {

// How many bytes of the binding a slice reaches, at most `binding_bytes_shown`.
std::uint64_t shown_size(const RegionSlice& slice) {
  // Tested first because the subtraction below is unsigned and would wrap. With the limit at 4096,
  // offset 4000 and size 200 give 96.
  if (slice.file_offset >= binding_bytes_shown) return 0;
  return std::min(slice.size, binding_bytes_shown - slice.file_offset);
}

}  // namespace

BindingView::BindingView(const Binding& binding) : binding_(&binding) {
  std::uint64_t size = 0;
  for (const RegionSlice& slice : binding.slices) {
    // A slice showing nothing is skipped, so its offset alone cannot lengthen the buffer.
    if (shown_size(slice) > 0) size = std::max(size, slice.file_offset + shown_size(slice));
  }
  bytes_.resize(size);
}

void BindingView::gather(const RegionSlice& slice, const TileModel& model) {
  const std::uint64_t size = shown_size(slice);
  for (std::uint64_t i = 0; i < size; ++i) {
    // Summed in 64 bits so that running past the 32-bit range ends the loop instead of wrapping to
    // low addresses.
    const std::uint64_t address = std::uint64_t{slice.tile_address} + i;
    if (address > UINT32_MAX) break;
    bytes_[slice.file_offset + i] = model.byte_at(static_cast<std::uint32_t>(address));
  }
}

OutputValues BindingView::values() const {
  OutputValues output{binding_->name, binding_->dtype, {}};
  const ElementType type = element_type(binding_->dtype);
  // Trailing bytes short of a whole element are dropped: 10 bytes of u32 give two values.
  for (std::size_t at = 0; at + type.size <= bytes_.size(); at += type.size) {
    std::uint64_t bits = 0;
    bool set = true;
    // One unset byte makes the whole element unset.
    for (std::size_t b = 0; b < type.size && set; ++b) {
      set = bytes_[at + b].has_value();
      if (set) bits |= std::uint64_t{*bytes_[at + b]} << (8 * b);
    }
    output.values.push_back(set ? element_of(bits, type) : Element{Unset{}});
  }
  return output;
}

}  // namespace brelvane
