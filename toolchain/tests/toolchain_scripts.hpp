#pragma once
// Helpers for the toolchain tests: executable shell scripts and throwaway SDKs whose programs log
// their argument vectors and behave as each test needs.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/testing/process.hpp"
#include "toolchain/cache_settings.hpp"

namespace brelvane::testing {

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Lines of a text file; empty when the file does not exist.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(path)) return lines;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The value of a variable in this process's environment, as a program's command line reads it.
inline std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The cache settings that this process's environment gives, as a program's command line reads them:
// the tests that set the environment hand the toolchain what a build would.
inline CacheSettings environment_settings() {
  auto settings = read_cache_settings(process_variable);
  if (!settings) std::abort();
  return std::move(*settings);
}

// Sets or removes environment variables and restores their previous values when destroyed.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A throwaway SDK: bin/popc writes a graph program to the path after "-o" (the tail sees it as
// $out and the source as $src); bin/pop-objdump
// prints the fixture object for "extract" and a JSON document for "metadata". Both append their
// argument vector, joined by '|', to `log` (popc also the directory it runs in). `popc_tail` and `objdump_tail` run
// after the normal work (an "exit 3", a "kill -KILL $$").
struct FakeSdk {
  std::filesystem::path root;
  std::filesystem::path log;

  FakeSdk(std::filesystem::path root_directory, std::filesystem::path log_file)
      : root(std::move(root_directory)), log(std::move(log_file)) {
    std::filesystem::create_directories(root / "bin");
    write_popc("");
    write_objdump("");
  }

  // popc's line ends with the directory it runs in, after " in ".
  std::string logging(const std::string& program) const {
    const std::string directory = program == "popc" ? "; printf ' in %s' \"$PWD\"" : "";
    return "{ printf '%s' '" + program + "'; for a in \"$@\"; do printf '|%s' \"$a\"; done" + directory +
           "; echo; } >> '" + log.string() + "'\n";
  }

  void write_popc(const std::string& tail) const {
    write_script(root / "bin" / "popc", logging("popc") +
                                            "out=; src=\n"
                                            "while [ $# -gt 0 ]; do\n"
                                            "  if [ \"$1\" = -o ]; then out=$2; shift; else src=$1; fi; shift\n"
                                            "done\n"
                                            "printf 'graph program' > \"$out\"\n" +
                                            tail);
  }

  // "extract" prints `object`, the fixture object unless a test wants another.
  void write_objdump(const std::string& tail, const std::string& object = TOOLCHAIN_FIXTURE_OBJECT) const {
    write_script(root / "bin" / "pop-objdump", logging("pop-objdump") +
                                                   "case $1 in\n"
                                                   "  extract) cat '" +
                                                   object +
                                                   "' ;;\n"
                                                   "  metadata) printf '{\"kernel\": true}\\n' ;;\n"
                                                   "esac\n" +
                                                   tail);
  }

  std::vector<std::string> calls() const { return read_lines(log); }
};

}  // namespace brelvane::testing
