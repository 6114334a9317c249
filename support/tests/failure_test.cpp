/*
 * Pins the text of a failure report and the chain it is printed from. `with_context` puts a new
 * message on top and moves the old one to the front of the causes; `render_report` then prints the
 * message after "Error: " and the causes below it, numbered only when there are two or more.
 */
#include "support/failure.hpp"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(FailureReport, WithoutCauseIsOneLine) {
  EXPECT_EQ(render_report(failure_of("--tiles must be a nonzero multiple of 64 and at most 1472")),
            "Error: --tiles must be a nonzero multiple of 64 and at most 1472\n");
}

TEST(FailureReport, SingleCauseIsIndentedByFour) {
  Failure failure = with_context("create out/x.ipuexe", failure_of("No such file or directory"));
  EXPECT_EQ(render_report(failure),
            "Error: create out/x.ipuexe\n"
            "\n"
            "Caused by:\n"
            "    No such file or directory\n");
}

TEST(FailureReport, SeveralCausesAreNumberedRightAligned) {
  Failure inner{"I/O error: Permission denied", {"Permission denied"}};
  Failure failure = with_context("compile device/rt.S", inner);
  EXPECT_EQ(render_report(failure),
            "Error: compile device/rt.S\n"
            "\n"
            "Caused by:\n"
            "    0: I/O error: Permission denied\n"
            "    1: Permission denied\n");
}

TEST(FailureReport, ElevenCausesKeepTheFiveCharacterField) {
  Failure failure{"top", {}};
  for (int i = 0; i < 11; ++i) failure.causes.push_back("c");
  std::string report = render_report(failure);
  // Numbers are padded to five characters, so 9 gets four spaces and 10 gets three, and the colons
  // line up.
  EXPECT_NE(report.find("\n    9: c\n   10: c\n"), std::string::npos) << report;
}

TEST(FailureReport, MultiLineCausesAreIndented) {
  EXPECT_EQ(render_report(Failure{"top\nsecond", {"one\ntwo"}}),
            "Error: top\nsecond\n\nCaused by:\n    one\n    two\n");
  // A cause's further lines start under its text: five characters of number plus the colon and a
  // space make seven spaces.
  EXPECT_EQ(render_report(Failure{"top", {"a\nb", "c"}}), "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n");
}

TEST(FailureReport, ContextKeepsTheInnerChainInOrder) {
  Failure failure = with_context("outer", Failure{"middle", {"inner", "innermost"}});
  EXPECT_EQ(failure.message, "outer");
  EXPECT_EQ(failure.causes, (std::vector<std::string>{"middle", "inner", "innermost"}));
}

}  // namespace
}  // namespace brelvane
