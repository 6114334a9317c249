/*
 * Reads a package file whole into memory and turns the Cap'n Proto message in it into an
 * Application. PackageFile::read comes first and owns the buffer; read_package then checks the
 * framing of those bytes and hands the message root to application_of, which converts it list by
 * list. Names and number lists are copied, but segment data stays a view into the buffer, so the
 * buffer must outlive the Application.
 */
#include "inspect/read_package.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <kj/exception.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory_resource>

#include "ipuexe.capnp.h"
#include "support/file.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {

namespace {

// Converts a Cap'n Proto list into a vector whose element type is whatever `convert` returns. The
// `list[0]` inside decltype is never evaluated, so an empty list is fine and gives an empty
// vector.
template <class List, class Convert>
auto convert_list(List list, Convert convert) {
  std::vector<decltype(convert(list[0]))> out;
  out.reserve(list.size());
  for (auto item : list) out.push_back(convert(item));
  return out;
}

// Passing the length keeps a NUL byte inside the text, where building from the pointer alone would
// cut the string short.
std::string text(capnp::Text::Reader reader) { return std::string(reader.cStr(), reader.size()); }

std::vector<std::uint32_t> numbers(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (std::uint32_t value : list) out.push_back(value);
  return out;
}

TileImage tile_of(ipuexe::TileImage::Reader tile) {
  // The segments view the bytes of the message, which outlive the record.
  TileImage image{
      tile.getPhysicalTile(), tile.getEntryPoint(), tile.getCommandAddress(), tile.getDiagnosticAddress(), {}};
  image.segments.reserve(tile.getSegments().size());
  for (ipuexe::Segment::Reader segment : tile.getSegments()) {
    auto data = segment.getData();
    const auto* begin = reinterpret_cast<const std::byte*>(data.begin());
    // The memory size and the length of the data are separate values in the message; both are
    // carried over and not compared here.
    image.segments.push_back(Segment{segment.getAddress(), segment.getMemorySize(),
                                     SegmentBytes::view_of({begin, data.size()}), segment.getFlags()});
  }
  return image;
}

Binding binding_of(ipuexe::Binding::Reader binding) {
  return Binding{text(binding.getName()), text(binding.getDtype()), numbers(binding.getShape()),
                 convert_list(binding.getSlices(), [](ipuexe::RegionSlice::Reader slice) {
                   return RegionSlice{slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()};
                 })};
}

HostSlice host_slice_of(ipuexe::HostSlice::Reader slice) {
  return HostSlice{slice.getPage(), slice.getPageOffset(), slice.getFileOffset(), slice.getSize()};
}

HostExchange host_exchange_of(ipuexe::HostExchange::Reader exchange) {
  HostExchange result;
  result.startup_mark = exchange.getStartupMark();
  result.command_page = exchange.getCommandPage();
  result.command_offset = exchange.getCommandOffset();
  result.pages = convert_list(exchange.getPages(), [](ipuexe::HostPage::Reader page) {
    return HostPage{page.getIndex(), page.getSize()};
  });
  result.attach_order = numbers(exchange.getAttachOrder());
  result.calls = convert_list(exchange.getCalls(), [](ipuexe::HostCall::Reader call) {
    return HostCall{text(call.getName()),
                    call.getCommand(),
                    call.getPhases(),
                    convert_list(call.getInputs(), host_slice_of),
                    convert_list(call.getOutputs(), host_slice_of),
                    call.getInvocations(),
                    numbers(call.getInputBatchEnds()),
                    numbers(call.getOutputBatchEnds())};
  });
  return result;
}

// Refuses a package made for another schema, target or tile memory layout before converting
// anything, then copies the rest field by field. Indices, offsets and sizes are taken as they
// stand: the package rules are a separate step, Application::validate(), which callers run on the
// result.
std::expected<Application, PackageError> application_of(ipuexe::Application::Reader root) {
  // Tested first and for equality, so a newer schema is refused just as an older one is, before
  // its other fields are interpreted.
  if (root.getSchemaVersion() != 3) {
    return std::unexpected(PackageError::invalid(fmt::format("schema version {} is not 3", root.getSchemaVersion())));
  }
  if (root.getTarget() != "ipu21") {
    return std::unexpected(PackageError::invalid(fmt::format("target {} is not ipu21", text(root.getTarget()))));
  }
  if (root.getTileMemoryBase() != tile::memory_base || root.getTileMemorySize() != tile::memory_size) {
    return std::unexpected(PackageError::invalid(fmt::format("tile memory 0x{:x} + 0x{:x} is not 0x{:x} + 0x{:x}",
                                                             root.getTileMemoryBase(), root.getTileMemorySize(),
                                                             tile::memory_base, tile::memory_size)));
  }
  Application application;
  application.compiler_version = text(root.getCompilerVersion());
  application.tiles = convert_list(root.getTiles(), tile_of);
  application.inputs = convert_list(root.getInputs(), binding_of);
  application.outputs = convert_list(root.getOutputs(), binding_of);
  application.weights = convert_list(root.getWeights(), binding_of);
  application.host_exchange = host_exchange_of(root.getHostExchange());
  application.entry_points = convert_list(root.getEntryPoints(), [](ipuexe::EntryPoint::Reader entry) {
    return EntryPoint{text(entry.getName()), entry.getCommand(), entry.getExternalSyncs()};
  });
  application.device_config_writes = convert_list(root.getDeviceConfigWrites(), [](auto write) {
    return DeviceConfigWrite{write.getOffset(), write.getValue()};
  });
  return application;
}

}  // namespace

// Reads a regular file in one go and fails if its length differs from what fstat reported. An
// empty file passes here and is left to read_package to judge.
std::expected<PackageFile, IoError> PackageFile::read(const std::filesystem::path& path) {
  // Opened without blocking: opening a FIFO for reading otherwise waits for a writer.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::unexpected(IoError::from_errno());
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(IoError::from_errno());
  if (!S_ISREG(info.st_mode))
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), "not a regular file"});
  const auto size = static_cast<std::size_t>(info.st_size);
  // One word more than the size, so that a file that grew is seen without a second buffer.
  const std::size_t capacity = size + sizeof(std::uint64_t);
  Arena buffer(capacity);
  auto* bytes = reinterpret_cast<char*>(buffer.bytes().data());
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, so this goes on until end of file or a full
  // buffer. For a file of 64 bytes the capacity is 72: if it grew to 70, `done` ends at 70; if it
  // shrank to 40, at 40; either way it differs from 64 and is refused below.
  while (done < capacity) {
    const ssize_t n = ::read(file.get(), bytes + done, capacity - done);
    // A signal that interrupts the read before any data arrives is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != size) {
    return std::unexpected(
        IoError{std::make_error_code(std::errc::io_error),
                fmt::format("the file changed size while it was read ({} bytes, then {})", size, done)});
  }
  // The size travels with the buffer because the buffer is one word longer than the file.
  return PackageFile(std::move(buffer), size);
}

// The returned record views `bytes`, so the caller keeps them alive and in place as long as it
// uses the record.
std::expected<Application, PackageError> read_package(std::span<const std::byte> bytes) {
  // The reader works on whole, aligned 8-byte words, so this must hold before the cast below. A
  // 20-byte input leaves a remainder of 4 and is refused.
  if (bytes.size() % sizeof(capnp::word) != 0 ||
      reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) != 0) {
    return std::unexpected(CapnpError{fmt::format("{} bytes are not a whole number of words", bytes.size())});
  }
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / sizeof(capnp::word));
  // Every word of a package is read once; a message that makes the reader visit far more words
  // than it has (pointers sharing one blob many times over) is refused rather than followed.
  capnp::ReaderOptions options;
  // A message of 1000 words may be traversed for up to 3024; past that the reader throws. The
  // constant keeps the allowance from being tight for very small messages.
  options.traversalLimitInWords = words.size() * 2 + 1024;
  // Bounds how deeply pointers may nest, so a crafted or damaged message cannot drive the reader
  // down without end.
  options.nestingLimit = 64;
  try {
    capnp::FlatArrayMessageReader message(words, options);
    // The message's own segment table says where it ends, and anything after that is refused: two
    // spare words are reported as 16 bytes.
    if (message.getEnd() != words.end()) {
      const auto extra = static_cast<std::size_t>(words.end() - message.getEnd()) * sizeof(capnp::word);
      return std::unexpected(CapnpError{fmt::format("{} bytes follow the message", extra)});
    }
    // The conversion has to run inside the try, because Cap'n Proto checks pointers as they are
    // followed and a malformed one throws only when its field is read. The reader goes away on
    // return, but the segment views point into `bytes` and not into it.
    return application_of(message.getRoot<ipuexe::Application>());
  } catch (const kj::Exception& error) {
    return std::unexpected(CapnpError{error.getDescription().cStr()});
  }
}

}  // namespace brelvane
