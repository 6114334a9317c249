// Escaping text taken from a package: what reaches a terminal is printable and unambiguous.

#include "inspect/escape.hpp"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

TEST(Escaped, ControlsAndBytesThatAreNotUtf8AreShownEscapedAndTheRestKept) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"run", "run"},
      {"\x1b[2J\nOK!!\x07", "\\x1b[2J\\nOK!!\\x07"},  // clears the screen, forges a line, rings the bell
      {"a\tb\rc\x7f", "a\\tb\\rc\\x7f"},
      {"b\xff.ipuexe", "b\\xff.ipuexe"},
      {"back\\slash", "back\\\\slash"},  // a literal \x1b stays distinguishable from ESC
      {"na\xc3\xafve \xf0\x9f\x98\x80", "na\xc3\xafve \xf0\x9f\x98\x80"},  // printable beyond ASCII kept
      {"\xc2\x85", "\\xc2\\x85"},                                          // C1 control NEL
      {"\xc0\xaf", "\\xc0\\xaf"},                                          // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                 // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                        // beyond U+10FFFF
      {"cut \xe2\x82", "cut \\xe2\\x82"},                                  // sequence cut short at the end
      {"\xe2\x82x", "\\xe2\\x82x"},                                        // sequence cut short by ASCII
      {"abc\xe2\x80\xae"
       "def",
       "abc\\u{202e}def"},  // right-to-left override
      {std::string_view("nul\0end", 7), "nul\\x00end"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace brelvane
