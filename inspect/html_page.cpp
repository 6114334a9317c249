#include "inspect/html_page.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "exchange/decode.hpp"
#include "inspect/constant_digest.hpp"
#include "inspect/report.hpp"
#include "support/escape.hpp"
#include "support/file.hpp"
#include "support/output_file.hpp"
#include "support/tile_memory.hpp"

namespace brelvane {

namespace {

using nlohmann::json;

// The grid: 64 tiles a row, as the device's tiles count in steps of 64; each tile a 12-pixel
// square 14 pixels apart (the square's size is in the style). Whole pixels, drawn with crisp
// edges, so that a screenshot holds each tile's colour exactly.
constexpr std::size_t columns = 64;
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
#grid rect{width:12px;height:12px;fill:#cfd8dc}#grid a:focus rect,#grid rect.chosen{stroke:#000;stroke-width:2}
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
// marks that tile's square in the grid and builds its detail from the page's data, as text only.
constexpr std::string_view script = R"js(
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("data").textContent);
  var cells = data.cells;
  var links = document.querySelectorAll("#grid a");
  var byAnchor = {};
  for (var i = 0; i < links.length; ++i) byAnchor[links[i].getAttribute("href").slice(1)] = i;
  var svgNs = "http://www.w3.org/2000/svg";
  function hex(n) { return "0x" + n.toString(16); }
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
  function segments(detail, layout) {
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
    var list = table(["segment", "size", "flags", "role"], layout.segments.map(function (s) {
      return [s.range, s.size, s.flags, s.role];
    }));
    list.id = "segments";
    detail.appendChild(list);
  }
  // The output slices on a tile of PACKAGE: binding, range and the binding's values.
  function outputs(physical) {
    var rows = [];
    data.outputs.forEach(function (b) {
      for (var k = 0; k < b.slices.length; k += 3) {
        if (b.slices[k] !== physical) continue;
        rows.push([b.name + " " + b.dtype, hex(b.slices[k + 1]) + "-" + hex(b.slices[k + 1] + b.slices[k + 2]),
                   b.values]);
      }
    });
    return rows;
  }
  function show() {
    var detail = document.getElementById("detail");
    var i = byAnchor[location.hash.slice(1)];
    var old = document.querySelector("#grid rect.chosen");
    if (old) old.classList.remove("chosen");
    if (i === undefined) return;
    links[i].querySelector("rect").classList.add("chosen");
    var physical = cells.physical[i], index = cells.index[i];
    detail.replaceChildren(el("h2", "physical tile " + physical + " (" +
                                    (index < 0 ? "only in OTHER" : "tile " + index + " of the package") + ")"));
    segments(detail, data.layouts[cells.layout[i]]);
    if (cells.run[i] >= 0) {
      detail.appendChild(el("h2", "Run"));
      detail.appendChild(fields(data.runs[cells.run[i]]));
    }
    var rows = index < 0 ? [] : outputs(physical);
    if (rows.length) {
      detail.appendChild(el("h2", "Outputs on this tile"));
      detail.appendChild(table(["binding", "slice", "value"], rows));
    }
    if (cells.group[i] >= 0) {
      detail.appendChild(el("h2", "Differences"));
      var list = el("ul");
      data.groups[cells.group[i]].forEach(function (c) { list.appendChild(el("li", c)); });
      detail.appendChild(list);
    }
  }
  window.addEventListener("hashchange", show);
  show();
})();
)js";

// Names from outside reach the page escaped as the inspector shows them everywhere (controls and
// invisible characters made visible), and then for HTML.
std::string shown(std::string_view text) { return html_escaped(escaped(text)); }

// The CSP source that allows exactly the inline text whose digest is `digest`.
constexpr std::array<char, 44> style_digest = base64(sha256(style));
constexpr std::array<char, 44> script_digest = base64(sha256(script));

std::string hash_source(const std::array<char, 44>& digest) {
  return fmt::format("'sha256-{}'", std::string_view(digest.data(), digest.size()));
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

// Tiles laid out alike: the same entry, diagnostic address and segments (address, size, flags),
// from which the segments' roles follow. Most tiles of a package share one layout, which the page
// describes once.
struct LayoutHash {
  std::size_t operator()(const TileImage* tile) const {
    std::uint64_t h = (std::uint64_t{tile->entry_point} << 32) ^ tile->diagnostic_address;
    for (const Segment& s : tile->segments) {
      h = (h ^ s.address) * 0x100000001b3ull;
      h = (h ^ s.memory_size) * 0x100000001b3ull;
      h = (h ^ s.flags) * 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
  }
};

struct SameLayout {
  bool operator()(const TileImage* a, const TileImage* b) const {
    return a->entry_point == b->entry_point && a->diagnostic_address == b->diagnostic_address &&
           std::ranges::equal(a->segments, b->segments, [](const Segment& x, const Segment& y) {
             return x.address == y.address && x.memory_size == y.memory_size && x.flags == y.flags;
           });
  }
};

struct Layout {
  const TileImage* image;  // the first tile laid out so
  std::uint64_t used;      // bytes of the window its segments cover
};

// A cell's reference that has nothing to refer to: a tile only in OTHER has no index in PACKAGE,
// one not run no run, one that differs in nothing no group.
constexpr std::uint32_t none = UINT32_MAX;

// One cell of the grid: a tile of either package, in physical order. Small, as a page has
// thousands: the references are indexes in the page's lists.
struct Cell {
  const TileImage* image;  // from PACKAGE, or from OTHER when only there
  const TileRun* run = nullptr;
  std::uint32_t physical = 0;
  std::uint32_t index = none;      // in PACKAGE
  std::uint32_t layout = 0;        // in the page's layouts
  std::uint32_t run_entry = none;  // in the page's runs
  std::uint32_t group = none;      // in the diff's groups of tiles
  std::uint32_t repeat = 0;        // how many cells before it have its physical number
  std::uint8_t memory = 0;         // band of memory used
  std::uint8_t status = not_run;
  Differs differs = Differs::Same;
};

// The grid's cells, and the layouts and runs they refer to: tiles that ended alike share one.
struct Cells {
  std::vector<Cell> cells;
  std::vector<Layout> layouts;
  std::vector<const TileRun*> runs;
};

Cells cells_of(const PageInputs& in) {
  Cells result;
  std::vector<Cell>& cells = result.cells;
  const std::size_t others = in.other ? in.other->tiles.size() : 0;
  cells.reserve(in.application.tiles.size() + others);
  std::vector<const TileRun*> run_of_tile(in.application.tiles.size());
  if (in.run) {
    for (const TileOutcome& outcome : in.run->tiles) {
      if (outcome.tile < run_of_tile.size()) run_of_tile[outcome.tile] = &outcome.run;
    }
  }
  for (std::size_t t = 0; t < in.application.tiles.size(); ++t) {
    const TileImage& tile = in.application.tiles[t];
    cells.push_back(Cell{
        .image = &tile, .run = run_of_tile[t], .physical = tile.physical_tile, .index = static_cast<std::uint32_t>(t)});
  }
  std::unordered_set<std::uint32_t> here, there;
  if (in.other) {
    for (const TileImage& tile : in.application.tiles) here.insert(tile.physical_tile);
    for (const TileImage& tile : in.other->tiles) {
      there.insert(tile.physical_tile);
      if (!here.contains(tile.physical_tile)) cells.push_back(Cell{.image = &tile, .physical = tile.physical_tile});
    }
  }
  // Packages list their tiles in physical order; only others are sorted.
  if (!std::ranges::is_sorted(cells, {}, &Cell::physical)) std::ranges::stable_sort(cells, {}, &Cell::physical);
  std::unordered_map<std::uint32_t, std::uint32_t> groups;
  if (in.diff) {
    for (std::uint32_t g = 0; g < in.diff->tiles.size(); ++g) {
      for (std::uint32_t physical : in.diff->tiles[g].physical_tiles) groups.emplace(physical, g);
    }
  }
  std::unordered_map<const TileImage*, std::uint32_t, LayoutHash, SameLayout> layouts;
  std::map<TileRun, std::uint32_t> runs;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    Cell& c = cells[i];
    // Neighbours mostly share a layout: asked first, the hash is seldom needed.
    if (i > 0 && SameLayout{}(cells[i - 1].image, c.image)) {
      c.layout = cells[i - 1].layout;
    } else {
      const auto [at, added] = layouts.try_emplace(c.image, static_cast<std::uint32_t>(result.layouts.size()));
      if (added) result.layouts.push_back(Layout{c.image, memory_used(*c.image)});
      c.layout = at->second;
    }
    c.memory = static_cast<std::uint8_t>(memory_band(result.layouts[c.layout].used));
    if (c.run) {
      c.status = static_cast<std::uint8_t>(std::ranges::find(statuses, c.run->status) - statuses.begin());
      const auto [at, added] = runs.try_emplace(*c.run, static_cast<std::uint32_t>(result.runs.size()));
      if (added) result.runs.push_back(c.run);
      c.run_entry = at->second;
    }
    if (in.other) {
      if (const auto found = groups.find(c.physical); found != groups.end()) c.group = found->second;
      if (c.index == none)
        c.differs = Differs::OnlyOther;
      else if (!there.contains(c.physical))
        c.differs = Differs::OnlyHere;
      else if (c.group != none)
        c.differs = Differs::Changed;
    }
    // A physical number twice (a package the rules refuse) still gives every tile its own link;
    // the cells are in physical order, so its repeats are neighbours.
    if (i > 0 && cells[i - 1].physical == c.physical) c.repeat = cells[i - 1].repeat + 1;
  }
  return result;
}

// The page goes out as it is made, a piece at a time: a page of thousands of tiles never lies
// whole in memory, whose fresh pages would cost more to fault in than the text costs to write.
void spill(std::string& html, ReportOutput& out) {
  constexpr std::size_t piece = 16 * 1024;
  if (html.size() >= piece) {
    out.add(html);
    html.clear();
  }
}

// Numbers written straight into the page: the grid and the data hold some ten thousand.
void append_number(std::string& html, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  html.append(digits.data(), end);
}

// The cell's link target: tile-N, or tile-N-K for the K-th repeat of a physical number.
void append_anchor(std::string& html, const Cell& c) {
  html += "tile-";
  append_number(html, c.physical);
  if (c.repeat > 0) {
    html += '-';
    append_number(html, c.repeat);
  }
}

std::string_view segment_kind(std::string_view role) {
  if (role == "program") return "program";
  if (role == "diagnostic area") return "diagnostic";
  if (role == "data") return "data";
  return "code";
}

json layout_of(const Layout& layout) {
  const TileImage& tile = *layout.image;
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
          {"used", layout.used}};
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

// One array of the cells' data: a number for each cell, -1 for none.
void append_column(std::string& html, std::string_view name, const std::vector<Cell>& cells,
                   std::uint32_t Cell::*field) {
  html += '"';
  html += name;
  html += "\":[";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) html += ',';
    const std::uint32_t value = cells[i].*field;
    if (value == none)
      html += "-1";
    else
      append_number(html, value);
  }
  html += ']';
}

// The data the script places, as columns of numbers a cell each (in the grid's order) and the
// lists they refer to: most tiles of a package share their layout and their run. Each output
// binding lists its slices as tile, address and size, three numbers each.
void append_data(std::string& html, ReportOutput& out, const PageInputs& in, const Cells& grid) {
  const std::vector<Cell>& cells = grid.cells;
  html += "<script type=\"application/json\" id=\"data\">{\"cells\":{";
  constexpr std::pair<std::string_view, std::uint32_t Cell::*> fields[] = {{"physical", &Cell::physical},
                                                                           {"index", &Cell::index},
                                                                           {"layout", &Cell::layout},
                                                                           {"run", &Cell::run_entry},
                                                                           {"group", &Cell::group}};
  for (const auto& [name, field] : fields) {
    if (field != &Cell::physical) html += ',';
    append_column(html, name, cells, field);
    spill(html, out);
  }
  html += "},\n\"outputs\":[";
  for (std::size_t b = 0; b < in.application.outputs.size(); ++b) {
    const Binding& binding = in.application.outputs[b];
    const std::string values =
        in.run && b < in.run->outputs.size() ? values_text(in.run->outputs[b].values) : "not run";
    const json text = {{"name", escaped(binding.name)}, {"dtype", escaped(binding.dtype)}, {"values", values}};
    // The object without its closing brace, the slices after it.
    const std::string head = script_json(text);
    html.append(head, 0, head.size() - 1);
    html += ",\"slices\":[";
    for (std::size_t s = 0; s < binding.slices.size(); ++s) {
      const RegionSlice& slice = binding.slices[s];
      if (s > 0) html += ',';
      append_number(html, slice.tile);
      html += ',';
      append_number(html, slice.tile_address);
      html += ',';
      append_number(html, slice.size);
      if (s % 1024 == 1023) spill(html, out);
    }
    html += b + 1 < in.application.outputs.size() ? "]},\n" : "]}";
  }
  json layouts = json::array();
  for (const Layout& layout : grid.layouts) layouts.push_back(layout_of(layout));
  json runs = json::array();
  for (const TileRun* run : grid.runs) runs.push_back(run_of(*run));
  json groups = json::array();
  if (in.diff) {
    for (const TileGroup& group : in.diff->tiles) {
      json changes = json::array();
      for (const Change& change : group.changes) changes.push_back(change.text);
      groups.push_back(std::move(changes));
    }
  }
  const json window = {{"size", tile::memory_size},
                       {"text", fmt::format("{}-{}", hex(tile::memory_base), hex(tile::memory_end))}};
  fmt::format_to(std::back_inserter(html), "],\n\"window\":{},\"layouts\":{},\"runs\":{},\"groups\":{}}}</script>\n",
                 script_json(window), script_json(layouts), script_json(runs), script_json(groups));
}

// A cell's title, read on hovering and by a screen reader: its physical number and its status in
// the measures the page has.
void append_title(std::string& html, const Cell& c, const PageInputs& in, const std::vector<Layout>& layouts) {
  html += "physical tile ";
  append_number(html, c.physical);
  html += ": ";
  if (c.run)
    html += status_name(c.run->status);
  else if (in.run)
    html += "not run";
  if (in.other) {
    if (c.run) html += ", ";
    html += differs_names[static_cast<std::size_t>(c.differs)];
  }
  if (!c.run && !in.other) html += kib(layouts[c.layout].used) + " used";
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

// The grid: a link a tile, each around its square. The squares' size is the style's; a square
// carries a class for each measure the page has (m: memory, s: run status, d: differs), and the
// measure chosen colours it.
void append_grid(std::string& html, ReportOutput& out, const PageInputs& in, const Cells& grid) {
  const std::vector<Cell>& cells = grid.cells;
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
    html += "<a href=\"#";
    append_anchor(html, c);
    html += "\"><rect x=\"";
    append_number(html, (i % columns) * pitch + 1);
    html += "\" y=\"";
    append_number(html, (i / columns) * pitch + 1);
    html += "\" class=\"m";
    append_number(html, c.memory);
    if (in.run) {
      html += " s";
      append_number(html, c.status);
    }
    if (in.other) {
      html += " d";
      append_number(html, static_cast<std::size_t>(c.differs));
    }
    html += "\"><title>";
    append_title(html, c, in, grid.layouts);
    html += "</title></rect></a>";
    if (i % columns == columns - 1 || i + 1 == cells.size()) {
      html += '\n';
      spill(html, out);
    }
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

namespace {

void write_html(const PageInputs& in, ReportOutput& out) {
  const Cells grid = cells_of(in);
  const std::string title = in.other ? fmt::format("{} to {}", shown(in.other_path), shown(in.path)) : shown(in.path);
  // Nothing may be fetched: default-src covers every fetch directive; base-uri and form-action
  // are not fetches and are closed on their own. The inline script and style run by their hashes,
  // so that nothing else inline (an attribute, an injected element) would.
  const std::string policy =
      fmt::format("default-src 'none'; script-src {}; style-src {}; base-uri 'none'; form-action 'none'",
                  hash_source(script_digest), hash_source(style_digest));
  std::string html;
  html.reserve(32 * 1024);
  fmt::format_to(
      std::back_inserter(html),
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>{}</title>\n<style>{}</style>\n</head>\n"
      "<body>\n<h1>{}</h1>\n",
      policy, title, style, title);
  html += summary_html(in);
  append_grid(html, out, in, grid);
  html += "<section id=\"detail\" aria-live=\"polite\"><h2>Tile</h2><p>Choose a tile in the grid.</p></section>\n";
  append_data(html, out, in, grid);
  fmt::format_to(std::back_inserter(html), "<script>{}</script>\n</body>\n</html>\n", script);
  out.add(html);
}

}  // namespace

std::expected<void, Failure> write_page(const std::filesystem::path& path, const PageInputs& page,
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
  ReportOutput out(
      [&](std::string_view text) { return write_descriptor(output->fd(), std::as_bytes(std::span(text))); });
  write_html(page, out);
  if (!out.flush()) return failed(*out.failure());
  if (auto closed = output->close()) return failed(*closed);
  if (auto published = output->publish()) return failed(*published);
  return {};
}

}  // namespace brelvane
