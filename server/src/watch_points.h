// Named points in the server's work where a test may look or wait, to put
// requests that run at once in an order of its choosing. Nothing happens at
// them while no watcher is set.
#pragma once

#include <functional>
#include <string_view>

namespace pelvarix::server {

// Called on the thread that reached a point, with the point's name.
using PointWatcher = std::function<void(std::string_view point)>;

// Sets the watcher of every server in this process; an empty one ends it.
void watch_points(PointWatcher watcher);
void reached(std::string_view point);

// A join has checked the space in its write transaction and writes next.
inline constexpr std::string_view kJoinWrites = "join-writes";
// A write waits for the one before it to end (SQLite).
inline constexpr std::string_view kWriteWaits = "write-waits";
// A write has its turn and begins its transaction (SQLite); the next one
// waits for it to end.
inline constexpr std::string_view kWriteBegins = "write-begins";

}  // namespace pelvarix::server
