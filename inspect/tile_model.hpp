#pragma once
// A host model of one IPU21 tile that runs a tile image over the nine instruction forms: memory is
// the tile memory window with a set/unset state per byte, loaded from the image's segments; the
// sixteen registers start unset, except register 15, which reads as zero and ignores writes. The
// forms' fields and the registers each form reads come from the table of forms; this model adds
// only what each form does. A run ends at an idle end (a branch to itself that changes nothing),
// at a fault or when the step budget is spent, and the one outcome it ends with gives its status.
// One model runs many tiles: each run resets only what the previous one touched.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "package/application.hpp"
#include "support/arena.hpp"

namespace brelvane {

enum class TileStatus : std::uint8_t { Completed, Idle, Fault, Limit };

enum class FaultKind : std::uint8_t { Fetch, Instruction, Access, CodeWrite, UnsetRegister, UnsetMemory };

std::string_view status_name(TileStatus status);
std::string_view fault_name(FaultKind kind);

struct TileRun {
  TileStatus status = TileStatus::Limit;
  std::optional<FaultKind> fault;
  std::uint64_t steps = 0;
  std::uint32_t pc = 0;                     // where the tile ended: the idle branch, the fault, the next step
  std::optional<std::uint32_t> word;        // the instruction word at `pc`, when `pc` is fetchable
  std::optional<std::uint32_t> completion;  // the word at the diagnostic address, unless unset
  std::uint32_t detail = 0;                 // the unset register, or the address of a bad access, store or read

  auto operator<=>(const TileRun&) const = default;
};

// What one executed instruction changed: a register, a memory word or a special register.
struct StepChange {
  enum class Kind : std::uint8_t { None, Register, Memory, Special };
  Kind kind = Kind::None;
  std::uint32_t where = 0;
  std::uint32_t value = 0;
};

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // False when the step could not be taken (its output failed): the run stops there, as spent.
  virtual bool step(std::uint32_t pc, std::uint32_t word, const StepChange& change) = 0;
};

class TileModel {
 public:
  TileModel();

  // Runs `tile` from its entry point for at most `budget` instructions; each executed instruction
  // goes to `trace`, if given.
  TileRun run(const TileImage& tile, std::uint64_t budget, TraceSink* trace = nullptr);

  // A byte of the last run's final memory, unless unset or outside the window.
  std::optional<std::uint8_t> byte_at(std::uint32_t address) const;
  // The little-endian word at `address` (any alignment) of the last run's final memory.
  std::optional<std::uint32_t> word_at(std::uint32_t address) const;

 public:
  struct Outcome;  // how an instruction, and so a run, ends; defined beside the execution

 private:
  // A code word once decoded in this run: `state` is one of the states below or 3 + the form;
  // `reads` the registers the instruction reads, one bit each.
  struct Slot {
    std::uint8_t state = 0;
    std::uint8_t first = 0, second = 0, third = 0;  // the register operands, in assembly order
    std::uint16_t reads = 0;                        // the registers the instruction reads, a bit each
    std::uint32_t value = 0;
  };
  static constexpr std::uint8_t unknown = 0, not_code = 1, not_instruction = 2, first_form = 3;

  void reset();
  void load(const TileImage& tile);
  void load_segment(const Segment& segment);
  const Slot& slot_at(std::uint32_t pc);
  Slot slot_of_word(std::uint32_t word);
  TileRun execute(std::uint32_t entry, std::uint64_t budget, TraceSink* trace);
  TileRun ended(const Outcome& outcome, std::uint64_t steps, std::uint32_t pc) const;
  Outcome perform(const Slot& slot, std::uint32_t pc, std::uint32_t& next, StepChange& change);
  Outcome access(const Slot& slot, StepChange& change);
  void write(std::uint8_t reg, std::uint32_t value, StepChange& change);
  bool in_code(std::uint32_t address) const;

  // A segment as loaded: its data up to `data_end`, zeros up to `end`. Memory is not copied from
  // the segments: a byte that no store has written is read from the last segment that covers it,
  // so a tile costs its segment count to load rather than its bytes.
  struct Loaded {
    std::uint64_t start, data_end, end;
    const std::byte* data;
  };

  std::optional<std::uint8_t> loaded_byte(std::uint32_t address) const;
  std::optional<std::uint32_t> read_word(std::uint32_t offset) const;  // an aligned word of the window

  // One zeroed mapping for the three per-window arrays: a run touches only the pages of the words
  // it stores or decodes, where arrays filled with zeros up front would fault in every page.
  Arena memory_;
  std::span<Slot> slots_;          // one per word of the window
  std::span<std::uint8_t> bytes_;  // what stores wrote into the window
  std::span<std::uint8_t> set_;    // 1 for each byte a store wrote
  std::vector<Loaded> loaded_;
  // What this run touched, so that the next one clears only that.
  std::vector<std::uint32_t> stored_;                          // word indexes first set by a store
  std::vector<std::uint32_t> decoded_;                         // slot indexes filled
  std::vector<std::pair<std::uint64_t, std::uint64_t>> code_;  // code segments' [start, end)
  // Slots by instruction word, kept from one run to the next: every tile of a package runs the
  // same runtime, so a word is decoded once for the package rather than once a tile. Direct-mapped
  // on the word; an entry whose slot is unknown is empty.
  struct DecodedWord {
    std::uint32_t word = 0;
    Slot slot;
  };
  static constexpr std::size_t decoded_word_bits = 10;
  std::vector<DecodedWord> decoded_words_ = std::vector<DecodedWord>(std::size_t{1} << decoded_word_bits);
  const TileImage* tile_ = nullptr;
  std::uint32_t registers_[16] = {};
  std::uint32_t registers_set_ = 0;
};

}  // namespace brelvane
