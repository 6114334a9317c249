#pragma once
// Test helper: runs a program as a child process with a chosen environment and working directory
// and collects its exit status, standard output and standard error.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane::testing {

// Whether the tests run in the sanitizer build. A test that repeats builds to meet a race runs its
// full count where the programs are optimised, since that count is what meets the race; under the
// sanitizers, which look again at the same code, a few rounds take every path that the full count
// takes.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, if one did
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  // Called with the child's process number once it runs (to signal it from another thread).
  std::function<void(pid_t)> on_start;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A fresh, empty directory below the system temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The command and the stand-in SDK as another user can run them wherever the checkout lives (one
// in a home directory of mode 0700 is closed to others): copies in `directory`, which that user
// must be able to reach, laid out as an installation: bin/<the command's name>, the runtime at
// share/brelvane/static_runtime.S where an installed command finds it, and the SDK's sdk/bin/.
struct StagedCommand {
  std::filesystem::path command;
  std::filesystem::path sdk;
};
StagedCommand stage_for_another_user(const std::filesystem::path& directory, const std::filesystem::path& command,
                                     const std::filesystem::path& sdk, const std::filesystem::path& runtime);

// The bytes of a text, as the libraries take file contents.
std::vector<std::byte> bytes_of(std::string_view text);

std::string read_file(const std::filesystem::path& path);

// The entries of a kernel cache root, sorted: its directories named by a key (64 hexadecimal
// digits), without the bookkeeping that the cache keeps beside them.
std::vector<std::filesystem::path> cache_entries(const std::filesystem::path& root);
void write_file(const std::filesystem::path& path, std::string_view contents);

// A runtime of its own for each `variant`, written into `directory`: `runtime` with `variant` more
// stores after its first "setzi $m2, 1", so that each variant has its own cache key.
std::filesystem::path write_runtime_variant(const std::filesystem::path& runtime,
                                            const std::filesystem::path& directory, int variant);

}  // namespace brelvane::testing
