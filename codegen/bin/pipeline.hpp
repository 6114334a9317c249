#pragma once
// The build pipeline: from checked arguments to a written package and the summary line.

#include "codegen/bin/command_line.hpp"
#include "support/standard_streams.hpp"

namespace brelvane {

// Runs every build stage in order; returns the process exit status (0, or 1 after the report).
// `streams` tells which standard descriptors were closed when the process started.
int run_pipeline(const Invocation& invocation, const StandardStreams& streams = {});

}  // namespace brelvane
