/*
 * Saves and restores the window's geometry as a small JSON file in the data folder.
 * read_window_state accepts only a complete, in-range state. plan_restore turns the saved state
 * and the monitor list into a size, a position or centring, and a monitor. state_to_save and
 * WindowStateSaver decide what a snapshot of the live window writes: they keep the last normal
 * geometry while the window is maximized, minimized or fullscreen, and they skip writes that would
 * not change the file.
 */
#include "app/platform/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/json/value.h"
#include "core/json/write.h"
#include "core/util/whole_file.h"

namespace pelvarix::platform {
namespace {

using json::Value;

// A UInt above the int64 maximum, or any non-integer, gives nothing.
std::optional<int64_t> integer(const Value& v) {
  if (v.kind == Value::Kind::Int) return v.i;
  if (v.kind == Value::Kind::UInt && v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.u);
  return std::nullopt;
}

template <class T>
bool read_in_range(const Value& v, T& out) {
  // A value outside T's range fails rather than wrapping, such as -1 for an unsigned field.
  const auto n = integer(v);
  if (!n || *n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      *n > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(*n);
  return true;
}

}  // namespace

std::optional<WindowState> read_window_state(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  WindowState s;
  // One flag per known key. A repeated key or a value of the wrong type or range refuses the whole
  // text, unknown keys are skipped, and all five keys must appear.
  bool seen[5] = {false, false, false, false, false};
  for (const auto& [key, v] : parsed.value().members) {
    int slot = -1;
    bool ok = true;
    if (key == "x") {
      slot = 0;
      ok = read_in_range(v, s.x);
    } else if (key == "y") {
      slot = 1;
      ok = read_in_range(v, s.y);
    } else if (key == "width") {
      slot = 2;
      ok = read_in_range(v, s.width);
    } else if (key == "height") {
      slot = 3;
      ok = read_in_range(v, s.height);
    } else if (key == "maximized") {
      slot = 4;
      ok = v.kind == Value::Kind::Bool;
      s.maximized = v.b;
    }
    if (slot < 0) continue;
    if (!ok || seen[slot]) return std::nullopt;
    seen[slot] = true;
  }
  for (bool b : seen) {
    if (!b) return std::nullopt;
  }
  // Sizes below 400 by 300 are refused.
  if (s.width < 400 || s.height < 300) return std::nullopt;
  return s;
}

std::string window_state_json(const WindowState& s) {
  std::string out;
  json::ObjectWriter(out)
      .field("x", int64_t{s.x})
      .field("y", int64_t{s.y})
      .field("width", uint64_t{s.width})
      .field("height", uint64_t{s.height})
      .field("maximized", s.maximized);
  return out;
}

std::optional<WindowState> load_window_state(const std::filesystem::path& dir) {
  auto text = read_whole_file(dir / kWindowStateFile);
  if (!text.ok()) return std::nullopt;
  return read_window_state(text.value());
}

void store_window_state(const std::filesystem::path& dir, const WindowState& state) {
  const std::string text = window_state_json(state);
  const auto path = dir / kWindowStateFile;
  // The file is truncated and written in place. EINTR is retried, a short write continues, and any
  // failure ends the function silently.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::optional<size_t> monitor_for(const WindowState& s, std::span<const Monitor> monitors) {
  const int64_t x = s.x, y = s.y;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    const int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
    // The saved top-left corner must land in the monitor: for a monitor at 0,0 of 1920 by 1080, x
    // from -80 to 1839 and y from -10 to 999 qualify. The first matching monitor wins.
    if (x + 80 >= mx && y >= my - 10 && x < mx + mw - 80 && y < my + mh - 80) return i;
  }
  return std::nullopt;
}

Area work_area(const Monitor& m) {
  // A work area with zero width or height falls back to the whole monitor.
  if (m.work.width > 0 && m.work.height > 0) return m.work;
  return Area{m.x, m.y, m.width, m.height};
}

namespace {

struct Span {
  int64_t pos = 0;
  int64_t len = 0;
};

// The longest a window may be along an axis of `extent` physical pixels:
// the extent less a margin on each side, not below the minimum.
int64_t room(int64_t extent, uint32_t minimum, int64_t scale) {
  return std::max<int64_t>(extent - 2 * int64_t{kFitMargin} * scale, int64_t{minimum} * scale);
}

// One axis of a window brought inside [start, start + extent): one that
// lies inside stays as it is; one longer than `longest` is cut to it and
// centred; any other is moved just inside.
Span fit(Span s, int64_t start, int64_t extent, int64_t longest) {
  const int64_t end = start + extent;
  if (s.pos >= start && s.pos + s.len <= end) return s;
  // With start 0, extent 1920 and longest 1800, {1800, 400} ends at 2200 and moves to {1520, 400},
  // while {0, 2000} is cut and centred to {60, 1800}.
  if (s.len > longest) return Span{start + std::max<int64_t>(0, (extent - longest) / 2), longest};
  return Span{std::max(start, std::min(s.pos, end - s.len)), s.len};
}

std::pair<uint32_t, uint32_t> sizes(int64_t width, int64_t height) {
  return {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

}  // namespace

RestorePlan plan_restore(const std::optional<WindowState>& saved,
                         const std::optional<std::span<const Monitor>>& monitors, bool positions_supported,
                         std::optional<size_t> start) {
  RestorePlan plan;
  const bool listed = monitors && !monitors->empty();
  // A start index that is missing or beyond the list falls back to the first monitor.
  const size_t start_index = listed && start && *start < monitors->size() ? *start : 0;
  if (saved) plan.maximize = saved->maximized;

  // The size on the start monitor: cut to its work area when it is larger.
  const auto on_start = [&](int64_t width, int64_t height) {
    const Monitor& m = (*monitors)[start_index];
    const Area a = work_area(m);
    const int64_t scale = std::max(1, m.scale);
    plan.monitor = start_index;
    // The span starts at the area's edge, so fit never moves it and only cuts a size above the
    // room down to it.
    plan.size = sizes(fit(Span{a.x, width}, a.x, a.width, room(a.width, kFitMinWidth, scale)).len,
                      fit(Span{a.y, height}, a.y, a.height, room(a.height, kFitMinHeight, scale)).len);
  };

  // With no saved state, the window is centred; on a listed monitor it gets the default size
  // scaled by the monitor's scale and capped at its room, and without monitors no size is set.
  if (!saved) {
    plan.centre = true;
    if (listed) {
      const int64_t scale = std::max(1, (*monitors)[start_index].scale);
      const Area a = work_area((*monitors)[start_index]);
      on_start(std::min(int64_t{kDefaultWidth} * scale, room(a.width, kFitMinWidth, scale)),
               std::min(int64_t{kDefaultHeight} * scale, room(a.height, kFitMinHeight, scale)));
    }
    return plan;
  }
  // Without position support only the size is restored, fitted to the start monitor when one is
  // listed, else as saved.
  if (!positions_supported) {
    if (listed) {
      on_start(saved->width, saved->height);
    } else {
      plan.size = std::pair{saved->width, saved->height};
    }
    return plan;
  }
  if (!listed) {
    plan.centre = true;
    return plan;
  }
  const auto index = monitor_for(*saved, *monitors);
  // Off every monitor: centred on the start monitor with the saved size fitted to it.
  if (!index) {
    plan.centre = true;
    on_start(saved->width, saved->height);
    return plan;
  }
  const Monitor& m = (*monitors)[*index];
  const Area a = work_area(m);
  const int64_t scale = std::max(1, m.scale);
  // Both axes are fitted on its monitor, so the window may move as well as shrink.
  const Span x = fit(Span{saved->x, saved->width}, a.x, a.width, room(a.width, kFitMinWidth, scale));
  const Span y = fit(Span{saved->y, saved->height}, a.y, a.height, room(a.height, kFitMinHeight, scale));
  plan.monitor = *index;
  plan.size = sizes(x.len, y.len);
  plan.position = std::pair{static_cast<int32_t>(x.pos), static_cast<int32_t>(y.pos)};
  return plan;
}

WindowState state_to_save(const WindowSnapshot& now, const std::optional<WindowState>& stored,
                          std::pair<uint32_t, uint32_t> normal_size) {
  // before is the stored geometry, or the defaults, never marked maximized. A maximized window
  // keeps that geometry as the size to return to, using normal_size when nothing is stored.
  WindowState before = stored.value_or(WindowState{});
  before.maximized = false;
  if (now.maximized.value_or(false)) {
    WindowState s = before;
    if (!stored) {
      s.width = normal_size.first;
      s.height = normal_size.second;
    }
    s.maximized = true;
    return s;
  }
  if (now.minimized.value_or(false) || now.fullscreen.value_or(false)) return before;
  if (!now.size) return before;
  WindowState s = before;
  s.width = now.size->first;
  s.height = now.size->second;
  if (now.position) {
    s.x = now.position->first;
    s.y = now.position->second;
  }
  return s;
}

bool WindowStateSaver::on_event(Event event, const WindowSnapshot& now) {
  const bool normal =
      !now.maximized.value_or(false) && !now.minimized.value_or(false) && !now.fullscreen.value_or(false);
  // A normal-state event other than Close whose size differs from the file's, or with no file, is
  // held: waiting_ is set, true is returned, and settle() saves a later snapshot.
  if (normal && event != Event::Close && now.size) {
    const auto stored = load_window_state(dir_);
    if (!stored || std::pair{stored->width, stored->height} != *now.size) {
      waiting_ = true;
      return true;
    }
  }
  waiting_ = false;
  save(now);
  return false;
}

void WindowStateSaver::settle(const WindowSnapshot& now) {
  // Does nothing unless on_event left a save waiting.
  if (!waiting_) return;
  waiting_ = false;
  save(now);
}

void WindowStateSaver::save(const WindowSnapshot& now) {
  auto text = read_whole_file(dir_ / kWindowStateFile);
  const std::optional<WindowState> stored = text.ok() ? read_window_state(text.value()) : std::nullopt;
  const WindowState next = state_to_save(now, stored, normal_size_);
  // An unchanged text skips the write, so repeated identical events leave the file untouched.
  if (text.ok() && text.value() == window_state_json(next)) return;
  store_window_state(dir_, next);
}

}  // namespace pelvarix::platform
