#pragma once
// TileCode: the growing buffer of instruction words in which one tile's generated program is
// assembled, one append operation per instruction form. The buffer does not know where it will be
// placed; every address-dependent choice goes through `address` with the caller's base.
// Also CodegenError, the one error type of the code generator, and `symbol`, the lookup of a
// runtime routine by name.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exchange/encode.hpp"
#include "support/error_text.hpp"

namespace brelvane {

// Runtime routine names to tile addresses; ordered, and searchable by string_view.
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

class CodegenError {
 public:
  enum class Kind { Exchange, Invalid };

  // Every encoder failure passes through the buffer as `Exchange`.
  CodegenError(ExchangeError error) : value_(error) {}  // NOLINT: converts implicitly

  Kind kind() const {
    return std::visit([](const auto& v) { return kind_of(v); }, value_);
  }
  const ExchangeError* exchange() const { return std::get_if<ExchangeError>(&value_); }
  // The text of `Invalid`, without its prefix; empty for `Exchange`.
  std::string_view text() const;

  std::string message() const;
  // `Exchange` reports the encoder's error as its cause; `Invalid` has none.
  std::vector<std::string> causes() const;

  friend CodegenError invalid(std::string text);

 private:
  struct InvalidTag {};
  using InvalidText = ErrorText<InvalidTag>;
  explicit CodegenError(InvalidText text) : value_(std::move(text)) {}

  // The kind of each payload type: a type without one does not compile.
  static constexpr Kind kind_of(const ExchangeError&) { return Kind::Exchange; }
  static constexpr Kind kind_of(const InvalidText&) { return Kind::Invalid; }

  std::variant<ExchangeError, InvalidText> value_;
};

// A malformed program or a failed lookup: "invalid tile program: " and the text.
CodegenError invalid(std::string text);

// The address stored under exactly `name`, or "missing runtime symbol {}".
std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols, std::string_view name);

struct TileCode {
  using Result = std::expected<void, CodegenError>;

  // Word i will lie at base + 4 * i.
  std::vector<std::uint32_t> words;

  // Appends the word unchecked.
  void instruction(std::uint32_t word) { words.push_back(word); }

  Result put_special(std::uint8_t special, std::uint8_t reg);
  Result add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
  Result brz(std::uint8_t reg, std::uint32_t target);
  // The target comes first here, unlike the encoder.
  Result call(std::uint32_t target, std::uint8_t return_register);
  // setzi of register 0 and a branch to it: register 0 does not survive a jump.
  Result jump(std::uint32_t target);
  Result ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
  Result st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
  // Loads any 32-bit constant: one word below 0x100000, otherwise setzi of the upper 20 bits,
  // a shift left by 12 and an add of the lower 12 bits.
  Result setzi(std::uint8_t reg, std::uint32_t immediate);

  // The tile address of the next word when word 0 lies at `base`.
  std::expected<std::uint32_t, CodegenError> address(std::uint32_t base) const;

 private:
  Result append(std::expected<std::uint32_t, ExchangeError> word);
};

}  // namespace brelvane
