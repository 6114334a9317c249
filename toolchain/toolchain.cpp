#include "toolchain/toolchain.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "support/file.hpp"
#include "support/log.hpp"
#include "toolchain/cache_entry.hpp"
#include "toolchain/cache_maintenance.hpp"
#include "toolchain/cache_records.hpp"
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
                                                             const KernelArtifact& artifact,
                                                             const std::optional<std::filesystem::path>& cleanup) {
  for (const char* file : {CacheEntry::object, CacheEntry::metadata}) {
    auto output = entry.create_partial(file);
    if (!output) return std::unexpected(output.error());
    const bool is_object = file == CacheEntry::object;
    const std::string_view name = is_object ? "pop-objdump extract" : "pop-objdump metadata";
    Command command{.program = toolchain.pop_objdump,
                    .arguments = {is_object ? "extract" : "metadata", toolchain.target, artifact.gp.string()},
                    .standard_output = std::nullopt,
                    .standard_output_fd = output->get(),
                    .working_directory = std::nullopt,
                    .orphan_cleanup = cleanup};
    if (auto ran = run(command, name); !ran) return std::unexpected(ran.error());
    if (auto written = check_written(entry, name, CacheEntry::partial_name(file), entry.path() / file); !written) {
      return std::unexpected(written.error());
    }
  }
  auto object = entry.read_partial(CacheEntry::object);
  if (!object) return std::unexpected(object.error());
  if (auto checked = check_object(*object); !checked) return std::unexpected(checked.error());
  if (auto published = entry.publish_entry(); !published) return std::unexpected(published.error());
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

// The counts of one compilation, added to the cache's statistics when it ends, however it ends.
struct BuildCounts {
  const CacheRoot& root;
  CacheCounts counts;

  explicit BuildCounts(const CacheRoot& cache_root) : root(cache_root) { counts[Counter::Builds] = 1; }
  ~BuildCounts() { record_build(root, counts); }
  BuildCounts(const BuildCounts&) = delete;
  BuildCounts& operator=(const BuildCounts&) = delete;

  void count(Counter counter) { ++counts[counter]; }
  void count(std::optional<RemoteOutcome> outcome) {
    if (!outcome) return;
    static constexpr Counter counters[] = {Counter::RemoteHits, Counter::RemoteMisses, Counter::Stored,
                                           Counter::Refused, Counter::Errors};
    count(counters[static_cast<unsigned>(*outcome)]);
  }
};

// The three files of a complete entry, for the remote store and the entry's record.
std::expected<EntryFiles, ElfError> files_of(const CacheEntry& entry, std::vector<std::byte> object) {
  EntryFiles files;
  for (auto [name, bytes] :
       {std::pair{CacheEntry::graph_program, &files.graph_program}, std::pair{CacheEntry::metadata, &files.metadata}}) {
    auto read = entry.read(name);
    if (!read) return std::unexpected(read.error());
    *bytes = std::move(*read);
  }
  files.object = std::move(object);
  return files;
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
  BuildCounts& counts;

  // Fills the empty entry, which this build may write: from the remote store when one is named
  // and holds the key, otherwise by compiling (`announce` says so first), after which the entry
  // goes to the store. An entry of the cache (`in_cache`; not a private one) has its record kept
  // for `brelvane-cache list` and `verify`.
  std::expected<KernelArtifact, ElfError> fill(CacheEntry& entry, bool in_cache,
                                               const std::function<void()>& announce) const {
    std::optional<RemoteStore> remote;
    if (toolchain.cache.remote) remote = RemoteStore::open(*toolchain.cache.remote);
    if (remote) {
      Fetched fetched = remote->fetch(key);
      counts.count(fetched.outcome);
      if (fetched.files) {
        if (auto published = entry.publish_files(*fetched.files); published) {
          if (in_cache) record_entry(toolchain.cache.root, key, source, *fetched.files);
          return artifact_in(entry.path(), std::move(fetched.files->object));
        } else {
          counts.count(remote->failed(
              key, fmt::format("cannot publish {}{}: {}", key, remote_entry_suffix, published.error().message())));
          static_cast<void>(entry.clear());
        }
      }
    }
    announce();
    auto artifact = into(entry);
    if (!artifact) return artifact;
    auto files = files_of(entry, artifact->object_bytes);
    if (!files) {
      if (remote) counts.count(remote->failed(key, "cannot upload the entry: " + files.error().message()));
      return artifact;
    }
    if (in_cache) record_entry(toolchain.cache.root, key, source, *files);
    if (remote) counts.count(remote->store(key, *files));
    return artifact;
  }

  // Runs popc on a private copy of the bytes that were hashed, then extracts the object and the
  // metadata. The entry must be empty and this build's to write.
  std::expected<KernelArtifact, ElfError> into(CacheEntry& entry) const {
    counts.count(Counter::Compiles);
    KernelArtifact artifact = artifact_in(entry.path());
    auto compiled_path = contents.compiler_path(work);
    if (!compiled_path) return std::unexpected(compiled_path.error());
    // The compiler runs in the private copy's directory and is given its name alone, so that its
    // messages name the file the user knows, not a directory that is gone when they are read.
    std::error_code unresolved;
    const std::filesystem::path graph_program = std::filesystem::absolute(artifact.gp, unresolved);
    if (unresolved) return std::unexpected(IoError{unresolved}.at(artifact.gp.native()));
    // Whatever outlives a build killed meanwhile removes its work directory (toolchain/process.hpp).
    std::optional<std::filesystem::path> cleanup;
    if (work.made()) cleanup = work.path().value_or(std::filesystem::path());
    Command popc{.program = toolchain.popc,
                 .arguments = {"--target", toolchain.target},
                 .standard_output = std::nullopt,
                 .standard_output_fd = -1,
                 .working_directory = compiled_path->parent_path(),
                 .orphan_cleanup = cleanup};
    if (wants_default_optimisation(flags)) popc.arguments.emplace_back(default_optimisation_flag);
    popc.arguments.insert(popc.arguments.end(), flags.begin(), flags.end());
    popc.arguments.insert(popc.arguments.end(), {compiled_path->filename().string(), "-o", graph_program.string()});
    if (auto ran = run(popc, "popc"); !ran) return std::unexpected(ran.error());
    if (auto written = check_written(entry, "popc", CacheEntry::graph_program, artifact.gp); !written) {
      return std::unexpected(written.error());
    }

    auto extracted = extract_into(toolchain, entry, artifact, cleanup);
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
  std::expected<KernelArtifact, ElfError> beside_the_cache(const std::filesystem::path& shared_entry,
                                                           const ElfError& why) const {
    if (!denied(toolchain.cache.root, why)) return std::unexpected(why);
    counts.count(Counter::PrivateEntries);
    auto directory = work.path();
    if (!directory) return std::unexpected(directory.error());
    const std::filesystem::path private_entry = *directory / "entry";
    auto entry = CacheEntry::create_private(private_entry);
    if (!entry) return std::unexpected(entry.error());
    return fill(*entry, false, [&] {
      if (!log_enabled(LogLevel::Info)) return;
      log_event(LogLevel::Info, "compiling kernel into a private entry",
                {{"source", source.string()},
                 {"name", std::string(name)},
                 {"entry", shared_entry.string()},
                 {"reason", why.message()},
                 {"private", private_entry.string()}});
    });
  }

  // The entry used as it is: its use recorded for trimming.
  KernelArtifact reuse(const CacheEntry& entry, std::vector<std::byte> object) const {
    entry.touch();
    counts.count(Counter::LocalHits);
    log_reuse(source, name, entry.path());
    return artifact_in(entry.path(), std::move(object));
  }

  // Builds the shared entry under its lock, unless another build completed it meanwhile;
  // `state` is what the entry was found in. Nothing when trimming removed the entry while this
  // build waited for its lock: the caller starts again.
  std::optional<std::expected<KernelArtifact, ElfError>> build(EntryState state) const {
    const CacheRoot& root = toolchain.cache.root;
    const std::filesystem::path entry_path = root.path / key;
    auto entry = CacheEntry::create(root, key);
    if (!entry) return beside_the_cache(entry_path, entry.error());
    if (auto locked = entry->lock(); !locked) return beside_the_cache(entry_path, locked.error());
    if (entry->removed()) return std::nullopt;
    std::vector<std::byte> object;
    if (entry->state(&object) == EntryState::Complete) return reuse(*entry, std::move(object));
    if (auto cleared = entry->clear(); !cleared) {
      { CacheEntry released = std::move(*entry); }  // unlocked: nothing is published there
      return beside_the_cache(entry_path, cleared.error());
    }
    auto artifact = fill(*entry, true, [&] {
      if (!log_enabled(LogLevel::Info)) return;
      log_event(LogLevel::Info, "compiling kernel",
                {{"source", source.string()},
                 {"name", std::string(name)},
                 {"target", toolchain.target},
                 {"key", key},
                 {"entry", entry_path.string()},
                 {"reason", std::string(describe(state))}});
    });
    return artifact;
  }
};

}  // namespace

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_file_bytes(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk, CacheSettings cache) {
  return Toolchain{sdk / "bin" / "popc", sdk / "bin" / "pop-objdump", "ipu21", std::move(cache)};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
  auto contents = KernelSource::read(source);
  if (!contents) return std::unexpected(contents.error());
  auto key = key_of(*this, *contents, flags);
  if (!key) return std::unexpected(key.error());
  return artifact_in(cache.root.path / *key);
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source, WorkDirectory& work,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  auto contents = KernelSource::read(source);
  if (!contents) return std::unexpected(contents.error());
  auto key = key_of(*this, *contents, flags);
  if (!key) return std::unexpected(key.error());
  BuildCounts counts(cache.root);
  Compilation compilation{*this, source, *contents, name, flags, work, *key, counts};

  // Trimming may remove an entry between a look and the lock; a few rounds always settle it.
  for (int round = 0;; ++round) {
    EntryState state = EntryState::Absent;
    {
      auto existing = CacheEntry::open(cache.root, *key);
      if (!existing) return compilation.beside_the_cache(cache.root.path / *key, existing.error());
      if (*existing) {
        // Kept from trimming while it is read; released before this build takes the lock.
        (*existing)->hold_for_reading();
        std::vector<std::byte> object;
        state = (*existing)->state(&object);
        if (state == EntryState::Complete) return compilation.reuse(**existing, std::move(object));
      }
    }
    if (auto built = compilation.build(state); built || round == 3) {
      // A new entry in the shared cache: the cache is trimmed to its limit, once the entry's lock
      // is released, so that builds that finished meanwhile are not passed over.
      const bool added = counts.counts[Counter::Compiles] + counts.counts[Counter::RemoteHits] > 0 &&
                         counts.counts[Counter::PrivateEntries] == 0;
      if (built && *built && added) keep_size_limit(cache);
      if (built) return std::move(*built);
      return std::unexpected(IoError{
          std::make_error_code(std::errc::resource_unavailable_try_again),
          fmt::format("kernel cache entry {} is removed as soon as it is made", (cache.root.path / *key).string())});
    }
  }
}

}  // namespace brelvane
