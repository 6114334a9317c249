#include "inspect/tile_model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "device/runtime.hpp"
#include "exchange/decode.hpp"
#include "inspect/device_checks.hpp"

namespace brelvane {

namespace {

constexpr std::uint32_t window_bytes = tile::memory_size;
constexpr std::uint32_t zero_register = 15;
constexpr std::uint32_t all_bytes_set = 0x01010101;

// Where an access of four bytes at `address` lies in the window, if it lies there whole and aligned.
std::optional<std::uint32_t> word_offset(std::uint32_t address) {
  if (address % 4 != 0 || address < tile::memory_base || address > tile::memory_end - 4) return std::nullopt;
  return address - tile::memory_base;
}

}  // namespace

// How one instruction ends: on to the next, at the idle end, or at a fault with its detail; a run
// ends with the first that is not Next, or with Limit when its budget is spent first.
struct TileModel::Outcome {
  enum class Kind : std::uint8_t { Next, Idle, Fault, Limit };
  Kind kind = Kind::Next;
  FaultKind fault = FaultKind::Fetch;
  std::uint32_t detail = 0;
};

namespace {

using Outcome = TileModel::Outcome;
constexpr Outcome next_step{};
constexpr Outcome idle_end{Outcome::Kind::Idle};
constexpr Outcome budget_spent{Outcome::Kind::Limit};
constexpr Outcome fault(FaultKind kind, std::uint32_t detail) { return {Outcome::Kind::Fault, kind, detail}; }

// The registers an instruction reads, one bit each: its register operands (in assembly order, as
// the table of forms lists them) but the one it writes.
std::uint16_t registers_read(InstructionForm form, std::span<const std::uint8_t, 3> registers) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < form_layout(form).count; ++i) {
    if (form_layout(form).operands[i].kind == OperandKind::Register) ++count;
  }
  std::uint16_t reads = 0;
  for (std::size_t i = writes_first_register(form) ? 1 : 0; i < count; ++i) {
    reads |= static_cast<std::uint16_t>(1u << registers[i]);
  }
  return reads;
}

}  // namespace

std::string_view status_name(TileStatus status) {
  switch (status) {
    case TileStatus::Completed:
      return "completed";
    case TileStatus::Idle:
      return "idle";
    case TileStatus::Fault:
      return "fault";
    case TileStatus::Limit:
      return "limit";
  }
  std::unreachable();
}

std::string_view fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Fetch:
      return "fetch";
    case FaultKind::Instruction:
      return "instruction";
    case FaultKind::Access:
      return "access";
    case FaultKind::CodeWrite:
      return "code-write";
    case FaultKind::UnsetRegister:
      return "unset-register";
    case FaultKind::UnsetMemory:
      return "unset-memory";
  }
  std::unreachable();
}

TileModel::TileModel() : memory_(window_bytes / 4 * sizeof(Slot) + 2 * window_bytes) {
  static_assert(std::is_trivially_copyable_v<Slot> && alignof(Slot) <= 4096);
  const std::span<std::byte> all = memory_.bytes();
  // The mapping is page-aligned and zeroed, and a zeroed Slot is an unknown one.
  slots_ = {reinterpret_cast<Slot*>(all.data()), window_bytes / 4};
  bytes_ = {reinterpret_cast<std::uint8_t*>(all.data() + slots_.size_bytes()), window_bytes};
  set_ = {bytes_.data() + window_bytes, window_bytes};
}

void TileModel::reset() {
  for (std::uint32_t word : stored_) std::memset(set_.data() + std::size_t{word} * 4, 0, 4);
  for (std::uint32_t slot : decoded_) slots_[slot] = Slot{};
  stored_.clear();
  decoded_.clear();
  loaded_.clear();
  code_.clear();
  std::ranges::fill(registers_, 0);
  registers_set_ = 1u << zero_register;
}

void TileModel::load_segment(const Segment& segment) {
  const std::uint64_t start = segment.address;
  const std::uint64_t end = start + segment.memory_size;
  if (segment.flags == tile::code_flags) code_.emplace_back(start, end);
  // A package read from a file holds its bytes; only the command's builder makes them on demand.
  const std::span<const std::byte> data = segment.data.bytes();
  loaded_.push_back(Loaded{start, start + std::min<std::uint64_t>(data.size(), segment.memory_size), end, data.data()});
}

void TileModel::load(const TileImage& tile) {
  reset();
  tile_ = &tile;
  for (const Segment& segment : tile.segments) load_segment(segment);
}

std::optional<std::uint8_t> TileModel::loaded_byte(std::uint32_t address) const {
  // A later segment covers an earlier one where they overlap, as a loader writing them in order would.
  for (auto segment = loaded_.rbegin(); segment != loaded_.rend(); ++segment) {
    if (address < segment->start || address >= segment->end) continue;
    if (address >= segment->data_end) return 0;
    return static_cast<std::uint8_t>(segment->data[address - segment->start]);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> TileModel::read_word(std::uint32_t offset) const {
  std::uint32_t word = 0;
  std::uint32_t set = 0;
  std::memcpy(&set, set_.data() + offset, 4);
  if (set == all_bytes_set) {
    std::memcpy(&word, bytes_.data() + offset, 4);
    return word;
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::optional<std::uint8_t> byte = byte_at(tile::memory_base + offset + i);
    if (!byte) return std::nullopt;
    word |= std::uint32_t{*byte} << (8 * i);
  }
  return word;
}

bool TileModel::in_code(std::uint32_t address) const {
  const std::uint64_t end = std::uint64_t{address} + 4;
  return std::ranges::any_of(code_, [&](const auto& range) { return range.first < end && address < range.second; });
}

const TileModel::Slot& TileModel::slot_at(std::uint32_t pc) {
  static constexpr Slot outside{not_code};
  const std::optional<std::uint32_t> offset = word_offset(pc);
  if (!offset) return outside;
  Slot& slot = slots_[*offset / 4];
  if (slot.state != unknown) return slot;
  decoded_.push_back(*offset / 4);
  if (!word_in_code(*tile_, pc)) {
    slot.state = not_code;
    return slot;
  }
  // Code is never stored to, so its words stay as the segments set them.
  const std::optional<Instruction> instruction = decode(read_word(*offset).value_or(0));
  if (!instruction) {
    slot.state = not_instruction;
    return slot;
  }
  slot = Slot{static_cast<std::uint8_t>(first_form + static_cast<std::uint8_t>(instruction->form))};
  // The register operands in assembly order, and the one operand that is no register (put's
  // special register comes first in assembly, but is its value all the same).
  const FormLayout& layout = form_layout(instruction->form);
  std::uint8_t* const registers[] = {&slot.first, &slot.second, &slot.third};
  std::size_t next_register = 0;
  for (std::size_t i = 0; i < layout.count; ++i) {
    if (layout.operands[i].kind == OperandKind::Register)
      *registers[next_register++] = static_cast<std::uint8_t>(instruction->operands[i]);
    else
      slot.value = static_cast<std::uint32_t>(instruction->operands[i]);
  }
  slot.reads = registers_read(instruction->form, std::array{slot.first, slot.second, slot.third});
  // Loads and stores scale their word offset once here, rather than at every execution.
  if (instruction->form == InstructionForm::Ld32 || instruction->form == InstructionForm::St32) slot.value *= 4;
  return slot;
}

std::optional<std::uint8_t> TileModel::byte_at(std::uint32_t address) const {
  if (address < tile::memory_base || address >= tile::memory_end) return std::nullopt;
  const std::uint32_t offset = address - tile::memory_base;
  if (set_[offset] == 0) return loaded_byte(address);
  return bytes_[offset];
}

std::optional<std::uint32_t> TileModel::word_at(std::uint32_t address) const {
  std::uint32_t word = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::optional<std::uint8_t> byte = byte_at(address + i);
    if (!byte || address + i < address) return std::nullopt;
    word |= std::uint32_t{*byte} << (8 * i);
  }
  return word;
}

void TileModel::write(std::uint8_t reg, std::uint32_t value, StepChange& change) {
  if (reg == zero_register) return;
  registers_[reg] = value;
  registers_set_ |= 1u << reg;
  change = {StepChange::Kind::Register, reg, value};
}

// ld32 and st32: the address is base + delta + 4 x word offset, wrapping at 32 bits.
TileModel::Outcome TileModel::access(const Slot& slot, StepChange& change) {
  const bool store = slot.state == first_form + static_cast<std::uint8_t>(InstructionForm::St32);
  const std::uint32_t address = registers_[slot.second] + registers_[slot.third] + slot.value;
  const std::optional<std::uint32_t> offset = word_offset(address);
  if (!offset) return fault(FaultKind::Access, address);
  if (!store) {
    const std::optional<std::uint32_t> value = read_word(*offset);
    if (!value) return fault(FaultKind::UnsetMemory, address);
    write(slot.first, *value, change);
    return next_step;
  }
  if (in_code(address)) return fault(FaultKind::CodeWrite, address);
  std::uint32_t set = 0;
  std::memcpy(&set, set_.data() + *offset, 4);
  if (set != all_bytes_set) {
    stored_.push_back(*offset / 4);
    std::memcpy(set_.data() + *offset, &all_bytes_set, 4);
  }
  std::memcpy(bytes_.data() + *offset, &registers_[slot.first], 4);
  change = {StepChange::Kind::Memory, address, registers_[slot.first]};
  return next_step;
}

TileModel::Outcome TileModel::perform(const Slot& slot, std::uint32_t pc, std::uint32_t& next, StepChange& change) {
  if (slot.state == not_code) return fault(FaultKind::Fetch, pc);
  if (slot.state == not_instruction) return fault(FaultKind::Instruction, pc);
  if ((registers_set_ & slot.reads) != slot.reads) {
    // Named in assembly order, as the disassembly shows the registers.
    for (std::uint8_t reg : {slot.first, slot.second, slot.third}) {
      if ((slot.reads >> reg & 1) != 0 && (registers_set_ >> reg & 1) == 0) return fault(FaultKind::UnsetRegister, reg);
    }
  }
  const auto form = static_cast<InstructionForm>(slot.state - first_form);
  switch (form) {
    case InstructionForm::Br:
      if (registers_[slot.first] == pc) return idle_end;
      next = registers_[slot.first];
      return next_step;
    case InstructionForm::Setzi:
      write(slot.first, slot.value, change);
      return next_step;
    case InstructionForm::Put:
      change = {StepChange::Kind::Special, slot.value, registers_[slot.first]};
      return next_step;
    case InstructionForm::Add:
      write(slot.first, registers_[slot.second] + slot.value, change);
      return next_step;
    case InstructionForm::Brz:
      if (registers_[slot.first] != 0) return next_step;
      if (slot.value == pc) return idle_end;
      next = slot.value;
      return next_step;
    case InstructionForm::Shl:
      write(slot.first, slot.value >= 32 ? 0 : registers_[slot.second] << slot.value, change);
      return next_step;
    case InstructionForm::Call:
      write(slot.first, pc + 4, change);
      next = slot.value;
      return next_step;
    case InstructionForm::Ld32:
    case InstructionForm::St32:
      return access(slot, change);
  }
  std::unreachable();
}

TileRun TileModel::execute(std::uint32_t entry, std::uint64_t budget, TraceSink* trace) {
  std::uint64_t steps = 0;
  std::uint32_t pc = entry;
  Outcome outcome = budget_spent;
  while (steps < budget) {
    StepChange change;
    std::uint32_t next = pc + 4;
    outcome = perform(slot_at(pc), pc, next, change);
    if (outcome.kind == Outcome::Kind::Fault) break;
    ++steps;
    if (trace != nullptr && !trace->step(pc, read_word(pc - tile::memory_base).value_or(0), change)) [[unlikely]] {
      outcome = budget_spent;
      break;
    }
    if (outcome.kind == Outcome::Kind::Idle) break;
    pc = next;
    outcome = budget_spent;
  }
  return ended(outcome, steps, pc);
}

// The one place a run's ending becomes its status: an idle end that left a completion word other
// than 0 is a completion.
TileRun TileModel::ended(const Outcome& outcome, std::uint64_t steps, std::uint32_t pc) const {
  TileRun run;
  run.steps = steps;
  run.pc = pc;
  if (const std::optional<std::uint32_t> offset = word_offset(pc); offset && word_in_code(*tile_, pc)) {
    run.word = read_word(*offset);
  }
  run.completion = word_at(tile_->diagnostic_address);
  switch (outcome.kind) {
    case Outcome::Kind::Idle:
      run.status = run.completion.value_or(0) != 0 ? TileStatus::Completed : TileStatus::Idle;
      break;
    case Outcome::Kind::Fault:
      run.status = TileStatus::Fault;
      run.fault = outcome.fault;
      run.detail = outcome.detail;
      break;
    case Outcome::Kind::Next:
    case Outcome::Kind::Limit:
      run.status = TileStatus::Limit;
      break;
  }
  return run;
}

TileRun TileModel::run(const TileImage& tile, std::uint64_t budget, TraceSink* trace) {
  load(tile);
  return execute(tile.entry_point, budget, trace);
}

}  // namespace brelvane
