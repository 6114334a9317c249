#pragma once
// The standard descriptors 0, 1 and 2, made valid before the program opens any file. A process
// started with one of them closed (by cron, a service manager, `2>&-`) would otherwise get its
// first file as that descriptor, and write its messages or its summary into that file.

namespace brelvane {

struct StandardStreams {
  bool input_closed = false;
  bool output_closed = false;
  bool error_closed = false;
};

// Opens /dev/null on each standard descriptor that is closed, and tells which were. Call first
// thing in main.
StandardStreams open_standard_streams();

}  // namespace brelvane
