// Public shares of single notes: the API that makes and ends them, the
// read-only page and the page's attachments.
#include <algorithm>

#include "core/html/dom.h"
#include "core/html/html.h"
#include "core/json/records.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/util/clock.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"
#include "server/src/auth.h"
#include "server/src/features.h"
#include "server/src/sync_reader.h"
#include "server/src/texts.h"

namespace pelvarix::server {

namespace {

constexpr const char* kNoteNotFound = "Notiz nicht gefunden";
// A note the caller still holds that another device deleted: no round
// makes it known, so the client says so instead of waiting for one.
constexpr const char* kNoteDeleted = "Die Notiz wurde auf einem anderen Gerät gelöscht.";
constexpr const char* kNotYours = "Keine Berechtigung für diese Freigabe";
constexpr const char* kTrashed = "Die Notiz liegt im Papierkorb. Zum Teilen bitte erst wiederherstellen.";
constexpr const char* kNotShared = "Diese Notiz ist nicht (mehr) geteilt.";

constexpr const char* kPageCsp = "default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'";

bool token_text(const std::string& t) {
  if (t.empty() || t.size() > 128) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

void strict_headers(Answer& a) {
  a.headers.emplace_back("Content-Security-Policy", kPageCsp);
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  a.headers.emplace_back("X-Robots-Tag", "noindex");
  a.headers.emplace_back("Cache-Control", "no-store");
}

// The note's article holds whatever its styles do: it clips its content
// (a scaled, huge or far-moved element stays inside it and cannot cover
// the title), starts a formatting context of its own (no margin pulls it
// over the title) and scrolls what is wider than the page.
constexpr const char* kStyle =
    "body{font-family:system-ui,sans-serif;line-height:1.5;margin:0;color:#1f2328;background:#fff}"
    "main{max-width:46rem;margin:0 auto;padding:2rem 1rem}h1{font-size:1.8rem;margin:0 0 1rem}"
    "article{position:relative;isolation:isolate;overflow:auto;contain:paint}"
    "img{max-width:100%;height:auto}pre{overflow:auto;background:#f6f8fa;padding:.75rem}"
    "table{border-collapse:collapse}td,th{border:1px solid #d0d7de;padding:.25rem .5rem}"
    "ul[data-type=taskList]{list-style:none;padding-left:1.2rem}li[data-type=taskItem]>input{margin-right:.4rem}"
    "li[data-type=taskItem]>p{display:inline}";

std::string page(std::string_view title, std::string_view body_html) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                    "<meta name=\"robots\" content=\"noindex\"><title>";
  out += escape_html(title);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><main>";
  out += body_html;
  out += "</main></body></html>\n";
  return out;
}

Answer not_shared() {
  Answer a;
  a.status = 404;
  a.content_type = "text/html; charset=utf-8";
  a.body = page(kNotShared, std::string("<p>") + kNotShared + "</p>");
  strict_headers(a);
  return a;
}

// Rewrites the sanitised note for the page: attachment references point to
// the share's attachment route, note links lose their link, task boxes are
// shown but cannot be changed.
void rewrite(html::Node& node, const std::string& prefix) {
  std::vector<html::Node> kept;
  kept.reserve(node.children.size());
  for (auto& child : node.children) {
    if (!child.is_element()) {
      kept.push_back(std::move(child));
      continue;
    }
    rewrite(child, prefix);
    for (auto& attr : child.attributes) {
      const bool url = (child.name == "a" && attr.name == "href") ||
                       ((child.name == "img" || child.name == "audio") && attr.name == "src");
      if (url && attr.value.rfind("att:", 0) == 0) attr.value = prefix + attr.value.substr(4);
    }
    if (child.is_html("a")) {
      const std::string* href = child.attribute("href");
      if (href != nullptr && href->rfind("note:", 0) == 0) {
        for (auto& grand : child.children) kept.push_back(std::move(grand));
        continue;
      }
    }
    if (child.is_html("input")) {
      if (child.attribute("disabled") == nullptr) child.attributes.push_back({"disabled", ""});
    }
    if (child.is_html("li")) {
      const std::string* type = child.attribute("data-type");
      const bool has_box = std::any_of(child.children.begin(), child.children.end(),
                                       [](const html::Node& n) { return n.is_html("input"); });
      if (type != nullptr && *type == "taskItem" && !has_box) {
        html::Node box = html::Node::element("input");
        box.attributes.push_back({"type", "checkbox"});
        const std::string* checked = child.attribute("data-checked");
        if (checked != nullptr && *checked == "true") box.attributes.push_back({"checked", ""});
        box.attributes.push_back({"disabled", ""});
        child.children.insert(child.children.begin(), std::move(box));
      }
    }
    kept.push_back(std::move(child));
  }
  node.children = std::move(kept);
}

// Whether the user still sees the scope.
Result<bool, Answer> sees(FeatureContext& ctx, int64_t user_id, const std::string& scope) {
  auto scopes = visible_scopes(ctx.storage, user_id);
  if (!scopes.ok()) return Err{internal_error(scopes.error())};
  return std::find(scopes->begin(), scopes->end(), scope) != scopes->end();
}

// The shared note when the share still stands: the share's own record, a
// live note outside the trash in the share's scope, which its creator can
// still see.
struct SharedNote {
  Share share;
  Note note;
};

Result<std::optional<SharedNote>, Answer> shared_note(FeatureContext& ctx, const std::string& token) {
  if (!token_text(token)) return std::optional<SharedNote>();
  auto share = ctx.storage.share(token);
  if (!share.ok()) return Err{internal_error(share.error())};
  if (!*share) return std::optional<SharedNote>();
  auto seen = sees(ctx, (*share)->creator_id, (*share)->scope);
  if (!seen.ok()) return Err{std::move(seen).error()};
  if (!*seen) return std::optional<SharedNote>();
  auto rec = ctx.storage.find(Kind::Note, (*share)->note_id, {(*share)->scope});
  if (!rec.ok()) return Err{internal_error(rec.error())};
  if (!*rec || (*rec)->deleted) return std::optional<SharedNote>();
  auto v = json::parse((*rec)->json);
  if (!v.ok()) return Err{internal_error(StoreError::json(v.error()))};
  auto note = json::read_note(*v);
  if (!note.ok()) return Err{internal_error(StoreError::json(note.error()))};
  if (note->deleted || note->trashed_at) return std::optional<SharedNote>();
  return std::optional<SharedNote>(SharedNote{std::move(**share), std::move(*note)});
}

Answer render(const SharedNote& s) {
  html::Node root = html::parse_fragment(sanitize_html(s.note.content));
  // Relative to /s/<token>, so it also works below a path prefix.
  rewrite(root, s.share.token + "/a/");
  const std::string title = shown_title(s.note.title);
  std::string body = "<h1>" + escape_html(title) + "</h1><article>" + html::serialize_children(root) + "</article>";
  Answer a;
  a.content_type = "text/html; charset=utf-8";
  a.body = page(title, body);
  strict_headers(a);
  return a;
}

bool inline_image(const std::string& mime) {
  if (mime.rfind("image/", 0) != 0 || mime == "image/svg+xml") return false;
  return std::all_of(mime.begin(), mime.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '+' || c == '-';
  });
}

std::string content_disposition(const std::string& name) {
  std::string ascii;
  std::string encoded;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    ascii.push_back(plain ? static_cast<char>(c) : '_');
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  if (ascii.empty()) ascii = "datei";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

Answer attachment(FeatureContext& ctx, const SharedNote& s, const std::string& att_id) {
  if (!valid_id(att_id)) return not_shared();
  auto rec = ctx.storage.find(Kind::Attachment, att_id, {s.share.scope});
  if (!rec.ok()) return internal_error(rec.error());
  // Only attachments of the shared note itself.
  if (!*rec || (*rec)->deleted || (*rec)->parent_id != s.note.id) return not_shared();
  auto v = json::parse((*rec)->json);
  if (!v.ok()) return internal_error(StoreError::json(v.error()));
  auto att = json::read_attachment(*v);
  if (!att.ok()) return internal_error(StoreError::json(att.error()));
  auto blob = ctx.storage.get_blob(s.share.scope, att_id);
  if (!blob.ok()) return internal_error(blob.error());
  if (!*blob) return not_shared();
  Answer a;
  a.body = std::move((*blob)->data);
  if (inline_image(att->mime)) {
    a.content_type = att->mime;
  } else {
    a.content_type = "application/octet-stream";
    // A name stored before the server refused invisible characters in names
    // is offered without them.
    a.headers.emplace_back("Content-Disposition", content_disposition(without_invisible(att->name)));
  }
  a.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  a.headers.emplace_back("X-Robots-Tag", "noindex");
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer create(FeatureContext& ctx, const User& user, const std::string& body) {
  auto v = json::parse(body);
  const json::Value* id = v.ok() && v->is_object() ? v->find("noteId") : nullptr;
  if (id == nullptr || !id->is_string()) return api_error(400, kBadRequest);
  if (!valid_id(id->s)) return api_error(404, kNoteNotFound);
  auto scopes = visible_scopes(ctx.storage, user.id);
  if (!scopes.ok()) return internal_error(scopes.error());
  auto rec = ctx.storage.find(Kind::Note, id->s, *scopes);
  if (!rec.ok()) return internal_error(rec.error());
  if (!*rec) return api_error(404, kNoteNotFound);
  if ((*rec)->deleted) return api_error(410, kNoteDeleted);
  // The page shows no trashed note: a link made now would open nothing.
  // Only the field is read, so a note stored in an older form is shared.
  auto stored = json::parse((*rec)->json);
  const json::Value* trashed = stored.ok() && stored->is_object() ? stored->find("trashedAt") : nullptr;
  if (trashed != nullptr && !trashed->is_null()) return api_error(409, kTrashed);
  const std::string& scope = (*rec)->scope;
  std::string token;
  // One share per record: its standing share (its creator still able to
  // see it) is answered again; one that no longer stands ends before a new
  // one is made, so it never comes back.
  auto existing = ctx.storage.shares_of_note(id->s);
  if (!existing.ok()) return internal_error(existing.error());
  std::vector<std::string> ended;
  for (const auto& sh : *existing) {
    if (sh.scope != scope) continue;
    auto seen = sees(ctx, sh.creator_id, scope);
    if (!seen.ok()) return std::move(seen).error();
    if (*seen && token.empty()) {
      token = sh.token;
    } else {
      ended.push_back(sh.token);
    }
  }
  for (const auto& t : ended) {
    if (auto r = ctx.storage.remove_share(t); !r.ok()) return internal_error(r.error());
  }
  if (token.empty()) {
    token = new_token();
    if (auto r = ctx.storage.add_share(Share{token, id->s, user.id, scope}, scope, now_ms()); !r.ok()) {
      return internal_error(r.error());
    }
  }
  Answer a;
  json::ObjectWriter(a.body).field("token", token).field("url", ctx.base + "/s/" + token);
  return a;
}

Answer remove(FeatureContext& ctx, const User& user, const std::string& token) {
  // An unknown token is gone already; one that no share can have is not
  // looked up.
  if (!token_text(token)) return no_content();
  auto share = ctx.storage.share(token);
  if (!share.ok()) return internal_error(share.error());
  if (!*share) return no_content();
  // Only who sees the scope the note was shared from: a record with the same
  // id elsewhere gives no right to it.
  auto seen = sees(ctx, user.id, (*share)->scope);
  if (!seen.ok()) return std::move(seen).error();
  if (!*seen) return api_error(403, kNotYours);
  if (auto r = ctx.storage.remove_share(token); !r.ok()) return internal_error(r.error());
  return no_content();
}

}  // namespace

Answer shares_api(FeatureContext& ctx, const User& user, std::string_view method, const std::vector<std::string>& segs,
                  const std::string& body) {
  if (segs.size() == 2) {
    if (method == "POST") return create(ctx, user, body);
    return api_error(405, kMethodNotAllowed);
  }
  if (segs.size() == 3) {
    if (method == "DELETE") return remove(ctx, user, segs[2]);
    return api_error(405, kMethodNotAllowed);
  }
  return api_error(404, kNotFound);
}

Answer share_page(FeatureContext& ctx, const std::vector<std::string>& segs) {
  // segs: "s", token [, "a", attachment id]
  const bool page_route = segs.size() == 2;
  const bool att_route = segs.size() == 4 && segs[2] == "a";
  if (!page_route && !att_route) return not_shared();
  auto found = shared_note(ctx, segs[1]);
  if (!found.ok()) return std::move(found).error();
  if (!*found) return not_shared();
  if (page_route) return render(**found);
  return attachment(ctx, **found, segs[3]);
}

}  // namespace pelvarix::server
