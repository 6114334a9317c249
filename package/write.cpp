// Application::write: validate, build the whole message in memory in the package's fixed creation
// order (segment data referenced from the record, not copied), then hand the segment table and the
// segments to the sink in one call.

#include <string>

#include "package/application.hpp"
#include "package/package_message.hpp"
#include "package/schema.hpp"
#include "package/sink.hpp"
#include "support/log.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {

namespace {

using namespace wire;

// The list must have been created with values.size() elements: the loop runs to the list's size
// and indexes the vector unchecked. An empty list writes nothing.
void fill_u32_list(U32ListBuilder list, const std::vector<std::uint32_t>& values) {
  for (std::uint32_t i = 0; i < list.size(); ++i) list.set(i, values[i]);
}

void fill_tile(TileImageBuilder out, const TileImage& tile) {
  out.set_physical_tile(tile.physical_tile);
  out.set_entry_point(tile.entry_point);
  out.set_command_address(tile.command_address);
  out.set_diagnostic_address(tile.diagnostic_address);
  // The segment list is created at its final size, and the loop below then fills element i from
  // tile.segments[i].
  auto segments = out.init_segments(tile.segments.size());
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = tile.segments[i];
    SegmentBuilder s = segments[i];
    s.set_address(segment.address);
    s.set_memory_size(segment.memory_size);
    // Segment data takes one of two forms. A produced segment hands over its producer, key and
    // size rather than bytes, and the producer is dereferenced, so it must not be null here; any
    // other segment hands over its existing bytes.
    if (segment.data.is_produced()) {
      s.set_produced_data(*segment.data.producer(), segment.data.key(), segment.data.size());
    } else {
      s.set_data(segment.data.bytes());
    }
    s.set_flags(segment.flags);
  }
}

// Works like fill_u32_list: out must already have one element per binding. Each binding's name,
// shape and slices are finished before the next binding starts, which keeps the creation order
// fixed.
void fill_bindings(StructListBuilder<BindingBuilder> out, const std::vector<Binding>& bindings) {
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    const Binding& binding = bindings[i];
    BindingBuilder b = out[i];
    b.set_name(binding.name);
    b.set_dtype(binding.dtype);
    fill_u32_list(b.init_shape(binding.shape.size()), binding.shape);
    auto slices = b.init_slices(binding.slices.size());
    for (std::uint32_t j = 0; j < slices.size(); ++j) {
      const RegionSlice& slice = binding.slices[j];
      RegionSliceBuilder s = slices[j];
      s.set_tile(slice.tile);
      s.set_tile_address(slice.tile_address);
      s.set_file_offset(slice.file_offset);
      s.set_size(slice.size);
    }
  }
}

void fill_host_slices(StructListBuilder<HostSliceBuilder> out, const std::vector<HostSlice>& slices) {
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    const HostSlice& slice = slices[i];
    HostSliceBuilder s = out[i];
    s.set_page(slice.page);
    s.set_page_offset(slice.page_offset);
    s.set_file_offset(slice.file_offset);
    s.set_size(slice.size);
  }
}

// Pages, attach order and calls are created in this sequence, and each list is sized from its own
// vector, so their lengths may differ.
void fill_host_exchange(HostExchangeBuilder out, const HostExchange& exchange) {
  out.set_startup_mark(exchange.startup_mark);
  out.set_command_page(exchange.command_page);
  out.set_command_offset(exchange.command_offset);
  auto pages = out.init_pages(exchange.pages.size());
  for (std::uint32_t i = 0; i < pages.size(); ++i) {
    pages[i].set_index(exchange.pages[i].index);
    pages[i].set_size(exchange.pages[i].size);
  }
  fill_u32_list(out.init_attach_order(exchange.attach_order.size()), exchange.attach_order);
  auto calls = out.init_calls(exchange.calls.size());
  for (std::uint32_t i = 0; i < calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    HostCallBuilder c = calls[i];
    c.set_name(call.name);
    c.set_command(call.command);
    c.set_phases(call.phases);
    c.set_invocations(call.invocations);
    // The two batch-end lists have their own lengths, independent of each other and of the slice
    // lists created after them.
    fill_u32_list(c.init_input_batch_ends(call.input_batch_ends.size()), call.input_batch_ends);
    fill_u32_list(c.init_output_batch_ends(call.output_batch_ends.size()), call.output_batch_ends);
    fill_host_slices(c.init_inputs(call.inputs.size()), call.inputs);
    fill_host_slices(c.init_outputs(call.outputs.size()), call.outputs);
  }
}

}  // namespace

// The message refers to segment data held by the application, so the application must stay alive
// and unchanged until the message has been written. Moving a call that creates a list or text
// would alter the creation order.
void build_package_message(const Application& application, MessageBuilder& message) {
  auto root = ApplicationBuilder::init_root(message);
  root.set_schema_version(package_schema_version);
  // Only the compiler version is taken from the application here; the schema version, target and
  // tile memory range are constants.
  root.set_compiler_version(application.compiler_version);
  root.set_target(package_target);
  root.set_tile_memory_base(tile::memory_base);
  root.set_tile_memory_size(tile::memory_size);

  auto tiles = root.init_tiles(application.tiles.size());
  // The tile list exists before any segment list. Two tiles with three and one segments create a
  // list of 2, then one of 3, then one of 1.
  for (std::uint32_t i = 0; i < tiles.size(); ++i) fill_tile(tiles[i], application.tiles[i]);

  fill_bindings(root.init_inputs(application.inputs.size()), application.inputs);
  fill_bindings(root.init_outputs(application.outputs.size()), application.outputs);
  fill_bindings(root.init_weights(application.weights.size()), application.weights);
  fill_host_exchange(root.init_host_exchange(), application.host_exchange);

  auto entry_points = root.init_entry_points(application.entry_points.size());
  for (std::uint32_t i = 0; i < entry_points.size(); ++i) {
    const EntryPoint& entry = application.entry_points[i];
    entry_points[i].set_name(entry.name);
    entry_points[i].set_command(entry.command);
    entry_points[i].set_external_syncs(entry.external_syncs);
  }

  auto writes = root.init_device_config_writes(application.device_config_writes.size());
  for (std::uint32_t i = 0; i < writes.size(); ++i) {
    writes[i].set_offset(application.device_config_writes[i].offset);
    writes[i].set_value(application.device_config_writes[i].value);
  }
}

std::expected<void, std::string> write_message(const MessageBuilder& message, ByteSink& output) {
  // The table needs a named local because the byte span only views it, and it must live until
  // message.write returns. Four entries become 16 bytes, in the host's byte order.
  const std::vector<std::uint32_t> table = message.segment_table();
  return message.write(std::as_bytes(std::span(table)), output);
}

std::expected<void, PackageError> Application::write(ByteSink& output) const {
  // An invalid application returns its error before anything is built or output is touched.
  if (auto valid = validate(); !valid) return valid;
  if (log_enabled(LogLevel::Info))
    log_event(LogLevel::Info, "writing application package", {{"tiles", std::to_string(tiles.size())}});

  MessageBuilder message;
  build_package_message(*this, message);
  // The fill functions return nothing, so size and production failures are read from the message
  // after the build. Both checks come before write_message, so neither failure sends anything to
  // the sink.
  if (message.too_large()) return std::unexpected(CapnpError{"message too large"});
  if (message.production_failure()) return std::unexpected(CapnpError{*message.production_failure()});

  if (auto written = write_message(message, output); !written) return std::unexpected(CapnpError{written.error()});

  if (log_enabled(LogLevel::Info)) log_event(LogLevel::Info, "application package written");
  return {};
}

}  // namespace brelvane
