#pragma once
// Builds the package message of an application record, without validating it. Application::write
// uses it after validation; tests use it to inspect the layout of records that do not validate.

#include "package/application.hpp"
#include "package/message_builder.hpp"
#include "package/sink.hpp"

namespace brelvane {

inline constexpr std::uint32_t package_schema_version = 3;
inline constexpr std::string_view package_target = "ipu21";

// The whole message, every object created in the package's fixed order.
void build_package_message(const Application& application, wire::MessageBuilder& message);

// Stream framing: the segment table, then each segment's used words; one call to the sink unless
// produced blobs fill the writer's staging buffer. Fails with the sink's or a producer's text.
std::expected<void, std::string> write_message(const wire::MessageBuilder& message, ByteSink& output);

}  // namespace brelvane
