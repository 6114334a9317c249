// brelvane: builds a minimal IPU21 package that starts every tile and records completion.

#include "codegen/bin/command_line.hpp"
#include "codegen/bin/pipeline.hpp"

int main(int argc, char** argv) {
  using namespace brelvane;
  ParseOutcome outcome = parse_and_check(argc, argv);
  if (auto* early = std::get_if<EarlyExit>(&outcome)) return early->status;
  if (auto* failure = std::get_if<Failure>(&outcome)) return report_failure(*failure);
  return run_pipeline(std::get<Invocation>(outcome));
}
