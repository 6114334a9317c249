// brelvane: builds a minimal IPU21 package that starts every tile and records completion.

#include <new>

#include "codegen/bin/command_line.hpp"
#include "codegen/bin/pipeline.hpp"
#include "support/arena.hpp"
#include "support/standard_streams.hpp"

int main(int argc, char** argv) {
  using namespace brelvane;
  const auto streams = open_standard_streams();
  if (!streams) return report_failure(streams.error());
  keep_blocks_until_exit();  // one build, then the process ends
  try {
    ParseOutcome outcome = parse_and_check(argc, argv);
    if (auto* early = std::get_if<EarlyExit>(&outcome)) return early->status;
    if (auto* failure = std::get_if<Failure>(&outcome)) return report_failure(*failure);
    return run_pipeline(std::get<Invocation>(outcome), *streams);
  } catch (const std::bad_alloc&) {
    // Memory ran out somewhere in the build: reported like any other failure, never an abort.
    return report_failure(failure_of("out of memory"));
  }
}
