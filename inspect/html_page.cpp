#include "inspect/html_page.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "exchange/decode.hpp"
#include "inspect/report.hpp"
#include "package/sink.hpp"
#include "support/escape.hpp"
#include "support/output_file.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {

namespace {

using nlohmann::json;

// The grid: 64 tiles a row, as the device's tiles count in steps of 64; each tile a 12-pixel
// square 14 pixels apart. Whole pixels, drawn with crisp edges, so that a screenshot holds each
// tile's colour exactly.
constexpr std::size_t columns = 64;
constexpr std::size_t cell = 12;
constexpr std::size_t pitch = 14;

// The inline style. Each measure's colours apply only while its radio button is checked, and its
// legend shows only then: choosing a measure needs no script.
constexpr std::string_view style = R"(
body{font:14px/1.4 sans-serif;margin:16px;color:#202124;background:#fff}
h1{font-size:18px;margin:0 0 8px}h2{font-size:16px;margin:16px 0 6px}
dl{display:grid;grid-template-columns:max-content auto;gap:2px 12px;margin:0}dt{font-weight:bold}dd{margin:0}
table{border-collapse:collapse}td,th{padding:1px 8px;text-align:left;border-bottom:1px solid #e0e0e0}
code,.mono{font-family:monospace}
.legend{display:none;margin:6px 0}.legend span{display:inline-block;margin-right:14px}
.legend i{display:inline-block;width:10px;height:10px;margin-right:4px;border:1px solid #888}
#grid rect{fill:#cfd8dc}#grid a:focus rect,#grid rect.chosen{stroke:#000;stroke-width:2}
.c0{fill:#e3f2fd;background:#e3f2fd}.c1{fill:#90caf9;background:#90caf9}.c2{fill:#42a5f5;background:#42a5f5}
.c3{fill:#1e88e5;background:#1e88e5}.c4{fill:#0d47a1;background:#0d47a1}
.s0{background:#2e7d32}.s1{background:#9e9e9e}.s2{background:#d32f2f}.s3{background:#f9a825}.s4{background:#cfd8dc}
.d0{background:#cfd8dc}.d1{background:#8e24aa}.d2{background:#00897b}.d3{background:#6d4c41}
#by-memory:checked~#legend-memory,#by-status:checked~#legend-status,#by-diff:checked~#legend-diff{display:block}
#by-memory:checked~svg .m0{fill:#e3f2fd}#by-memory:checked~svg .m1{fill:#90caf9}
#by-memory:checked~svg .m2{fill:#42a5f5}#by-memory:checked~svg .m3{fill:#1e88e5}
#by-memory:checked~svg .m4{fill:#0d47a1}
#by-status:checked~svg .s0{fill:#2e7d32}#by-status:checked~svg .s1{fill:#9e9e9e}
#by-status:checked~svg .s2{fill:#d32f2f}#by-status:checked~svg .s3{fill:#f9a825}
#by-status:checked~svg .s4{fill:#cfd8dc}
#by-diff:checked~svg .d0{fill:#cfd8dc}#by-diff:checked~svg .d1{fill:#8e24aa}
#by-diff:checked~svg .d2{fill:#00897b}#by-diff:checked~svg .d3{fill:#6d4c41}
#detail svg{width:100%;height:56px;border:1px solid #888;background:#fafafa}
#detail .code{fill:#1e88e5}#detail .program{fill:#f9a825}#detail .data{fill:#8d6e63}
#detail .diagnostic{fill:#43a047}#detail rect{stroke-width:3;vector-effect:non-scaling-stroke}
#detail .code{stroke:#1e88e5}#detail .program{stroke:#f9a825}#detail .data{stroke:#8d6e63}
#detail .diagnostic{stroke:#43a047}
#detail line{stroke-width:2;vector-effect:non-scaling-stroke}#detail .entry{stroke:#d32f2f}
#detail .completion{stroke:#000}
.key i{display:inline-block;width:10px;height:10px;margin:0 4px 0 12px}
.key .code{background:#1e88e5}.key .program{background:#f9a825}.key .data{background:#8d6e63}
.key .diagnostic{background:#43a047}.key .entry{background:#d32f2f}.key .completion{background:#000}
)";

// The inline script: it reads the tile the fragment names (#tile-N, set by the grid's links),
// marks that tile in the grid and builds its detail from the page's JSON data, as text only.
constexpr std::string_view script = R"(
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("data").textContent);
  var byAnchor = {};
  data.tiles.forEach(function (t) { byAnchor[t.anchor] = t; });
  var svgNs = "http://www.w3.org/2000/svg";
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function svg(tag, attrs) {
    var e = document.createElementNS(svgNs, tag);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    return e;
  }
  function table(head, rows) {
    var t = el("table"), tr = el("tr");
    head.forEach(function (h) { tr.appendChild(el("th", h)); });
    t.appendChild(tr);
    rows.forEach(function (r) {
      var row = el("tr");
      r.forEach(function (c) { row.appendChild(el("td", String(c))); });
      t.appendChild(row);
    });
    return t;
  }
  function fields(pairs) {
    var dl = el("dl");
    pairs.forEach(function (p) { dl.appendChild(el("dt", p[0])); dl.appendChild(el("dd", String(p[1]))); });
    return dl;
  }
  function show() {
    var detail = document.getElementById("detail");
    var tile = byAnchor[location.hash.slice(1)];
    var old = document.querySelector("#grid rect.chosen");
    if (old) old.classList.remove("chosen");
    if (!tile) return;
    var cellRect = document.getElementById("cell-" + tile.anchor);
    if (cellRect) cellRect.classList.add("chosen");
    detail.replaceChildren(el("h2", tile.title));
    var layout = data.layouts[tile.layout];
    if (layout) {
      var picture = svg("svg", {viewBox: "0 0 " + data.window.size + " 100", preserveAspectRatio: "none",
                                role: "img", "aria-label": "segments over the tile memory window"});
      layout.segments.forEach(function (s) {
        var r = svg("rect", {x: s.x, y: 20, width: s.w, height: 60, "class": s.kind});
        r.appendChild(svg("title", {})).textContent = s.role + " " + s.range;
        picture.appendChild(r);
      });
      [["entry", layout.entry], ["completion", layout.completion]].forEach(function (m) {
        var l = svg("line", {x1: m[1].x, x2: m[1].x, y1: 0, y2: 100, "class": m[0]});
        l.appendChild(svg("title", {})).textContent = m[0] + " " + m[1].text;
        picture.appendChild(l);
      });
      detail.appendChild(picture);
      var key = el("p", "", "key");
      [["code", "code"], ["program", "program"], ["data", "data"], ["diagnostic", "diagnostic area"],
       ["entry", "entry point " + layout.entry.text], ["completion", "completion word " + layout.completion.text]]
        .forEach(function (k) { key.appendChild(el("i", undefined, k[0])); key.appendChild(document.createTextNode(k[1])); });
      detail.appendChild(key);
      detail.appendChild(el("p", "window " + data.window.text + "; " + layout.used + " bytes used"));
      var segments = table(["segment", "size", "flags", "role"], layout.segments.map(function (s) {
        return [s.range, s.size, s.flags, s.role];
      }));
      segments.id = "segments";
      detail.appendChild(segments);
    }
    var run = data.runs[tile.run];
    if (run) {
      detail.appendChild(el("h2", "Run"));
      detail.appendChild(fields(run));
    }
    if (tile.outputs.length) {
      detail.appendChild(el("h2", "Outputs on this tile"));
      detail.appendChild(table(["binding", "slice", "value"], tile.outputs.map(function (o) {
        var b = data.outputs[o[0]];
        return [b.name + " " + b.dtype, o[1], b.values];
      })));
    }
    var group = data.groups[tile.group];
    if (group) {
      detail.appendChild(el("h2", "Differences"));
      var list = el("ul");
      group.forEach(function (c) { list.appendChild(el("li", c)); });
      detail.appendChild(list);
    }
  }
  window.addEventListener("hashchange", show);
  show();
})();
)";

// Names from outside reach the page escaped as the inspector shows them everywhere (controls and
// invisible characters made visible), and then for HTML.
std::string shown(std::string_view text) { return html_escaped(escaped(text)); }

std::string base64(std::span<const unsigned char> bytes) {
  constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += digits[n >> 18];
    text += digits[(n >> 12) & 63];
    text += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return text;
}

// The CSP source that allows exactly this inline text.
std::string hash_source(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return fmt::format("'sha256-{}'", base64(digest));
}

// JSON inside a <script> element: "<" escaped, so that no text can close the element, and with
// it ">" and "&"; bytes that are not UTF-8 replaced.
std::string script_json(const json& value) {
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

std::string hex(std::uint64_t value) { return fmt::format("0x{:x}", value); }

// The bytes of the window that the tile's segments cover, overlaps counted once.
std::uint64_t memory_used(const TileImage& tile) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const Segment& s : tile.segments) {
    const std::uint64_t start = std::max<std::uint64_t>(s.address, tile::memory_base);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{s.address} + s.memory_size, tile::memory_end);
    if (start < end) ranges.emplace_back(start, end);
  }
  std::ranges::sort(ranges);
  std::uint64_t used = 0, reached = 0;
  for (const auto& [start, end] : ranges) {
    const std::uint64_t from = std::max(start, reached);
    if (end > from) used += end - from;
    reached = std::max(reached, end);
  }
  return used;
}

// Memory used in five bands by the share of the window: under 1/32, 1/8, 1/4, 1/2, and above.
constexpr std::array<std::uint64_t, 4> band_limits = {tile::memory_size / 32, tile::memory_size / 8,
                                                      tile::memory_size / 4, tile::memory_size / 2};

std::size_t memory_band(std::uint64_t used) {
  return static_cast<std::size_t>(std::ranges::upper_bound(band_limits, used) - band_limits.begin());
}

std::string kib(std::uint64_t bytes) { return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024); }

constexpr std::array<TileStatus, 4> statuses = {TileStatus::Completed, TileStatus::Idle, TileStatus::Fault,
                                                TileStatus::Limit};
constexpr std::size_t not_run = statuses.size();

enum class Differs : std::uint8_t { Same, Changed, OnlyHere, OnlyOther };
constexpr std::array<std::string_view, 4> differs_names = {"same", "differs", "only in PACKAGE", "only in OTHER"};

// One cell of the grid: a tile of either package, in physical order.
struct Cell {
  std::uint32_t physical;
  const TileImage* image;            // from PACKAGE, or from OTHER when only there
  std::optional<std::size_t> index;  // in PACKAGE
  const TileRun* run = nullptr;
  std::uint64_t used = 0;  // bytes of the window its segments cover
  std::size_t memory = 0;
  std::size_t status = not_run;
  Differs differs = Differs::Same;
  std::optional<std::size_t> group;
  std::string anchor;
};

std::vector<Cell> cells_of(const PageInputs& in) {
  std::vector<Cell> cells;
  std::unordered_map<std::size_t, const TileRun*> runs;
  if (in.run) {
    for (const TileOutcome& outcome : in.run->tiles) runs.emplace(outcome.tile, &outcome.run);
  }
  for (std::size_t t = 0; t < in.application.tiles.size(); ++t) {
    const TileImage& tile = in.application.tiles[t];
    Cell c{tile.physical_tile, &tile, t, nullptr, 0, 0, not_run, Differs::Same, std::nullopt, {}};
    if (const auto found = runs.find(t); found != runs.end()) c.run = found->second;
    cells.push_back(std::move(c));
  }
  std::unordered_set<std::uint32_t> here, there;
  for (const TileImage& tile : in.application.tiles) here.insert(tile.physical_tile);
  if (in.other) {
    for (const TileImage& tile : in.other->tiles) {
      there.insert(tile.physical_tile);
      if (!here.contains(tile.physical_tile)) {
        cells.push_back(
            Cell{tile.physical_tile, &tile, std::nullopt, nullptr, 0, 0, not_run, Differs::Same, std::nullopt, {}});
      }
    }
  }
  // Packages list their tiles in physical order; only others are sorted.
  if (!std::ranges::is_sorted(cells, {}, &Cell::physical)) std::ranges::stable_sort(cells, {}, &Cell::physical);
  std::unordered_map<std::uint32_t, std::size_t> groups;
  if (in.diff) {
    for (std::size_t g = 0; g < in.diff->tiles.size(); ++g) {
      for (std::uint32_t physical : in.diff->tiles[g].physical_tiles) groups.emplace(physical, g);
    }
  }
  std::unordered_map<std::uint32_t, std::size_t> seen;
  for (Cell& c : cells) {
    c.used = memory_used(*c.image);
    c.memory = memory_band(c.used);
    if (c.run) c.status = static_cast<std::size_t>(std::ranges::find(statuses, c.run->status) - statuses.begin());
    if (in.other) {
      if (const auto found = groups.find(c.physical); found != groups.end()) c.group = found->second;
      if (!c.index)
        c.differs = Differs::OnlyOther;
      else if (!there.contains(c.physical))
        c.differs = Differs::OnlyHere;
      else if (c.group)
        c.differs = Differs::Changed;
    }
    // A physical number twice (a package the rules refuse) still gives every tile its own link.
    const std::size_t n = seen[c.physical]++;
    c.anchor = n == 0 ? fmt::format("tile-{}", c.physical) : fmt::format("tile-{}-{}", c.physical, n);
  }
  return cells;
}

std::string_view segment_kind(std::string_view role) {
  if (role == "program") return "program";
  if (role == "diagnostic area") return "diagnostic";
  if (role == "data") return "data";
  return "code";
}

json layout_of(const TileImage& tile) {
  json segments = json::array();
  for (const MappedSegment& s : tile_map(tile)) {
    const std::uint64_t start = std::clamp<std::uint64_t>(s.address, tile::memory_base, tile::memory_end);
    const std::uint64_t end =
        std::clamp<std::uint64_t>(std::uint64_t{s.address} + s.size, tile::memory_base, tile::memory_end);
    segments.push_back({{"x", start - tile::memory_base},
                        {"w", end - start},
                        {"range", fmt::format("{}-{}", hex(s.address), hex(std::uint64_t{s.address} + s.size))},
                        {"size", s.size},
                        {"flags", s.flags},
                        {"role", s.role},
                        {"kind", segment_kind(s.role)}});
  }
  auto marker = [](std::uint32_t address) {
    const std::uint64_t at = std::clamp<std::uint64_t>(address, tile::memory_base, tile::memory_end);
    return json{{"x", at - tile::memory_base}, {"text", hex(address)}};
  };
  return {{"segments", segments},
          {"entry", marker(tile.entry_point)},
          {"completion", marker(tile.diagnostic_address)},
          {"used", memory_used(tile)}};
}

// A run as the detail lists it: label and value pairs, in the order the text report gives them.
json run_of(const TileRun& run) {
  json pairs = json::array();
  pairs.push_back({"status", status_name(run.status)});
  if (run.fault) pairs.push_back({"fault", fault_name(*run.fault)});
  pairs.push_back({"steps", run.steps});
  pairs.push_back({"pc", hex(run.pc)});
  if (run.word) pairs.push_back({"instruction", fmt::format("{:08x}  {}", *run.word, disassemble(*run.word))});
  pairs.push_back({"completion", run.completion ? hex(*run.completion) : "unset"});
  if (run.status == TileStatus::Fault) pairs.push_back({"detail", hex(run.detail)});
  return pairs;
}

// What decides a tile's layout in the data: its entry, diagnostic address and each segment's
// address, size and flags (the roles follow from these).
std::vector<std::uint32_t> layout_key(const TileImage& tile) {
  std::vector<std::uint32_t> key = {tile.entry_point, tile.diagnostic_address};
  for (const Segment& s : tile.segments) key.insert(key.end(), {s.address, s.memory_size, s.flags});
  return key;
}

std::array<std::uint64_t, 7> run_key(const TileRun& run) {
  return {static_cast<std::uint64_t>(run.status),
          run.fault ? static_cast<std::uint64_t>(*run.fault) + 1 : 0,
          run.steps,
          run.pc,
          run.word ? (std::uint64_t{1} << 32) | *run.word : 0,
          run.completion ? (std::uint64_t{1} << 32) | *run.completion : 0,
          run.detail};
}

// The data the script places: a tile refers to its layout and its run by index, as most tiles of
// a package share both. The tiles' list, the bulk of it, is written as text: every value in it is
// a number or a text the program makes of numbers.
void append_data(std::string& html, const PageInputs& in, const std::vector<Cell>& cells) {
  json layouts = json::array(), runs = json::array(), outputs = json::array();
  std::map<std::vector<std::uint32_t>, std::size_t> layout_index;
  std::map<std::array<std::uint64_t, 7>, std::size_t> run_index;
  // The output slices of each physical tile: binding index and the slice's range.
  std::unordered_map<std::uint32_t, json> slices;
  for (std::size_t b = 0; b < in.application.outputs.size(); ++b) {
    const Binding& binding = in.application.outputs[b];
    std::string values = "not run";
    if (in.run && b < in.run->outputs.size()) values = values_text(in.run->outputs[b].values);
    outputs.push_back({{"name", escaped(binding.name)}, {"dtype", escaped(binding.dtype)}, {"values", values}});
    for (const RegionSlice& s : binding.slices) {
      slices[s.tile].push_back({b, fmt::format("{}-{}", hex(s.tile_address), hex(s.tile_address + s.size))});
    }
  }
  // The small lists first, then the tiles' list written straight into the page.
  const json window = {{"size", tile::memory_size},
                       {"text", fmt::format("{}-{}", hex(tile::memory_base), hex(tile::memory_end))}};
  // The tiles' list goes straight into the page, the lists it refers to after it.
  html += "<script type=\"application/json\" id=\"data\">{\"tiles\":[";
  bool first = true;
  for (const Cell& c : cells) {
    const auto [layout, new_layout] = layout_index.try_emplace(layout_key(*c.image), layouts.size());
    if (new_layout) layouts.push_back(layout_of(*c.image));
    std::string run = "null";
    if (c.run) {
      const auto [at, added] = run_index.try_emplace(run_key(*c.run), runs.size());
      if (added) runs.push_back(run_of(*c.run));
      run = fmt::format("{}", at->second);
    }
    const auto found = c.index ? slices.find(c.physical) : slices.end();
    fmt::format_to(std::back_inserter(html),
                   "{}{{\"anchor\":\"{}\",\"title\":\"physical tile {} ({})\",\"layout\":{},\"run\":{},"
                   "\"group\":{},\"outputs\":{}}}",
                   first ? "" : ",\n", c.anchor, c.physical,
                   c.index ? fmt::format("tile {} of the package", *c.index) : "only in OTHER", layout->second, run,
                   c.group ? fmt::format("{}", *c.group) : "null",
                   found != slices.end() ? script_json(found->second) : "[]");
    first = false;
  }
  json groups = json::array();
  if (in.diff) {
    for (const TileGroup& group : in.diff->tiles) {
      json changes = json::array();
      for (const Change& change : group.changes) changes.push_back(change.text);
      groups.push_back(std::move(changes));
    }
  }
  fmt::format_to(std::back_inserter(html),
                 "],\n\"window\":{},\"layouts\":{},\"runs\":{},\"outputs\":{},\"groups\":{}}}</script>\n",
                 script_json(window), script_json(layouts), script_json(runs), script_json(outputs),
                 script_json(groups));
}

std::string cell_title(const Cell& c, const PageInputs& in) {
  std::string title = fmt::format("physical tile {}: ", c.physical);
  if (c.run)
    title += status_name(c.run->status);
  else if (in.run)
    title += "not run";
  if (in.other) title += fmt::format("{}{}", c.run ? ", " : "", differs_names[static_cast<std::size_t>(c.differs)]);
  if (!c.run && !in.other) title += kib(c.used) + " used";
  return title;
}

struct Legend {
  std::string_view id;
  std::string_view label;
  std::vector<std::string> names;
  std::vector<std::size_t> counts;
  char prefix;
};

std::string legend_html(const Legend& legend) {
  std::string html = fmt::format("<p class=\"legend\" id=\"legend-{}\">", legend.id);
  for (std::size_t i = 0; i < legend.names.size(); ++i) {
    html += fmt::format("<span><i class=\"{}{}\"></i>{}: {}</span>", legend.prefix == 'm' ? 'c' : legend.prefix, i,
                        legend.names[i], legend.counts[i]);
  }
  return html + "</p>\n";
}

void append_grid(std::string& html, const PageInputs& in, const std::vector<Cell>& cells) {
  std::vector<Legend> legends;
  Legend memory{"memory", "memory used", {}, std::vector<std::size_t>(5), 'm'};
  memory.names = {"under " + kib(band_limits[0]), "under " + kib(band_limits[1]), "under " + kib(band_limits[2]),
                  "under " + kib(band_limits[3]), kib(band_limits[3]) + " or more"};
  Legend status{"status", "run status", {}, std::vector<std::size_t>(statuses.size() + 1), 's'};
  for (TileStatus s : statuses) status.names.emplace_back(status_name(s));
  status.names.emplace_back("not run");
  Legend differs{"diff", "differs", {}, std::vector<std::size_t>(differs_names.size()), 'd'};
  for (std::string_view name : differs_names) differs.names.emplace_back(name);
  for (const Cell& c : cells) {
    ++memory.counts[c.memory];
    ++status.counts[c.status];
    ++differs.counts[static_cast<std::size_t>(c.differs)];
  }
  if (in.other) legends.push_back(std::move(differs));
  if (in.run) legends.push_back(std::move(status));
  legends.push_back(std::move(memory));

  html += "<section id=\"tiles\">\n<h2>Tiles</h2>\n";
  for (std::size_t i = 0; i < legends.size(); ++i) {
    html += fmt::format("<input type=\"radio\" name=\"measure\" id=\"by-{0}\"{1}><label for=\"by-{0}\">{2}</label>\n",
                        legends[i].id, i == 0 ? " checked" : "", legends[i].label);
  }
  for (const Legend& legend : legends) html += legend_html(legend);
  const std::size_t rows = (cells.size() + columns - 1) / columns;
  html += fmt::format(
      "<svg id=\"grid\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"{2} tiles in physical order\">\n",
      columns * pitch, std::max<std::size_t>(rows, 1) * pitch, cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    fmt::format_to(std::back_inserter(html),
                   "<a href=\"#{0}\"><rect id=\"cell-{0}\" x=\"{1}\" y=\"{2}\" width=\"{3}\" height=\"{3}\" "
                   "class=\"m{4} s{5} d{6}\"><title>{7}</title></rect></a>\n",
                   c.anchor, (i % columns) * pitch + 1, (i / columns) * pitch + 1, cell, c.memory, c.status,
                   static_cast<int>(c.differs), cell_title(c, in));
  }
  html += "</svg>\n</section>\n";
}

std::string bindings_html(const Application& application) {
  std::string html = "<table><tr><th>kind</th><th>name</th><th>dtype</th><th>shape</th><th>slices</th></tr>\n";
  auto rows = [&](std::string_view kind, const std::vector<Binding>& bindings) {
    for (const Binding& b : bindings) {
      html += fmt::format("<tr><td>{}</td><td class=\"mono\">{}</td><td>{}</td><td>[{}]</td><td>{}</td></tr>\n", kind,
                          shown(b.name), shown(b.dtype), fmt::join(b.shape, ", "), b.slices.size());
    }
  };
  rows("input", application.inputs);
  rows("output", application.outputs);
  rows("weight", application.weights);
  return html + "</table>";
}

std::string checks_html(const std::vector<DeviceCheck>& checks) {
  const auto failed = std::ranges::count(checks, DeviceCheck::Severity::Failure, &DeviceCheck::severity);
  if (failed == 0) return "passed";
  std::string html = fmt::format("failed {} check{}<ul>", failed, failed == 1 ? "" : "s");
  constexpr std::size_t shown_checks = 10;
  std::size_t listed = 0;
  for (const DeviceCheck& check : checks) {
    if (check.severity != DeviceCheck::Severity::Failure) continue;
    if (++listed > shown_checks) break;
    html += fmt::format("<li>{}</li>", shown(check.message));
  }
  if (static_cast<std::size_t>(failed) > shown_checks)
    html += fmt::format("<li>and {} more</li>", static_cast<std::size_t>(failed) - shown_checks);
  return html + "</ul>";
}

std::string run_totals_html(const PackageRun& run) {
  std::string html = fmt::format("{} tile{}", run.tiles.size(), run.tiles.size() == 1 ? "" : "s");
  for (TileStatus status : statuses) {
    const auto count = std::ranges::count(run.tiles, status, [](const TileOutcome& t) { return t.run.status; });
    if (count > 0 || status == TileStatus::Completed) html += fmt::format(", {} {}", count, status_name(status));
  }
  html += fmt::format("; budget {} steps", run.budget);
  for (const OutputValues& output : run.outputs) {
    html += fmt::format("<br><span class=\"mono\">{} {}</span> = {}", shown(output.name), shown(output.dtype),
                        html_escaped(values_text(output.values)));
  }
  return html;
}

std::string summary_html(const PageInputs& in) {
  const Application& application = in.application;
  std::string html = "<section id=\"summary\">\n<dl>\n";
  auto field = [&](std::string_view name, const std::string& value) {
    html += fmt::format("<dt>{}</dt><dd>{}</dd>\n", name, value);
  };
  const auto& tiles = application.tiles;
  field("tiles", tiles.empty() ? "0"
                               : fmt::format("{} (physical {} to {})", tiles.size(), tiles.front().physical_tile,
                                             tiles.back().physical_tile));
  std::string entries;
  for (const EntryPoint& entry : application.entry_points) {
    entries += fmt::format("{}<span class=\"mono\">{}</span> command {}", entries.empty() ? "" : ", ",
                           shown(entry.name), entry.command);
  }
  if (!tiles.empty()) {
    const TileImage& first = tiles.front();
    entries += fmt::format("{}tile entry {}", entries.empty() ? "" : "; ", hex(first.entry_point));
    std::string program = "none";
    for (const MappedSegment& s : tile_map(first)) {
      if (s.role == "program") program = fmt::format("{}-{}", hex(s.address), hex(std::uint64_t{s.address} + s.size));
    }
    field("entry", entries);
    field("program", program + " (first tile)");
    field("completion", fmt::format("word at {} (first tile)", hex(first.diagnostic_address)));
  } else {
    field("entry", entries.empty() ? "none" : entries);
  }
  field("bindings", bindings_html(application));
  field("package rules", in.valid ? std::string("kept") : "broken: " + shown(in.valid.error().message()));
  field("device checks", checks_html(in.checks));
  if (in.run) field("run", run_totals_html(*in.run));
  if (in.diff) {
    std::string changes = in.diff->same() ? "the packages are the same" : "";
    if (!in.diff->summary.empty()) {
      changes += "<ul>";
      for (const Change& change : in.diff->summary) changes += fmt::format("<li>{}</li>", html_escaped(change.text));
      changes += "</ul>";
    }
    changes +=
        fmt::format("{} group{} of differing tiles", in.diff->tiles.size(), in.diff->tiles.size() == 1 ? "" : "s");
    field("differences", changes);
  }
  return html + "</dl>\n</section>\n";
}

}  // namespace

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_page(const PageInputs& in) {
  const std::vector<Cell> cells = cells_of(in);
  const std::string title = in.other ? fmt::format("{} to {}", shown(in.other_path), shown(in.path)) : shown(in.path);
  // Nothing may be fetched: default-src covers every fetch directive; base-uri and form-action
  // are not fetches and are closed on their own. The inline script and style run by their hashes,
  // so that nothing else inline (an attribute, an injected element) would.
  const std::string policy =
      fmt::format("default-src 'none'; script-src {}; style-src {}; base-uri 'none'; form-action 'none'",
                  hash_source(script), hash_source(style));
  // One buffer for the whole page, reserved once: a page of 1,472 tiles is some 400 KB, and
  // growing it step by step would map, fill and copy fresh pages at each step.
  std::string html;
  html.reserve(64 * 1024 + cells.size() * 320);
  fmt::format_to(
      std::back_inserter(html),
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>{}</title>\n<style>{}</style>\n</head>\n"
      "<body>\n<h1>{}</h1>\n",
      policy, title, style, title);
  html += summary_html(in);
  append_grid(html, in, cells);
  html += "<section id=\"detail\" aria-live=\"polite\"><h2>Tile</h2><p>Choose a tile in the grid.</p></section>\n";
  append_data(html, in, cells);
  html += fmt::format("<script>{}</script>\n</body>\n</html>\n", script);
  return html;
}

std::expected<void, Failure> write_page(const std::filesystem::path& path, std::string_view page,
                                        std::span<const std::filesystem::path> inputs) {
  const std::optional<ReplacedName> replaced = replaced_name(path);
  struct stat written {};
  const bool exists = ::stat(path.c_str(), &written) == 0;
  for (const std::filesystem::path& input : inputs) {
    struct stat read {};
    const bool same_file =
        exists && ::stat(input.c_str(), &read) == 0 && read.st_dev == written.st_dev && read.st_ino == written.st_ino;
    if (same_file || (replaced && replaced == replaced_name(input))) {
      return std::unexpected(failure_of(fmt::format("--html {} is the package {}", path.string(), input.string())));
    }
  }
  auto failed = [&](const IoError& error) {
    return std::unexpected(with_context(fmt::format("create {}", path.string()), failure_of(error)));
  };
  auto output = OutputFile::open(path);
  if (!output) return failed(output.error());
  FdSink sink(output->fd());
  const std::span<const std::byte> buffers[] = {std::as_bytes(std::span(page))};
  if (auto done = sink.write(buffers); !done) return failed(IoError{done.error()});
  if (auto closed = output->close()) return failed(*closed);
  if (auto published = output->publish()) return failed(*published);
  return {};
}

}  // namespace brelvane
