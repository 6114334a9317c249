#include "support/failure.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "support/escape.hpp"

namespace brelvane {

Failure with_context(std::string context, Failure inner) {
  Failure outer{std::move(context), {}};
  outer.causes.reserve(inner.causes.size() + 1);
  outer.causes.push_back(std::move(inner.message));
  for (auto& cause : inner.causes) outer.causes.push_back(std::move(cause));
  return outer;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    out.append(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = end + 1;
  }
}

}  // namespace

std::string render_report(const Failure& failure) {
  std::string out = "Error: ";
  append_indented(out, failure.message, 0);
  out.push_back('\n');
  if (failure.causes.empty()) return out;

  out.append("\nCaused by:\n");
  if (failure.causes.size() == 1) {
    out.append(4, ' ');
    append_indented(out, failure.causes.front(), 4);
    out.push_back('\n');
    return out;
  }
  for (std::size_t i = 0; i < failure.causes.size(); ++i) {
    out.append(fmt::format("{:>5}: ", i));
    append_indented(out, failure.causes[i], 7);
    out.push_back('\n');
  }
  return out;
}

int report_failure(const Failure& failure) {
  // Messages carry paths, names and program output from outside: each is escaped whole, so that
  // none can forge a line of the report or drive the terminal. A message of the program's own
  // never spans lines, so the report keeps its layout.
  Failure shown{escaped_in_message(failure.message), {}};
  for (const std::string& cause : failure.causes) shown.causes.push_back(escaped_in_message(cause));
  std::string report = render_report(shown);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace brelvane
