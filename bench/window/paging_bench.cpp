// The real page with 10,000 offline projects: "Show 200 more" pressed from
// the keyboard until the oldest is shown (the last press moves focus to the
// first row it showed), each press timed from the click to the first frame
// painted after the rows came, with a user's pause between presses (the
// longest frame gap in it tells how long the page's own work meanwhile
// held it still); then a project made and the offline section's
// Refresh pressed with every row shown, timed the same way, with the longest
// gap between two frames meanwhile (how long the page stood still).
// PELLAM_BENCH_PROJECTS sets another number of projects. Needs a display
// (run-all.sh gives it a private Xvfb when there is none).
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>

#include "bench_page.hpp"
#include "bench_report.hpp"
#include "command/bodies.hpp"
#include "context/context.hpp"
#include "offline/commands.hpp"
#include "queued_store.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;
namespace b = pellam::bench;
using namespace pellam;

namespace {

// Runs beside the page's own scripts. A frame loop keeps the longest gap
// between two frames; a timing ends in a task after the frame in which the
// page's change is there (its layout forced in that frame), so after the
// paint that shows it.
constexpr std::string_view kScript = R"(
const invoke = window.pellamInternals.invoke;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (id) => document.getElementById(id);
// The rows shown: the page made ahead for the next press is not.
const rows = () => document.querySelectorAll("#offline-projects > :not(.next-page) tr");
let lastFrame = performance.now(), worstGap = 0;
(function frame(now) {
  worstGap = Math.max(worstGap, now - lastFrame);
  lastFrame = now;
  requestAnimationFrame(frame);
})(performance.now());
// The frame's parts: the page's drawing (its frame callback runs before
// ours), style (forced on the last row), layout (forced), and the rest,
// the paint among it, up to the next task.
let parts = null;
const painted = () => new Promise((r) => requestAnimationFrame((frameStart) => {
  const t1 = performance.now();
  const all = rows();
  if (all.length) void getComputedStyle(all[all.length - 1]).color;
  const ts = performance.now();
  void document.body.offsetHeight;
  const t2 = performance.now();
  setTimeout(() => {
    const end = performance.now();
    parts = { script: t1 - frameStart, style: ts - t1, layout: t2 - ts, rest: end - t2, frame: end - frameStart };
    r();
  }, 0);
}));
async function timed(act, drawn) {
  const t0 = performance.now();
  worstGap = 0;
  lastFrame = t0;
  act();
  do await painted(); while (!drawn());
  // The last frame's own length counts too: the frame loop sees it only
  // with the next one.
  return { ms: performance.now() - t0, gap: Math.max(worstGap, parts.frame), start: t0, ...parts };
}
(async () => {
  const total = await invoke("bench_projects", {});
  while (!(rows().length > 0 && $("root").getAttribute("data-listening") === "all")) await sleep(50);
  await sleep(500);
  const presses = [], settled = [], split = { script: [], style: [], layout: [], rest: [] };
  let idleGap = 0, worstParts = null, unseen = 0;
  const more = $("offline-projects-more");
  // Pressed from the keyboard: the user tabs to the button once, then
  // presses Enter on it where the page keeps it (Enter on a focused button
  // clicks it).
  more.focus();
  await painted();
  while (!more.hidden && presses.length < total) {
    const had = rows().length;
    // A user takes this long at least between two presses; the page's own
    // work meanwhile counts in the longest frame gap between presses.
    worstGap = 0;
    lastFrame = performance.now();
    await sleep(300);
    if (presses.length) idleGap = Math.max(idleGap, worstGap);
    const t = await timed(() => more.click(), () => rows().length > had);
    presses.push(t.ms);
    // A scroll's paint can fall to the frame after: to the end of that one.
    await painted();
    settled.push(performance.now() - t.start);
    if (!worstParts || t.ms > worstParts.ms) worstParts = t;
    for (const k of ["script", "style", "layout", "rest"]) split[k].push(t[k]);
    const box = document.activeElement.getBoundingClientRect();
    if (box.top < 0 || box.bottom > document.documentElement.clientHeight) unseen++;
  }
  const shown = rows().length;
  await invoke("create_offline_project", { project: { id: "late", patientFirstName: "Ann", patientLastName: "Lee",
                                                      caseName: "Made later" } });
  rows()[0].__before = true;
  const refresh = await timed(() => $("offline-refresh").click(), () => !rows()[0].__before);
  await invoke("bench_report", { worstParts, idleGap, unseen, presses, settled, parts: split, shown,
                                 refresh: refresh.ms, gap: refresh.gap,
                                 first: rows()[0].getAttribute("data-project-id") });
})();
)";

// The run's one shared state: main() sets the number of projects, the setup callback sets the
// handle, and report() uses both and leaves the verdict that main() exits with.
struct Run {
  AppHandlePtr app;
  int projects = 10000;
  // Starts as failure, so a window that closes before the page has sent its report ends with 1,
  // not 0.
  int exit_code = 1;
} g;

// Takes the script's one report at the end of the run, prints it, records the results and asks the
// application to exit. A missing key falls back to its default, so an empty object gives shown = 0
// and a failed run.
bool report(const nlohmann::json& args) {
  auto presses = args.value("presses", std::vector<double>{});
  const int shown = args.value("shown", 0);
  // max_element on an empty list returns end(), which must not be read; with no presses the worst
  // is 0.
  const double worst = presses.empty() ? 0 : *std::max_element(presses.begin(), presses.end());
  const double sum = std::accumulate(presses.begin(), presses.end(), 0.0);
  std::printf("%zu presses to show %d of %d projects: median %.1f ms, worst %.1f ms, %.1f s in all\n", presses.size(),
              shown, g.projects, b::median(presses), worst, sum / 1000);
  const auto parts = args.value("parts", nlohmann::json::object());
  // Each median is taken over all presses on its own, so the four may come from different presses
  // and need not add up to the median press.
  auto part = [&](const char* k) { return b::median(parts.value(k, std::vector<double>{})); };
  std::printf("a press's frame, medians: the page's drawing %.1f ms, style %.1f ms, layout %.1f ms, paint and the "
              "rest %.1f ms\n", part("script"), part("style"), part("layout"), part("rest"));
  // The script sends null here when it pressed nothing; a null value counts as empty, so the line
  // is left out.
  if (const auto w = args.value("worstParts", nlohmann::json::object()); !w.empty())
    std::printf("the worst press's frame: the page's drawing %.1f ms, style %.1f ms, layout %.1f ms, paint and the "
                "rest %.1f ms\n", w.value("script", 0.0), w.value("style", 0.0), w.value("layout", 0.0),
                w.value("rest", 0.0));
  std::printf("press by rows shown before it:");
  // About eight samples spread over the run, in press order. With 20 presses the step is 20 / 8 =
  // 2, so indexes 0, 2, ... 18 are printed. Below eight presses the division gives 0, and without
  // the floor of 1 the loop would never advance. The label counts 200 rows before the first press
  // and 200 more for each press since, so index 2 reads 600.
  for (std::size_t i = 0; i < presses.size(); i += std::max<std::size_t>(1, presses.size() / 8))
    std::printf(" %zu: %.0f ms;", (i + 1) * 200, presses[i]);
  // The step can pass over the last press, so it is printed by itself: with 20 presses its index
  // is 19 and its label 20 * 200 = 4000.
  if (!presses.empty()) std::printf(" %zu: %.0f ms\n", presses.size() * 200, presses.back());
  if (!presses.empty()) std::printf("the last press (focus to the first row it showed): %.1f ms\n", presses.back());
  // The pause before the first press is not in this figure: the script takes a pause's gap only
  // once a press has been timed.
  std::printf("longest frame gap in the pauses between presses: %.1f ms\n", args.value("idleGap", 0.0));
  // Measured from the same click as the entry in presses, but up to the end of one more frame, so
  // it includes that press's time.
  const auto settled = args.value("settled", std::vector<double>{});
  if (!settled.empty())
    std::printf("a press to the end of the frame after it: median %.1f ms, worst %.1f ms, the last press %.1f ms\n",
                b::median(settled), *std::max_element(settled.begin(), settled.end()), settled.back());
  std::printf("presses after which the focused element was out of view: %d\n", args.value("unseen", 0));
  // shown was counted before the extra project was made, so it does not include it. The first
  // row's id is only printed, where "late" means the new project came out on top; the exit code
  // does not depend on it.
  std::printf("refresh with %d rows shown and a project made: %.1f ms to the painted frame, longest frame gap "
              "%.1f ms; first row %s\n",
              shown, args.value("refresh", 0.0), args.value("gap", 0.0), args.value("first", std::string()).c_str());
  // One buffer serves several names in turn, so each must be reported before the next snprintf
  // overwrites it.
  char name[160];
  std::snprintf(name, sizeof name, "page: worst press of \"Show 200 more\" on the way to the oldest of %d (ms)",
                g.projects);
  b::report(name, worst, 100, true, "");
  b::report_info("page: longest frame gap in the pauses between presses (ms)", args.value("idleGap", 0.0), "");
  b::report_info("page: worst press to the end of the frame after it (ms)",
                 settled.empty() ? 0 : *std::max_element(settled.begin(), settled.end()), "");
  b::report_info("page: presses after which the focused element was out of view", args.value("unseen", 0), "");
  std::snprintf(name, sizeof name, "page: refresh with all %d rows shown, click to painted (ms)", shown);
  b::report_info(name, args.value("refresh", 0.0), "");
  std::snprintf(name, sizeof name, "page: longest frame gap during that refresh (ms)");
  b::report_info(name, args.value("gap", 0.0), "");
  // The verdict rests on completeness alone, not on any timing: 10,000 rows of 10,000 give 0,
  // while 9,800 give 1.
  g.exit_code = shown == g.projects ? 0 : 1;
  g.app->request_exit(g.exit_code);
  return true;
}

// Answers the script's two bench calls here and passes every other name on, so the page's own
// calls and the script's create_offline_project take the normal dispatch. args points into inv, so
// it must not be used once inv has been moved.
bool handle_command(command::Invocation inv) {
  const auto* args = std::get_if<nlohmann::json>(&inv.body);
  if (inv.name == "bench_projects") {
    // The script also uses this number as the upper limit on its presses, so a button that never
    // hides cannot keep it pressing forever.
    inv.reply->resolve_json(std::to_string(g.projects));
    return true;
  }
  if (inv.name == "bench_report") {
    // Answered first, because report() asks the application to exit.
    inv.reply->resolve_json("null");
    return report(args ? *args : nlohmann::json::object());
  }
  return command::dispatch_command(std::move(inv));
}

// Only keeps the timer going: this bench measures frames in the page and takes nothing from the
// ticks.
gboolean on_tick(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

int main(int argc, char** argv) {
  b::run_without_realtime_right();
  // atoi gives 0 for text that is not a number, and the floor turns that and negative values into
  // 1.
  if (const char* n = std::getenv("PELLAM_BENCH_PROJECTS")) g.projects = std::max(1, std::atoi(n));
  const auto made = b::window_run_dir("pellam-bench-paging");
  if (!made) return 1;
  const fs::path dir = *made;

  context::Context ctx = context::generated_context();
  // The wrapper takes over the generated assets before it replaces them in ctx, so the real page
  // is still there behind the added script.
  ctx.assets = std::make_unique<b::PageWithScript>(std::move(ctx.assets), kScript);
  shell::Builder builder;
  builder.command_handler = handle_command;
  // dir is captured by reference, which holds because it lives in main() until after
  // run_application returns.
  builder.setup = [&dir](shell::Application& app) -> std::expected<void, std::string> {
    g.app = app.handle();
    command::CommandBodies bodies;
    offline::register_offline_commands(bodies);
    command::set_command_bodies(std::move(bodies));
    // The services stay at their defaults: no cloud functions are supplied for this run.
    if (!offline::start_offline_store_with(g.app, dir / "store", offline::SyncServices{}))
      return std::unexpected(std::string("offline store did not open"));
    // Filling goes through the pool in the application's state, so the store has to be started
    // first.
    if (auto filled = b::fill_queued_projects(*g.app->state<offline::DbPool>(), g.projects); !filled)
      return std::unexpected(filled.error());
    // Comes last, so the time spent filling the store falls before the ticks begin.
    b::start_ticks(on_tick, "paging");
    return {};
  };
  auto r = shell::run_application(std::move(builder), std::move(ctx), {argc > 0 ? argv[0] : "paging_bench"});
  if (!r) std::fprintf(stderr, "window: %s\n", r.error().c_str());
  // With an error code remove_all does not throw, and a folder that cannot be removed does not
  // change the result.
  std::error_code ec;
  fs::remove_all(dir, ec);
  // _Exit does not flush stdio, so without this the printed results could be lost when stdout is a
  // pipe or a file.
  std::fflush(stdout);
  // The sync worker never ends; it is not waited for.
  std::_Exit(r && *r == 0 ? g.exit_code : 1);
}
