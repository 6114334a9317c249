/*
 * Turns environment values, fetched through a lookup the caller supplies, into checked settings. A
 * bad size limit fails the whole reading, while a bad time limit is only noted in the remote
 * settings for later. Numbers are parsed by hand with their ranges checked, so that neither a sum
 * nor a shift can overflow unnoticed.
 */
#include "toolchain/cache_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/decimal.hpp"

namespace brelvane {

namespace {

// A time limit given in seconds ("2", "0.5"), as milliseconds: decimal digits with at most one
// point, rounded to the nearest millisecond and at least one. Read here, digit by digit: the
// standard library's floating-point conversion would load the maths library into every build.
std::expected<long, std::string> read_seconds(const EnvironmentLookup& lookup, const char* variable, long fallback) {
  auto value = lookup(variable);
  if (!value || value->empty()) return fallback;
  const auto not_seconds = [&] {
    return std::unexpected(fmt::format("{}={} is not a number of seconds above 0 and at most 3600", variable, *value));
  };
  const std::string_view text = *value;
  // Without a point the whole text is the integer part and the fraction is empty.
  const std::size_t point = std::min(text.find('.'), text.size());
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = text.substr(std::min(point + 1, text.size()));
  // An empty integer part counts as 0, so ".5" is taken. A second point lands in the fraction and
  // fails its digit check.
  const std::optional<std::uint32_t> seconds = whole.empty() ? 0 : parse_decimal_u32(whole);
  const bool fraction_digits = std::ranges::all_of(fraction, [](char c) { return c >= '0' && c <= '9'; });
  if (!seconds || !fraction_digits || (whole.empty() && fraction.empty()) || *seconds > 3600) return not_seconds();
  // Whole milliseconds from the first three decimals; the rest only rounds, or makes 0 above 0 and
  // 3600 above 3600.
  long thousandths = 0;
  // Missing decimals count as zeros: "0.5" gives 500 and "0.25" gives 250.
  for (std::size_t i = 0; i < 3; ++i) thousandths = thousandths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  long milliseconds = *seconds * 1000L + thousandths;
  const std::string_view beyond = fraction.substr(std::min<std::size_t>(3, fraction.size()));
  const bool more = beyond.find_first_not_of('0') != std::string_view::npos;
  constexpr long most = 3600 * 1000;
  // The range is judged before rounding: "3600.0001" is refused, though it would round to 3600000,
  // and "0.0004" passes, to be raised to 1 below.
  if (milliseconds > most || (milliseconds == most && more) || (milliseconds == 0 && !more)) return not_seconds();
  // The fourth decimal alone decides the rounding: "1.2345" gives 1234, then 1235.
  if (!beyond.empty() && beyond[0] >= '5') ++milliseconds;
  return std::max(1L, milliseconds);
}

std::optional<RemoteConfig> read_remote(const EnvironmentLookup& lookup) {
  auto url = lookup(remote_variable);
  if (!url || url->empty()) return std::nullopt;
  RemoteConfig remote;
  remote.url = std::move(*url);
  auto read_only = lookup(remote_read_only_variable);
  // Every value but an empty one and "0" turns this on, "false" included.
  remote.read_only = read_only && !read_only->empty() && *read_only != "0";
  auto connect = read_seconds(lookup, remote_connect_timeout_variable, remote.connect_timeout_ms);
  auto transfer = read_seconds(lookup, remote_timeout_variable, remote.transfer_timeout_ms);
  // Only the first problem is kept, and one bad limit leaves both at their defaults.
  if (!connect) remote.problem = connect.error();
  if (connect && !transfer) remote.problem = transfer.error();
  if (connect && transfer) {
    remote.connect_timeout_ms = *connect;
    remote.transfer_timeout_ms = *transfer;
  }
  return remote;
}

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    const std::string_view units = "KMGT";
    if (std::size_t unit = units.find(text.back()); unit != std::string_view::npos) {
      // The position in "KMGT" gives the power of 1024: for "2G" the shift is 30, and the result
      // 2147483648.
      shift = 10 * static_cast<unsigned>(unit + 1);
      text.remove_suffix(1);
    }
  }
  // Nineteen digits always fit in 64 bits, so the loop needs no overflow check. A unit on its own,
  // such as "K", is empty by now and refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Refuses a value whose high bits the shift would lose: with T the most is 16777215.
  if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

std::string not_a_size(std::string_view what) {
  return fmt::format("{} is not a size: a number above 0 of bytes, or of K, M, G or T (1024, 1024², ...)", what);
}

std::expected<CacheSettings, std::string> read_cache_settings(const EnvironmentLookup& lookup) {
  CacheSettings settings;
  settings.root = locate_cache_root(lookup);
  // An unset or empty variable leaves the size unlimited.
  if (auto limit = lookup(max_size_variable); limit && !limit->empty()) {
    settings.max_size = parse_size(*limit);
    if (!settings.max_size) return std::unexpected(not_a_size(fmt::format("{}={}", max_size_variable, *limit)));
  }
  settings.remote = read_remote(lookup);
  return settings;
}

}  // namespace brelvane
