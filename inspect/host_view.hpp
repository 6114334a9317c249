#pragma once
// The host's view of a package's output bindings after a run: each binding's bytes gathered from
// its slices in the tiles' final memory, then read element by element as its dtype says. Values
// are typed (unsigned, signed or floating point, or unset where a byte was not set), so that the
// reports choose how to show them: a NaN or an infinity stays a float here, never a stand-in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "inspect/tile_model.hpp"
#include "package/application.hpp"

namespace brelvane {

// How many bytes of one binding the host view reads: enough for any value a person reads, and a
// bound on what a package's slices can make it gather.
inline constexpr std::uint64_t binding_bytes_shown = 4096;

struct ElementType {
  std::size_t size;
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
};

// The element type of a dtype name; a dtype the view does not know is read byte by byte (u8).
ElementType element_type(std::string_view dtype);

struct Unset {
  bool operator==(const Unset&) const = default;
};
// One element: unset, or its value as its dtype reads it.
using Element = std::variant<Unset, std::uint64_t, std::int64_t, double>;

// The element of `type` whose little-endian bits are `bits` (the low `type.size` bytes).
Element element_of(std::uint64_t bits, ElementType type);

struct OutputValues {
  std::string name;
  std::string dtype;
  std::vector<Element> values;
};

// The bytes of one output binding as the host gathers them, at most `binding_bytes_shown`; every
// byte a slice covers starts unset, so that a slice of a tile that did not run reads so.
class BindingView {
 public:
  explicit BindingView(const Binding& binding);
  // Reads the bytes of `slice` from the model's final memory of the slice's tile.
  void gather(const RegionSlice& slice, const TileModel& model);
  OutputValues values() const;

 private:
  const Binding* binding_;
  std::vector<std::optional<std::uint8_t>> bytes_;
};

}  // namespace brelvane
