#include "codegen/bin/pipeline.hpp"

namespace brelvane {

int run_pipeline(const Invocation&) {
  // TODO(now): the build stages land with the linker, the code generator and the writer.
  return report_failure(failure_of("the build stages are not available in this build yet"));
}

}  // namespace brelvane
