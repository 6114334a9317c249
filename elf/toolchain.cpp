/*
 * Turns a kernel source into three files in a cache entry and reuses that entry while it is
 * complete. The entry's directory name is a key computed from the target, the source bytes, the
 * flags and the tool paths, so equal inputs under one root lead `compile` and `cached_artifact` to
 * the same place. On a miss `compile` runs popc, then pop-objdump twice over the file popc wrote.
 * An entry is reused only if all three files exist and the object passes `inspect`.
 */
#include "elf/toolchain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "elf/process.hpp"
#include "support/file.hpp"
#include "support/log.hpp"

namespace brelvane {

namespace {

KernelArtifact artifact_in(const std::filesystem::path& entry) {
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

// The key takes the source's bytes and not its path, so identical files under different names
// share one entry.
std::expected<KernelArtifact, ElfError> entry_under(const Toolchain& toolchain, const CacheRoot& root,
                                                    const std::filesystem::path& source,
                                                    std::span<const std::string> flags) {
  auto contents = read_file_bytes(source);
  if (!contents) return std::unexpected(contents.error());
  auto key = kernel_cache_key({toolchain.target, *contents, flags, toolchain.popc, toolchain.pop_objdump});
  if (!key) return std::unexpected(key.error());
  return artifact_in(root.path / *key);
}

// The error_code overload does not throw; a path that is missing or cannot be examined counts as
// no file.
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// A directory that already exists is no error, so repeated calls succeed.
std::expected<void, ElfError> make_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(IoError{error});
  return {};
}

// A shared root and its entry are made private to the current user; other roots are the user's
// own and are created plainly.
std::expected<void, ElfError> create_entry_directory(const CacheRoot& root, const std::filesystem::path& entry) {
  if (!root.shared) return make_directories(entry);
  // A root of one relative component, such as `cache`, has no parent to create.
  if (root.path.has_parent_path()) {
    if (auto created = make_directories(root.path.parent_path()); !created) return created;
  }
  if (auto created = create_private_directory(root.path); !created) return created;
  return create_private_directory(entry);
}

std::expected<void, ElfError> check_shared_entry(const CacheRoot& root, const std::filesystem::path& entry) {
  if (!root.shared) return {};
  if (auto checked = check_private_directory(root.path); !checked) return checked;
  return check_private_directory(entry);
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

// Computes only where the artifact belongs: nothing is compiled or looked up there, so the
// returned paths may name files that do not exist yet.
std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
  return entry_under(*this, process_cache_root(), source, flags);
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source,
                                                           const std::filesystem::path& output_dir,
                                                           std::string_view name,
                                                           std::span<const std::string> flags) const {
  CacheRoot root = process_cache_root();
  auto found = entry_under(*this, root, source, flags);
  if (!found) return found;
  const KernelArtifact& artifact = *found;
  // `entry_under` returns only the file paths, so the directory is recovered from one of them:
  // root/key/kernel.gp gives root/key.
  std::filesystem::path entry = artifact.gp.parent_path();

  if (auto checked = check_shared_entry(root, entry); !checked) return std::unexpected(checked.error());
  // The three file tests come before `inspect`, which reads the whole object. A failed inspection
  // is not reported here; it sends control on to rebuild the same entry.
  if (regular_file_at(artifact.object) && regular_file_at(artifact.metadata) && regular_file_at(artifact.gp) &&
      artifact.inspect()) {
    if (log_enabled()) {
      log_event(LogLevel::Debug, "using cached kernel artifact",
                {{"source", source.string()}, {"name", std::string(name)}});
    }
    return artifact;
  }

  if (log_enabled()) {
    log_event(LogLevel::Info, "compiling kernel",
              {{"source", source.string()}, {"name", std::string(name)}, {"target", target}});
  }
  if (auto created = make_directories(output_dir); !created) return std::unexpected(created.error());
  if (auto created = create_entry_directory(root, entry); !created) return std::unexpected(created.error());

  Command popc_command{popc, {"--target", target}, std::nullopt};
  // The default is put ahead of the caller's flags, and only when `wants_default_optimisation`
  // asks for it.
  if (wants_default_optimisation(flags)) popc_command.arguments.emplace_back(default_optimisation_flag);
  popc_command.arguments.insert(popc_command.arguments.end(), flags.begin(), flags.end());
  popc_command.arguments.insert(popc_command.arguments.end(), {source.string(), "-o", artifact.gp.string()});
  if (auto ran = run(popc_command, "popc"); !ran) return std::unexpected(ran.error());

  // Both pop-objdump runs need the finished popc output. Metadata comes last, so a fresh entry
  // whose extraction fails has no kernel.json and does not pass the reuse check.
  Command extract{pop_objdump, {"extract", target, artifact.gp.string()}, artifact.object};
  if (auto ran = run(extract, "pop-objdump extract"); !ran) return std::unexpected(ran.error());
  Command metadata{pop_objdump, {"metadata", target, artifact.gp.string()}, artifact.metadata};
  if (auto ran = run(metadata, "pop-objdump metadata"); !ran) {
    // The three files exist now and the object is valid, so the entry would pass the reuse check
    // with a partial metadata document. Emptying the object marks the entry incomplete again.
    ::truncate(artifact.object.c_str(), 0);
    return std::unexpected(ran.error());
  }

  // Tools that report success can still leave an object that does not parse. The files then stay
  // in place, but the next call's reuse check rejects them by the same inspection.
  if (auto summary = artifact.inspect(); !summary) return std::unexpected(summary.error());
  if (log_enabled()) {
    log_event(LogLevel::Info, "kernel artifact created",
              {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  }
  return artifact;
}

}  // namespace brelvane
