#include "core/search/summary.h"

#include <nlohmann/json.hpp>

#include "core/util/unicode.h"

namespace pelvarix {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string valid_text(const std::string& s) { return is_valid_utf8(s) ? s : utf8_lossy(s); }

ordered_json opt(const std::optional<int64_t>& v) { return v ? ordered_json(*v) : ordered_json(); }

ordered_json opt(const std::optional<std::string>& v) {
  return v ? ordered_json(valid_text(*v)) : ordered_json();
}

ordered_json to_json(const NoteSummary& s) {
  ordered_json tags = ordered_json::array();
  for (const auto& t : s.tag_ids) tags.push_back(valid_text(t));
  ordered_json j = ordered_json::object();
  j["id"] = valid_text(s.id);
  j["notebookId"] = valid_text(s.notebook_id);
  j["title"] = valid_text(s.title);
  j["snippet"] = valid_text(s.snippet);
  j["tagIds"] = std::move(tags);
  j["pinned"] = s.pinned;
  j["reminderAt"] = opt(s.reminder_at);
  j["reminderDone"] = s.reminder_done;
  j["trashedAt"] = opt(s.trashed_at);
  j["createdAt"] = s.created_at;
  j["updatedAt"] = s.updated_at;
  j["thumbnail"] = opt(s.thumbnail);
  j["todoOpen"] = s.todo_open;
  j["todoDone"] = s.todo_done;
  j["shared"] = s.shared;
  return j;
}

void dump_to(std::string& out, const ordered_json& j) {
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts exactly one flat array of strings.
class TagIdsSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TagIdsSax(std::vector<std::string>& out) : out_(out) {}

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& val) override {
    if (depth_ != 1) return false;
    out_.push_back(std::move(val));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override { return ++depth_ == 1; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::string>& out_;
  int depth_ = 0;
};

}  // namespace

void serialize(std::string& out, const NoteSummary& summary) { dump_to(out, to_json(summary)); }

void serialize(std::string& out, const std::vector<NoteSummary>& summaries) {
  out.push_back('[');
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize(out, summaries[i]);
  }
  out.push_back(']');
}

std::vector<std::string> tag_list_from_json(std::string_view json) {
  std::vector<std::string> ids;
  TagIdsSax sax(ids);
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) ids.clear();
  return ids;
}

}  // namespace pelvarix
