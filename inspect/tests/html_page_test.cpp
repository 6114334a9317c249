// --html: the page is written as every output is, gives the same bytes for the same package, and in
// headless Chromium shows every tile with its status, the fault colour where tiles fault, names
// from the package as text, a chosen tile's segments, and fetches nothing. The browser tests skip
// where no chromium is installed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/encode.hpp"
#include "inspect/tests/packages.hpp"
#include "support/testing/process.hpp"

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::words_of;

// The grid's colours for a completed and a faulting tile, as the page's style gives them.
constexpr std::string_view completed_colour = "2e7d32";
constexpr std::string_view fault_colour = "d32f2f";

// Tiles that complete: the trampoline jumps to a program that stores 1 in the completion word and
// ends at a branch to itself. A tile in `faulting` branches through a register it never set.
Application completing_record(std::uint32_t tiles, const std::set<std::uint32_t>& faulting = {}) {
  Application application;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    TileImage tile{t, 0x4C010, 0x4C000, 0x58000, {}};
    tile.segments.push_back(Segment{0x4C010, 8, words_of({*encode_setzi_m(0, 0x4C018), *encode_br_m(0)}), 5});
    const std::uint32_t first = faulting.contains(t) ? *encode_br_m(4) : *encode_setzi_m(1, 1);
    tile.segments.push_back(Segment{0x4C018, 16,
                                    words_of({first, *encode_setzi_m(2, 0x58000), *encode_st32_m_immediate(1, 2, 15, 0),
                                              *encode_brz_m_immediate(15, 0x4C024)}),
                                    5});
    tile.segments.push_back(Segment{0x58000, 0x6E0, words_of({0}), 3});
    application.tiles.push_back(std::move(tile));
  }
  application.outputs.push_back(Binding{"completion", "u32", {1}, {RegionSlice{0, 0x58000, 0, 4}}});
  application.entry_points.push_back(EntryPoint{"run", 0, 0});
  return application;
}

// The program `name` as the shell finds it on PATH; the test's process runner runs a path.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    const fs::path candidate = fs::path(rest.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

class PageFile : public ::testing::Test {
 protected:
  ProcessResult inspect(std::vector<std::string> args) {
    args.insert(args.begin(), BRELVANE_INSPECT);
    return run_process(args);
  }

  fs::path package(const std::string& name, const Application& application) {
    return testing::write_package(dir.path() / name, testing::package_bytes(application));
  }

  // The page of `args` (the package last), written to NAME.html.
  fs::path page(const std::string& name, std::vector<std::string> args, int status = 0) {
    const fs::path html = dir.path() / (name + ".html");
    args.insert(args.begin(), {"--html", html.string()});
    const ProcessResult result = inspect(args);
    EXPECT_EQ(result.status, status) << result.err;
    EXPECT_EQ(result.out, "");
    return html;
  }

  TempDir dir;
};

// Chromium in headless mode, each run bounded, with a profile of its own in the test's directory.
class PageInBrowser : public PageFile {
 protected:
  void SetUp() override {
    browser = on_path("chromium");
    if (!browser) {
      GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it): the page is not checked in a "
                      "browser";
    }
  }

  ProcessResult chromium(std::vector<std::string> args, const std::string& url) {
    std::vector<std::string> argv = {on_path("timeout").value_or("timeout").string(),
                                     "120",
                                     browser->string(),
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir.path() / "profile").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    ProcessOptions options;
    options.environment.emplace("HOME", dir.path().string());
    return run_process(argv, options);
  }

  std::optional<fs::path> browser;

  // The grid's cells in a screenshot of the page, in reading order: where each is and its colour,
  // for cells of the completed or the fault colour.
  struct GridCell {
    int x = 0, y = 0;
    std::string colour;
  };
  std::vector<GridCell> grid(const fs::path& html, std::vector<std::string> args = {}) {
    const fs::path png = dir.path() / (html.stem().string() + ".png");
    args.insert(args.end(), {"--screenshot=" + png.string(), "--window-size=1000,1200", "--force-device-scale-factor=1",
                             "--hide-scrollbars"});
    const ProcessResult shot = chromium(args, "file://" + html.string());
    EXPECT_EQ(shot.status, 0) << shot.err;
    const ProcessResult found =
        run_process({on_path("python3").value_or("python3").string(), BRELVANE_PNG_CELLS, png.string(), "12",
                     std::string(completed_colour), std::string(fault_colour)});
    EXPECT_EQ(found.status, 0) << found.err;
    std::vector<GridCell> cells;
    std::istringstream lines(found.out);
    for (GridCell cell; lines >> cell.x >> cell.y >> cell.colour;) cells.push_back(cell);
    return cells;
  }

  // The page driven through its own controls (page_driver.py's steps): the document then, the
  // requests the page made or tried besides loading itself, the dialogs it opened, what it logged.
  struct Driven {
    std::string dom;
    nlohmann::json requests, dialogs, console;
  };
  Driven drive(const fs::path& html, const std::vector<std::string>& steps = {}) {
    std::vector<std::string> argv = {on_path("timeout").value_or("timeout").string(),
                                     "120",
                                     on_path("python3").value_or("python3").string(),
                                     BRELVANE_PAGE_DRIVER,
                                     browser->string(),
                                     (dir.path() / "driven-profile").string(),
                                     "file://" + html.string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ProcessOptions options;
    options.environment.emplace("HOME", dir.path().string());
    const ProcessResult result = run_process(argv, options);
    EXPECT_EQ(result.status, 0) << result.err;
    const nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << "page_driver.py printed no report: " << result.out << result.err;
      return {};
    }
    return {report["dom"].get<std::string>(), report["requests"], report["dialogs"], report["console"]};
  }

  // The document after the page's scripts ran.
  std::string dom(const fs::path& html, const std::string& fragment = "") {
    const ProcessResult result = chromium({"--dump-dom"}, "file://" + html.string() + fragment);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
};

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(PageFile, SameBytesForTheSamePackageNeverOverAnInputAndUsage) {
  const fs::path small = package("small.ipuexe", completing_record(3));
  const std::string first = read_file(page("first", {"--run", small.string()}));
  EXPECT_EQ(read_file(page("second", {"--run", small.string()})), first);
  EXPECT_NE(first.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
                       "'sha256-"),
            std::string::npos);

  const std::string bytes = read_file(small);
  for (const std::vector<std::string>& over : {
           std::vector<std::string>{"--html", small.string(), small.string()},
           {"--html", (dir.path() / "." / "small.ipuexe").string(), "--diff", small.string(), small.string()},
       }) {
    const ProcessResult result = inspect(over);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("is the package"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(small), bytes);
  }
  for (const std::vector<std::string>& usage : {
           std::vector<std::string>{"--html", "x.html", "--json", small.string()},
           {"--html", "x.html", "--tile", "1", small.string()},
           {"--html", "x.html", "--disassemble", small.string()},
           {"--html", small.string()},
       }) {
    EXPECT_EQ(inspect(usage).status, 2) << fmt::format("{}", fmt::join(usage, " "));
  }
  // A directory that does not exist: nothing written, and the failure named.
  const ProcessResult missing = inspect({"--html", (dir.path() / "none" / "p.html").string(), small.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("create "), std::string::npos) << missing.err;
}

// A package that breaks the rules is still drawn, each tile with a link of its own even where a
// physical number repeats; the rule it breaks is said as the report says it, with exit status 1.
TEST_F(PageFile, APackageThatBreaksTheRulesIsDrawnAndSaid) {
  const fs::path broken = testing::write_package(
      dir.path() / "repeated.ipuexe", testing::edited(testing::package_bytes(completing_record(3)),
                                                      [](auto root) { root.getTiles()[1].setPhysicalTile(0); }));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{broken.string()}, std::vector<std::string>{"--run", broken.string()}}) {
    const fs::path html = dir.path() / "repeated.html";
    std::vector<std::string> argv = {"--html", html.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = inspect(argv);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err, inspect({args.back()}).err);
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    const std::string text = read_file(html);
    for (std::string_view link : {"<a href=\"#tile-0\">", "<a href=\"#tile-0-1\">", "<a href=\"#tile-2\">"}) {
      EXPECT_EQ(occurrences(text, link), 1u) << link;
    }
  }
}

TEST_F(PageInBrowser, TheDefaultPackageShowsEveryTileWithItsStatus) {
  ProcessOptions options;
  options.environment.emplace("IPU_KERNEL_CACHE", (dir.path() / "cache").string());
  options.environment.emplace("TMPDIR", dir.path().string());
  const fs::path built = dir.path() / "default.ipuexe";
  const ProcessResult build =
      run_process({BRELVANE_EXE, "--sdk", BRELVANE_SDK, "--runtime-source", BRELVANE_RUNTIME, built.string()}, options);
  ASSERT_EQ(build.status, 0) << build.err;
  const fs::path html = page("default", {"--run", built.string()});
  EXPECT_LE(fs::file_size(html), 1u << 20);
  const std::string document = dom(html);
  for (std::uint32_t t = 0; t < 1472; ++t) {
    ASSERT_EQ(occurrences(document, fmt::format("<title>physical tile {}: completed</title>", t)), 1u) << t;
  }
  EXPECT_EQ(occurrences(document, "<title>physical tile "), 1472u);
  EXPECT_NE(document.find("1472 tiles, 1472 completed"), std::string::npos);
  EXPECT_NE(document.find("completed: 1472</span>"), std::string::npos);
}

// The fault colour exactly at the planted tiles' places in the grid, the completed colour at all
// the others, read back from the pixels of a screenshot.
TEST_F(PageInBrowser, FaultingTilesShowTheFaultColourAtTheirPlaces) {
  const std::set<std::uint32_t> faulting = {0, 5, 63, 64, 100, 127};
  const fs::path html =
      page("faulting", {"--run", package("faulting.ipuexe", completing_record(128, faulting)).string()}, 1);
  const std::vector<GridCell> cells = grid(html);
  ASSERT_EQ(cells.size(), 128u);
  for (std::uint32_t t = 0; t < 128; ++t) {
    EXPECT_EQ(cells[t].colour, faulting.contains(t) ? fault_colour : completed_colour) << "tile " << t;
    // 64 a row, 14 pixels apart.
    EXPECT_EQ(cells[t].x - cells[0].x, static_cast<int>(t % 64) * 14) << "tile " << t;
    EXPECT_EQ(cells[t].y - cells[0].y, static_cast<int>(t / 64) * 14) << "tile " << t;
  }
}

TEST_F(PageInBrowser, NamesFromThePackageShowAsTextAndRunNothing) {
  // The driver sees a script that runs: a page that opens an alert reports it.
  const fs::path alerting = dir.path() / "alerting.html";
  testing::write_file(alerting, "<!DOCTYPE html><title>a</title><script>alert(1)</script>");
  EXPECT_EQ(drive(alerting).dialogs, nlohmann::json::array({"1"}));

  Application application = completing_record(2);
  application.outputs[0].name = "<script>alert(1)</script>";
  application.outputs.push_back(
      Binding{"<img src=x onerror=\"alert(2)\">", "u32", {1}, {RegionSlice{0, 0x58000, 0, 4}}});
  application.entry_points[0].name = "<b>run</b>";
  const fs::path html = page("hostile", {"--run", package("<i>hostile&amp.ipuexe", application).string()});
  const Driven driven = drive(html, {"click:#grid a[href=\"#tile-0\"] rect"});
  EXPECT_EQ(driven.dialogs, nlohmann::json::array());
  const std::string& document = driven.dom;
  EXPECT_EQ(document.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(document.find("<img"), std::string::npos);
  EXPECT_EQ(document.find("<b>run"), std::string::npos);
  EXPECT_EQ(document.find("<i>hostile"), std::string::npos);
  // Shown as text in the summary and in the chosen tile's outputs.
  EXPECT_EQ(occurrences(document, "&lt;script&gt;alert(1)&lt;/script&gt;"), 3u) << document;
  // Quotes too are escaped as the inspector escapes them everywhere.
  EXPECT_EQ(occurrences(document, R"(&lt;img src=x onerror=\"alert(2)\"&gt;)"), 3u) << document;
  EXPECT_NE(document.find("&lt;b&gt;run&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(document.find("&lt;i&gt;hostile&amp;amp.ipuexe"), std::string::npos);
}

// A tile is chosen through the grid's links, by a click or with the keyboard; the page's script
// then draws its segments, lists them and its run, and for a diff its differences.
TEST_F(PageInBrowser, ChoosingATileShowsItsSegmentsRunAndDifferences) {
  const fs::path before = package("before.ipuexe", completing_record(8));
  const fs::path html = page("chosen", {"--run", before.string()});
  EXPECT_EQ(drive(html).dom.find("id=\"segments\""), std::string::npos);
  const std::string document = drive(html, {"click:#grid a[href=\"#tile-5\"] rect"}).dom;
  EXPECT_NE(document.find("<h2>physical tile 5 (tile 5 of the package)</h2>"), std::string::npos) << document;
  EXPECT_NE(document.find("<a href=\"#tile-5\"><rect x=\"71\" y=\"1\" class=\"m0 s0 chosen\">"), std::string::npos);
  EXPECT_EQ(occurrences(document, " chosen\""), 1u);
  for (std::string_view row : {"<td>0x4c010-0x4c018</td><td>8</td><td>5</td><td>trampoline</td>",
                               "<td>0x4c018-0x4c028</td><td>16</td><td>5</td><td>program</td>",
                               "<td>0x58000-0x586e0</td><td>1760</td><td>3</td><td>diagnostic area</td>"}) {
    EXPECT_NE(document.find(row), std::string::npos) << row;
  }
  // Drawn to scale over the window: x is the offset from 0x4c000 in bytes, as is the width.
  EXPECT_NE(document.find("<rect x=\"16\" y=\"20\" width=\"8\" height=\"60\" class=\"code\">"), std::string::npos);
  EXPECT_NE(document.find("<rect x=\"49152\" y=\"20\" width=\"1760\" height=\"60\" class=\"diagnostic\">"),
            std::string::npos);
  EXPECT_NE(document.find("<line x1=\"16\" x2=\"16\" y1=\"0\" y2=\"100\" class=\"entry\">"), std::string::npos);
  EXPECT_NE(document.find("<dt>steps</dt><dd>6</dd>"), std::string::npos);
  // The output's one slice is on tile 0.
  EXPECT_EQ(document.find("<h2>Outputs on this tile</h2>"), std::string::npos);

  // With the keyboard: the measures' radio buttons take one stop of the Tab key, then each tile's
  // link one, in physical order; Enter follows the link.
  const std::string keyed = drive(html, {"tab:5", "enter"}).dom;
  EXPECT_NE(keyed.find("<h2>physical tile 3 (tile 3 of the package)</h2>"), std::string::npos) << keyed;
  EXPECT_NE(keyed.find("<a href=\"#tile-3\"><rect x=\"43\" y=\"1\" class=\"m0 s0 chosen\">"), std::string::npos);
  EXPECT_NE(keyed.find("id=\"segments\""), std::string::npos);

  // Without the page's script, the grid is still drawn in the chosen measure's colours (the
  // measures are chosen by the style alone), with its titles and the legend's counts; only the
  // detail is not drawn. Chromium's headless mode needs scripts on to dump or to take a picture,
  // so the script is taken out of a copy of the page.
  std::string text = read_file(html);
  const std::size_t script = text.rfind("<script>");
  ASSERT_NE(script, std::string::npos);
  text.erase(script, text.find("</script>", script) + 9 - script);
  const fs::path scriptless = dir.path() / "scriptless.html";
  testing::write_file(scriptless, text);
  const std::vector<GridCell> cells = grid(scriptless);
  ASSERT_EQ(cells.size(), 8u);
  for (const GridCell& cell : cells) EXPECT_EQ(cell.colour, completed_colour);
  const std::string off = dom(scriptless, "#tile-5");
  EXPECT_NE(off.find("<title>physical tile 7: completed</title>"), std::string::npos);
  EXPECT_NE(off.find("completed: 8</span>"), std::string::npos);
  EXPECT_EQ(off.find("id=\"segments\""), std::string::npos);

  Application changed = completing_record(8);
  changed.tiles[5].segments[1].data =
      words_of({*encode_setzi_m(1, 2), *encode_setzi_m(2, 0x58000), *encode_st32_m_immediate(1, 2, 15, 0),
                *encode_brz_m_immediate(15, 0x4C024)});
  const fs::path diff = page("diff", {"--diff", before.string(), package("after.ipuexe", changed).string()}, 1);
  const std::string differences = drive(diff, {"click:#grid a[href=\"#tile-5\"] rect"}).dom;
  EXPECT_NE(differences.find("<h2>Differences</h2><ul><li>0x4c018: "), std::string::npos) << differences;
  EXPECT_NE(differences.find("<title>physical tile 5: differs</title>"), std::string::npos);
  EXPECT_NE(differences.find("<title>physical tile 4: same</title>"), std::string::npos);
  EXPECT_EQ(drive(diff, {"click:#grid a[href=\"#tile-4\"] rect"}).dom.find("<h2>Differences</h2>"), std::string::npos);
}

// The page makes no request, and a tile chosen in it none either; the policy forbids every fetch:
// an image planted in the page is refused, and the page's own script and style are not.
TEST_F(PageInBrowser, ThePageFetchesNothing) {
  const fs::path html = page("plain", {package("plain.ipuexe", completing_record(2)).string()});
  const Driven plain = drive(html, {"click:#grid a[href=\"#tile-1\"] rect"});
  EXPECT_EQ(plain.requests, nlohmann::json::array());
  EXPECT_EQ(plain.console, nlohmann::json::array());
  EXPECT_NE(plain.dom.find("id=\"segments\""), std::string::npos);

  std::string text = read_file(html);
  text.replace(text.find("<h1>"), 4, "<img id=\"planted\" src=\"http://127.0.0.1:9/planted.png\"><h1>");
  const fs::path planted = dir.path() / "planted.html";
  testing::write_file(planted, text);
  const Driven refused = drive(planted);
  EXPECT_EQ(refused.requests,
            nlohmann::json::parse(R"([{"url": "http://127.0.0.1:9/planted.png", "blocked": "csp"}])"));
  // Chromium's report of it names the directive.
  ASSERT_EQ(refused.console.size(), 1u) << refused.console;
  const std::string report = refused.console[0].get<std::string>();
  EXPECT_NE(report.find("Content Security Policy"), std::string::npos) << report;
  EXPECT_NE(report.find("\"default-src 'none'\""), std::string::npos) << report;
}

}  // namespace
}  // namespace brelvane
