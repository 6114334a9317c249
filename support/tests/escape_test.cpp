// Escaping text from outside: what reaches a terminal is printable and unambiguous, and reads back
// to exactly the bytes it stands for.

#include "support/escape.hpp"

#include <gtest/gtest.h>

namespace brelvane {
namespace {

// Hostile and harmless texts, as `escaped` shows them.
struct EscapeCase {
  std::string_view text;
  std::string_view shown;
};
const EscapeCase escape_cases[] = {
    {"run", "run"},
    {"", ""},
    {"\x1b[2J\nOK!!\x07", "\\x1b[2J\\nOK!!\\x07"},  // clears the screen, forges a line, rings the bell
    {"a\tb\rc\x7f", "a\\tb\\rc\\x7f"},
    {"b\xff.ipuexe", "b\\xff.ipuexe"},
    {"back\\slash", "back\\\\slash"},  // a literal \x1b stays distinguishable from ESC
    {"a\" -> \"b", "a\\\" -> \\\"b"},  // a quote cannot close the quotes around a value
    {"na\xc3\xafve \xf0\x9f\x98\x80", "na\xc3\xafve \xf0\x9f\x98\x80"},  // printable beyond ASCII kept
    {"\xc2\x85", "\\xc2\\x85"},                                          // C1 control NEL, as its bytes
    {"\x85", "\\x85"},                                                   // the lone byte, not NEL
    {"\xc2\xa0", "\\u{00a0}"},                                           // no-break space
    {"\xa0", "\\xa0"},                                                   // the lone byte, not the space
    {"\xc0\xaf", "\\xc0\\xaf"},                                          // overlong '/'
    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                 // surrogate
    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                        // beyond U+10FFFF
    {"cut \xe2\x82", "cut \\xe2\\x82"},                                  // sequence cut short at the end
    {"\xe2\x82x", "\\xe2\\x82x"},                                        // sequence cut short by ASCII
    {"abc\xe2\x80\xae"
     "def",
     "abc\\u{202e}def"},                    // right-to-left override
    {"a\xe2\x80\xa8z", "a\\u{2028}z"},      // line separator
    {"a\xe2\x80\x8bz", "a\\u{200b}z"},      // zero-width space
    {"\xef\xbb\xbfname", "\\u{feff}name"},  // byte-order mark
    {"\xf3\xa0\x80\x81", "\\u{e0001}"},     // language tag, invisible
    {"\\u{202e}", "\\\\u{202e}"},           // the escape's own text, typed
    {std::string_view("nul\0end", 7), "nul\\x00end"},
};

TEST(Escaped, EachCharacterThatHidesOrForgesTextIsShownEscapedAndTheRestKept) {
  for (const EscapeCase& c : escape_cases) EXPECT_EQ(escaped(c.text), c.shown) << c.shown;
}

// In a message the same characters are escaped the same way, and only quotes and backslashes,
// which can neither forge a line nor reach the terminal as a control, are kept as they are.
TEST(EscapedInMessage, DiffersFromEscapedOnlyInKeepingQuotesAndBackslashes) {
  for (const EscapeCase& c : escape_cases) {
    SCOPED_TRACE(escaped(c.text));
    const bool quotes = c.text.find_first_of("\\\"") != std::string_view::npos;
    if (!quotes) {
      EXPECT_EQ(escaped_in_message(c.text), c.shown);
    }
  }
  EXPECT_EQ(escaped_in_message("read \"a b\"\\c.ipuexe"), "read \"a b\"\\c.ipuexe");
  EXPECT_EQ(escaped_in_message("q\nError: fake\x1b]0;pwned\x07.S"), "q\\nError: fake\\x1b]0;pwned\\x07.S");
}

TEST(Escaped, WhatIsShownReadsBackToExactlyItsBytes) {
  auto read_back = [](std::string shown) {
    if (shown.starts_with('"')) shown = shown.substr(1, shown.size() - 2);
    return unescaped(shown);
  };
  for (const EscapeCase& c : escape_cases) {
    EXPECT_EQ(unescaped(escaped(c.text)), std::string(c.text)) << c.shown;
    EXPECT_EQ(read_back(quote_value(c.text)), std::string(c.text)) << c.shown;
  }
  // What no escaping writes is not read as if it had been.
  for (std::string_view shown :
       {"a\"b", "\\", "\\q", "\\x4", "\\u{22}", "\\u{d800}", "\\u{110000}", "\\u202e", "a\nb"}) {
    EXPECT_EQ(unescaped(shown), std::nullopt) << shown;
  }
}

TEST(QuoteValue, BareOnlyWhereTheValueReadsBackAsItIsFromALineOfFields) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"device/static_runtime.S", "device/static_runtime.S"},
      {"na\xc3\xafve.ipuexe", "na\xc3\xafve.ipuexe"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"x tiles=64", "\"x tiles=64\""},
      {"a\xe2\x80\xaez", "\"a\\u{202e}z\""},
      {"b\xff", "\"b\\xff\""},
  };
  for (const auto& [value, shown] : values) EXPECT_EQ(quote_value(value), shown) << shown;
}

}  // namespace
}  // namespace brelvane
