/*
 * Checks the emitter by comparing its output word for word with code built a second time through
 * the instruction encoders. `Expected` collects that second copy using its own constant loading
 * and jump sequences, and `words_of` turns the generated bytes back into words for the comparison.
 * Further tests break a valid program in one or more places and compare the exact message, which
 * fixes the order of the checks. The helpers `emit_host_phases`, `emit_compute` and
 * `active_exchange` are also called directly, where the checks in `emit` do not apply.
 */
#include "codegen/emit.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brelvane {
namespace {

using Words = std::vector<std::uint32_t>;

// These addresses are distinct, word aligned and below 0x100000, so each can be a direct call
// target and loads in a single word. A call to the wrong routine therefore changes the expected
// words.
constexpr std::uint32_t complete = 0x4C200;
constexpr std::uint32_t barrier = 0x4C280;
constexpr std::uint32_t sample = 0x4C300;
constexpr std::uint32_t repeat = 0x4C340;
constexpr std::uint32_t host_run = 0x4C380;
constexpr std::uint32_t kernel = 0x4C3C0;

// Holds all five runtime routines and one kernel, so a test can remove or move just the entry it
// is about.
SymbolTable full_symbols() {
  return {{"tarnwick_static_complete", complete},   {"tarnwick_static_worker_barrier", barrier},
          {"tarnwick_static_sample_cycle", sample}, {"tarnwick_static_repeat_call", repeat},
          {"tarnwick_static_host_run", host_run},   {"k", kernel}};
}

// Expected code, built straight from the encoders in the order the program layout prescribes.
struct Expected {
  Words words;

  void add(std::expected<std::uint32_t, ExchangeError> word) {
    // A failed `ASSERT_TRUE` returns only from this function. The test is marked as failed but
    // goes on, with one word missing from the list.
    ASSERT_TRUE(word.has_value()) << word.error().message();
    words.push_back(*word);
  }
  void load(std::uint8_t reg, std::uint32_t value) {
    // Values below 0x100000 take one word. Larger ones take three: 0x123456 loads 0x123, shifts it
    // left by 12 to 0x123000 and adds 0x456.
    if (value < 0x100000) return add(encode_setzi_m(reg, value));
    add(encode_setzi_m(reg, value >> 12));
    add(encode_shl_m_immediate(reg, reg, 12));
    add(encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(value & 0xFFF)));
  }
  void call(std::uint32_t target, std::uint8_t return_register) {
    add(encode_call_m_immediate(return_register, target));
  }
  void jump(std::uint32_t target) {
    // Goes through register 0, so a jump takes two words for a small target and four for one from
    // 0x100000 up.
    load(0, target);
    add(encode_br_m(0));
  }
  void cycle_sample(std::uint32_t address) {
    load(2, address);
    call(sample, 10);
  }
  // The address of the word that would be added next. Call it before adding that word, as the loop
  // head and the loop exit are both found this way.
  std::uint32_t next(std::uint32_t base) const { return base + 4 * static_cast<std::uint32_t>(words.size()); }
};

Words words_of(const std::vector<std::byte>& bytes) {
  EXPECT_EQ(bytes.size() % 4, 0u);
  Words words;
  // The bound stops at the last whole word, so a wrong length is reported by the check above
  // without reading past the end. Each byte is widened to 32 bits before its shift, which keeps
  // the top byte intact.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(std::to_integer<std::uint32_t>(bytes[i]) | std::to_integer<std::uint32_t>(bytes[i + 1]) << 8 |
                    std::to_integer<std::uint32_t>(bytes[i + 2]) << 16 |
                    std::to_integer<std::uint32_t>(bytes[i + 3]) << 24);
  }
  return words;
}

HostPhase active(std::uint32_t address, std::uint32_t run_table) { return {address, true, run_table}; }
HostPhase inactive(std::uint32_t address) { return {address, false, std::nullopt}; }

// The default first word differs from the inactive marker, so the row is active unless a test
// passes the marker. The row has the nine words that `validate` requires, and its later words all
// differ, so a reordered copy would be noticed.
ExchangeStep row_at(std::uint32_t address, std::uint32_t first_word = 0x12345678) {
  std::vector<std::uint32_t> row{first_word};
  for (std::uint32_t i = 1; i < 9; ++i) row.push_back(0x1000 + i);
  return ExchangeStep{address, row, {}};
}

TEST(CodegenEmit, WorkedExampleWordForWord) {
  TileProgram program;
  program.steps.push_back(row_at(0x60000));
  // Only the two routines this program needs are present, so looking up any other would make
  // `emit` fail.
  const SymbolTable symbols{{"tarnwick_static_complete", 0x4C200}, {"tarnwick_static_worker_barrier", 0x4C280}};
  CodegenOptions options;
  options.code_address = 0x4C400;
  options.invocations = 2;

  const auto generated = emit(program, symbols, HostProgram{}, options);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  // The first three words set up the counter, so the loop head is 0x4C400 + 12 = 0x4C40C, the
  // value loaded by 0x1904C40C. The exit branch is word 13 and its target is word 16, at 0x4C400 +
  // 64 = 0x4C440. The branch 0x13013110 holds that address divided by 4, 0x13110, in its low bits.
  EXPECT_EQ(words_of(generated->bytes),
            (Words{0x22BBFFF8, 0x19000002, 0x4FB0F000, 0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6, 0x41800003,
                   0x187130A0, 0x18A18000, 0x01B0F000, 0x2200FFFF, 0x4FB0F000, 0x13013110, 0x1904C40C, 0x43000000,
                   0x22BB0008, 0x1904C200, 0x43000000}));
  ASSERT_EQ(generated->exchange_rows.size(), 1u);
  EXPECT_EQ(generated->exchange_rows[0].address, 0x60000u);
  EXPECT_EQ(generated->exchange_rows[0].words, std::get<ExchangeStep>(program.steps[0]).row);
}

// What the command emits: no steps, no phases, one invocation, only the completion routine known.
TEST(CodegenEmit, CommandProgramIsAJumpToCompletion) {
  // The code address does not show in the output here, because one invocation needs no loop. An
  // unaligned address is therefore accepted, and 0xFFFFFFFC still passes since no word precedes
  // the loop head. The target 0x123456 covers the longer jump of four words.
  const struct {
    std::uint32_t code_address;
    std::uint32_t complete;
  } cases[] = {{0x4C100, 0x4C200}, {0x4C102, 0x4C200}, {0x7FFF8, 0x4C018}, {0xFFFFFFFC, 0x4C200}, {0x4C100, 0x123456}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_address);
    CodegenOptions options;
    options.code_address = c.code_address;
    const auto generated =
        emit(TileProgram{}, SymbolTable{{"tarnwick_static_complete", c.complete}}, HostProgram{}, options);
    ASSERT_TRUE(generated.has_value()) << generated.error().message();
    Expected expected;
    expected.jump(c.complete);
    EXPECT_EQ(words_of(generated->bytes), expected.words);
    EXPECT_TRUE(generated->exchange_rows.empty());
  }
}

TEST(CodegenEmit, WordsAreLittleEndian) {
  const auto generated = emit(TileProgram{}, SymbolTable{{"tarnwick_static_complete", 0x4C200}}, HostProgram{}, {});
  ASSERT_TRUE(generated.has_value());
  // The two words are 0x1904C200 and 0x43000000, each with its lowest byte first.
  const std::vector<std::byte> bytes{std::byte{0x00}, std::byte{0xC2}, std::byte{0x04}, std::byte{0x19},
                                     std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x43}};
  EXPECT_EQ(generated->bytes, bytes);
}

// Every optional part at once, so the layout order and the register plan are checked together.
TEST(CodegenEmit, FullLayoutInOrder) {
  constexpr std::uint32_t base = 0x4C400;
  TileProgram program;
  program.tile = 3;
  // The first input, 0x123456, needs three words to load, so a long constant is checked in the
  // middle of the kernel's values.
  ComputeStep compute{"k", 0x60000, {0x123456, 0x61000}, {5}, {0x74000, 0x74004}};
  ExchangeStep exchange = row_at(0x62000);
  exchange.profile.before = 0x74008;
  ExchangeStep idle = row_at(0x63000, 0x40C00000);
  idle.profile.after = 0x7400C;
  program.steps = {compute, exchange, idle};
  // The inputs hold an active phase and the other two lists inactive ones, so both host helpers
  // are called and each list can be told apart by its addresses.
  HostProgram host{{inactive(0x70000)}, {active(0x71000, 0x72000)}, {inactive(0x76000), inactive(0x76100)}};
  CodegenOptions options{base, 3, 0x73000, 0x75000};

  Expected e;
  e.load(2, 1), e.load(3, 0x70000), e.call(repeat, 9);      // initialize
  e.add(encode_add_m_immediate(11, 11, -8)), e.load(0, 3);  // counter setup
  e.add(encode_st32_m_immediate(0, 11, 15, 0));
  // Six words come before this point, three for the initialize phase and three for the counter, so
  // the loop head is 0x4C400 + 24 = 0x4C418.
  const std::uint32_t start = e.next(base);
  e.load(2, 1), e.load(3, 0x72000), e.load(4, 0x71000), e.call(host_run, 9);   // inputs
  e.add(encode_put_special_m(167, 15)), e.add(encode_put_special_m(164, 15));  // exchange setup
  e.load(8, 1), e.add(encode_put_special_m(166, 8));
  e.cycle_sample(0x73000);  // initial profile
  e.cycle_sample(0x74000);  // compute step
  // The output address is in register 2, the two inputs are in 3 and 4, and the argument follows
  // in 5.
  e.load(2, 0x60000), e.load(3, 0x123456), e.load(4, 0x61000), e.load(5, 5), e.call(kernel, 10);
  e.cycle_sample(0x74004);
  e.cycle_sample(0x74008);  // active exchange
  e.add(0x41800003), e.call(barrier, 7), e.call(0x62000, 10);
  // The idle row keeps the leading word and its own sample but has no barrier call, even though
  // the program has an active row elsewhere.
  e.add(0x41800003), e.call(0x63000, 10), e.cycle_sample(0x7400C);  // inactive exchange
  e.cycle_sample(0x75000);                                          // final profile
  // Two inactive phases with different addresses become one call, with count 2 and the first
  // address.
  e.load(2, 2), e.load(3, 0x76000), e.call(repeat, 9);              // outputs
  e.add(encode_ld32_m_immediate(0, 11, 15, 0)), e.add(encode_add_m_immediate(0, 0, -1));
  e.add(encode_st32_m_immediate(0, 11, 15, 0));
  const std::size_t exit_branch = e.words.size();
  // A zero holds the branch's place until the jump has been added and the exit address is known.
  e.add(0);
  e.jump(start);
  e.words[exit_branch] = *encode_brz_m_immediate(0, e.next(base));
  e.add(encode_add_m_immediate(11, 11, 8));
  e.jump(complete);

  const auto generated = emit(program, full_symbols(), host, options);
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  EXPECT_EQ(words_of(generated->bytes), e.words);
  // The idle row is returned for placement too, since the code calls it like the active one.
  ASSERT_EQ(generated->exchange_rows.size(), 2u);
  EXPECT_EQ(generated->exchange_rows[0].address, 0x62000u);
  EXPECT_EQ(generated->exchange_rows[0].words, exchange.row);
  EXPECT_EQ(generated->exchange_rows[1].address, 0x63000u);
  EXPECT_EQ(generated->exchange_rows[1].words, idle.row);
}

TEST(CodegenEmit, InactiveRowNeedsNoSetupAndNoBarrier) {
  TileProgram program;
  program.steps.push_back(row_at(0x60000, 0x40C00000));
  // The table holds only the completion routine, so any lookup of the barrier would make this
  // fail. The expected words also show that the special registers are left alone.
  const auto generated = emit(program, SymbolTable{{"tarnwick_static_complete", complete}}, HostProgram{}, {});
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  Expected e;
  e.add(0x41800003), e.call(0x60000, 10), e.jump(complete);
  EXPECT_EQ(words_of(generated->bytes), e.words);
}

// Each case starts from a valid program and breaks it; the first problem met is reported.
struct Scenario {
  TileProgram program;
  SymbolTable symbols = full_symbols();
  HostProgram host;
  CodegenOptions options{0x4C400, 1, std::nullopt, std::nullopt};
};

// Several cases contain more than one fault. The expected message belongs to the check that comes
// first, so moving a lookup or a check in the emitter fails here.
TEST(CodegenEmit, FailuresInProgramOrder) {
  const auto compute = [](std::string name) { return ComputeStep{std::move(name), 0x60000, {0x61000}, {}, {}}; };
  const std::string call_operand = "exchange encoding failed: exchange schedule is not encodable: call operand";
  const std::string brz_operand = "exchange encoding failed: exchange schedule is not encodable: brz operand";
  const struct {
    const char* name;
    std::function<void(Scenario&)> mutate;
    std::string message;
  } cases[] = {
      {"zero invocations before everything",
       [](Scenario& s) {
         // Three faults at once: the count, the unaligned row and the empty symbol table. The
         // count must be reported.
         s.options.invocations = 0;
         s.program.steps.push_back(row_at(0x4C102));
         s.symbols.clear();
       },
       "invalid tile program: invocation count must be nonzero"},
      {"validation before the completion routine",
       [](Scenario& s) {
         s.program.steps.push_back(row_at(0x4C102));
         s.symbols.clear();
       },
       "invalid tile program: exchange row address is not word aligned"},
      {"empty symbol table", [](Scenario& s) { s.symbols.clear(); },
       "invalid tile program: missing runtime symbol tarnwick_static_complete"},
      {"worker barrier",
       [](Scenario& s) {
         s.program.steps.push_back(row_at(0x60000));
         s.symbols.erase("tarnwick_static_worker_barrier");
       },
       "invalid tile program: missing runtime symbol tarnwick_static_worker_barrier"},
      {"initial profile before the barrier",
       [](Scenario& s) {
         // Both routines are missing. The sample is reported because the initial sample is emitted
         // before the barrier is looked up.
         s.program.steps.push_back(row_at(0x60000));
         s.options.initial_profile_address = 0x70000;
         s.symbols.erase("tarnwick_static_worker_barrier");
         s.symbols.erase("tarnwick_static_sample_cycle");
       },
       "invalid tile program: missing runtime symbol tarnwick_static_sample_cycle"},
      {"step profile",
       [&](Scenario& s) {
         s.program.steps.push_back(compute("k"));
         std::get<ComputeStep>(s.program.steps[0]).profile.after = 0x70000;
         s.symbols.erase("tarnwick_static_sample_cycle");
       },
       "invalid tile program: missing runtime symbol tarnwick_static_sample_cycle"},
      {"repeat helper before host runner",
       [](Scenario& s) {
         s.host.initialize = {active(0x70000, 0x71000), inactive(0x72000)};
         s.symbols.erase("tarnwick_static_repeat_call");
         s.symbols.erase("tarnwick_static_host_run");
       },
       "invalid tile program: missing runtime symbol tarnwick_static_repeat_call"},
      {"host runner",
       [](Scenario& s) {
         s.host.inputs = {active(0x70000, 0x71000)};
         s.symbols.erase("tarnwick_static_host_run");
       },
       "invalid tile program: missing runtime symbol tarnwick_static_host_run"},
      {"active phase without run table",
       [](Scenario& s) {
         s.host.outputs = {inactive(0x70000), HostPhase{0x71000, true, std::nullopt}};
       },
       "invalid tile program: active host phase has no run table"},
      {"missing kernel",
       [&](Scenario& s) {
         s.program.tile = 7;
         s.program.steps.push_back(compute("k2"));
       },
       "invalid tile program: tile 7 references missing kernel symbol k2"},
      {"kernel before a later phase",
       [&](Scenario& s) {
         // The outputs come after the steps, so the missing kernel is reported although the repeat
         // helper is missing too.
         s.program.steps.push_back(compute("k2"));
         s.host.outputs = {inactive(0x70000)};
         s.symbols.erase("tarnwick_static_repeat_call");
       },
       "invalid tile program: tile 0 references missing kernel symbol k2"},
      {"unaligned kernel",
       [&](Scenario& s) {
         s.program.steps.push_back(compute("k"));
         // 0x4C3C2 leaves a remainder of 2 when divided by 4, and a call holds its target as a
         // word address.
         s.symbols["k"] = 0x4C3C2;
       },
       call_operand},
      {"row out of reach", [](Scenario& s) { s.program.steps.push_back(row_at(0x200000)); }, call_operand},
      {"barrier out of reach",
       [](Scenario& s) {
         s.program.steps.push_back(row_at(0x60000));
         s.symbols["tarnwick_static_worker_barrier"] = 0x200000;
       },
       call_operand},
      {"unaligned loop exit",
       [](Scenario& s) {
         // Nine words precede the exit, which puts it at 0x4C402 + 36 = 0x4C426, not a multiple of
         // 4. Two invocations are needed, since a single one emits no branch.
         s.options.code_address = 0x4C402;
         s.options.invocations = 2;
       },
       brz_operand},
      {"loop exit out of reach",
       [](Scenario& s) {
         // The loop head is 0x1FFFFC, so the jump back takes four words and the exit lies 11 words
         // after the start, at 0x20001C, too large for the branch.
         s.options.code_address = 0x1FFFF0;
         s.options.invocations = 2;
       },
       brz_operand},
      {"loop head past 32 bits with one invocation",
       [](Scenario& s) {
         // The inactive phase emits three words, and 0xFFFFFFF8 + 12 no longer fits in 32 bits.
         // The loop head is computed even though there is no loop.
         s.options.code_address = 0xFFFFFFF8;
         s.host.initialize = {inactive(0x70000)};
       },
       "invalid tile program: generated code address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.mutate(s);
    const auto generated = emit(s.program, s.symbols, s.host, s.options);
    ASSERT_FALSE(generated.has_value());
    EXPECT_EQ(generated.error().message(), c.message);
  }
}

TEST(CodegenHostPhases, GroupsRunsAndCallsEachHelper) {
  const struct {
    const char* name;
    std::vector<HostPhase> phases;
    std::function<void(Expected&)> expect;
  } cases[] = {
      {"grouping example",
       {active(0xA00, 0x7100), active(0xA00, 0x7200), active(0xB00, 0x7300), inactive(0xC00), inactive(0xD00)},
       [](Expected& e) {
         // Both phases at 0xA00 share one call, which gets the first run table, 0x7100; the second
         // table, 0x7200, appears nowhere.
         e.load(2, 2), e.load(3, 0x7100), e.load(4, 0xA00), e.call(host_run, 9);
         e.load(2, 1), e.load(3, 0x7300), e.load(4, 0xB00), e.call(host_run, 9);
         e.load(2, 2), e.load(3, 0xC00), e.call(repeat, 9);
       }},
      {"an inactive phase splits equal active addresses",
       {inactive(0xC00), inactive(0xD00), active(0xA00, 0x7100), inactive(0xE00), active(0xA00, 0x7200)},
       [](Expected& e) {
         // The two phases at 0xA00 stay separate calls because grouping compares neighbours only
         // and never reorders phases.
         e.load(2, 2), e.load(3, 0xC00), e.call(repeat, 9);
         e.load(2, 1), e.load(3, 0x7100), e.load(4, 0xA00), e.call(host_run, 9);
         e.load(2, 1), e.load(3, 0xE00), e.call(repeat, 9);
         e.load(2, 1), e.load(3, 0x7200), e.load(4, 0xA00), e.call(host_run, 9);
       }},
      {"only the first phase's run table is read",
       {active(0xA00, 0x123456), HostPhase{0xA00, true, std::nullopt}},
       [](Expected& e) { e.load(2, 2), e.load(3, 0x123456), e.load(4, 0xA00), e.call(host_run, 9); }},
      {"empty list", {}, [](Expected&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    ASSERT_TRUE(emit_host_phases(code, full_symbols(), c.phases).has_value());
    Expected expected;
    c.expect(expected);
    EXPECT_EQ(code.words, expected.words);
  }
}

TEST(CodegenHostPhases, LooksUpOnlyTheHelpersItNeeds) {
  // Each table below holds just the helper its list needs, so an extra lookup would turn success
  // into a failure. The empty list succeeds with an empty table.
  const std::vector<HostPhase> inactive_only{inactive(0xC00)};
  const std::vector<HostPhase> active_only{active(0xA00, 0x7100)};
  TileCode code;
  EXPECT_TRUE(emit_host_phases(code, SymbolTable{}, {}).has_value());
  EXPECT_TRUE(emit_host_phases(code, SymbolTable{{"tarnwick_static_repeat_call", repeat}}, inactive_only));
  EXPECT_TRUE(emit_host_phases(code, SymbolTable{{"tarnwick_static_host_run", host_run}}, active_only));
}

// Calls `emit_compute` directly, because `validate` would refuse more than 7 values first. 256
// does not fit in eight bits; 253 does, but 3 + 253 = 256 does not; 252 gives 255 and passes both
// checks, so the error comes from loading register 3 + 13 = 16.
TEST(CodegenCompute, RegisterCountLimits) {
  const struct {
    std::size_t inputs;
    std::string message;
  } cases[] = {
      {256, "invalid tile program: kernel input count exceeds u8"},
      {253, "invalid tile program: kernel input register overflow"},
      // Within the counts but past register 15: the 14th input's load fails.
      {252, "exchange encoding failed: exchange schedule is not encodable: setzi operand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs);
    TileCode code;
    const ComputeStep step{"k", 0x60000, std::vector<std::uint32_t>(c.inputs, 0x61000), {}, {}};
    const auto emitted = emit_compute(code, 0, step, full_symbols());
    ASSERT_FALSE(emitted.has_value());
    EXPECT_EQ(emitted.error().message(), c.message);
  }
}

TEST(CodegenActiveExchange, OnlyRowsWithoutTheInactiveMarker) {
  // Only the first word decides, so the marker in the second place leaves the row active. The
  // empty row covers the case where there is no first word to read.
  ExchangeStep marker_later = row_at(0x60000);
  marker_later.row[1] = 0x40C00000;
  EXPECT_TRUE(active_exchange(row_at(0x60000)));
  EXPECT_TRUE(active_exchange(marker_later));
  EXPECT_TRUE(active_exchange(ExchangeStep{0x60000, {}, {}}));
  EXPECT_FALSE(active_exchange(row_at(0x60000, 0x40C00000)));
  EXPECT_FALSE(active_exchange(ComputeStep{"k", 0, {1}, {}, {}}));
}

}  // namespace
}  // namespace brelvane
