#pragma once
// The nine IPU21 instruction forms as one table: each form's mnemonic, fixed bits and operands in
// assembly order, every operand a field of the word with its position, width and kind, and the
// operand a relocation may fill. The encoders check and place operands by it, the decoder
// recognises and reads words by it, the host model executes what the decoder reads, and the
// stand-in assembler parses each instruction by walking its form's operands; no field or
// mnemonic is spelt anywhere else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brelvane {

enum class InstructionForm : std::uint8_t { Br, Setzi, Put, Add, Brz, Shl, Call, Ld32, St32 };

enum class OperandKind : std::uint8_t {
  Register,  // a register number, 0-15
  Special,   // a special-register number, as wide as its field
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
      case OperandKind::Special:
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

// The operands' values of one instruction in assembly order ("ld32 $dst, $base, $delta, offset"),
// the order in which a form lists its operands; not the order of their fields in the word.
using AssemblyOperands = std::array<std::int64_t, max_operands>;

// One instruction: the one shape of its operands that the encoder takes and the decoder returns.
// A register is its number, a target its byte address.
struct Instruction {
  InstructionForm form;
  AssemblyOperands operands{};

  constexpr bool operator==(const Instruction&) const = default;
};

// One form. Operands are listed in assembly order; `text` names the operand that does not fit in
// the encoder's error, `immediate_text` the immediate where the form tells it from the registers.
// `relocated` is the operand (in assembly order) that may name a symbol, whose field a relocation
// fills; a form without one takes only numbers.
struct FormLayout {
  InstructionForm form;
  std::string_view mnemonic;
  std::uint32_t fixed;
  std::uint8_t count;
  std::array<OperandField, max_operands> operands;  // in assembly order
  std::string_view text;
  std::string_view immediate_text;
  std::optional<std::uint8_t> relocated = std::nullopt;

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

// The fields several forms share, named by their bit positions in the word.
namespace form_fields {
inline constexpr OperandField register_23_20{OperandKind::Register, 20, 4, false};
inline constexpr OperandField register_19_16{OperandKind::Register, 16, 4, false};
inline constexpr OperandField register_15_12{OperandKind::Register, 12, 4, false};
inline constexpr OperandField target_18_0{OperandKind::Target, 0, 19, true};  // bit 19 stays 0
inline constexpr OperandField offset_11_0{OperandKind::Unsigned, 0, 12, false};
}  // namespace form_fields

// Indexed by InstructionForm. In add and shl bits 23-20 hold the source and bits 19-16 the
// destination; ld32 and st32 hold the base in bits 23-20 and the loaded or stored register in
// bits 19-16.
inline constexpr std::array<FormLayout, 9> instruction_forms = {{
    {InstructionForm::Br, "br", 0x43000000, 1, {form_fields::register_23_20}, "branch register", "branch register"},
    {InstructionForm::Setzi,
     "setzi",
     0x19000000,
     2,
     {form_fields::register_23_20, OperandField{OperandKind::Unsigned, 0, 20, true}},
     "setzi operand",
     "setzi operand",
     1},
    // Bits 15-12 hold 8, which tells put from br; every special-register number encodes.
    {InstructionForm::Put,
     "put",
     0x43008000,
     2,
     {OperandField{OperandKind::Special, 0, 8, false}, form_fields::register_23_20},
     "put source register",
     "put source register"},
    {InstructionForm::Add,
     "add",
     0x22000000,
     3,
     {form_fields::register_19_16, form_fields::register_23_20, OperandField{OperandKind::Signed, 0, 16, false}},
     "add register operand",
     "add immediate operand"},
    {InstructionForm::Brz,
     "brz",
     0x13000000,
     2,
     {form_fields::register_23_20, form_fields::target_18_0},
     "brz operand",
     "brz operand",
     1},
    {InstructionForm::Shl,
     "shl",
     0x4200A000,
     3,
     {form_fields::register_19_16, form_fields::register_23_20, form_fields::offset_11_0},
     "shift-left operand",
     "shift-left operand"},
    {InstructionForm::Call,
     "call",
     0x18000000,
     2,
     {form_fields::register_23_20, form_fields::target_18_0},
     "call operand",
     "call operand",
     1},
    {InstructionForm::Ld32,
     "ld32",
     0x01000000,
     4,
     {form_fields::register_19_16, form_fields::register_23_20, form_fields::register_15_12, form_fields::offset_11_0},
     "ld32 operand",
     "ld32 operand"},
    {InstructionForm::St32,
     "st32",
     0x4F000000,
     4,
     {form_fields::register_19_16, form_fields::register_23_20, form_fields::register_15_12, form_fields::offset_11_0},
     "st32 operand",
     "st32 operand"},
}};

constexpr const FormLayout& form_layout(InstructionForm form) {
  return instruction_forms[static_cast<std::size_t>(form)];
}

// What the encoder, the decoder and the assembler take for granted of the table.
namespace form_checks {
// Each form sits at its own index, and its operands fit the operand array.
constexpr bool indexed_by_form() {
  for (std::size_t i = 0; i < instruction_forms.size(); ++i) {
    const FormLayout& layout = instruction_forms[i];
    if (static_cast<std::size_t>(layout.form) != i || layout.count > max_operands) return false;
  }
  return true;
}

// No operand's field overlaps the fixed bits or another operand's field, so placing an operand
// that fits changes nothing else in the word.
constexpr bool fields_apart() {
  for (const FormLayout& layout : instruction_forms) {
    std::uint32_t taken = layout.fixed;
    for (const OperandField& field : layout.fields()) {
      if ((taken & field.mask()) != 0) return false;
      taken |= field.mask();
    }
  }
  return true;
}

// Two forms could both claim a word only if their fixed bits agreed wherever both are fixed;
// every pair differs there, so a word is at most one instruction.
constexpr bool no_word_of_two_forms() {
  for (const FormLayout& a : instruction_forms) {
    for (const FormLayout& b : instruction_forms) {
      if (a.form == b.form) continue;
      const std::uint32_t fixed_in_both = ~a.variable_bits() & ~b.variable_bits();
      if (((a.fixed ^ b.fixed) & fixed_in_both) == 0) return false;
    }
  }
  return true;
}

// A relocated operand is an address or an immediate, never a register.
constexpr bool relocated_operands_take_values() {
  for (const FormLayout& layout : instruction_forms) {
    if (!layout.relocated) continue;
    if (*layout.relocated >= layout.count) return false;
    const OperandKind kind = layout.operands[*layout.relocated].kind;
    if (kind != OperandKind::Unsigned && kind != OperandKind::Target) return false;
  }
  return true;
}
}  // namespace form_checks

static_assert(form_checks::indexed_by_form(), "instruction_forms is indexed by InstructionForm");
static_assert(form_checks::fields_apart(), "a form's fields overlap its fixed bits or each other");
static_assert(form_checks::no_word_of_two_forms(), "two forms can claim the same word");
static_assert(form_checks::relocated_operands_take_values(), "a relocation fills a register or no operand");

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
