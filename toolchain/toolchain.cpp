#include "toolchain/toolchain.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "support/file.hpp"
#include "support/log.hpp"
#include "toolchain/cache_entry.hpp"
#include "toolchain/kernel_source.hpp"
#include "toolchain/process.hpp"

namespace brelvane {

namespace {

KernelArtifact artifact_in(const std::filesystem::path& entry) {
  return KernelArtifact{entry / CacheEntry::graph_program, entry / CacheEntry::object, entry / CacheEntry::metadata};
}

std::expected<std::string, ElfError> key_of(const Toolchain& toolchain, const KernelSource& source,
                                            std::span<const std::string> flags) {
  return kernel_cache_key({toolchain.target, source.bytes(), flags, toolchain.popc, toolchain.pop_objdump});
}

std::expected<void, ElfError> make_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(IoError{error, fmt::format("{}: {}", directory.string(), error.message())});
  return {};
}

void log_reuse(const std::filesystem::path& source, std::string_view name, const std::filesystem::path& entry) {
  if (log_enabled(LogLevel::Debug)) {
    log_event(LogLevel::Debug, "using cached kernel artifact",
              {{"source", source.string()}, {"name", std::string(name)}, {"entry", entry.string()}});
  }
}

// The entry's object and metadata, written under temporary names by the object tool and renamed
// into place once the object has passed inspection: the metadata first, the object last.
std::expected<void, ElfError> extract_into(const Toolchain& toolchain, CacheEntry& entry,
                                           const KernelArtifact& artifact) {
  for (const char* file : {CacheEntry::object, CacheEntry::metadata}) {
    auto output = entry.create_partial(file);
    if (!output) return std::unexpected(output.error());
    bool is_object = file == CacheEntry::object;
    Command command{toolchain.pop_objdump,
                    {is_object ? "extract" : "metadata", toolchain.target, artifact.gp.string()},
                    std::nullopt,
                    output->get(),
                    entry.lock_descriptor()};
    if (auto ran = run(command, is_object ? "pop-objdump extract" : "pop-objdump metadata"); !ran) {
      return std::unexpected(ran.error());
    }
  }
  auto object = entry.read_partial(CacheEntry::object);
  if (!object) return std::unexpected(object.error());
  if (auto summary = inspect_object(*object); !summary) return std::unexpected(summary.error());
  if (auto published = entry.publish(CacheEntry::metadata); !published) return published;
  return entry.publish(CacheEntry::object);
}

}  // namespace

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_file_bytes(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{sdk / "bin" / "popc", sdk / "bin" / "pop-objdump", "ipu21"};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
  auto contents = KernelSource::read(source);
  if (!contents) return std::unexpected(contents.error());
  auto key = key_of(*this, *contents, flags);
  if (!key) return std::unexpected(key.error());
  return artifact_in(process_cache_root().path / *key);
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source,
                                                           const std::filesystem::path& output_dir,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  auto contents = KernelSource::read(source);
  if (!contents) return std::unexpected(contents.error());
  auto key = key_of(*this, *contents, flags);
  if (!key) return std::unexpected(key.error());
  CacheRoot root = process_cache_root();
  KernelArtifact artifact = artifact_in(root.path / *key);

  auto existing = CacheEntry::open(root, *key);
  if (!existing) return std::unexpected(existing.error());
  EntryState state = *existing ? (*existing)->state() : EntryState::Absent;
  std::filesystem::path entry_path = artifact.gp.parent_path();
  if (state == EntryState::Complete) {
    log_reuse(source, name, entry_path);
    return artifact;
  }

  if (log_enabled(LogLevel::Info)) {
    log_event(LogLevel::Info, "compiling kernel",
              {{"source", source.string()},
               {"name", std::string(name)},
               {"target", target},
               {"key", *key},
               {"entry", entry_path.string()},
               {"reason", std::string(describe(state))}});
  }
  if (auto created = make_directories(output_dir); !created) return std::unexpected(created.error());
  auto entry = CacheEntry::create(root, *key);
  if (!entry) return std::unexpected(entry.error());
  if (auto locked = entry->lock(); !locked) return std::unexpected(locked.error());
  // Another build may have completed the entry while this one waited for the lock.
  if (entry->state() == EntryState::Complete) {
    log_reuse(source, name, entry_path);
    return artifact;
  }
  if (auto cleared = entry->clear(); !cleared) return std::unexpected(cleared.error());

  auto compiled_path = contents->compiler_path(output_dir);
  if (!compiled_path) return std::unexpected(compiled_path.error());
  Command popc_command{popc, {"--target", target}, std::nullopt, -1, entry->lock_descriptor()};
  if (wants_default_optimisation(flags)) popc_command.arguments.emplace_back(default_optimisation_flag);
  popc_command.arguments.insert(popc_command.arguments.end(), flags.begin(), flags.end());
  popc_command.arguments.insert(popc_command.arguments.end(), {compiled_path->string(), "-o", artifact.gp.string()});
  if (auto ran = run(popc_command, "popc"); !ran) return std::unexpected(ran.error());
  if (auto unchanged = contents->check_unchanged(); !unchanged) return std::unexpected(unchanged.error());

  if (auto extracted = extract_into(*this, *entry, artifact); !extracted) return std::unexpected(extracted.error());
  if (log_enabled(LogLevel::Info)) {
    log_event(LogLevel::Info, "kernel artifact created",
              {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  }
  return artifact;
}

}  // namespace brelvane
