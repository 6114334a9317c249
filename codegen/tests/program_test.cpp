/*
 * Checks which tile programs validate accepts and which error it reports for the rest. A four-step
 * program that passes serves as the baseline; a table then damages a fresh copy per case and
 * compares the error kind and the full message. Some cases break two rules at once, which pins the
 * order of the checks as well as the checks themselves.
 */
#include "codegen/program.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brelvane {
namespace {

// The reference points into the program, so a write through it edits the step in place. A wrong
// index or step kind throws from at or std::get; in the baseline, steps 0 and 2 are exchanges and
// 1 and 3 are computes.
ExchangeStep& exchange_at(TileProgram& program, std::size_t index) {
  return std::get<ExchangeStep>(program.steps.at(index));
}
ComputeStep& compute_at(TileProgram& program, std::size_t index) {
  return std::get<ComputeStep>(program.steps.at(index));
}

// Four valid steps; each case breaks the program in one place.
TileProgram valid_program() {
  TileProgram program;
  program.steps.push_back(ExchangeStep{0x60000, std::vector<std::uint32_t>(9, 1), {}});
  // Three inputs and four arguments make 7 registers, the upper limit, so a case needs only one
  // more argument to exceed it.
  program.steps.push_back(ComputeStep{"k", 0x61000, {1, 2, 3}, {4, 5, 6, 7}, {}});
  program.steps.push_back(ExchangeStep{0x60024, std::vector<std::uint32_t>(9, 0x40C00000), {}});
  // Reaches the limit of 7 with inputs alone, so clearing them leaves a total of 0.
  program.steps.push_back(ComputeStep{"j", 0x61000, {1, 2, 3, 4, 5, 6, 7}, {}, {}});
  return program;
}

TEST(CodegenValidate, AcceptsValidAndEmptyPrograms) {
  EXPECT_TRUE(validate(TileProgram{}).has_value());
  EXPECT_TRUE(validate(valid_program()).has_value());
}

TEST(CodegenValidate, ReportsTheFirstBrokenRule) {
  const struct {
    const char* name;
    std::function<void(TileProgram&)> mutate;
    const char* message;
  } cases[] = {
      {"unaligned row", [](TileProgram& p) { exchange_at(p, 0).address = 0x4C102; },
       "invalid tile program: exchange row address is not word aligned"},
      {"unaligned row of the wrong length",
       [](TileProgram& p) {
         // Both the address and the length are wrong here; the expected message requires the
         // alignment check to come first.
         exchange_at(p, 0).address = 0x4C102;
         exchange_at(p, 0).row.resize(8);
       },
       "invalid tile program: exchange row address is not word aligned"},
      {"row of 8", [](TileProgram& p) { exchange_at(p, 0).row.resize(8); },
       "invalid tile program: exchange row has 8 words, expected 9"},
      {"row of 10", [](TileProgram& p) { exchange_at(p, 2).row.push_back(0); },
       "invalid tile program: exchange row has 10 words, expected 9"},
      {"empty row", [](TileProgram& p) { exchange_at(p, 0).row.clear(); },
       "invalid tile program: exchange row has 0 words, expected 9"},
      {"empty symbol", [](TileProgram& p) { compute_at(p, 1).symbol.clear(); },
       "invalid tile program: compute symbol is empty"},
      {"empty symbol and too many values",
       [](TileProgram& p) {
         // The values now total 8, yet the empty symbol must be reported, so it is checked before
         // the register count.
         compute_at(p, 1).symbol.clear();
         compute_at(p, 1).arguments.push_back(8);
       },
       "invalid tile program: compute symbol is empty"},
      {"3 inputs and 5 arguments", [](TileProgram& p) { compute_at(p, 1).arguments.push_back(8); },
       "invalid tile program: kernel k needs 8 input/argument registers; 1..=7 are supported"},
      {"no input, one argument",
       [](TileProgram& p) {
         // The total of 1 lies within 1..=7, but rejection is expected: arguments without an input
         // address do not make a valid kernel call.
         compute_at(p, 1).input_addresses.clear();
         compute_at(p, 1).arguments = {1};
       },
       "invalid tile program: kernel k needs 1 input/argument registers; 1..=7 are supported"},
      {"no values", [](TileProgram& p) { compute_at(p, 3).input_addresses.clear(); },
       "invalid tile program: kernel j needs 0 input/argument registers; 1..=7 are supported"},
      {"second and fourth steps broken",
       [](TileProgram& p) {
         // Steps are checked in program order, so step 1 hides the error in step 3.
         compute_at(p, 1).symbol.clear();
         compute_at(p, 3).input_addresses.clear();
       },
       "invalid tile program: compute symbol is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileProgram program = valid_program();
    c.mutate(program);
    const auto valid = validate(program);
    // Must stop the test here, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().kind(), CodegenError::Kind::Invalid);
    EXPECT_EQ(valid.error().message(), c.message);
  }
}

}  // namespace
}  // namespace brelvane
