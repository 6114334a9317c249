// Fuzz target: the kernel source reader on odd inputs. The first byte picks what the path names (a
// regular file, a pipe through a link, a directory, nothing), the bytes up to the first NUL are
// its file name (any byte but '/'), the rest its contents. A file or a pipe must read back as the
// bytes written and reach the compiler unchanged, through a private copy removed with the source
// (a regular file's copy keeps its name, and a change to the file afterwards does not reach it);
// the rest must fail naming the path.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "support/work_directory.hpp"
#include "toolchain/kernel_source.hpp"

namespace {

using namespace brelvane;
namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::byte> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto* first = reinterpret_cast<const std::byte*>(text.data());
  return {first, first + text.size()};
}

void write_file(const fs::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  check(out.good());
}

// This process's scratch directory, removed when it exits.
const fs::path& scratch() {
  struct Scratch {
    fs::path path;
    ~Scratch() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static const Scratch directory = [] {
    std::string name = (fs::temp_directory_path() / "kernel-source-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    return Scratch{name};
  }();
  return directory.path;
}

// Reads a source that must be read, and hands it to the compiler.
void read_back(const fs::path& path, std::span<const std::byte> contents, bool regular) {
  WorkDirectory work(scratch());
  fs::path copy;
  {
    auto source = KernelSource::read(path);
    check(source && std::ranges::equal(source->bytes(), contents));
    auto compiled = source->compiler_path(work);
    check(compiled.has_value());
    copy = *compiled;
    check(copy.parent_path() == *work.path() / "source");
    check(!regular || copy.filename() == path.filename());
    if (regular) {
      std::vector<std::byte> changed(contents.begin(), contents.end());
      changed.push_back(std::byte{'\n'});
      write_file(path, changed);
    }
    check(std::ranges::equal(file_bytes(copy), contents));
  }
  check(!fs::exists(copy));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const auto nul = std::ranges::find(input, std::byte{0});
  std::string name(reinterpret_cast<const char*>(input.data()), static_cast<std::size_t>(nul - input.begin()));
  const std::span<const std::byte> all_contents =
      nul == input.end() ? std::span<const std::byte>()
                         : input.subspan(static_cast<std::size_t>(nul - input.begin()) + 1);
  std::ranges::replace(name, '/', '_');
  // What a pipe holds without a reader.
  const std::span<const std::byte> contents = all_contents.first(std::min<std::size_t>(all_contents.size(), 32768));
  if (name.empty() || name == "." || name == "..") name = "source" + name;
  if (name.size() > 255) name.resize(255);

  fs::remove_all(scratch() / "in");
  fs::create_directory(scratch() / "in");
  const fs::path path = scratch() / "in" / name;
  switch (data[0] % 4) {
    case 0:
      write_file(path, contents);
      read_back(path, contents, true);
      break;
    case 1: {
      // A pipe holding the whole contents, named through a link with the odd name.
      int ends[2];
      check(::pipe2(ends, O_CLOEXEC) == 0);
      check(::write(ends[1], contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()));
      ::close(ends[1]);
      fs::create_symlink("/proc/self/fd/" + std::to_string(ends[0]), path);
      read_back(path, contents, false);
      ::close(ends[0]);
      break;
    }
    case 2: {
      fs::create_directory(path);
      auto source = KernelSource::read(path);
      check(!source && source.error().message().find(path.string() + " is a directory") != std::string::npos);
      break;
    }
    default: {
      auto source = KernelSource::read(path);
      check(!source && source.error().message().find(path.string()) != std::string::npos);
      break;
    }
  }
  return 0;
}
