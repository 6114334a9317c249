// The host model of one tile: each way a tile can end, shown by a small runtime; what the forms do
// at the edges of their values; the reset between tiles; and generated programs with several
// invocations, a kernel and an exchange step.

#include "inspect/tile_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codegen/emit.hpp"
#include "exchange/encode.hpp"
#include "inspect/tests/packages.hpp"

namespace brelvane {
namespace {

using testing::words_of;
using Words = std::initializer_list<std::uint32_t>;

constexpr std::uint32_t runtime_start = 0x4C018;

std::uint32_t setzi(std::uint8_t reg, std::uint32_t value) { return *encode_setzi_m(reg, value); }
std::uint32_t br(std::uint8_t reg) { return *encode_br_m(reg); }
std::uint32_t brz(std::uint8_t reg, std::uint32_t target) { return *encode_brz_m_immediate(reg, target); }
std::uint32_t add(std::uint8_t destination, std::uint8_t source, std::int32_t value) {
  return *encode_add_m_immediate(destination, source, value);
}
std::uint32_t ld32(std::uint8_t destination, std::uint8_t base, std::uint16_t offset) {
  return *encode_ld32_m_immediate(destination, base, 15, offset);
}
std::uint32_t st32(std::uint8_t source, std::uint8_t base, std::uint16_t offset) {
  return *encode_st32_m_immediate(source, base, 15, offset);
}

// A tile as the command lays it out: the trampoline to `runtime_start`, further code segments
// (address and words; the first is the runtime), the diagnostic area.
TileImage tile_of(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> code,
                  std::uint32_t entry = 0x4C010) {
  TileImage tile{7, entry, 0, 0x58000, {}};
  tile.segments.push_back(Segment{0x4C010, 8, words_of({setzi(0, runtime_start), br(0)}), 5});
  for (auto& [address, words] : code) {
    std::vector<std::byte> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    tile.segments.push_back(Segment{address, static_cast<std::uint32_t>(bytes.size()), bytes, 5});
  }
  tile.segments.push_back(Segment{0x58000, 0x6E0, words_of({0}), 3});
  return tile;
}

TileImage runtime_tile(Words words, std::uint32_t entry = 0x4C010) { return tile_of({{runtime_start, words}}, entry); }

struct Ending {
  const char* name;
  TileImage tile;
  TileStatus status;
  std::optional<FaultKind> fault;
  std::uint32_t pc;
  std::uint64_t steps;
  std::uint32_t detail = 0;
};

TEST(TileModel, EachWayATileEndsComesFromTheRuntimeThatShowsIt) {
  constexpr std::uint32_t at = runtime_start;
  const std::vector<Ending> endings = {
      {"records its completion", runtime_tile({setzi(1, 0x58000), setzi(2, 1), st32(2, 1, 0), brz(15, at + 12)}),
       TileStatus::Completed, std::nullopt, at + 12, 6},
      {"never completes", runtime_tile({brz(15, at)}), TileStatus::Idle, std::nullopt, at, 3},
      {"loops forever", runtime_tile({setzi(1, 0), add(1, 1, 1), brz(15, at + 4)}), TileStatus::Limit, std::nullopt,
       at + 8, 1000},
      {"jumps into the diagnostic area", runtime_tile({setzi(0, 0x58000), br(0)}), TileStatus::Fault, FaultKind::Fetch,
       0x58000, 4, 0x58000},
      {"jumps between words", runtime_tile({setzi(0, at + 2), br(0)}), TileStatus::Fault, FaultKind::Fetch, at + 2, 4,
       at + 2},
      {"enters outside its code", runtime_tile({brz(15, at)}, 0x58000), TileStatus::Fault, FaultKind::Fetch, 0x58000, 0,
       0x58000},
      {"runs into a sync", runtime_tile({0x41800003}), TileStatus::Fault, FaultKind::Instruction, at, 2, at},
      {"branches through a register never set", runtime_tile({br(4)}), TileStatus::Fault, FaultKind::UnsetRegister, at,
       2, 4},
      {"adds to a register never set", runtime_tile({add(1, 2, 1)}), TileStatus::Fault, FaultKind::UnsetRegister, at, 2,
       2},
      {"shifts a register never set", runtime_tile({*encode_shl_m_immediate(1, 3, 1)}), TileStatus::Fault,
       FaultKind::UnsetRegister, at, 2, 3},
      {"loads through a base never set", runtime_tile({ld32(2, 4, 0)}), TileStatus::Fault, FaultKind::UnsetRegister, at,
       2, 4},
      {"loads through a delta never set", runtime_tile({*encode_ld32_m_immediate(2, 15, 6, 0)}), TileStatus::Fault,
       FaultKind::UnsetRegister, at, 2, 6},
      {"stores a register never set", runtime_tile({setzi(1, 0x60000), st32(5, 1, 0)}), TileStatus::Fault,
       FaultKind::UnsetRegister, at + 4, 3, 5},
      {"stores into its own code", runtime_tile({setzi(1, at), st32(15, 1, 0)}), TileStatus::Fault,
       FaultKind::CodeWrite, at + 4, 3, at},
      {"loads from outside the window", runtime_tile({setzi(1, 8), ld32(2, 1, 0)}), TileStatus::Fault,
       FaultKind::Access, at + 4, 3, 8},
      {"stores to an unaligned address", runtime_tile({setzi(1, 0x58002), st32(1, 1, 0)}), TileStatus::Fault,
       FaultKind::Access, at + 4, 3, 0x58002},
      {"loads memory nothing set", runtime_tile({setzi(1, 0x60000), ld32(2, 1, 1)}), TileStatus::Fault,
       FaultKind::UnsetMemory, at + 4, 3, 0x60004},
  };
  TileModel model;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const TileRun run = model.run(ending.tile, 1000);
    EXPECT_EQ(run.status, ending.status);
    EXPECT_EQ(run.fault, ending.fault);
    EXPECT_EQ(run.pc, ending.pc);
    EXPECT_EQ(run.steps, ending.steps);
    if (ending.fault) {
      EXPECT_EQ(run.detail, ending.detail);
    }
  }
}

// Each runtime ends idle only if its last check holds; otherwise it runs into the zero word after
// it, which is no instruction.
TEST(TileModel, FormsDoWhatTheySayAtTheEdgesOfTheirValues) {
  constexpr std::uint32_t at = runtime_start;
  const std::vector<std::pair<const char*, TileImage>> cases = {
      {"register 15 ignores writes", runtime_tile({setzi(15, 5), brz(15, at + 4), 0})},
      {"a shift of 32 gives 0", runtime_tile({setzi(1, 1), *encode_shl_m_immediate(1, 1, 32), brz(1, at + 8), 0})},
      {"add wraps at 32 bits", runtime_tile({setzi(1, 0), add(1, 1, -1), add(1, 1, 1), brz(1, at + 12), 0})},
      {"a load reads what a store wrote", runtime_tile({setzi(1, 0x60000), setzi(2, 0), add(2, 2, -2), st32(2, 1, 3),
                                                        ld32(3, 1, 3), add(3, 3, 2), brz(3, at + 24), 0})},
      {"add, shl and ld32 do not read what they write",
       runtime_tile({setzi(1, 0x60000), st32(1, 1, 0), add(2, 1, 0), *encode_shl_m_immediate(3, 1, 0), ld32(4, 1, 0),
                     brz(15, at + 20)})},
      {"call leaves the return address",
       tile_of({{at, {*encode_call_m_immediate(10, at + 12), brz(15, at + 4), 0, br(10)}}})},
  };
  TileModel model;
  for (const auto& [name, tile] : cases) {
    SCOPED_TRACE(name);
    const TileRun run = model.run(tile, 100);
    EXPECT_EQ(run.status, TileStatus::Idle) << (run.fault ? fault_name(*run.fault) : "");
  }
}

// The second tile sees nothing of the first: not its registers, not its stores, not its code.
TEST(TileModel, NothingOfOneTileRemainsForTheNext) {
  TileModel model;
  const TileImage writer = runtime_tile({setzi(4, 0x60000), setzi(5, 9), st32(5, 4, 0), brz(15, runtime_start + 12)});
  ASSERT_EQ(model.run(writer, 100).status, TileStatus::Idle);
  EXPECT_EQ(model.word_at(0x60000), 9u);
  EXPECT_EQ(model.run(runtime_tile({br(4)}), 100).fault, FaultKind::UnsetRegister);
  EXPECT_EQ(model.run(runtime_tile({setzi(1, 0x60000), ld32(2, 1, 0)}), 100).fault, FaultKind::UnsetMemory);
  // The writer's store and brz lie where this tile has no code.
  EXPECT_EQ(model.run(runtime_tile({setzi(0, runtime_start + 8), br(0)}), 100).fault, FaultKind::Fetch);
  EXPECT_EQ(model.word_at(0x60000), std::nullopt);
}

class Counter final : public TraceSink {
 public:
  explicit Counter(std::uint32_t address) : address_(address) {}
  bool step(std::uint32_t pc, std::uint32_t, const StepChange&) override {
    count += pc == address_ ? 1 : 0;
    return true;
  }
  int count = 0;

 private:
  std::uint32_t address_;
};

// The test's runtime: it points the stack register at the stack base and enters the program; its
// completion routine records 1 and idles; its kernel adds 1 to the word its output address names.
constexpr std::uint32_t complete = 0x4C200, barrier = 0x4C280, kernel = 0x4C300, program = 0x4C400;
constexpr std::uint32_t stack_base = 0x580E0;

TileImage generated_tile(const TileProgram& tile_program, std::uint32_t invocations) {
  const SymbolTable symbols = {
      {"tarnwick_static_complete", complete}, {"tarnwick_static_worker_barrier", barrier}, {"mark", kernel}};
  auto generated = emit(tile_program, symbols, {}, CodegenOptions{program, invocations, {}, {}});
  if (!generated) {
    ADD_FAILURE() << generated.error().message();
    return {};
  }
  std::vector<std::uint32_t> code(generated->bytes.size() / 4);
  std::memcpy(code.data(), generated->bytes.data(), generated->bytes.size());
  return tile_of({{runtime_start, {setzi(11, stack_base), setzi(0, program), br(0)}},
                  {complete, {setzi(1, 0x58000), setzi(2, 1), st32(2, 1, 0), brz(15, complete + 12)}},
                  {barrier, {br(7)}},
                  {kernel, {ld32(5, 2, 0), add(5, 5, 1), st32(5, 2, 0), br(10)}},
                  {program, code}});
}

TEST(TileModel, AProgramOfTwoInvocationsRunsItsKernelTwiceAndCompletes) {
  constexpr std::uint32_t marker = 0x58010;
  const TileProgram tile_program{0, {ComputeStep{"mark", marker, {0x58020}, {}, {}}}};
  const TileImage tile = generated_tile(tile_program, 2);
  TileModel model;
  Counter kernel_entries(kernel);
  const TileRun run = model.run(tile, 1000, &kernel_entries);
  EXPECT_EQ(run.status, TileStatus::Completed);
  EXPECT_EQ(run.pc, complete + 12);
  EXPECT_EQ(kernel_entries.count, 2);
  EXPECT_EQ(model.word_at(marker), 2u);
  EXPECT_EQ(model.word_at(stack_base - 8), 0u);  // the invocation counter
  EXPECT_EQ(model.word_at(0x58000), 1u);
}

// The worked example of program emission: an active exchange step behind a counter of two. The
// model runs up to the fixed word before the exchange, a sync it does not model.
TEST(TileModel, TheWorkedExampleOfEmissionStopsAtTheSyncItDoesNotModel) {
  const TileProgram tile_program{0, {ExchangeStep{0x60000, std::vector<std::uint32_t>(9, 1), {}}}};
  TileModel model;
  const TileRun run = model.run(generated_tile(tile_program, 2), 1000);
  EXPECT_EQ(run.status, TileStatus::Fault);
  EXPECT_EQ(run.fault, FaultKind::Instruction);
  EXPECT_EQ(run.pc, 0x4C41Cu);
  EXPECT_EQ(run.word, 0x41800003u);
  EXPECT_EQ(run.steps, 2u + 3u + 7u);
  EXPECT_EQ(model.word_at(stack_base - 8), 2u);
}

}  // namespace
}  // namespace brelvane
