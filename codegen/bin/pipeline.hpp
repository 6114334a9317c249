#pragma once
// The build pipeline: from checked arguments to a written package and the summary line.

#include "codegen/bin/command_line.hpp"

namespace brelvane {

// Runs every build stage in order; returns the process exit status (0, or 1 after the report).
int run_pipeline(const Invocation& invocation);

}  // namespace brelvane
