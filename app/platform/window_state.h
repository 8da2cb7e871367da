// The main window's placement in "fenster.json": reading, the placement at
// start and what each window event stores. Pure logic; the GTK side feeds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pelvarix::platform {

inline constexpr const char* kWindowStateFile = "fenster.json";

// Outer frame position and inner size, in physical pixels.
struct WindowState {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

// A rectangle in physical pixels.
struct Area {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Area&) const = default;
};

// A monitor's full area in physical pixels, the part of it that panels and
// docks leave to windows (an empty one stands for the full area) and its
// scale from logical to physical pixels.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  Area work{};
  int32_t scale = 1;
};

// The window's size when nothing was stored, in logical pixels.
inline constexpr uint32_t kDefaultWidth = 1320;
inline constexpr uint32_t kDefaultHeight = 840;
// A window fitted to a work area keeps this much of it free on each side
// (room for the frame and title bar), in logical pixels ...
inline constexpr uint32_t kFitMargin = 32;
// ... and is not made smaller than this, however small the area.
inline constexpr uint32_t kFitMinWidth = 640;
inline constexpr uint32_t kFitMinHeight = 480;

// Strict reading: one object with the five members (others skipped, a
// member given twice refused), integers in range, only white space after
// it; a width below 400 or a height below 300 is not used.
std::optional<WindowState> read_window_state(std::string_view text);
// The compact JSON form, keys in the order x, y, width, height, maximized.
std::string window_state_json(const WindowState& state);

// Reads "fenster.json" in the folder; nothing when missing or unusable.
std::optional<WindowState> load_window_state(const std::filesystem::path& dir);
// Writes the file in place; failures are dropped.
void store_window_state(const std::filesystem::path& dir, const WindowState& state);

// The first monitor that holds the saved position, by its index.
std::optional<size_t> monitor_for(const WindowState& state, std::span<const Monitor> monitors);

// The work area of a monitor: its own, or the full area when it has none.
Area work_area(const Monitor& monitor);

// What the start-up does to the new window, in this order: centre or
// size then position, then maximise; the window is shown afterwards.
// Sizes are physical pixels on `monitor` (an index into the list), whose
// scale turns them into logical ones.
struct RestorePlan {
  bool centre = false;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::optional<std::pair<int32_t, int32_t>> position;
  bool maximize = false;
  std::optional<size_t> monitor = std::nullopt;
  bool operator==(const RestorePlan&) const = default;
};

// `monitors` is nothing when the list cannot be had; `start` is the monitor a
// window placed by the system appears on (the pointer's), the first when
// nothing. Without a saved placement the window gets the default size cut to
// the start monitor's work area and is centred there. A saved placement
// that still fits the work area of its monitor is restored as it was; one
// that does not is cut to the work area and moved inside it; one on no
// monitor is centred on the start monitor at its size, cut to fit. Without
// window positions (Wayland) only the size is set. The maximised state is
// kept in every case.
RestorePlan plan_restore(const std::optional<WindowState>& saved,
                         const std::optional<std::span<const Monitor>>& monitors, bool positions_supported,
                         std::optional<size_t> start = std::nullopt);

// The window as it is queried at an event; a failed query is nothing.
struct WindowSnapshot {
  std::optional<bool> maximized;
  std::optional<bool> minimized;
  std::optional<std::pair<int32_t, int32_t>> position;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  std::optional<bool> fullscreen = std::nullopt;
};

// What an event stores. While maximised, minimised or full screen the
// numbers stored before are kept; when none were stored, a maximised window keeps
// `normal_size` (the created size) so that the maximised state survives the
// next start. Without a position (Wayland) the size is stored with the
// position stored before.
WindowState state_to_save(const WindowSnapshot& now, const std::optional<WindowState>& stored,
                          std::pair<uint32_t, uint32_t> normal_size);

// What the main window's events do to "fenster.json" in the folder.
//
// A new size is not stored at once: a maximise may report its size before
// the window says it is maximised, and an un-maximise its state before its
// size. So while the window is in its normal state, a size other than the
// stored one waits until the events have settled (settle(), from a short
// timer); a maximised or minimised window, a move and the close request
// are judged at once. The file is written only when its content changes.
class WindowStateSaver {
 public:
  enum class Event { Configure, StateChanged, Close };

  WindowStateSaver(std::filesystem::path dir, std::pair<uint32_t, uint32_t> normal_size)
      : dir_(std::move(dir)), normal_size_(normal_size) {}

  // Handles an event with the window as it is now; true when a size now
  // waits for settle().
  bool on_event(Event event, const WindowSnapshot& now);
  // Judges a waiting size by the window as it is now.
  void settle(const WindowSnapshot& now);
  bool waiting() const { return waiting_; }

 private:
  void save(const WindowSnapshot& now);

  std::filesystem::path dir_;
  std::pair<uint32_t, uint32_t> normal_size_;
  bool waiting_ = false;
};

}  // namespace pelvarix::platform
