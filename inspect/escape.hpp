#pragma once
// Text taken from a package, made safe to print: a package is untrusted input, and a name holding
// terminal control sequences must not clear the screen or forge a line of the report.

#include <string>
#include <string_view>

namespace brelvane {

// `text` with every byte that is not part of valid UTF-8 shown as \xNN, control characters (C0,
// DEL, C1) as \n, \r, \t or \xNN per byte, the line and paragraph separators and the bidirectional
// formatting characters as \u{XXXX}, and the backslash doubled so that an escape is never
// ambiguous. Printable text, ASCII or not, is kept as it is.
std::string escaped(std::string_view text);

}  // namespace brelvane
