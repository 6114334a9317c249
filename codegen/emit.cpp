/*
 * Builds one tile's machine code as a list of words, in the order in which the tile runs them.
 * `emit` checks the invocation count and the steps and finds the completion routine;
 * `emit_program` then has each part append its words to one shared `TileCode`, and the finished
 * list becomes bytes. Each helper stops at the first refusal and passes the error up, so the order
 * of calls fixes both the program's layout and which of several failures is reported. Exchange
 * rows are gathered beside the code, which only calls them by address.
 */
#include "codegen/emit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "device/runtime.hpp"
#include "support/checked.hpp"
#include "support/little_endian.hpp"

namespace brelvane {

namespace {

using Result = std::expected<void, CodegenError>;

// The register plan of the generated code.
constexpr std::uint8_t counter_register = 0;  // also the scratch register of every jump
constexpr std::uint8_t first_operand = 2;     // sample address, phase count or kernel output
constexpr std::uint8_t second_operand = 3;    // run table, phase address or first kernel input
constexpr std::uint8_t third_operand = 4;     // phase address of an active group
// Registers 7 to 9 can also hold kernel values. The overlap works because `emit_compute` loads its
// values right before its own call, after any sample, and no later step expects them to survive.
constexpr std::uint8_t barrier_return = 7;
constexpr std::uint8_t exchange_scratch = 8;
constexpr std::uint8_t host_return = 9;
// Shared by rows, kernels and cycle samples, since none of these calls is emitted inside another.
// It lies just above register 9, the last one a validated kernel's values can reach.
constexpr std::uint8_t call_return = 10;
constexpr std::uint8_t stack_pointer = 11;
constexpr std::uint8_t zero_register = 15;

// The invocation counter lives in a stack slot of this size.
constexpr std::int32_t counter_slot = 8;

// Exchange setup: special registers the runtime expects cleared and set before a row runs.
constexpr std::uint8_t exchange_special_a = 167;
constexpr std::uint8_t exchange_special_b = 164;
constexpr std::uint8_t exchange_special_enable = 166;
constexpr std::uint32_t before_exchange_word = 0x41800003;

// Without an address this emits nothing and looks up nothing, so a program with no samples does
// not need the sample routine in its symbol table.
Result emit_profile(TileCode& code, const SymbolTable& symbols, std::optional<std::uint32_t> address) {
  if (!address) return {};
  return emit_cycle_sample(code, symbols, *address);
}

// `worker_barrier` is present whenever any step is active, so an active step always has it.
Result emit_exchange(TileCode& code, const SymbolTable& symbols, const ExchangeStep& step, bool active,
                     std::optional<std::uint32_t> worker_barrier, std::vector<PlacedExchangeRow>& rows) {
  if (auto r = emit_profile(code, symbols, step.profile.before); !r) return r;
  // Emitted for inactive rows as well; only the barrier call that follows depends on `active`.
  code.instruction(before_exchange_word);
  if (active && worker_barrier) {
    if (auto r = code.call(*worker_barrier, barrier_return); !r) return r;
  }
  if (auto r = code.call(step.address, call_return); !r) return r;
  if (auto r = emit_profile(code, symbols, step.profile.after); !r) return r;
  // Every exchange step adds one entry, inactive ones included, in step order. Rows that share an
  // address are not merged.
  rows.push_back(PlacedExchangeRow{step.address, step.row});
  return {};
}

Result emit_step(TileCode& code, const SymbolTable& symbols, std::uint16_t tile, const TileStep& step,
                 std::optional<std::uint32_t> worker_barrier, std::vector<PlacedExchangeRow>& rows) {
  if (const auto* exchange = std::get_if<ExchangeStep>(&step))
    return emit_exchange(code, symbols, *exchange, active_exchange(step), worker_barrier, rows);
  const auto& compute = std::get<ComputeStep>(step);
  // The sample has to come before `emit_compute`: it loads its address into register 2, which the
  // kernel's output address takes next.
  if (auto r = emit_profile(code, symbols, compute.profile.before); !r) return r;
  if (auto r = emit_compute(code, tile, compute, symbols); !r) return r;
  return emit_profile(code, symbols, compute.profile.after);
}

// The value 1 goes through a scratch register because a special register is written from a general
// one. The enable is written last, after the other two are cleared. All of this lies inside the
// repeated body, so each invocation runs it again.
Result emit_exchange_setup(TileCode& code) {
  if (auto r = code.put_special(exchange_special_a, zero_register); !r) return r;
  if (auto r = code.put_special(exchange_special_b, zero_register); !r) return r;
  if (auto r = code.setzi(exchange_scratch, 1); !r) return r;
  return code.put_special(exchange_special_enable, exchange_scratch);
}

// Lowers the stack pointer and stores the invocation count in the slot it opens.
Result emit_counter_setup(TileCode& code, std::uint32_t invocations) {
  if (auto r = code.add_immediate(stack_pointer, stack_pointer, -counter_slot); !r) return r;
  if (auto r = code.setzi(counter_register, invocations); !r) return r;
  return code.st32(counter_register, stack_pointer, zero_register, 0);
}

// Decrements the stored count, loops back to the head while it is nonzero, and on the way out
// releases the slot. The exit branch is patched once its target, the next word, is known.
Result emit_counter_bookkeeping(TileCode& code, std::uint32_t code_address, std::uint32_t invocation_start) {
  // With 3 invocations the slot starts at 3 and holds 2, then 1 after the first two passes, which
  // loop back; the third pass stores 0 and leaves. The new count is stored before the jump because
  // the jump uses the counter register as scratch.
  if (auto r = code.ld32(counter_register, stack_pointer, zero_register, 0); !r) return r;
  if (auto r = code.add_immediate(counter_register, counter_register, -1); !r) return r;
  if (auto r = code.st32(counter_register, stack_pointer, zero_register, 0); !r) return r;
  // An index is kept rather than a pointer, since the words appended next may move the vector's
  // storage.
  const std::size_t exit_branch = code.words.size();
  // Target 0 is only a placeholder. The distance to the exit depends on how many words the jump
  // below needs to load its address, which varies with the size of that address.
  if (auto r = code.brz(counter_register, 0); !r) return r;
  if (auto r = code.jump(invocation_start); !r) return r;
  auto done = code.address(code_address);
  if (!done) return std::unexpected(std::move(done.error()));
  // The branch carries its target in the instruction itself, so an exit address that is unaligned
  // or too large fails here, although the jump to the loop head, which goes through a register,
  // was accepted.
  auto branch = encode_brz_m_immediate(counter_register, *done);
  if (!branch) return std::unexpected(CodegenError(branch.error()));
  code.words[exit_branch] = *branch;
  return code.add_immediate(stack_pointer, stack_pointer, counter_slot);
}

Result emit_program(TileCode& code, std::vector<PlacedExchangeRow>& rows, const TileProgram& program,
                    const SymbolTable& symbols, const HostProgram& host, const CodegenOptions& options,
                    std::uint32_t complete) {
  const bool repeated = options.invocations > 1;
  // One active row is enough to need the setup and the barrier. A program with only inactive rows
  // gets neither, and the barrier symbol may then be missing.
  const bool exchanges = std::ranges::any_of(program.steps, active_exchange);

  if (auto r = emit_host_phases(code, symbols, host.initialize); !r) return r;
  if (repeated) {
    if (auto r = emit_counter_setup(code, options.invocations); !r) return r;
  }
  // Computed with one invocation too, so a code address past 32 bits fails either way.
  auto invocation_start = code.address(options.code_address);
  // The loop head lies after the initialize phases and the counter setup, so these run once.
  // Moving it before the setup would store the full count again on each pass, and the loop would
  // not end.
  if (!invocation_start) return std::unexpected(std::move(invocation_start.error()));

  if (auto r = emit_host_phases(code, symbols, host.inputs); !r) return r;
  if (exchanges) {
    if (auto r = emit_exchange_setup(code); !r) return r;
  }
  // This sample follows the inputs and the exchange setup, and the final one precedes the outputs,
  // so the pair encloses the steps without the host phases.
  if (auto r = emit_profile(code, symbols, options.initial_profile_address); !r) return r;

  std::optional<std::uint32_t> worker_barrier;
  if (exchanges) {
    // Looked up once for all steps and only after the initial sample, so a missing sample routine
    // is reported before a missing barrier.
    auto barrier = symbol(symbols, runtime::worker_barrier_symbol);
    if (!barrier) return std::unexpected(std::move(barrier.error()));
    worker_barrier = *barrier;
  }
  for (const auto& step : program.steps) {
    if (auto r = emit_step(code, symbols, program.tile, step, worker_barrier, rows); !r) return r;
  }

  if (auto r = emit_profile(code, symbols, options.final_profile_address); !r) return r;
  if (auto r = emit_host_phases(code, symbols, host.outputs); !r) return r;
  if (repeated) {
    if (auto r = emit_counter_bookkeeping(code, options.code_address, *invocation_start); !r) return r;
  }
  // Reached after the last invocation, when the counter slot has been released and the stack
  // pointer is back at the value it had before the counter setup.
  return code.jump(complete);
}

std::vector<std::byte> little_endian_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::byte> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) append_le(bytes, word);
  return bytes;
}

// Registers above 15 fail in setzi; saturating keeps a huge index from wrapping into range.
std::uint8_t register_after(std::uint8_t base, std::uint8_t index) {
  // The sum is formed in `unsigned`, so base 5 with index 255 gives 260 and is cut to 255, where
  // eight bits would have kept 4, a valid register.
  return static_cast<std::uint8_t>(std::min<unsigned>(unsigned{base} + index, 0xFF));
}

}  // namespace

bool active_exchange(const TileStep& step) {
  const auto* exchange = std::get_if<ExchangeStep>(&step);
  // The empty test guards `front()`, which is undefined on an empty vector. An empty row counts as
  // active here, but `validate` rejects it before `emit` gets this far.
  return exchange && (exchange->row.empty() || exchange->row.front() != inactive_row_marker);
}

std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const SymbolTable& symbols, std::uint32_t address) {
  // Overwrites registers 2 and 10, so a caller must not have live values there.
  if (auto r = code.setzi(first_operand, address); !r) return r;
  auto sample = symbol(symbols, runtime::sample_cycle_symbol);
  if (!sample) return std::unexpected(std::move(sample.error()));
  return code.call(*sample, call_return);
}

std::expected<void, CodegenError> emit_compute(TileCode& code, std::uint16_t tile, const ComputeStep& compute,
                                               const SymbolTable& symbols) {
  // These checks keep the register arithmetic within eight bits; they do not limit the inputs to
  // real registers. 252 inputs pass with an argument base of 255, and the load into register 16 is
  // what fails.
  const auto input_count = checked_narrow<std::uint8_t>(compute.input_addresses.size());
  if (!input_count) return std::unexpected(invalid("kernel input count exceeds u8"));
  const auto argument_base = checked_add<std::uint8_t>(second_operand, *input_count);
  if (!argument_base) return std::unexpected(invalid("kernel input register overflow"));

  if (auto r = code.setzi(first_operand, compute.output_address); !r) return r;
  for (std::size_t i = 0; i < compute.input_addresses.size(); ++i) {
    const auto index = checked_narrow<std::uint8_t>(i);
    if (!index) return std::unexpected(invalid("kernel input count exceeds u8"));
    if (auto r = code.setzi(register_after(second_operand, *index), compute.input_addresses[i]); !r) return r;
  }
  // Arguments follow the inputs without a gap: with 2 inputs in registers 3 and 4, the first
  // argument goes to register 5.
  for (std::size_t j = 0; j < compute.arguments.size(); ++j) {
    const auto index = checked_narrow<std::uint8_t>(j);
    if (!index) return std::unexpected(invalid("kernel argument count exceeds u8"));
    if (auto r = code.setzi(register_after(*argument_base, *index), compute.arguments[j]); !r) return r;
  }

  // Looked up after the register loads, as the failure order requires.
  const auto kernel = symbols.find(compute.symbol);
  if (kernel == symbols.end())
    return std::unexpected(invalid(fmt::format("tile {} references missing kernel symbol {}", tile, compute.symbol)));
  return code.call(kernel->second, call_return);
}

std::expected<void, CodegenError> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                                   std::span<const HostPhase> phases) {
  // On an empty list `all_of` is true and `any_of` is false, so neither helper is looked up and
  // the loop below does not run.
  const auto is_active = [](const HostPhase& phase) { return phase.active; };
  std::uint32_t repeat_call = 0;
  std::uint32_t host_run = 0;
  // The repeat helper is looked up first.
  if (!std::ranges::all_of(phases, is_active)) {
    auto found = symbol(symbols, runtime::repeat_call_symbol);
    if (!found) return std::unexpected(std::move(found.error()));
    repeat_call = *found;
  }
  if (std::ranges::any_of(phases, is_active)) {
    auto found = symbol(symbols, runtime::host_run_symbol);
    if (!found) return std::unexpected(std::move(found.error()));
    host_run = *found;
  }

  // Only neighbours are grouped, so phases keep their order. Active phases at A, A, B followed by
  // two inactive ones give three calls, with counts 2, 1 and 2.
  for (std::size_t first = 0; first < phases.size();) {
    const HostPhase& head = phases[first];
    // An active group shares one address; an inactive group takes every inactive phase that follows.
    std::size_t end = first + 1;
    while (end < phases.size() && phases[end].active == head.active &&
           (!head.active || phases[end].address == head.address))
      ++end;
    const auto count = checked_narrow<std::uint32_t>(end - first);
    if (!count) return std::unexpected(invalid("host run overflow"));

    if (auto r = code.setzi(first_operand, *count); !r) return r;
    if (head.active) {
      // Only the first phase of a group is checked and supplies the table; a later phase at the
      // same address may lack one.
      if (!head.run_table) return std::unexpected(invalid("active host phase has no run table"));
      if (auto r = code.setzi(second_operand, *head.run_table); !r) return r;
      if (auto r = code.setzi(third_operand, head.address); !r) return r;
      if (auto r = code.call(host_run, host_return); !r) return r;
    } else {
      // The helper receives the first phase's address and the count; the addresses of the other
      // phases in the group do not appear in the code.
      if (auto r = code.setzi(second_operand, head.address); !r) return r;
      if (auto r = code.call(repeat_call, host_return); !r) return r;
    }
    first = end;
  }
  return {};
}

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolTable& symbols,
                                                   const HostProgram& host, const CodegenOptions& options) {
  // Zero must be refused here: `emit_program` adds a loop only above 1, so a count of 0 would run
  // the body once.
  if (options.invocations == 0) return std::unexpected(invalid("invocation count must be nonzero"));
  if (auto valid = validate(program); !valid) return std::unexpected(std::move(valid.error()));
  auto complete = symbol(symbols, runtime::complete_symbol);
  if (!complete) return std::unexpected(std::move(complete.error()));

  TileCode code;
  GeneratedProgram generated;
  // On failure both the words and the rows gathered so far are dropped with these locals.
  if (auto r = emit_program(code, generated.exchange_rows, program, symbols, host, options, *complete); !r)
    return std::unexpected(std::move(r.error()));
  generated.bytes = little_endian_bytes(code.words);
  return generated;
}

}  // namespace brelvane
