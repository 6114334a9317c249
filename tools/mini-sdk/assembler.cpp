// The assembler works one line at a time: the line is split into tokens, labels are defined, and
// the one directive or instruction on it appends bytes (and relocations) to the current section.
// An instruction is read and encoded by walking its form in the one table of instruction forms
// (exchange/forms.hpp): the mnemonic, the operands in assembly order and the operand a relocation
// fills; the assembler keeps no list of instructions of its own. Whether a symbol is defined is
// only known at the end of the file, so that check comes last.

#include "tools/mini-sdk/assembler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <map>

#include "exchange/encode.hpp"
#include "support/checked.hpp"

namespace brelvane::minisdk {

// Line and column both count from 1, so a problem at the very start of `a.s` reads `a.s:1:1: ...`.
std::string AsmError::message() const { return fmt::format("{}:{}:{}: {}", file, line, column, text); }

namespace {

// Tile memory is under 1 MiB; this bound only keeps a runaway `.zero` from exhausting the host.
constexpr std::uint32_t max_object_size = 16u << 20;
// The message for a bad alignment spells this number out as 65536, so the two must change
// together.
constexpr std::uint32_t max_alignment = 1u << 16;
// Checked only when a new section is added; at the limit, switching back to an existing section
// still works.
constexpr std::size_t max_sections = 4096;
constexpr std::uint32_t word_size = 4;

// Every message the assembler produces.
namespace text {
// Takes an unsigned char because `std::isprint` is undefined for negative values. An unprintable
// byte is shown in hex, so byte 1 gives `unexpected byte 0x01` and not a raw control character in
// the message.
std::string unexpected_character(unsigned char c) {
  if (std::isprint(c) != 0) return fmt::format("unexpected character '{}'", static_cast<char>(c));
  return fmt::format("unexpected byte 0x{:02x}", c);
}
std::string invalid_number(std::string_view t) { return fmt::format("invalid number '{}'", t); }
std::string number_too_large(std::string_view t) { return fmt::format("number '{}' is too large", t); }
constexpr std::string_view unterminated_string = "unterminated string";
std::string expected(std::string_view what) { return fmt::format("expected {}", what); }
std::string unknown_instruction(std::string_view t) { return fmt::format("unknown instruction '{}'", t); }
std::string unknown_directive(std::string_view t) { return fmt::format("unknown directive '{}'", t); }
std::string invalid_register(std::string_view t) { return fmt::format("invalid register '{}'", t); }
std::string duplicate_label(std::string_view t) { return fmt::format("duplicate label '{}'", t); }
std::string undefined_symbol(std::string_view t) { return fmt::format("undefined symbol '{}'", t); }
constexpr std::string_view special_out_of_range = "special register number out of range";
std::string value_out_of_range(std::string_view directive) {
  return fmt::format("value out of range for {}", directive);
}
constexpr std::string_view addend_out_of_range = "addend out of range";
constexpr std::string_view bad_alignment = "alignment must be a power of two up to 65536";
std::string unknown_flag(char flag) { return fmt::format("unknown section flag '{}'", flag); }
std::string flags_differ(std::string_view name) {
  return fmt::format("section '{}' was declared with other flags", name);
}
std::string holds_no_data(std::string_view name) {
  return fmt::format("zero-initialised section '{}' cannot hold data", name);
}
constexpr std::string_view unaligned_instruction = "instruction is not word-aligned";
constexpr std::string_view object_too_large = "object is too large";
constexpr std::string_view too_many_sections = "too many sections";
}  // namespace text

// A problem at a column of the current line.
struct Problem {
  // Counted from 1. The line number is not known here; `Assembler::run` adds it when it turns the
  // problem into an `AsmError`.
  std::uint32_t column = 0;
  std::string text;
};

template <class T>
using Result = std::expected<T, Problem>;

// The returned `std::unexpected` converts to a `Result` of any type, so parsers with different
// results can all return it directly.
std::unexpected<Problem> fail(std::uint32_t column, std::string message) {
  return std::unexpected(Problem{column, std::move(message)});
}

// A number keeps its sign apart, so that `.quad` can take every 64-bit pattern and -1 alike.
struct Number {
  std::uint64_t magnitude = 0;
  // Both parsers leave this false for zero, so `-0` is plain 0 and passes the checks that refuse
  // negative numbers.
  bool negative = false;
};

enum class Kind { Identifier, Number, Register, String, Comma, Colon, Plus, Minus, End };

// The text is a view into the source, not a copy, so a token is only good while the source is. A
// register's text keeps its `$`, and `number` is set for `Kind::Number` alone.
struct Token {
  Kind kind = Kind::End;
  std::string_view text;  // a string's text excludes its quotes
  std::uint32_t column = 0;
  std::uint64_t number = 0;
};

// The cast matters: the `<cctype>` functions are undefined for a negative char, which a byte above
// 127 can be. Counting `.` as a letter makes `.word` or `.bss.x` one token.
bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Columns count bytes, so a tab moves the column by one.
std::uint32_t column_of(std::size_t index) { return static_cast<std::uint32_t>(index + 1); }

// Reads decimal or `0x` hexadecimal. For `0x1F` the body is `1F`, giving 1 and then 1 * 16 + 15 =
// 31. A leading zero does not mean octal: `010` is ten.
Result<std::uint64_t> parse_number(std::string_view digits, std::uint32_t column) {
  std::uint64_t base = 10;
  std::string_view body = digits;
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    body = digits.substr(2);
  }
  // Reached by a bare `0x`, whose body is empty; without this check it would read as 0.
  if (body.empty()) return fail(column, text::invalid_number(digits));
  std::uint64_t value = 0;
  for (char c : body) {
    std::uint64_t digit = 0;
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      digit = static_cast<std::uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return fail(column, text::invalid_number(digits));
    }
    // Both steps can overflow. 18446744073709551615 still fits in 64 bits, while the same number
    // ending in 6 passes the multiplication and fails at the addition.
    auto scaled = checked_mul(value, base);
    auto next = scaled ? checked_add(*scaled, digit) : std::nullopt;
    if (!next) return fail(column, text::number_too_large(digits));
    value = *next;
  }
  return value;
}

// Splits one line into tokens; a `#` or `;` outside a string starts a comment.
Result<std::vector<Token>> tokenize(std::string_view line) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // Returns the index just past the run of matching characters, which is `start` itself when none
  // match.
  auto take_while = [&](std::size_t start, auto predicate) {
    std::size_t end = start;
    while (end < line.size() && predicate(line[end])) ++end;
    return end;
  };
  while (i < line.size()) {
    const char c = line[i];
    const std::uint32_t column = column_of(i);
    // Lines are split at `\n` alone, so a file with CRLF line ends leaves a `\r` on each line; it
    // is skipped here as blank.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') break;
    if (is_identifier_start(c)) {
      std::size_t end = take_while(i, is_identifier_char);
      tokens.push_back(Token{Kind::Identifier, line.substr(i, end - i), column});
      i = end;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      // Takes letters as well as digits, so `12ab` is one token that `parse_number` rejects, and
      // not the number 12 followed by a name.
      std::size_t end = take_while(i, is_alnum);
      auto value = parse_number(line.substr(i, end - i), column);
      if (!value) return std::unexpected(value.error());
      tokens.push_back(Token{Kind::Number, line.substr(i, end - i), column, *value});
      i = end;
    } else if (c == '$') {
      // The scan starts after the `$`. A lone `$` still becomes a register token, and
      // `parse_register` rejects it.
      std::size_t end = take_while(i + 1, is_identifier_char);
      tokens.push_back(Token{Kind::Register, line.substr(i, end - i), column});
      i = end;
    } else if (c == '"') {
      // There are no escapes: the next quote ends the string, and a backslash is an ordinary
      // character. Jumping past the closing quote is also what keeps a `#` or `;` inside the
      // string from starting a comment.
      std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return fail(column, std::string(text::unterminated_string));
      tokens.push_back(Token{Kind::String, line.substr(i + 1, close - i - 1), column});
      i = close + 1;
    } else {
      static constexpr std::string_view punctuation = ",:+-";
      // Matched by position to the characters of `punctuation`, so the two lists must keep the
      // same order.
      static constexpr Kind kinds[] = {Kind::Comma, Kind::Colon, Kind::Plus, Kind::Minus};
      std::size_t which = punctuation.find(c);
      if (which == std::string_view::npos)
        return fail(column, text::unexpected_character(static_cast<unsigned char>(c)));
      tokens.push_back(Token{kinds[which], line.substr(i, 1), column});
      ++i;
    }
  }
  // Added to every line, even an empty one, so the list is never empty, which `Cursor::peek`
  // relies on. Its column is one past the end of the line, where an error about a missing operand
  // then points.
  tokens.push_back(Token{Kind::End, {}, column_of(line.size())});
  return tokens;
}

// A reading position over one line's tokens that never moves past the final `End`. It refers to
// the token list without owning it, so the list must outlive the cursor.
class Cursor {
 public:
  explicit Cursor(const std::vector<Token>& tokens) : tokens_(tokens) {}
  // A look beyond the last token yields `End` again, so callers can look ahead without checking
  // the length.
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(position_ + ahead, tokens_.size() - 1)]; }
  // The reference points into the token list, so it stays valid after the cursor moves on.
  const Token& take() {
    const Token& token = peek();
    if (token.kind != Kind::End) ++position_;
    return token;
  }
  bool accept(Kind kind) {
    if (peek().kind != kind) return false;
    take();
    return true;
  }
  // On a mismatch nothing is consumed, and the error points at the token found in place of the
  // expected one.
  Result<void> expect(Kind kind, std::string_view what) {
    if (!accept(kind)) return fail(peek().column, text::expected(what));
    return {};
  }

 private:
  const std::vector<Token>& tokens_;
  std::size_t position_ = 0;
};

// An operand that is either a plain number or a symbol plus an addend.
struct Value {
  // Empty for a plain number. With a symbol, `number` is its addend, which is 0 when none is
  // written.
  std::optional<std::string_view> symbol;
  std::uint32_t symbol_column = 0;
  Number number;  // the value itself, or the symbol's addend
  // Stays 0 for a symbol without an addend. No error uses it then, as an addend of 0 is always in
  // range.
  std::uint32_t number_column = 0;
};

// Accepts an optional minus but no plus. After a minus, a missing number is reported at the token
// that follows it.
Result<Number> parse_signed_number(Cursor& cursor) {
  const bool negative = cursor.accept(Kind::Minus);
  const Token& token = cursor.peek();
  if (token.kind != Kind::Number) return fail(token.column, text::expected("a number"));
  cursor.take();
  return Number{token.number, negative && token.number != 0};
}

// Accepts `name`, `name+4`, `name-4`, `12` and `-12`. One sign is allowed before an addend, so
// `name+-4` is an error.
Result<Value> parse_value(Cursor& cursor) {
  Value value;
  const Token& token = cursor.peek();
  if (token.kind == Kind::Identifier) {
    cursor.take();
    value.symbol = token.text;
    value.symbol_column = token.column;
    // The sign has to be noted before `accept` moves past it.
    const bool minus = cursor.peek().kind == Kind::Minus;
    if (!cursor.accept(Kind::Plus) && !cursor.accept(Kind::Minus)) return value;
    value.number_column = cursor.peek().column;
    if (cursor.peek().kind != Kind::Number) return fail(cursor.peek().column, text::expected("a number"));
    const Token& addend = cursor.take();
    value.number = Number{addend.number, minus && addend.number != 0};
    return value;
  }
  // Tested here, although `parse_signed_number` would also fail, so that the message asks for a
  // value and not only for a number.
  if (token.kind != Kind::Number && token.kind != Kind::Minus) return fail(token.column, text::expected("a value"));
  value.number_column = token.column;
  auto number = parse_signed_number(cursor);
  if (!number) return std::unexpected(number.error());
  value.number = *number;
  return value;
}

// Accepts `$m` followed by decimal digits. Whether the number names an existing register is left
// to the encoder: `$m16` is read here as 16 without complaint.
Result<std::uint8_t> parse_register(Cursor& cursor) {
  const Token& token = cursor.peek();
  if (token.kind != Kind::Register) return fail(token.column, text::expected("a register"));
  cursor.take();
  std::string_view digits = token.text.substr(1);
  // The length test comes first, so that a lone `$` does not read a character that is not there.
  if (digits.size() < 2 || digits[0] != 'm' || !std::all_of(digits.begin() + 1, digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      }))
    return fail(token.column, text::invalid_register(token.text));
  // Numbers beyond a byte saturate, so the encoder reports them like any other register past 15.
  std::uint32_t number = 0;
  // `$m300` goes 3, 30, then 300 cut to 255. Cutting at each step also keeps a long run of digits
  // from overflowing, since no step exceeds 255 * 10 + 9 = 2559.
  for (char c : digits.substr(1))
    number = std::min<std::uint32_t>(number * 10 + static_cast<std::uint32_t>(c - '0'), 255);
  return static_cast<std::uint8_t>(number);
}

// A number as an operand's value. Those beyond 64 bits saturate to a value no field takes, so
// that every out-of-range operand is reported with the encoder's own message.
std::int64_t operand_value(Number n) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Negation happens only for magnitudes up to 2^63 - 1, where it cannot overflow. A magnitude of
  // exactly 2^63 takes the other branch and still gets its exact value, the minimum.
  if (n.negative)
    return n.magnitude > max ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n.magnitude);
  return n.magnitude > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n.magnitude);
}

// The range is that of a signed 32-bit number: 2147483647 is accepted and 2147483648 is not, but
// -2147483648 is.
std::optional<std::int32_t> addend_of(Number n) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (!n.negative) return n.magnitude > max ? std::nullopt : std::optional(static_cast<std::int32_t>(n.magnitude));
  if (n.magnitude > max + 1) return std::nullopt;
  // Negated in 64 bits, because a magnitude of 2^31 has no positive 32-bit form.
  return static_cast<std::int32_t>(-static_cast<std::int64_t>(n.magnitude));
}

// The little-endian bit pattern of a data value `width` bytes wide: unsigned values up to the
// width's maximum and negative values down to its signed minimum.
std::optional<std::uint64_t> data_bits(Number n, std::uint32_t width) {
  const std::uint32_t bits = width * 8;
  // Eight bytes need their own case, since shifting a 64-bit value by 64 is undefined.
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  if (!n.negative) return n.magnitude > mask ? std::nullopt : std::optional(n.magnitude);
  // The limit for one byte is 128, so `.byte -128` is accepted and `.byte -129` is not.
  if (n.magnitude > (std::uint64_t{1} << (bits - 1))) return std::nullopt;
  // Two's complement cut to the width: for -1 in one byte, inverting 1 and adding 1 sets all 64
  // bits, and the mask leaves 0xFF, the same bits as `.byte 255`.
  return (~n.magnitude + 1) & mask;
}

// The relocation that fills an operand's field with a symbol's value: the value itself into an
// immediate of bits 19-0, or its word address into a target of bits 18-0.
constexpr elf::RelocationType relocation_of(const OperandField& field) {
  if (field.kind == OperandKind::Unsigned && field.shift == 0 && field.width == 20)
    return elf::RelocationType::Immediate20;
  if (field.kind == OperandKind::Target && field.shift == 0 && field.width == 19)
    return elf::RelocationType::WordAddress19;
  // `None` means that no relocation can fill this field. The compile-time check below keeps such a
  // field from being a form's relocated operand.
  return elf::RelocationType::None;
}

// Walks the whole table at compile time, so a new form whose relocated operand has an unsupported
// shape stops the build and does not produce relocations of type `None`.
constexpr bool every_relocated_operand_has_a_relocation() {
  for (const FormLayout& layout : instruction_forms) {
    if (layout.relocated && relocation_of(layout.operands[*layout.relocated]) == elf::RelocationType::None)
      return false;
  }
  return true;
}
static_assert(every_relocated_operand_has_a_relocation(), "a form's relocated operand has no relocation type");

// An instruction once read: its operands, and the relocation of an operand that names a symbol,
// whose field stays 0 for the linker to fill.
struct ReadInstruction {
  Instruction instruction;
  // Its offset is still 0 here; `append_field` writes the real one once the instruction's place in
  // the section is known.
  std::optional<Relocation> relocation;
};

struct DataDirective {
  std::string_view name;
  std::uint32_t width;
  elf::RelocationType relocation;
};

// Adding a row is enough for `directive` to accept it. Widths must lie between 1 and 8 bytes:
// `data_bits` works on 64-bit values, and `append` writes no more than eight bytes of `bits`.
constexpr DataDirective data_directives[] = {
    {".byte", 1, elf::RelocationType::Byte},
    {".short", 2, elf::RelocationType::Half},
    {".word", 4, elf::RelocationType::Word},
    {".quad", 8, elf::RelocationType::Quad},
};

// The default comparison goes through the members in order, so the line must stay before the
// column for `finish` to find the earliest use.
struct Location {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  auto operator<=>(const Location&) const = default;
};

// Holds the state of one source file and serves one `run`, because `finish` moves the sections and
// symbols out. Sections and symbols are referred to by index, since the vectors that hold them
// grow while lines are read.
class Assembler {
 public:
  explicit Assembler(std::string_view file) : file_(file) {}

  std::expected<AssembledObject, AsmError> run(std::string_view source) {
    std::size_t start = 0;
    // With `<=`, an empty source still counts as one line, and a source ending in `\n` gets a
    // last, empty line. Setting `start` to one past the end stops the loop.
    while (start <= source.size()) {
      std::size_t end = std::min(source.find('\n', start), source.size());
      // Incremented before the line is read, so that errors and recorded symbol uses both see
      // lines counted from 1.
      ++line_;
      auto done = assemble_line(source.substr(start, end - start));
      if (!done) return std::unexpected(error_at(Location{line_, done.error().column}, done.error().text));
      start = end + 1;
    }
    return finish();
  }

 private:
  AsmError error_at(Location where, std::string message) const {
    return AsmError{std::string(file_), where.line, where.column, std::move(message)};
  }

  // The first problem on a line ends the whole assembly, so bytes appended before it was found
  // never reach a caller.
  Result<void> assemble_line(std::string_view line) {
    auto tokens = tokenize(line);
    if (!tokens) return std::unexpected(tokens.error());
    Cursor cursor(*tokens);
    // Looking two tokens ahead tells a label from an instruction. Several labels may share a line,
    // as in `a: b: .word 1`, and both then get the same offset.
    while (cursor.peek().kind == Kind::Identifier && cursor.peek(1).kind == Kind::Colon) {
      if (auto done = define_label(cursor.take()); !done) return done;
      cursor.take();
    }
    if (cursor.peek().kind == Kind::End) return {};
    const Token& head = cursor.take();
    if (head.kind != Kind::Identifier) return fail(head.column, text::expected("an instruction or directive"));
    auto done = head.text.starts_with('.') ? directive(head, cursor) : instruction(head, cursor);
    if (!done) return done;
    // Rejects leftovers such as the `foo` in `.text foo`.
    return cursor.expect(Kind::End, "end of line");
  }

  // --- symbols ---------------------------------------------------------------------------------

  std::size_t symbol(std::string_view name) {
    auto found = symbol_index_.find(name);
    if (found != symbol_index_.end()) return found->second;
    object_.symbols.push_back(Symbol{std::string(name), Binding::Local, std::nullopt, 0});
    // Must grow together with `object_.symbols`, as one index serves both.
    first_use_.emplace_back();
    symbol_index_.emplace(std::string(name), object_.symbols.size() - 1);
    return object_.symbols.size() - 1;
  }

  // Only operands come through here. Labels and binding directives call `symbol` directly, so a
  // name that is merely declared does not count as used.
  std::size_t use_symbol(std::string_view name, std::uint32_t column) {
    std::size_t index = symbol(name);
    if (!first_use_[index]) first_use_[index] = Location{line_, column};
    return index;
  }

  Result<void> define_label(const Token& label) {
    auto section = current_section();
    if (!section) return std::unexpected(section.error());
    // The symbol may already exist from an earlier use or declaration; that is how forward
    // references work. Only a section set on it marks it as defined.
    std::size_t index = symbol(label.text);
    Symbol& entry = object_.symbols[index];
    if (entry.section) return fail(label.column, text::duplicate_label(label.text));
    entry.section = *section;
    // Taken from `size` and not from the bytes, which a zero-initialised section does not have.
    // The offset precedes anything later on the line: with 6 bytes in the section, `a: .align 8`
    // puts `a` at 6, not 8.
    entry.value = object_.sections[*section].size;
    return {};
  }

  std::expected<AssembledObject, AsmError> finish() {
    // Every symbol operand must name a label of this file or a symbol declared global or weak.
    std::optional<std::pair<Location, std::size_t>> first_undefined;
    for (std::size_t i = 0; i < object_.symbols.size(); ++i) {
      const Symbol& entry = object_.symbols[i];
      if (entry.section || entry.binding != Binding::Local || !first_use_[i]) continue;
      // Symbols are in order of first mention, which need not be order of use. After `.local b`, a
      // use of `a` and then a use of `b`, `b` comes first in the list but the error must name `a`.
      if (!first_undefined || *first_use_[i] < first_undefined->first) first_undefined = {{*first_use_[i]}, i};
    }
    if (first_undefined)
      return std::unexpected(
          error_at(first_undefined->first, text::undefined_symbol(object_.symbols[first_undefined->second].name)));

    // A `.local` name that is never defined nor used has nothing to say in the object.
    AssembledObject result;
    result.sections = std::move(object_.sections);
    // Maps old indices to new ones. If the second of three symbols is dropped, the map holds 0, 0,
    // 1. The dropped one's 0 is never read: a relocation's symbol counts as used, and a used local
    // symbol without a definition was reported above.
    std::vector<std::size_t> renumbered(object_.symbols.size());
    for (std::size_t i = 0; i < object_.symbols.size(); ++i) {
      Symbol& entry = object_.symbols[i];
      // Undefined global and weak symbols are kept, for the linker to resolve.
      if (!entry.section && entry.binding == Binding::Local) continue;
      renumbered[i] = result.symbols.size();
      result.symbols.push_back(std::move(entry));
    }
    for (Section& section : result.sections)
      for (Relocation& relocation : section.relocations) relocation.symbol = renumbered[relocation.symbol];
    return result;
  }

  // --- sections --------------------------------------------------------------------------------

  // Code before any section directive goes to `.text`.
  Result<std::size_t> current_section() {
    if (!current_) {
      // Column 0 never reaches a message: with no section selected yet the list is empty, so
      // neither a flag conflict nor the section limit can occur.
      if (auto done = select_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0); !done)
        return std::unexpected(done.error());
    }
    return *current_;
  }

  // Makes the named section current, adding it if it is new. Empty `flags` means that none were
  // stated, so an existing section is accepted whatever its flags. The type is not compared
  // because each caller derives it from the name.
  Result<void> select_section(std::string_view name, std::uint32_t type, std::optional<std::uint32_t> flags,
                              std::uint32_t column) {
    auto& sections = object_.sections;
    auto found = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.name == name; });
    if (found != sections.end()) {
      if (flags && *flags != found->flags) return fail(column, text::flags_differ(name));
      current_ = static_cast<std::size_t>(found - sections.begin());
      return {};
    }
    if (sections.size() >= max_sections) return fail(column, std::string(text::too_many_sections));
    Section section;
    section.name = std::string(name);
    section.type = type;
    section.flags = flags.value_or(0);
    // Executable sections start word-aligned; the others start at 1 and are raised by `.align` or
    // by an instruction.
    section.alignment = (section.flags & SHF_EXECINSTR) != 0 ? word_size : 1;
    sections.push_back(std::move(section));
    current_ = sections.size() - 1;
    return {};
  }

  // Appends `count` bytes (zero, or the low bytes of `bits`) to the current section.
  Result<void> append(std::uint32_t column, std::uint64_t count, std::uint64_t bits = 0, bool is_data = true) {
    auto index = current_section();
    if (!index) return std::unexpected(index.error());
    Section& section = object_.sections[*index];
    // `.zero` and `.align` pass `is_data` as false, which lets them reserve room in a
    // zero-initialised section.
    if (is_data && section.type == SHT_NOBITS) return fail(column, text::holds_no_data(section.name));
    // `.zero` can ask for any 64-bit count, so the sum is checked for overflow as well as against
    // the limit, and before anything is resized. Past this point the count fits in 32 bits.
    auto grown = checked_add(total_size_, count);
    if (!grown || *grown > max_object_size) return fail(column, std::string(text::object_too_large));
    total_size_ = *grown;
    section.size += static_cast<std::uint32_t>(count);
    // A zero-initialised section only grows in size, though its size still counts towards the
    // total.
    if (section.type == SHT_NOBITS) return {};
    const std::size_t first = section.bytes.size();
    section.bytes.resize(first + count);
    // Little-endian: 0x1234 in two bytes is stored as 34 12. The bound of 8 keeps the shift below
    // 64 bits; bytes past it keep the zero that `resize` gave them.
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 8); ++i)
      section.bytes[first + i] = static_cast<std::byte>((bits >> (8 * i)) & 0xFF);
    return {};
  }

  // Appends a field that holds `bits`, or 0 and a relocation when `relocation` is set.
  Result<void> append_field(std::uint32_t column, std::uint32_t width, std::uint64_t bits,
                            const std::optional<Relocation>& relocation) {
    // Read before `append` moves the end of the section. Callers must have called
    // `current_section` first, since `current_` is dereferenced here unchecked.
    const std::uint32_t offset = object_.sections[*current_].size;
    if (auto done = append(column, width, bits); !done) return done;
    if (relocation) {
      object_.sections[*current_].relocations.push_back(
          Relocation{offset, relocation->symbol, relocation->type, relocation->addend});
    }
    return {};
  }

  // The relocation a symbol operand asks for, checked before anything is appended.
  Result<std::optional<Relocation>> symbol_operand(const Value& value, elf::RelocationType type) {
    // An empty relocation is a success: it tells the caller that the operand is a plain number to
    // be encoded directly.
    if (!value.symbol) return std::optional<Relocation>();
    auto addend = addend_of(value.number);
    if (!addend) return fail(value.number_column, std::string(text::addend_out_of_range));
    return std::optional(Relocation{0, use_symbol(*value.symbol, value.symbol_column), type, *addend});
  }

  // --- directives ------------------------------------------------------------------------------

  Result<void> directive(const Token& head, Cursor& cursor) {
    const std::string_view name = head.text;
    if (name == ".text") return select_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, head.column);
    if (name == ".data") return select_section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, head.column);
    if (name == ".bss") return select_section(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, head.column);
    if (name == ".section") return section_directive(cursor);
    if (name == ".globl") return binding_directive(cursor, Binding::Global);
    if (name == ".weak") return binding_directive(cursor, Binding::Weak);
    if (name == ".local") return binding_directive(cursor, Binding::Local);
    if (name == ".align") return align_directive(cursor);
    if (name == ".zero") {
      // Noted before parsing, so that an error about a negative count points at its minus sign.
      const std::uint32_t column = cursor.peek().column;
      auto count = parse_signed_number(cursor);
      if (!count) return std::unexpected(count.error());
      if (count->negative) return fail(column, text::expected("a byte count"));
      return append(column, count->magnitude, 0, false);
    }
    for (const DataDirective& data : data_directives) {
      if (name == data.name) return data_directive(cursor, data);
    }
    return fail(head.column, text::unknown_directive(name));
  }

  Result<void> section_directive(Cursor& cursor) {
    const Token& name = cursor.peek();
    if (name.kind != Kind::Identifier) return fail(name.column, text::expected("a section name"));
    cursor.take();
    // Left empty when no flags string follows, which matches an existing section with any flags.
    // An empty string `""` instead states flags of 0, which must match.
    std::optional<std::uint32_t> flags;
    if (cursor.accept(Kind::Comma)) {
      const Token& letters = cursor.peek();
      if (letters.kind != Kind::String) return fail(letters.column, text::expected("a flags string"));
      cursor.take();
      flags = 0;
      for (std::size_t i = 0; i < letters.text.size(); ++i) {
        switch (letters.text[i]) {
          case 'a':
            *flags |= SHF_ALLOC;
            break;
          case 'x':
            *flags |= SHF_EXECINSTR;
            break;
          case 'w':
            *flags |= SHF_WRITE;
            break;
          default:
            // The string's column is that of its opening quote. For `"ab"` at column 15, the `b`
            // has index 1 and is reported at 15 + 1 + 1 = 17.
            return fail(letters.column + 1 + static_cast<std::uint32_t>(i), text::unknown_flag(letters.text[i]));
        }
      }
    }
    // As with `.bss`, a section named `.bss` or `.bss.*` takes no file space.
    const bool zero = name.text == ".bss" || name.text.starts_with(".bss.");
    return select_section(name.text, zero ? SHT_NOBITS : SHT_PROGBITS, flags, name.column);
  }

  Result<void> binding_directive(Cursor& cursor, Binding binding) {
    // At least one name is required, and another after every comma, so `.globl a,` is an error.
    do {
      const Token& name = cursor.peek();
      if (name.kind != Kind::Identifier) return fail(name.column, text::expected("a symbol name"));
      cursor.take();
      // This works before or after the label, and the last directive wins, because defining a
      // label leaves the binding alone.
      object_.symbols[symbol(name.text)].binding = binding;
    } while (cursor.accept(Kind::Comma));
    return {};
  }

  Result<void> align_directive(Cursor& cursor) {
    const std::uint32_t column = cursor.peek().column;
    auto alignment = parse_signed_number(cursor);
    if (!alignment) return std::unexpected(alignment.error());
    const std::uint64_t value = alignment->magnitude;
    // A power of two shares no bits with the number below it: 8 & 7 is 0, while 6 & 5 is 4. Zero
    // would pass that test, so it is refused separately, which also avoids dividing by it below.
    if (alignment->negative || value == 0 || value > max_alignment || (value & (value - 1)) != 0)
      return fail(column, std::string(text::bad_alignment));
    auto index = current_section();
    if (!index) return std::unexpected(index.error());
    Section& section = object_.sections[*index];
    // Padding only aligns offsets within the section, so the section itself must be aligned at
    // least as strictly. A smaller `.align` never lowers it.
    section.alignment = std::max(section.alignment, static_cast<std::uint32_t>(value));
    // With 6 bytes in the section and an alignment of 4, this is (4 - 2) % 4 = 2. The outer
    // remainder turns a full 4 into 0 when the offset is already aligned.
    const std::uint32_t padding = static_cast<std::uint32_t>((value - section.size % value) % value);
    return append(column, padding, 0, false);
  }

  Result<void> data_directive(Cursor& cursor, const DataDirective& data) {
    do {
      auto value = parse_value(cursor);
      if (!value) return std::unexpected(value.error());
      auto relocation = symbol_operand(*value, data.relocation);
      if (!relocation) return std::unexpected(relocation.error());
      std::uint64_t bits = 0;
      if (!*relocation) {
        auto encoded = data_bits(value->number, data.width);
        if (!encoded) return fail(value->number_column, text::value_out_of_range(data.name));
        bits = *encoded;
      }
      // A data directive may be the first thing in a file; this selects `.text` before
      // `append_field` needs a current section.
      if (auto section = current_section(); !section) return std::unexpected(section.error());
      const std::uint32_t column = value->symbol ? value->symbol_column : value->number_column;
      if (auto done = append_field(column, data.width, bits, *relocation); !done) return done;
    } while (cursor.accept(Kind::Comma));
    return {};
  }

  // --- instructions ----------------------------------------------------------------------------

  Result<void> instruction(const Token& head, Cursor& cursor) {
    const auto* layout = std::ranges::find(instruction_forms, head.text, &FormLayout::mnemonic);
    if (layout == instruction_forms.end()) return fail(head.column, text::unknown_instruction(head.text));
    auto read = read_operands(*layout, cursor);
    if (!read) return std::unexpected(read.error());
    const auto word = encode(read->instruction);
    // The encoder's error carries no column, so an operand it refuses is reported at the mnemonic.
    if (!word) return fail(head.column, word.error().message());

    auto index = current_section();
    if (!index) return std::unexpected(index.error());
    Section& section = object_.sections[*index];
    // Tested before the alignment, so that an instruction in `.bss` is reported as data that does
    // not belong there, even at an unaligned offset.
    if (section.type == SHT_NOBITS) return fail(head.column, text::holds_no_data(section.name));
    // Nothing is padded silently: after `.byte 1`, the source needs `.align 4` before the next
    // instruction.
    if (section.size % word_size != 0) return fail(head.column, std::string(text::unaligned_instruction));
    // A section declared without the `x` flag may still hold instructions, and it starts with an
    // alignment of 1.
    section.alignment = std::max(section.alignment, word_size);
    return append_field(head.column, word_size, *word, read->relocation);
  }

  // The operands of the form in assembly order, separated by commas: a register, a special
  // register number, a number, or, for the operand a relocation may fill, a value that may name
  // a symbol. Only the special register is checked here, as the encoder takes any 8-bit number
  // for it; the encoder checks the rest.
  Result<ReadInstruction> read_operands(const FormLayout& layout, Cursor& cursor) {
    ReadInstruction read{Instruction{layout.form}, std::nullopt};
    for (std::size_t i = 0; i < layout.count; ++i) {
      if (i > 0) {
        if (auto done = cursor.expect(Kind::Comma, "','"); !done) return std::unexpected(done.error());
      }
      const OperandField& field = layout.operands[i];
      std::int64_t& operand = read.instruction.operands[i];
      if (field.kind == OperandKind::Register) {
        auto reg = parse_register(cursor);
        if (!reg) return std::unexpected(reg.error());
        operand = *reg;
      } else if (layout.relocated == i) {
        // A form without a relocated operand never gets here, as an empty optional equals no
        // index. In such a form a symbol name fails as not being a number.
        auto value = parse_value(cursor);
        if (!value) return std::unexpected(value.error());
        auto relocation = symbol_operand(*value, relocation_of(field));
        if (!relocation) return std::unexpected(relocation.error());
        read.relocation = *relocation;
        // A symbol's field stays 0 for the linker to fill; the registers are still checked.
        if (!read.relocation) operand = operand_value(value->number);
      } else {
        const std::uint32_t column = cursor.peek().column;
        auto number = parse_signed_number(cursor);
        if (!number) return std::unexpected(number.error());
        operand = operand_value(*number);
        if (field.kind == OperandKind::Special && !field.fits(operand))
          return fail(column, std::string(text::special_out_of_range));
      }
    }
    return read;
  }

  std::string_view file_;
  AssembledObject object_;
  // Empty until a directive selects a section, or until a label, data or an instruction needs one.
  std::optional<std::size_t> current_;
  // The transparent comparison lets `symbol` look up a `string_view` without first building a
  // string.
  std::map<std::string, std::size_t, std::less<>> symbol_index_;
  std::vector<std::optional<Location>> first_use_;  // parallel to object_.symbols
  std::uint32_t line_ = 0;
  // Counts all sections together, including padding and zero-initialised space, so the size limit
  // applies to the whole object.
  std::uint64_t total_size_ = 0;
};

}  // namespace

// Each call uses a new `Assembler`, so nothing carries over from one source to the next. Names are
// copied into the object as strings, so `source` only has to last for the call.
std::expected<AssembledObject, AsmError> assemble(std::string_view source, std::string_view file) {
  return Assembler(file).run(source);
}

}  // namespace brelvane::minisdk
