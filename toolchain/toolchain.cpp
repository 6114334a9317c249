#include "toolchain/toolchain.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "support/file.hpp"
#include "support/log.hpp"
#include "toolchain/cache_entry.hpp"
#include "toolchain/kernel_source.hpp"
#include "toolchain/process.hpp"
#include "toolchain/remote_store.hpp"

namespace brelvane {

namespace {

KernelArtifact artifact_in(const std::filesystem::path& entry, std::vector<std::byte> object_bytes = {}) {
  return KernelArtifact{entry / CacheEntry::graph_program, entry / CacheEntry::object, entry / CacheEntry::metadata,
                        std::move(object_bytes)};
}

std::expected<std::string, ElfError> key_of(const Toolchain& toolchain, const KernelSource& source,
                                            std::span<const std::string> flags) {
  return kernel_cache_key({toolchain.target, source.bytes(), flags, toolchain.popc, toolchain.pop_objdump});
}

void log_reuse(const std::filesystem::path& source, std::string_view name, const std::filesystem::path& entry) {
  if (log_enabled(LogLevel::Debug)) {
    log_event(LogLevel::Debug, "using cached kernel artifact",
              {{"source", source.string()}, {"name", std::string(name)}, {"entry", entry.string()}});
  }
}

// An SDK program that exited 0 must have written its output (`file` in the entry, shown as
// `shown`): a missing or empty one is its failure, and not the next program's or the inspection's.
std::expected<void, ElfError> check_written(const CacheEntry& entry, std::string_view program, const std::string& file,
                                            const std::filesystem::path& shown) {
  const std::optional<std::uint64_t> size = entry.regular_size(file);
  if (size && *size > 0) return {};
  const std::string_view what = size ? "wrote nothing to" : "did not create";
  return std::unexpected(ElfError::tool(
      fmt::format("{} exited with {} but {} {}", program, describe_wait_status(0), what, shown.string())));
}

// The entry's object and metadata, written under temporary names by the object tool and renamed
// into place once the object has passed inspection: the metadata first, the object last. Returns
// the object's bytes.
std::expected<std::vector<std::byte>, ElfError> extract_into(const Toolchain& toolchain, CacheEntry& entry,
                                                             const KernelArtifact& artifact) {
  for (const char* file : {CacheEntry::object, CacheEntry::metadata}) {
    auto output = entry.create_partial(file);
    if (!output) return std::unexpected(output.error());
    const bool is_object = file == CacheEntry::object;
    const std::string_view name = is_object ? "pop-objdump extract" : "pop-objdump metadata";
    Command command{toolchain.pop_objdump,
                    {is_object ? "extract" : "metadata", toolchain.target, artifact.gp.string()},
                    std::nullopt,
                    output->get()};
    if (auto ran = run(command, name); !ran) return std::unexpected(ran.error());
    if (auto written = check_written(entry, name, CacheEntry::partial_name(file), entry.path() / file); !written) {
      return std::unexpected(written.error());
    }
  }
  auto object = entry.read_partial(CacheEntry::object);
  if (!object) return std::unexpected(object.error());
  if (auto checked = check_object(*object); !checked) return std::unexpected(checked.error());
  if (auto published = entry.publish(CacheEntry::metadata); !published) return std::unexpected(published.error());
  if (auto published = entry.publish(CacheEntry::object); !published) return std::unexpected(published.error());
  return std::move(*object);
}

// Whether a failure to use the shared entry is another user's doing that this build may work
// around: an entry or root this user may not read or change. Under the last-resort root every
// such refusal stays an error, for there it is the check that keeps others' entries out.
bool denied(const CacheRoot& root, const ElfError& error) {
  if (root.shared || error.io() == nullptr) return false;
  const std::error_code& code = error.io()->code;
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::read_only_file_system;
}

// One compilation of a kernel source into an entry.
struct Compilation {
  const Toolchain& toolchain;
  const std::filesystem::path& source;
  KernelSource& contents;
  std::string_view name;
  std::span<const std::string> flags;
  WorkDirectory& work;
  const std::string& key;

  // Fills the empty entry, which this build may write: from the remote store when one is named
  // and holds the key, otherwise by compiling, after which the entry goes to the store.
  std::expected<KernelArtifact, ElfError> fill(CacheEntry& entry) const {
    std::optional<RemoteStore> remote = RemoteStore::from_environment();
    if (remote) {
      if (auto object = remote->fetch_into(entry, key)) return artifact_in(entry.path(), std::move(*object));
    }
    auto artifact = into(entry);
    if (artifact && remote) remote->store(entry, key, artifact->object_bytes);
    return artifact;
  }

  // Runs popc on a private copy of the bytes that were hashed, then extracts the object and the
  // metadata. The entry must be empty and this build's to write.
  std::expected<KernelArtifact, ElfError> into(CacheEntry& entry) const {
    KernelArtifact artifact = artifact_in(entry.path());
    auto compiled_path = contents.compiler_path(work);
    if (!compiled_path) return std::unexpected(compiled_path.error());
    Command popc{toolchain.popc, {"--target", toolchain.target}, std::nullopt};
    if (wants_default_optimisation(flags)) popc.arguments.emplace_back(default_optimisation_flag);
    popc.arguments.insert(popc.arguments.end(), flags.begin(), flags.end());
    popc.arguments.insert(popc.arguments.end(), {compiled_path->string(), "-o", artifact.gp.string()});
    if (auto ran = run(popc, "popc"); !ran) return std::unexpected(ran.error());
    if (auto written = check_written(entry, "popc", CacheEntry::graph_program, artifact.gp); !written) {
      return std::unexpected(written.error());
    }

    auto extracted = extract_into(toolchain, entry, artifact);
    if (!extracted) return std::unexpected(extracted.error());
    artifact.object_bytes = std::move(*extracted);
    if (log_enabled(LogLevel::Info)) {
      log_event(LogLevel::Info, "kernel artifact created",
                {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
    }
    return artifact;
  }

  // The shared entry cannot be used (`why`). When another user's entry or root keeps this one out,
  // the kernel is compiled into a private entry in the work directory, used for this build alone
  // and removed with it; the shared entry is left as it is. Any other failure ends the build.
  std::expected<KernelArtifact, ElfError> beside_the_cache(const CacheRoot& root,
                                                           const std::filesystem::path& shared_entry,
                                                           const ElfError& why) const {
    if (!denied(root, why)) return std::unexpected(why);
    auto directory = work.path();
    if (!directory) return std::unexpected(directory.error());
    const std::filesystem::path private_entry = *directory / "entry";
    if (log_enabled(LogLevel::Info)) {
      log_event(LogLevel::Info, "compiling kernel into a private entry",
                {{"source", source.string()},
                 {"name", std::string(name)},
                 {"entry", shared_entry.string()},
                 {"reason", why.message()},
                 {"private", private_entry.string()}});
    }
    auto entry = CacheEntry::create_private(private_entry);
    if (!entry) return std::unexpected(entry.error());
    return fill(*entry);
  }
};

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

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source, WorkDirectory& work,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  auto contents = KernelSource::read(source);
  if (!contents) return std::unexpected(contents.error());
  auto key = key_of(*this, *contents, flags);
  if (!key) return std::unexpected(key.error());
  CacheRoot root = process_cache_root();
  const std::filesystem::path entry_path = root.path / *key;
  Compilation compilation{*this, source, *contents, name, flags, work, *key};

  auto existing = CacheEntry::open(root, *key);
  if (!existing) return compilation.beside_the_cache(root, entry_path, existing.error());
  std::vector<std::byte> object;
  EntryState state = *existing ? (*existing)->state(&object) : EntryState::Absent;
  if (state == EntryState::Complete) {
    log_reuse(source, name, entry_path);
    return artifact_in(entry_path, std::move(object));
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

  auto entry = CacheEntry::create(root, *key);
  if (!entry) return compilation.beside_the_cache(root, entry_path, entry.error());
  if (auto locked = entry->lock(); !locked) return compilation.beside_the_cache(root, entry_path, locked.error());
  // Another build may have completed the entry while this one waited for the lock.
  if (entry->state(&object) == EntryState::Complete) {
    log_reuse(source, name, entry_path);
    return artifact_in(entry_path, std::move(object));
  }
  if (auto cleared = entry->clear(); !cleared) {
    { CacheEntry released = std::move(*entry); }  // unlocked: nothing is published there
    return compilation.beside_the_cache(root, entry_path, cleared.error());
  }
  return compilation.fill(*entry);
}

}  // namespace brelvane
