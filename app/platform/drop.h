// The files of the latest drag into the window, as the window system named
// them, for the page that asks which local files its dropped File objects are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvarix::platform {

// The local path of a "file:" URI (empty or "localhost" host), or nothing
// for every other URI and for a path that is not UTF-8.
std::optional<std::string> local_path_of_uri(std::string_view uri);

class DroppedFiles {
 public:
  // The URIs of a drag's "text/uri-list": the local files among them
  // replace those of an earlier drag.
  void offer(const std::vector<std::string>& uris);
  // [{"path","name","size"}] of the files offered last (a file that is gone
  // is left out), once: a second call answers [].
  std::string take_json();

 private:
  std::vector<std::string> paths_;
};

}  // namespace pelvarix::platform
