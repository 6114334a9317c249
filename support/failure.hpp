#pragma once
// A failure as the command reports it: the outermost message and the ordered chain of causes
// beneath it. Every error type of the project can be turned into one, and only the pipeline
// wraps a failure in a context message ("compile {}", "read {}", "create {}").

#include <concepts>
#include <string>
#include <vector>

namespace brelvane {

struct Failure {
  std::string message;
  std::vector<std::string> causes;
};

// An error value with a display message and the messages of its causes, innermost last.
template <class E>
concept CausedError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

template <CausedError E>
Failure failure_of(const E& error) {
  return Failure{error.message(), error.causes()};
}

// A plain message without a cause, as the command's own checks produce.
inline Failure failure_of(std::string message) { return Failure{std::move(message), {}}; }

// The context becomes the outermost message; the inner failure becomes its first cause.
Failure with_context(std::string context, Failure inner);

// The failure report: "Error: " and the message, then a "Caused by:" block when there are causes.
std::string render_report(const Failure& failure);

// Writes the report to standard error, each message escaped as a line of a message
// (support/escape.hpp), and returns the exit status 1.
int report_failure(const Failure& failure);

}  // namespace brelvane
