#pragma once
// Text from outside the program (file names, names and strings from a package, event values),
// shown so that it is printable and reads back to exactly its bytes. One rule for every place the
// two programs show such text: the summary line, events, the link map, the inspector's report and
// its diff. A name holding terminal control sequences cannot clear the screen, forge a line or a
// field, or hide behind characters that reorder or vanish on a terminal.
//
// The escapes: \\ and \" for a backslash and a quote; \n, \r and \t; \xNN for one byte, used for
// the other control characters (C0, DEL, and the two bytes of a C1 control) and for each byte that
// is not part of valid UTF-8; \u{XXXX} for a character that a terminal shows as nothing or as a
// blank, or that breaks or reorders the line (separators, spaces beyond ASCII, format and
// bidirectional controls, the byte-order mark, variation selectors). Everything else, ASCII or
// not, is kept as it is.
//
// Why not fmt's "{:?}": the fmt of Debian 12 (9.1) shows a character below U+0100 that it finds
// unprintable, such as U+0085 or U+00A0, as \x85 or \xa0, the escape it also gives the lone byte
// 0x85 or 0xa0 that is not UTF-8, so two different names would read the same.

#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// `text` with the escapes above, without quotes.
std::string escaped(std::string_view text);

// `text` as a line of a message shows it: the same escapes for control characters, bytes that
// are not UTF-8 and characters a terminal hides, but quotes and backslashes kept as they are, so
// that an ordinary path or name in a failure report or a warning reads exactly as typed. Such a
// line is for a person to read, not to read back: it only has to be unable to forge a line or
// drive the terminal.
std::string escaped_in_message(std::string_view text);

// `text` escaped between double quotes.
std::string in_quotes(std::string_view text);

// A value as a field of a line of `name=value` fields shows it: bare where it reads back as it
// is (not empty, no blank, no equals sign, nothing to escape), otherwise quoted.
std::string quote_value(std::string_view value);

// The bytes that an escaped text (without its quotes) stands for; nothing when `shown` holds a
// quote, a control character or an escape that `escaped` does not write.
std::optional<std::string> unescaped(std::string_view shown);

}  // namespace brelvane
