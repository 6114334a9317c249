#pragma once
// Small packages for the inspector's tests: a record that passes the package rules and the device
// checks, written with the product's own writer, and hostile variants of any package made by
// editing its message with the official Cap'n Proto builder (which writes what the rules refuse).

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/encode.hpp"
#include "ipuexe.capnp.h"
#include "package/application.hpp"
#include "package/sink.hpp"
#include "support/testing/process.hpp"

namespace brelvane::testing {

inline std::vector<std::byte> words_of(std::initializer_list<std::uint32_t> words) {
  std::vector<std::byte> bytes(words.size() * 4);
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

// `tiles` tiles laid out as the command lays them out: the trampoline at the entry point, a
// program and the diagnostic area; one output binding and the "run" entry point.
inline Application small_record(std::uint32_t tiles = 1) {
  Application application;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    TileImage tile{t, 0x4C010, 0x4C000, 0x58000, {}};
    tile.segments.push_back(Segment{0x4C010, 8, words_of({*encode_setzi_m(0, 0x4C018), *encode_br_m(0)}), 5});
    tile.segments.push_back(Segment{0x4C018, 12, words_of({*encode_setzi_m(1, t), *encode_br_m(15), 0}), 5});
    tile.segments.push_back(Segment{0x58000, 0x6E0, words_of({0}), 3});
    application.tiles.push_back(std::move(tile));
  }
  application.outputs.push_back(Binding{"completion", "u32", {1}, {RegionSlice{0, 0x58000, 0, 4}}});
  application.entry_points.push_back(EntryPoint{"run", 0, 0});
  return application;
}

inline std::string package_bytes(const Application& application) {
  VectorSink sink;
  auto written = application.write(sink);
  if (!written) ADD_FAILURE() << written.error().message();
  return std::string(reinterpret_cast<const char*>(sink.bytes().data()), sink.bytes().size());
}

// The package `bytes` with its message changed by `edit(ipuexe::Application::Builder)`.
template <class Edit>
std::string edited(const std::string& bytes, Edit edit) {
  std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.data(), bytes.data(), words.size() * sizeof(capnp::word));
  capnp::ReaderOptions options;
  options.traversalLimitInWords = words.size() * 2 + 1024;
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()), options);
  capnp::MallocMessageBuilder copy;
  copy.setRoot(reader.getRoot<ipuexe::Application>());
  edit(copy.getRoot<ipuexe::Application>());
  auto flat = capnp::messageToFlatArray(copy);
  return std::string(reinterpret_cast<const char*>(flat.begin()), flat.size() * sizeof(capnp::word));
}

inline std::filesystem::path write_package(const std::filesystem::path& path, const std::string& bytes) {
  write_file(path, bytes);
  return path;
}

}  // namespace brelvane::testing
