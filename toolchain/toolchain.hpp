#pragma once
// The kernel toolchain: the SDK's compiler and object tool, and the compilation of a kernel
// source into a graph program, a Colossus object and a metadata document, kept in the
// content-addressed kernel cache (toolchain/kernel_cache.hpp) so that an unchanged kernel is never
// compiled twice.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "elf/error.hpp"
#include "elf/inspect.hpp"
#include "support/work_directory.hpp"
#include "toolchain/cache_settings.hpp"
#include "toolchain/kernel_cache.hpp"

namespace brelvane {

// The three files of one cache entry. Building the record creates nothing on disk.
struct KernelArtifact {
  std::filesystem::path gp;        // graph program written by popc: <entry>/kernel.gp
  std::filesystem::path object;    // object extracted by pop-objdump: <entry>/kernel.o
  std::filesystem::path metadata;  // metadata document written by pop-objdump: <entry>/kernel.json
  // kernel.o's bytes as `compile` read and inspected them, so that nobody reads the file again;
  // empty from `cached_artifact`, which reads no entry.
  std::vector<std::byte> object_bytes;

  // Reads the whole object and inspects it; `Io` when it cannot be read.
  std::expected<ObjectSummary, ElfError> inspect() const;
};

struct Toolchain {
  std::filesystem::path popc;
  std::filesystem::path pop_objdump;
  std::string target;
  // Where the kernels are kept and how: read by the command line, never from the environment here.
  CacheSettings cache;

  // <sdk>/bin/popc and <sdk>/bin/pop-objdump, target "ipu21", the cache of `cache`. Checks
  // nothing: a missing program is noticed when the cache key is computed or the program is started.
  static Toolchain from_sdk(const std::filesystem::path& sdk, CacheSettings cache);

  // The artifact of `source` built with `flags`: reused from its cache entry when all three
  // files are there and the object passes inspection, otherwise compiled into the entry. `work`
  // is made only when needed: for a private copy of a source that can be read only once, or for a
  // private entry when another user's entry cannot be read or rebuilt (the artifact then lies in
  // `work` and lives as long as it). `name` appears in log events only.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, WorkDirectory& work,
                                                  std::string_view name, std::span<const std::string> flags) const;

  // The entry of `source` and `flags` under the cache root; reads the source and the programs'
  // metadata, creates nothing. Fails only with `Io`.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          std::span<const std::string> flags) const;
};

}  // namespace brelvane
