/*
 * Tests the window placement code: the strict JSON form and its file fenster.json, which monitor a
 * stored corner lies on, the restore plan built from a stored state and the monitors, what a
 * window snapshot turns into when saved, and the event-driven saver. The plan and save functions
 * are pure, so each test passes its inputs directly. The saver tests check the file's content
 * after each event. Resizes wait for a later settle call, while moves, maximising and closing
 * write at once.
 */
#include "app/platform/window_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "tests/test_support.h"

namespace pelvarix::platform {
namespace {

// The size the window is created with. It is passed to state_to_save and to the saver, and it is
// what a maximised window stores when nothing usable was stored before (1320x840 in the cases
// below).
constexpr std::pair<uint32_t, uint32_t> kCreated{1320, 840};

// The stored text round-trips byte for byte, and negative coordinates and a true flag are written
// in the same key order.
TEST(WindowStateRead, AcceptsTheWrittenForm) {
  const auto s = read_window_state(R"({"x":200,"y":120,"width":1320,"height":840,"maximized":false})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (WindowState{200, 120, 1320, 840, false}));
  EXPECT_EQ(window_state_json(*s), R"({"x":200,"y":120,"width":1320,"height":840,"maximized":false})");
  EXPECT_EQ(window_state_json(WindowState{-1920, -5, 400, 300, true}),
            R"({"x":-1920,"y":-5,"width":400,"height":300,"maximized":true})");
}

// Accepted: surrounding whitespace, any key order, unknown keys even when repeated, and the full
// int32 range for x and y and uint32 for width. Rejected: width under 400 or height under 300, a
// missing or repeated known key, any number written with a fraction or exponent even when whole
// (1.0, 1e2), strings or non-bool flags, values past their type's range, trailing text, and empty,
// null or unclosed input.
TEST(WindowStateRead, StrictTable) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":true})", true},
      {R"(  {"maximized":false,"height":300,"width":400,"y":-10,"x":-80}  )", true},
      {"{\"x\":0,\"y\":0,\"width\":400,\"height\":300,\"maximized\":true}\n\t", true},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":true,"extra":[1,{"a":2}]})", true},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":true,"extra":1,"extra":2})", true},
      {R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":300,"maximized":false})", true},
      {R"({"x":0,"y":0,"width":399,"height":300,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":400,"height":299,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":0,"height":0,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":400,"height":300})", false},
      {R"({"y":0,"width":400,"height":300,"maximized":true})", false},
      {R"({"x":0,"x":1,"y":0,"width":400,"height":300,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":true,"maximized":false})", false},
      {R"({"x":0.5,"y":0,"width":400,"height":300,"maximized":true})", false},
      {R"({"x":1.0,"y":0,"width":400,"height":300,"maximized":true})", false},
      {R"({"x":1e2,"y":0,"width":400,"height":300,"maximized":true})", false},
      {R"({"x":"0","y":0,"width":400,"height":300,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":1})", false},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":null})", false},
      {R"({"x":2147483648,"y":0,"width":400,"height":300,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":-400,"height":300,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":4294967296,"height":300,"maximized":true})", false},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":true} x)", false},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":true}{})", false},
      {R"([0,0,400,300,true])", false},
      {"", false},
      {"null", false},
      {R"({"x":0,"y":0,"width":400,"height":300,"maximized":true)", false},
  };
  // Only whether a value comes back is checked here; the exact values are covered by the
  // round-trip test.
  for (const auto& c : cases) EXPECT_EQ(read_window_state(c.text).has_value(), c.usable) << c.text;
}

// A missing file and a truncated one both load as nothing. Storing into a folder that does not
// exist must return without failing the test.
TEST(WindowStateFile, LoadAndStore) {
  testing::TempDir tmp;
  EXPECT_FALSE(load_window_state(tmp.path()));
  store_window_state(tmp.path(), WindowState{10, 20, 900, 560, true});
  EXPECT_EQ(testing::read_file(tmp / "fenster.json"), R"({"x":10,"y":20,"width":900,"height":560,"maximized":true})");
  EXPECT_EQ(load_window_state(tmp.path()), (WindowState{10, 20, 900, 560, true}));
  testing::write_file(tmp / "fenster.json", "{\"x\":10");
  EXPECT_FALSE(load_window_state(tmp.path()));
  store_window_state(tmp.path() / "missing-folder", WindowState{});  // dropped silently
}

// With the monitor at 100,50 sized 1920x1080, the conditions noted beside the cases use only the
// corner. For example, x must be below 100+1920-80 = 1940, so x 1939 passes and x 1940 fails.
TEST(WindowStateMonitor, BoundaryTable) {
  const std::vector<Monitor> one{{100, 50, 1920, 1080}};
  struct Case {
    int32_t x, y;
    bool inside;
  } cases[] = {
      {100 - 80, 50, true},
      {100 - 81, 50, false},  // x + 80 >= mx
      {100, 50 - 10, true},
      {100, 50 - 11, false},  // y >= my - 10
      {100 + 1920 - 81, 50, true},
      {100 + 1920 - 80, 50, false},  // x < mx + mw - 80
      {100, 50 + 1080 - 81, true},
      {100, 50 + 1080 - 80, false},  // y < my + mh - 80
      {500, 400, true},
  };
  // Every case uses the same 800x600 size, so only the corner varies.
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_for(WindowState{c.x, c.y, 800, 600, false}, one).has_value(), c.inside) << c.x << "," << c.y;
  }
  // With two monitors side by side, x 1800 belongs to the first one because it is under 1920-80 =
  // 1840.
  const std::vector<Monitor> two{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  EXPECT_EQ(monitor_for(WindowState{2000, 100, 800, 600, false}, two), 1u);
  EXPECT_EQ(monitor_for(WindowState{1800, 100, 800, 600, false}, two), 0u);
  // Mirrored monitors overlap, so both pass; the lower index wins.
  const std::vector<Monitor> mirrored{{0, 0, 1920, 1080}, {0, 0, 1280, 720}};
  EXPECT_EQ(monitor_for(WindowState{100, 100, 800, 600, false}, mirrored), 0u);  // the first that passes
  EXPECT_FALSE(monitor_for(WindowState{5000, 100, 800, 600, false}, two));
  EXPECT_FALSE(monitor_for(WindowState{0, 0, 800, 600, false}, std::vector<Monitor>{}));
}

using Size = std::pair<uint32_t, uint32_t>;
using Position = std::pair<int32_t, int32_t>;

// A RestorePlan holds, in order: centre, size, position, maximise, and the monitor index. With
// positions allowed, a corner on a monitor gives size and position. A corner on no monitor gives
// centring with the stored size, and the maximised flag is always carried over.
TEST(WindowStateRestore, Plans) {
  const std::vector<Monitor> screens{{0, 0, 1920, 1080}};
  const std::span<const Monitor> list(screens);
  // On a monitor: inner size, then position, then maximise.
  EXPECT_EQ(plan_restore(WindowState{200, 120, 1000, 700, true}, list, true),
            (RestorePlan{false, Size{1000, 700}, Position{200, 120}, true, 0}));
  // On no monitor (one removed): centred at its size, still maximised when it was.
  EXPECT_EQ(plan_restore(WindowState{3000, 120, 1000, 700, true}, list, true),
            (RestorePlan{true, Size{1000, 700}, std::nullopt, true, 0}));
  // The same off-screen corner, not maximised: only the flag differs from the case above.
  EXPECT_EQ(plan_restore(WindowState{3000, 120, 1000, 700, false}, list, true),
            (RestorePlan{true, Size{1000, 700}, std::nullopt, false, 0}));
  // Monitor list unavailable or empty.
  EXPECT_EQ(plan_restore(WindowState{200, 120, 1000, 700, true}, std::nullopt, true),
            (RestorePlan{true, std::nullopt, std::nullopt, true}));
  // An empty monitor list is treated like an unavailable one: centre, with no size.
  EXPECT_EQ(plan_restore(WindowState{200, 120, 1000, 700, false}, std::span<const Monitor>(), true),
            (RestorePlan{true, std::nullopt, std::nullopt, false}));
  // Nothing stored and no monitors: only centring, not maximised.
  EXPECT_EQ(plan_restore(std::nullopt, std::nullopt, true), (RestorePlan{true, std::nullopt, std::nullopt, false}));
  // Without window positions (Wayland): the size only.
  EXPECT_EQ(plan_restore(WindowState{3000, 120, 1000, 700, true}, list, false),
            (RestorePlan{false, Size{1000, 700}, std::nullopt, true, 0}));
  // Without positions the stored size is kept even with no monitor list, and no centring is asked
  // for.
  EXPECT_EQ(plan_restore(WindowState{3000, 120, 1000, 700, true}, std::nullopt, false),
            (RestorePlan{false, Size{1000, 700}, std::nullopt, true}));
}

// The window fits the work area of the monitor it appears on.
TEST(WindowStateRestore, FitsTheWorkArea) {
  // Monitors without a work area argument use their full bounds, as the expected sizes below show.
  const Monitor small{0, 0, 800, 600};
  const Monitor laptop{0, 0, 1280, 800};
  const Monitor wide{0, 0, 1920, 1080};
  // Panels: 27 pixels at the top, 64 at the left.
  const Monitor laptop_panel{0, 0, 1280, 800, Area{0, 27, 1280, 773}};
  // This work area starts at x 64, so positions cut to it begin at 64+32 = 96.
  const Monitor wide_dock{0, 0, 1920, 1080, Area{64, 0, 1856, 1080}};
  // Twice the pixels per logical pixel.
  const Monitor laptop_hidpi{0, 0, 2560, 1600, Area{}, 2};
  // A second monitor left of the first, with a panel at its top.
  const Monitor left{-1280, 0, 1280, 800, Area{-1280, 30, 1280, 770}};
  // A work area smaller than the smallest fitted window.
  const Monitor tiny{0, 0, 600, 400};
  // start is the monitor to use when the stored corner lies on none; an index out of range falls
  // back to 0.
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    std::optional<size_t> start;
    std::optional<WindowState> saved;
    bool positions;
    RestorePlan plan;
  } cases[] = {
      // Nothing stored: the default size, cut to the work area less its margins, centred.
      {"first start, 1280x800", {laptop}, std::nullopt, std::nullopt, true,
       {true, Size{1216, 736}, std::nullopt, false, 0}},
      {"first start, 800x600", {small}, std::nullopt, std::nullopt, true, {true, Size{736, 536}, std::nullopt, false, 0}},
      {"first start, 1920x1080", {wide}, std::nullopt, std::nullopt, true,
       {true, Size{1320, 840}, std::nullopt, false, 0}},
      {"first start, panel at the top", {laptop_panel}, std::nullopt, std::nullopt, true,
       {true, Size{1216, 709}, std::nullopt, false, 0}},
      {"first start, dock at the left", {wide_dock}, std::nullopt, std::nullopt, true,
       {true, Size{1320, 840}, std::nullopt, false, 0}},
      {"first start, scale 2", {laptop_hidpi}, std::nullopt, std::nullopt, true,
       {true, Size{2432, 1472}, std::nullopt, false, 0}},
      {"first start on the pointer's monitor", {wide, laptop}, 1, std::nullopt, true,
       {true, Size{1216, 736}, std::nullopt, false, 1}},
      {"first start, start monitor out of range", {wide, laptop}, 7, std::nullopt, true,
       {true, Size{1320, 840}, std::nullopt, false, 0}},
      {"first start, tiny work area keeps the smallest size", {tiny}, std::nullopt, std::nullopt, true,
       {true, Size{640, 480}, std::nullopt, false, 0}},
      {"first start without positions", {laptop}, std::nullopt, std::nullopt, false,
       {true, Size{1216, 736}, std::nullopt, false, 0}},
      // Stored and still inside the work area: as it was.
      {"stored, fits", {laptop}, std::nullopt, WindowState{40, 30, 1200, 740, false}, true,
       {false, Size{1200, 740}, Position{40, 30}, false, 0}},
      {"stored, fits exactly", {laptop_panel}, std::nullopt, WindowState{0, 27, 1280, 773, false}, true,
       {false, Size{1280, 773}, Position{0, 27}, false, 0}},
      // Stored larger than the screen: cut to the work area and centred.
      {"stored larger than 1280x800", {laptop}, std::nullopt, WindowState{0, 0, 1600, 1000, false}, true,
       {false, Size{1216, 736}, Position{32, 32}, false, 0}},
      {"stored larger than 800x600", {small}, std::nullopt, WindowState{100, 50, 1320, 840, false}, true,
       {false, Size{736, 536}, Position{32, 32}, false, 0}},
      {"stored larger, panel at the top", {laptop_panel}, std::nullopt, WindowState{0, 0, 1320, 840, false}, true,
       {false, Size{1216, 709}, Position{32, 59}, false, 0}},
      {"stored larger, dock at the left", {wide_dock}, std::nullopt, WindowState{0, 0, 2000, 1000, false}, true,
       {false, Size{1792, 1000}, Position{96, 0}, false, 0}},
      // Stored partly outside: moved just inside, the size kept.
      {"stored past the right and bottom edges", {laptop}, std::nullopt, WindowState{600, 400, 800, 600, false}, true,
       {false, Size{800, 600}, Position{480, 200}, false, 0}},
      {"stored under the top panel", {laptop_panel}, std::nullopt, WindowState{100, 0, 1000, 700, false}, true,
       {false, Size{1000, 700}, Position{100, 27}, false, 0}},
      {"stored on the left monitor, under its panel", {wide, left}, std::nullopt,
       WindowState{-1200, 10, 1000, 700, false}, true, {false, Size{1000, 700}, Position{-1200, 30}, false, 1}},
      // Stored off every monitor: centred on the start monitor, cut to fit.
      {"stored off-screen", {laptop}, std::nullopt, WindowState{3000, 2000, 1000, 700, false}, true,
       {true, Size{1000, 700}, std::nullopt, false, 0}},
      {"stored off-screen and larger", {laptop}, std::nullopt, WindowState{3000, 2000, 1600, 1000, false}, true,
       {true, Size{1216, 736}, std::nullopt, false, 0}},
      {"stored on a monitor that is gone", {wide, small}, 1, WindowState{-1500, 100, 1320, 840, false}, true,
       {true, Size{736, 536}, std::nullopt, false, 1}},
      // Maximised stays maximised, with a normal size that fits.
      {"maximised, fits", {wide}, std::nullopt, WindowState{200, 120, 1320, 840, true}, true,
       {false, Size{1320, 840}, Position{200, 120}, true, 0}},
      {"maximised, larger than the screen", {laptop}, std::nullopt, WindowState{0, 0, 1920, 1080, true}, true,
       {false, Size{1216, 736}, Position{32, 32}, true, 0}},
      {"maximised, off-screen", {laptop}, std::nullopt, WindowState{5000, 0, 1920, 1080, true}, true,
       {true, Size{1216, 736}, std::nullopt, true, 0}},
      // Without positions (Wayland) only the size is cut.
      {"no positions, larger", {laptop}, std::nullopt, WindowState{0, 0, 1600, 1000, false}, false,
       {false, Size{1216, 736}, std::nullopt, false, 0}},
      {"no positions, fits", {laptop}, std::nullopt, WindowState{900, 500, 1000, 700, true}, false,
       {false, Size{1000, 700}, std::nullopt, true, 0}},
  };
  for (const auto& c : cases) {
    // Unlike the Plans test, this one passes the start monitor as the fourth argument.
    const RestorePlan plan = plan_restore(c.saved, std::span<const Monitor>(c.monitors), c.positions, c.start);
    // The message spells out every field, so a failing case shows the whole plan it got.
    EXPECT_EQ(plan, c.plan) << c.what << ": centre " << plan.centre << " size "
                            << (plan.size ? std::to_string(plan.size->first) + "x" + std::to_string(plan.size->second)
                                          : "-")
                            << " position "
                            << (plan.position
                                    ? std::to_string(plan.position->first) + "," + std::to_string(plan.position->second)
                                    : "-")
                            << " monitor " << (plan.monitor ? std::to_string(*plan.monitor) : "-");
  }
}

// Builds a snapshot of a window that is neither maximised nor minimised and whose position and
// size queries both succeeded.
WindowSnapshot normal(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  return WindowSnapshot{false, false, std::pair{x, y}, std::pair{w, h}};
}

// A normal window stores its own snapshot with the flag false and ignores whatever was stored
// before.
TEST(WindowStateSave, NormalWindowStoresItsPlacement) {
  EXPECT_EQ(state_to_save(normal(5, 6, 1000, 700), std::nullopt, kCreated), (WindowState{5, 6, 1000, 700, false}));
  EXPECT_EQ(state_to_save(normal(5, 6, 1000, 700), WindowState{1, 2, 900, 600, true}, kCreated),
            (WindowState{5, 6, 1000, 700, false}));
}

// A maximised snapshot's full-screen size is discarded: the stored normal placement is kept and
// only the flag becomes true.
TEST(WindowStateSave, MaximisedKeepsTheStoredPlacement) {
  WindowSnapshot max{true, false, std::pair{0, 0}, std::pair{1920u, 1050u}};
  EXPECT_EQ(state_to_save(max, WindowState{200, 120, 1000, 700, false}, kCreated),
            (WindowState{200, 120, 1000, 700, true}));
  // Nothing usable stored: the created size, so the next start keeps the window maximised.
  const WindowState first = state_to_save(max, std::nullopt, kCreated);
  // The corner 0,0 with kCreated gives 1320x840, which passes the 400x300 minimum that
  // read_window_state enforces.
  EXPECT_EQ(first, (WindowState{0, 0, 1320, 840, true}));
  // Checks that the next start can read what was just saved.
  EXPECT_TRUE(read_window_state(window_state_json(first)));
  // Maximised and minimised at once counts as maximised.
  WindowSnapshot both{true, true, std::nullopt, std::nullopt};
  // The position and size are missing here, which does not matter because the stored placement is
  // used.
  EXPECT_EQ(state_to_save(both, WindowState{200, 120, 1000, 700, false}, kCreated),
            (WindowState{200, 120, 1000, 700, true}));
}

// A minimised window keeps the stored placement and clears a stored maximised flag.
TEST(WindowStateSave, MinimisedKeepsTheStoredPlacement) {
  WindowSnapshot min{false, true, std::pair{-32000, -32000}, std::pair{160u, 28u}};
  EXPECT_EQ(state_to_save(min, WindowState{200, 120, 1000, 700, true}, kCreated),
            (WindowState{200, 120, 1000, 700, false}));
  // Nothing stored gives all zeros, which the strict reader rejects (width 0 fails), so the next
  // start treats it as nothing stored.
  EXPECT_EQ(state_to_save(min, std::nullopt, kCreated), (WindowState{0, 0, 0, 0, false}));
}

// With no size, the reported position 1,2 is dropped as well; all four stored numbers stay.
TEST(WindowStateSave, FailedQueries) {
  // Unknown state counts as normal; a missing size keeps the stored numbers.
  WindowSnapshot unknown{std::nullopt, std::nullopt, std::pair{1, 2}, std::nullopt};
  EXPECT_EQ(state_to_save(unknown, WindowState{200, 120, 1000, 700, true}, kCreated),
            (WindowState{200, 120, 1000, 700, false}));
  // No position (Wayland): the size with the stored position.
  WindowSnapshot no_position{false, false, std::nullopt, std::pair{1100u, 800u}};
  EXPECT_EQ(state_to_save(no_position, WindowState{200, 120, 1000, 700, false}, kCreated),
            (WindowState{200, 120, 1100, 800, false}));
  // Nothing stored and no position: the corner defaults to 0,0.
  EXPECT_EQ(state_to_save(no_position, std::nullopt, kCreated), (WindowState{0, 0, 1100, 800, false}));
}

// tmp_ is declared before saver_, so it is constructed first, as saver_'s initialiser requires.
// on_event returns whether a save is waiting for settle.
class WindowStateEvents : public ::testing::Test {
 protected:
  using Event = WindowStateSaver::Event;
  static WindowSnapshot maximised(uint32_t w, uint32_t h) {
    return WindowSnapshot{true, false, std::pair{0, 0}, std::pair{w, h}};
  }
  std::string file() { return testing::read_file(tmp_ / "fenster.json"); }
  void store(const WindowState& s) { store_window_state(tmp_.path(), s); }
  testing::TempDir tmp_;
  WindowStateSaver saver_{tmp_.path(), kCreated};
};

// A maximise that reports its size first must not overwrite the stored normal placement with the
// full-screen size.
TEST_F(WindowStateEvents, AMaximiseThatReportsItsSizeFirstKeepsTheNormalPlacement) {
  store(WindowState{200, 120, 1000, 700, false});
  const std::string normal_file = file();
  // The new size comes before the maximised flag: nothing is stored yet.
  EXPECT_TRUE(saver_.on_event(Event::Configure, normal(0, 0, 1920, 1050)));
  EXPECT_EQ(file(), normal_file);
  // The state change writes at once, using the stored placement with the maximised flag set.
  EXPECT_FALSE(saver_.on_event(Event::StateChanged, maximised(1920, 1050)));
  EXPECT_EQ(file(), R"({"x":200,"y":120,"width":1000,"height":700,"maximized":true})");
  EXPECT_FALSE(saver_.waiting());
  // Un-maximised, the state before the size: the size waits for its own event.
  EXPECT_TRUE(saver_.on_event(Event::StateChanged, normal(0, 0, 1920, 1050)));
  EXPECT_FALSE(saver_.on_event(Event::Configure, normal(200, 120, 1000, 700)));
  EXPECT_EQ(file(), normal_file);
  // A timer that fires once the window is maximised keeps the normal placement too.
  EXPECT_TRUE(saver_.on_event(Event::Configure, normal(0, 0, 1920, 1050)));
  // settle uses the snapshot passed to it, not the waiting one, so a maximised snapshot again
  // keeps the stored placement.
  saver_.settle(maximised(1920, 1050));
  EXPECT_EQ(file(), R"({"x":200,"y":120,"width":1000,"height":700,"maximized":true})");
}

// Two resizes in a row only wait; settle then writes the latest size.
TEST_F(WindowStateEvents, ResizesSettleMovesAndClosingAreStoredAtOnce) {
  store(WindowState{200, 120, 1000, 700, false});
  EXPECT_TRUE(saver_.on_event(Event::Configure, normal(5, 6, 1100, 800)));
  EXPECT_TRUE(saver_.on_event(Event::Configure, normal(5, 6, 1150, 820)));
  saver_.settle(normal(5, 6, 1150, 820));
  EXPECT_EQ(file(), R"({"x":5,"y":6,"width":1150,"height":820,"maximized":false})");
  // With nothing waiting, settle writes nothing, even for a different snapshot.
  saver_.settle(normal(9, 9, 1300, 900));  // nothing waits any more
  EXPECT_EQ(file(), R"({"x":5,"y":6,"width":1150,"height":820,"maximized":false})");
  // The same size at a new position counts as a move and is written at once.
  EXPECT_FALSE(saver_.on_event(Event::Configure, normal(50, 60, 1150, 820)));
  EXPECT_EQ(file(), R"({"x":50,"y":60,"width":1150,"height":820,"maximized":false})");
  EXPECT_TRUE(saver_.on_event(Event::Configure, normal(50, 60, 1200, 800)));
  // Closing flushes the waiting resize and writes at once.
  EXPECT_FALSE(saver_.on_event(Event::Close, normal(50, 60, 1200, 800)));
  EXPECT_EQ(file(), R"({"x":50,"y":60,"width":1200,"height":800,"maximized":false})");
  // Full screen and minimised keep the numbers.
  EXPECT_FALSE(saver_.on_event(Event::StateChanged, WindowSnapshot{false, false, std::pair{0, 0},
                                                                   std::pair{1920u, 1080u}, true}));
  EXPECT_FALSE(saver_.on_event(Event::StateChanged, WindowSnapshot{false, true, std::nullopt, std::pair{1u, 1u}}));
  EXPECT_EQ(file(), R"({"x":50,"y":60,"width":1200,"height":800,"maximized":false})");
}

// Each stored state's file time is set a day back. The events below report the same window, and
// the time must stay unchanged, showing that no equal content is rewritten.
TEST_F(WindowStateEvents, TheFileIsWrittenOnlyWhenItsContentChanges) {
  namespace fs = std::filesystem;
  for (const WindowState& stored : {WindowState{200, 120, 1000, 700, false}, WindowState{200, 120, 1000, 700, true}}) {
    store(stored);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(tmp_ / "fenster.json", old_time);
    const WindowSnapshot now = stored.maximized ? maximised(1920, 1050) : normal(200, 120, 1000, 700);
    // Focus changes and repeated events report the same window.
    for (Event e : {Event::StateChanged, Event::Configure, Event::StateChanged, Event::Close})
      EXPECT_FALSE(saver_.on_event(e, now));
    // An unchanged time means the file was never touched.
    EXPECT_EQ(fs::last_write_time(tmp_ / "fenster.json"), old_time);
    EXPECT_EQ(load_window_state(tmp_.path()), stored);
  }
}

// Starting from an empty folder.
TEST_F(WindowStateEvents, NothingStoredYet) {
  // The first size waits like any other; a maximise stores the created size.
  EXPECT_TRUE(saver_.on_event(Event::Configure, normal(10, 20, 1320, 840)));
  // The maximise writes corner 0,0 with the created size, not the 1920x1050 it reports.
  EXPECT_FALSE(saver_.on_event(Event::StateChanged, maximised(1920, 1050)));
  EXPECT_EQ(file(), R"({"x":0,"y":0,"width":1320,"height":840,"maximized":true})");
}

}  // namespace
}  // namespace pelvarix::platform
