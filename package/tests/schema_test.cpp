// The builder's layout constants against the shipped schema as the official schema compiler lays
// it out: every struct's section sizes, every field's place and every scalar's default.

#include "package/schema.hpp"

#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ipuexe.capnp.h"

namespace brelvane {
namespace {

namespace L = wire::layout;

// Where one field is expected to live. The meaning of value depends on the pointer flag, so the
// two kinds are built through data() and ptr() below rather than by hand.
struct Place {
  std::uint32_t value;  // data byte offset, or pointer index
  bool pointer;
  std::uint64_t default_value = 0;
};

// One struct's compiled schema beside the builder's idea of it. The map is keyed by the schema's
// own camelCase field names, which is how the two sides are matched.
struct StructLayout {
  capnp::StructSchema schema;
  wire::StructSize size;
  std::map<std::string, Place> fields;
};

Place data(std::uint32_t byte_offset, std::uint64_t default_value = 0) { return {byte_offset, false, default_value}; }
// Leaves the default at 0; the comparison below reads defaults for scalar fields only.
Place ptr(std::uint16_t index) { return {index, true}; }

// Walks the reflection data compiled from the schema and compares it with the table, so a field
// moved, added or retyped on one side alone fails here instead of producing packages that readers
// misread.
TEST(SchemaGuard, BuilderLayoutMatchesShippedSchema) {
  // A new schema struct has to be added by hand, because the loop visits only the structs listed.
  // A new field in a listed struct is caught by the count check.
  const StructLayout layouts[] = {
      {capnp::Schema::from<ipuexe::Application>(),
       L::Application::size,
       {{"schemaVersion", data(L::Application::schema_version)},
        {"tileMemoryBase", data(L::Application::tile_memory_base)},
        {"tileMemorySize", data(L::Application::tile_memory_size)},
        {"compilerVersion", ptr(L::Application::compiler_version)},
        {"target", ptr(L::Application::target)},
        {"tiles", ptr(L::Application::tiles)},
        {"inputs", ptr(L::Application::inputs)},
        {"outputs", ptr(L::Application::outputs)},
        {"weights", ptr(L::Application::weights)},
        {"hostExchange", ptr(L::Application::host_exchange)},
        {"entryPoints", ptr(L::Application::entry_points)},
        {"deviceConfigWrites", ptr(L::Application::device_config_writes)}}},
      {capnp::Schema::from<ipuexe::TileImage>(),
       L::TileImage::size,
       {{"physicalTile", data(L::TileImage::physical_tile)},
        {"entryPoint", data(L::TileImage::entry_point)},
        {"commandAddress", data(L::TileImage::command_address)},
        {"diagnosticAddress", data(L::TileImage::diagnostic_address)},
        {"segments", ptr(L::TileImage::segments)}}},
      {capnp::Schema::from<ipuexe::Segment>(),
       L::Segment::size,
       {{"address", data(L::Segment::address)},
        {"memorySize", data(L::Segment::memory_size)},
        {"flags", data(L::Segment::flags)},
        {"data", ptr(L::Segment::data)}}},
      {capnp::Schema::from<ipuexe::Binding>(),
       L::Binding::size,
       {{"name", ptr(L::Binding::name)},
        {"dtype", ptr(L::Binding::dtype)},
        {"shape", ptr(L::Binding::shape)},
        {"slices", ptr(L::Binding::slices)}}},
      {capnp::Schema::from<ipuexe::RegionSlice>(),
       L::RegionSlice::size,
       {{"tile", data(L::RegionSlice::tile)},
        {"tileAddress", data(L::RegionSlice::tile_address)},
        {"fileOffset", data(L::RegionSlice::file_offset)},
        {"size", data(L::RegionSlice::size_bytes)}}},
      {capnp::Schema::from<ipuexe::HostExchange>(),
       L::HostExchange::size,
       {{"startupMark", data(L::HostExchange::startup_mark)},
        {"commandPage", data(L::HostExchange::command_page)},
        {"commandOffset", data(L::HostExchange::command_offset)},
        {"pages", ptr(L::HostExchange::pages)},
        {"attachOrder", ptr(L::HostExchange::attach_order)},
        {"calls", ptr(L::HostExchange::calls)}}},
      {capnp::Schema::from<ipuexe::HostPage>(),
       L::HostPage::size,
       {{"index", data(L::HostPage::index)}, {"size", data(L::HostPage::size_bytes)}}},
      {capnp::Schema::from<ipuexe::HostCall>(),
       L::HostCall::size,
       {{"command", data(L::HostCall::command)},
        {"phases", data(L::HostCall::phases)},
        {"invocations", data(L::HostCall::invocations, L::HostCall::invocations_default)},
        {"name", ptr(L::HostCall::name)},
        {"inputs", ptr(L::HostCall::inputs)},
        {"outputs", ptr(L::HostCall::outputs)},
        {"inputBatchEnds", ptr(L::HostCall::input_batch_ends)},
        {"outputBatchEnds", ptr(L::HostCall::output_batch_ends)}}},
      {capnp::Schema::from<ipuexe::HostSlice>(),
       L::HostSlice::size,
       {{"page", data(L::HostSlice::page)},
        {"pageOffset", data(L::HostSlice::page_offset)},
        {"fileOffset", data(L::HostSlice::file_offset)},
        {"size", data(L::HostSlice::size_bytes)}}},
      {capnp::Schema::from<ipuexe::EntryPoint>(),
       L::EntryPoint::size,
       {{"command", data(L::EntryPoint::command)},
        {"externalSyncs", data(L::EntryPoint::external_syncs)},
        {"name", ptr(L::EntryPoint::name)}}},
      {capnp::Schema::from<ipuexe::DeviceConfigWrite>(),
       L::DeviceConfigWrite::size,
       {{"offset", data(L::DeviceConfigWrite::offset)}, {"value", data(L::DeviceConfigWrite::value)}}},
  };

  for (const auto& layout : layouts) {
    const std::string struct_name = layout.schema.getShortDisplayName().cStr();
    // Names the struct, and further down the field, in a failure message, since the same
    // assertions run for each table entry.
    SCOPED_TRACE(struct_name);
    auto node = layout.schema.getProto().getStruct();
    EXPECT_EQ(node.getDataWordCount(), layout.size.data_words);
    EXPECT_EQ(node.getPointerCount(), layout.size.pointers);

    auto fields = layout.schema.getFields();
    // Equal counts plus a successful lookup of each schema field make the match one to one, so a
    // stale table entry is caught too.
    EXPECT_EQ(fields.size(), layout.fields.size());  // no schema field without a builder constant
    for (auto field : fields) {
      const std::string name = field.getProto().getName().cStr();
      SCOPED_TRACE(name);
      auto expected = layout.fields.find(name);
      // Must be fatal, because the iterator is dereferenced just below.
      ASSERT_NE(expected, layout.fields.end());
      auto slot = field.getProto().getSlot();
      auto type = field.getType();
      if (expected->second.pointer) {
        // These are the kinds that live in the pointer section; a scalar listed with ptr() by
        // mistake fails here.
        EXPECT_TRUE(type.isText() || type.isData() || type.isList() || type.isStruct());
        // A pointer field's slot offset is already its index, so no scaling is applied.
        EXPECT_EQ(slot.getOffset(), expected->second.value);
      } else {
        // Fatal because the width and the default below are worked out for these two types alone.
        // A field of another width needs both extended.
        ASSERT_TRUE(type.isUInt32() || type.isUInt64());
        const std::uint32_t width = type.isUInt32() ? 4 : 8;
        // The schema counts a scalar's offset in multiples of its own size. RegionSlice's size is
        // a 64-bit field in slot 2, so 2 * 8 gives byte 16; tileAddress is 32-bit in slot 1, so 1
        // * 4 gives byte 4.
        EXPECT_EQ(slot.getOffset() * width, expected->second.value);
        auto default_value = slot.getDefaultValue();
        // The default is a union, so the getter has to match the field's type. It is 0 except for
        // invocations, where the expected 1 is the constant the builder XORs with.
        EXPECT_EQ(type.isUInt32() ? default_value.getUint32() : default_value.getUint64(),
                  expected->second.default_value);
      }
    }
  }
}

}  // namespace
}  // namespace brelvane
