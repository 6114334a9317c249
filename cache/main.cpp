// brelvane-cache: looks after the kernel cache that builds keep: its statistics, its size, its
// entries and their soundness. It reads the cache's settings from the environment as a build does
// (or takes --root), and never loads libcurl: it works on the local cache alone.

#include <fmt/format.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "support/decimal.hpp"
#include "support/escape.hpp"
#include "support/failure.hpp"
#include "support/standard_streams.hpp"
#include "toolchain/cache_maintenance.hpp"
#include "toolchain/cache_records.hpp"
#include "toolchain/cache_settings.hpp"

namespace {

using namespace brelvane;

constexpr std::string_view description = "Look after the kernel cache of brelvane builds";
constexpr std::string_view version_text = "brelvane-cache 0.1.0";

// One set of values serves all the subcommands: stats and list share the json flag. An empty
// string means the option was not given, which is what trim and run test for.
struct Request {
  std::string root;
  bool json = false;
  bool fix = false;
  std::string max_size;
  std::string max_age;
};

// Returns an exit status rather than an error, 0 or that of the reported failure, so a subcommand
// can end with its result directly.
int print(std::string_view text) {
  if (auto written = write_standard_output(text); !written) {
    return report_failure(with_context("write to standard output", failure_of(written.error())));
  }
  return 0;
}

// An age: decimal digits followed by s, m, h or d (seconds without a unit).
std::optional<std::chrono::seconds> parse_age(std::string_view text) {
  std::uint64_t unit = 1;
  // back() on an empty view is undefined, so empty text skips the switch and goes straight to the
  // number parser.
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        text.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        text.remove_suffix(1);
        break;
      case 'd':
        unit = 86400;
        text.remove_suffix(1);
        break;
      // A final digit means seconds. Another letter also stays in the text, so "12x" reaches the
      // number parser whole and is refused there.
      default:
        break;
    }
  }
  auto value = parse_decimal_u32(text);
  if (!value) return std::nullopt;
  // The count has at most 32 bits and the unit is 64-bit, so the product cannot overflow: the
  // largest, 4294967295 days, is about 3.7e14 seconds. "30d" gives 30 * 86400 = 2592000.
  return std::chrono::seconds(static_cast<std::int64_t>(*value * unit));
}

// A moment as UTC, to the second: "2026-12-18T07:53:18Z".
std::string utc(const timespec& moment) {
  tm parts{};
  ::gmtime_r(&moment.tv_sec, &parts);
  // A four-digit year needs 20 characters and the terminator; the rest leaves room for the longest
  // year an int can give.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Ties a counter to its two labels, so that both reports of stats run over one table and cannot
// drift apart.
struct CounterName {
  Counter counter;
  const char* text;  // in the text report
  const char* json;  // in the JSON report
};

// The order here is the order of the lines and of the JSON keys. The text labels are padded to 16
// columns, so one of 16 characters or more would touch its number; "private entries" has 15.
constexpr CounterName counter_names[] = {
    {Counter::Builds, "builds", "builds"},
    {Counter::LocalHits, "local hits", "local_hits"},
    {Counter::Compiles, "compiles", "compiles"},
    {Counter::RemoteHits, "remote hits", "remote_hits"},
    {Counter::RemoteMisses, "remote misses", "remote_misses"},
    {Counter::Stored, "stored", "stored"},
    {Counter::Refused, "refused", "refused"},
    {Counter::Errors, "errors", "errors"},
    {Counter::PrivateEntries, "private entries", "private_entries"},
};

// Both the listing and the counters must be read before anything is printed, so a failure in
// either leaves no partial report.
int stats(const CacheSettings& settings, bool json) {
  auto listing = list_cache(settings.root, ListingDetail::Sizes);
  if (!listing) return report_failure(failure_of(listing.error()));
  auto counts = read_statistics(settings.root, true);
  if (!counts) return report_failure(failure_of(counts.error()));
  const std::uint64_t builds = (*counts)[Counter::Builds];
  // A build served from either the local or the remote cache counts as a hit.
  const std::uint64_t hits = (*counts)[Counter::LocalHits] + (*counts)[Counter::RemoteHits];
  if (json) {
    // The ordered variant keeps keys as inserted, where the plain json type would sort them by
    // name.
    nlohmann::ordered_json document;
    document["root"] = settings.root.path.string();
    document["entries"] = listing->entries.size();
    document["bytes"] = listing->bytes();
    // The key is present even without a limit, with null as its value, so readers need not test
    // for it.
    document["max_size"] = settings.max_size ? nlohmann::ordered_json(*settings.max_size) : nullptr;
    for (const CounterName& name : counter_names) document[name.json] = (*counts)[name.counter];
    // A fraction here, not the percentage of the text report: 3 hits in 4 builds give 0.75. With
    // no builds it is null, which avoids dividing zero by zero.
    document["hit_rate"] = builds == 0
                               ? nlohmann::ordered_json(nullptr)
                               : nlohmann::ordered_json(static_cast<double>(hits) / static_cast<double>(builds));
    return print(document.dump(2) + "\n");
  }
  std::string text = fmt::format("{:<16}{}\n", "root", escaped(settings.root.path.string()));
  text += fmt::format("{:<16}{}\n", "entries", listing->entries.size());
  text += fmt::format("{:<16}{} bytes\n", "size", listing->bytes());
  text += fmt::format("{:<16}{}\n", "size limit",
                      settings.max_size ? fmt::format("{} bytes", *settings.max_size) : std::string("none"));
  for (const CounterName& name : counter_names) text += fmt::format("{:<16}{}\n", name.text, (*counts)[name.counter]);
  // In tenths of a percent, rounded, without floating point.
  const std::string rate = builds == 0 ? std::string("-")
                                       : fmt::format("{}.{}%", (hits * 1000 + builds / 2) / builds / 10,
                                                     (hits * 1000 + builds / 2) / builds % 10);
  // With 2 hits in 3 builds, adding half the divisor gives (2000 + 1) / 3 = 667 tenths, split by
  // 10 into 66 and 7 and shown as 66.7%.
  text += fmt::format("{:<16}{}\n", "hit rate", rate);
  return print(text);
}

// Entries are printed in the order list_cache returns them; nothing is sorted here. An empty cache
// gives "[]" as JSON and no output at all as text.
int list(const CacheSettings& settings, bool json) {
  auto listing = list_cache(settings.root, ListingDetail::Sources);
  if (!listing) return report_failure(failure_of(listing.error()));
  if (json) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const EntryListing& entry : listing->entries) {
      // The braces hold pairs that each start with a string, which the library reads as an object
      // rather than an array of arrays.
      entries.push_back({{"key", entry.key},
                         {"bytes", entry.bytes},
                         {"last_use", utc(entry.last_use)},
                         {"source", entry.source ? nlohmann::ordered_json(*entry.source) : nullptr}});
    }
    return print(entries.dump(2) + "\n");
  }
  std::string text;
  for (const EntryListing& entry : listing->entries) {
    text += fmt::format("{}  {:>10}  {}  {}\n", entry.key, entry.bytes, utc(entry.last_use),
                        entry.source ? escaped(*entry.source) : std::string("-"));
  }
  return print(text);
}

// The common ending of trim and clear: turns their result into a message and an exit status.
// Entries in use are mentioned only when there are some, and do not make the command fail.
int removal(const std::expected<Removal, ElfError>& removed) {
  if (!removed) return report_failure(failure_of(removed.error()));
  std::string text = fmt::format("removed {} entries, {} bytes", removed->removed, removed->bytes_removed);
  if (removed->in_use > 0) text += fmt::format("; {} in use left alone", removed->in_use);
  return print(text + "\n");
}

// Each limit is optional, and at least one must be set. A size on the command line takes the place
// of the configured one, and a value that does not parse stops the command before anything is
// removed.
int trim(const CacheSettings& settings, const Request& request) {
  TrimLimits limits;
  if (!request.max_size.empty()) {
    limits.max_size = parse_size(request.max_size);
    if (!limits.max_size) return report_failure(failure_of(not_a_size("--max-size " + request.max_size)));
  } else {
    // This also holds when only --max-age is given: a configured size limit is then applied along
    // with the age.
    limits.max_size = settings.max_size;
  }
  if (!request.max_age.empty()) {
    limits.max_age = parse_age(request.max_age);
    if (!limits.max_age) {
      return report_failure(
          failure_of(fmt::format("--max-age {} is not an age: a number of s, m, h or d", request.max_age)));
    }
  }
  if (!limits.max_size && !limits.max_age) {
    return report_failure(failure_of(fmt::format("trim needs --max-size, --max-age or {}", max_size_variable)));
  }
  return removal(trim_cache(settings.root, limits));
}

// Exit status 1 when anything was found, as a check that fails.
int verify(const CacheSettings& settings, bool fix) {
  auto found = verify_cache(settings.root, fix);
  if (!found) return report_failure(failure_of(found.error()));
  std::string text;
  for (const Damage& damage : *found) text += fmt::format("{}: {}\n", escaped(damage.name), escaped(damage.what));
  if (fix && !found->empty()) text += fmt::format("removed {}\n", found->size());
  // A failed write decides the status before the findings do, so a lost report is not mistaken for
  // a plain finding.
  if (int printed = print(text); printed != 0) return printed;
  // Still 1 after --fix, since damage was found; a second run tells whether the cache is now
  // sound.
  return found->empty() ? 0 : 1;
}

// Parses first, then reads the settings, then runs the one chosen subcommand, whose result becomes
// the exit status.
int run(int argc, char** argv) {
  CLI::App app{std::string(description), "brelvane-cache"};
  app.formatter(std::make_shared<cli::HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(version_text), "Print version");
  // Exactly one subcommand must be named; the dispatch at the end relies on this.
  app.require_subcommand(1);
  Request request;
  // Belongs to the program and not to a subcommand, so it goes before the subcommand's name.
  app.add_option("--root", request.root,
                 "The cache root [default: as a build finds it: IPU_KERNEL_CACHE, XDG_CACHE_HOME, HOME, TMPDIR]")
      ->type_name("<DIR>");
  CLI::App* stats_command = app.add_subcommand("stats", "Show the cache's size and the builds' statistics");
  stats_command->add_flag("--json", request.json, "Print one JSON document");
  CLI::App* zero_command = app.add_subcommand("zero", "Set the statistics to zero");
  CLI::App* clear_command = app.add_subcommand("clear", "Remove every entry that no build holds");
  CLI::App* trim_command = app.add_subcommand("trim", "Remove the least recently used entries");
  trim_command->add_option("--max-size", request.max_size, "Trim to at most SIZE (500M, 2G) [default: the limit]")
      ->type_name("<SIZE>");
  trim_command->add_option("--max-age", request.max_age, "Remove entries unused for longer than AGE (30d, 12h)")
      ->type_name("<AGE>");
  CLI::App* list_command = app.add_subcommand("list", "List the entries, least recently used first");
  list_command->add_flag("--json", request.json, "Print one JSON document");
  CLI::App* verify_command =
      app.add_subcommand("verify", "Check every entry as a build would, and find what does not belong");
  verify_command->add_flag("--fix", request.fix, "Remove what was found");
  for (CLI::App* command : {stats_command, zero_command, clear_command, trim_command, list_command, verify_command}) {
    command->formatter(app.get_formatter());
    command->set_help_flag("-h,--help", "Print help");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version are written by us rather than at exit, where a failed write would pass unseen.
    std::ostringstream text;
    // For help and version, exit() returns 0 and puts the text in the stream; for a usage error it
    // writes to standard error, and its various codes all become 2.
    if (app.exit(error, text, std::cerr) != 0) return 2;
    if (int printed = print(text.str()); printed != 0) return printed;
    return 0;
  }

  // Read only after parsing, so help and usage errors do not depend on the environment being
  // valid.
  auto settings = read_cache_settings(cli::environment_variable);
  if (!settings) return report_failure(failure_of(settings.error()));
  // Replaces the root alone: the size limit still comes from the environment, and a setting that
  // cannot be read has already failed above even with --root.
  if (!request.root.empty()) settings->root = CacheRoot{request.root, false};

  if (stats_command->parsed()) return stats(*settings, request.json);
  if (list_command->parsed()) return list(*settings, request.json);
  if (trim_command->parsed()) return trim(*settings, request);
  if (clear_command->parsed()) return removal(clear_cache(settings->root));
  if (verify_command->parsed()) return verify(*settings, request.fix);
  // No test is needed here: one subcommand is required and the other five have returned, so this
  // is zero. A new subcommand must be dispatched above this line.
  if (auto zeroed = zero_statistics(settings->root); !zeroed) return report_failure(failure_of(zeroed.error()));
  return print("statistics zeroed\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before run so that the streams are ready for whatever it prints or reports, and the
  // result is kept until main returns.
  const auto streams = brelvane::open_standard_streams();
  if (!streams) return brelvane::report_failure(streams.error());
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return brelvane::report_failure(brelvane::failure_of("out of memory"));
  }
}
