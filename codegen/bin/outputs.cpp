#include "codegen/bin/outputs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "device/runtime.hpp"
#include "package/sink.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/signal_cleanup.hpp"

namespace brelvane {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The whole text through the project's descriptor sink, which resumes short writes.
std::expected<void, IoError> write_all(int fd, std::string_view text) {
  const std::span<const std::byte> buffers[] = {std::as_bytes(std::span(text))};
  auto written = FdSink(fd).write(buffers);
  if (!written) return std::unexpected(IoError{written.error()});
  return {};
}

// An exclusive lock on the directory that holds `destination`, held while the descriptor is open.
// Where the directory cannot be read or the file system has no locks, none: the pair is then
// published as a single build publishes it.
UniqueFd lock_directory(const std::filesystem::path& destination) {
  const std::filesystem::path directory = destination.has_parent_path() ? destination.parent_path() : ".";
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

}  // namespace

std::expected<void, Failure> check_not_an_input(std::string_view label, const std::filesystem::path& output,
                                                std::span<const BuildInput> inputs) {
  struct stat written {};
  if (::stat(output.c_str(), &written) != 0 || !S_ISREG(written.st_mode)) return {};
  for (const BuildInput& input : inputs) {
    struct stat read {};
    if (::stat(input.path.c_str(), &read) == 0 && same_file(written, read)) {
      return std::unexpected(
          failure_of(fmt::format("{} {} is {} {}", label, output.string(), input.role, input.path.string())));
    }
  }
  return {};
}

std::expected<void, Failure> check_not_the_same(const std::filesystem::path& output, const std::filesystem::path& map) {
  const std::optional<ReplacedName> package_name = replaced_name(output);
  if (package_name && package_name == replaced_name(map)) {
    return std::unexpected(failure_of(fmt::format("OUTPUT {} is the link map {}", output.string(), map.string())));
  }
  return {};
}

std::expected<void, Failure> PendingOutputs::publish() {
  // Builds that publish a pair take turns, so that a reader after any number of them finds a
  // package and a map of the same build; a single output is replaced in one step and needs none.
  // The lock is taken before signals are deferred: a build waiting for another stays
  // interruptible.
  UniqueFd lock;
  if (map && !package.in_place()) lock = lock_directory(package.destination());
  // A signal the build handles cannot leave a new package beside an old map. Both are named
  // before either replaces its old file, so that the two renames follow each other directly.
  DeferredSignals deferred;
  auto failed = [](const std::filesystem::path& path, const IoError& error) {
    return std::unexpected(with_context(fmt::format("create {}", path.string()), failure_of(error)));
  };
  if (auto named = package.name()) return failed(package_path, *named);
  if (map) {
    if (auto named = map->name()) return failed(*map_path, *named);
  }
  if (auto published = package.publish()) return failed(package_path, *published);
  if (map) {
    if (auto published = map->publish()) return failed(*map_path, *published);
  }
  return {};
}

std::string summary_line(const std::filesystem::path& output, std::uint32_t tiles, std::uint32_t entry,
                         std::uint32_t program) {
  return fmt::format("package={} tiles={} entry=0x{:x} program=0x{:x} completion=0x{:x}\n",
                     quote_value(output.native()), tiles, entry, program, tile::completion_address);
}

std::expected<void, Failure> finish(PendingOutputs& outputs, std::string_view summary, bool output_closed) {
  // As an archiver writing to standard output lists on standard error: the stream holds the
  // package alone.
  const bool to_error = outputs.package_on_standard_output;
  auto written = !to_error && output_closed ? std::unexpected(IoError::from_errno(EBADF))
                                            : write_all(to_error ? STDERR_FILENO : STDOUT_FILENO, summary);
  if (!written) {
    return std::unexpected(with_context(fmt::format("write the summary to standard {}", to_error ? "error" : "output"),
                                        failure_of(written.error())));
  }
  return outputs.publish();
}

}  // namespace brelvane
