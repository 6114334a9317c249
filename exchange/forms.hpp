#pragma once
// The nine IPU21 instruction forms as one table: each form's fixed bits and its operands, every
// operand a field of the word with its position, width and kind. The encoders check and place
// operands by it, the decoder recognises and reads words by it, and the host model executes what
// the decoder reads; no field is spelt anywhere else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brelvane {

enum class InstructionForm : std::uint8_t { Br, Setzi, Put, Add, Brz, Shl, Call, Ld32, St32 };

enum class OperandKind : std::uint8_t {
  Register,  // a register number, 0-15
  Unsigned,  // an unsigned immediate as wide as its field
  Signed,    // a two's-complement immediate as wide as its field
  Target,    // an absolute byte address, a multiple of 4, held as its word address
};

struct OperandField {
  OperandKind kind;
  std::uint8_t shift;
  std::uint8_t width;
  bool hex;  // the disassembler shows the value in hexadecimal

  constexpr std::uint32_t mask() const { return ((std::uint32_t{1} << width) - 1) << shift; }

  constexpr bool fits(std::int64_t value) const {
    const std::int64_t span = std::int64_t{1} << width;
    switch (kind) {
      case OperandKind::Register:
      case OperandKind::Unsigned:
        return value >= 0 && value < span;
      case OperandKind::Signed:
        return value >= -span / 2 && value < span / 2;
      case OperandKind::Target:
        return value >= 0 && value % 4 == 0 && value / 4 < span;
    }
    return false;
  }

  // The value in its field; only for values that fit.
  constexpr std::uint32_t place(std::int64_t value) const {
    const std::int64_t raw = kind == OperandKind::Target ? value / 4 : value;
    return (static_cast<std::uint32_t>(raw) << shift) & mask();
  }

  constexpr std::int64_t read(std::uint32_t word) const {
    const std::uint32_t raw = (word & mask()) >> shift;
    switch (kind) {
      case OperandKind::Signed: {
        const std::int64_t span = std::int64_t{1} << width;
        return raw >= span / 2 ? std::int64_t{raw} - span : std::int64_t{raw};
      }
      case OperandKind::Target:
        return std::int64_t{raw} * 4;
      default:
        return raw;
    }
  }
};

inline constexpr std::size_t max_operands = 4;

// One form. Operands are listed in assembly order ("ld32 $dst, $base, $delta, offset"); `text`
// names the operand that does not fit in the encoder's error, `immediate_text` the immediate where
// the form tells it from the registers.
struct FormLayout {
  InstructionForm form;
  std::string_view mnemonic;
  std::uint32_t fixed;
  std::uint8_t count;
  std::array<OperandField, max_operands> operands;
  std::string_view text;
  std::string_view immediate_text;

  constexpr std::span<const OperandField> fields() const { return std::span(operands).first(count); }

  constexpr std::uint32_t variable_bits() const {
    std::uint32_t bits = 0;
    for (const OperandField& field : fields()) bits |= field.mask();
    return bits;
  }

  // Every word whose fixed bits are the form's is one of its instructions: each field value in
  // range encodes, so no word of the form fails to encode back to itself.
  constexpr bool matches(std::uint32_t word) const { return (word & ~variable_bits()) == fixed; }
};

namespace form_fields {
inline constexpr OperandField first{OperandKind::Register, 20, 4, false};   // bits 23-20
inline constexpr OperandField second{OperandKind::Register, 16, 4, false};  // bits 19-16
inline constexpr OperandField third{OperandKind::Register, 12, 4, false};   // bits 15-12
inline constexpr OperandField target{OperandKind::Target, 0, 19, true};     // bits 18-0; bit 19 stays 0
inline constexpr OperandField offset{OperandKind::Unsigned, 0, 12, false};  // bits 11-0
}  // namespace form_fields

// Indexed by InstructionForm. In add and shl the first register field holds the source and the
// second the destination; ld32 and st32 hold the base first and the loaded or stored register second.
inline constexpr std::array<FormLayout, 9> instruction_forms = {{
    {InstructionForm::Br, "br", 0x43000000, 1, {form_fields::first}, "branch register", "branch register"},
    {InstructionForm::Setzi,
     "setzi",
     0x19000000,
     2,
     {form_fields::first, OperandField{OperandKind::Unsigned, 0, 20, true}},
     "setzi operand",
     "setzi operand"},
    // Bits 15-12 hold 8, which tells put from br; every special-register number encodes.
    {InstructionForm::Put,
     "put",
     0x43008000,
     2,
     {OperandField{OperandKind::Unsigned, 0, 8, false}, form_fields::first},
     "put source register",
     "put source register"},
    {InstructionForm::Add,
     "add",
     0x22000000,
     3,
     {form_fields::second, form_fields::first, OperandField{OperandKind::Signed, 0, 16, false}},
     "add register operand",
     "add immediate operand"},
    {InstructionForm::Brz,
     "brz",
     0x13000000,
     2,
     {form_fields::first, form_fields::target},
     "brz operand",
     "brz operand"},
    {InstructionForm::Shl,
     "shl",
     0x4200A000,
     3,
     {form_fields::second, form_fields::first, form_fields::offset},
     "shift-left operand",
     "shift-left operand"},
    {InstructionForm::Call,
     "call",
     0x18000000,
     2,
     {form_fields::first, form_fields::target},
     "call operand",
     "call operand"},
    {InstructionForm::Ld32,
     "ld32",
     0x01000000,
     4,
     {form_fields::second, form_fields::first, form_fields::third, form_fields::offset},
     "ld32 operand",
     "ld32 operand"},
    {InstructionForm::St32,
     "st32",
     0x4F000000,
     4,
     {form_fields::second, form_fields::first, form_fields::third, form_fields::offset},
     "st32 operand",
     "st32 operand"},
}};

constexpr const FormLayout& form_layout(InstructionForm form) {
  return instruction_forms[static_cast<std::size_t>(form)];
}

// Whether a form writes its first register operand: setzi, call and the destination of add, shl
// and ld32. Every other register operand of a form is one it reads.
constexpr bool writes_first_register(InstructionForm form) {
  switch (form) {
    case InstructionForm::Setzi:
    case InstructionForm::Add:
    case InstructionForm::Shl:
    case InstructionForm::Call:
    case InstructionForm::Ld32:
      return true;
    default:
      return false;
  }
}

}  // namespace brelvane
