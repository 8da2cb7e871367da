// Spaces: list, create, rename, delete, members. Record visibility follows
// the member list: joining re-delivers the space's records, leaving or being
// removed delivers tombstones, deleting turns every record into one.
#include <algorithm>
#include <set>

#include "core/json/value.h"
#include "core/json/write.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/unicode.h"
#include "server/src/auth.h"
#include "server/src/features.h"
#include "server/src/scopes.h"
#include "server/src/sync_reader.h"
#include "server/src/texts.h"
#include "server/src/watch_points.h"

namespace pelvarix::server {

namespace {

constexpr const char* kSpaceNotFound = "Space nicht gefunden";
constexpr const char* kOwnerOnly = "Nur der Besitzer des Spaces darf das";
constexpr const char* kEmptyName = "Bitte einen Namen angeben";
constexpr const char* kLongName = "Der Name ist zu lang";
constexpr const char* kControlInName = "Der Name darf keine Steuerzeichen enthalten";
constexpr const char* kNoAccount = "Kein Konto mit dieser E-Mail-Adresse";
constexpr const char* kAlreadyMember = "Diese Person ist bereits Mitglied";
constexpr const char* kWhichAccount =
    "Mehrere Konten passen zu dieser E-Mail-Adresse. Bitte die Adresse genau so eingeben, wie sie beim Konto "
    "hinterlegt ist (mit Groß- und Kleinschreibung)";
constexpr const char* kNotMember = "Diese Person ist kein Mitglied des Spaces";
constexpr const char* kOwnerStays = "Der Besitzer kann den Space nicht verlassen";
constexpr const char* kTooManyAdds = "Zu viele neue Mitglieder in kurzer Zeit, bitte später erneut versuchen";
constexpr size_t kMaxName = 200;

// A space's name as it is shown: a name stored before the rule of
// space_name() goes out in its form (cut to its length), or as "Space" when
// nothing of it shows.
std::string shown_name(const std::string& name) {
  std::string clean(trim_ws(name_without_invisible(name)));
  if (code_point_count(clean) > kMaxName) {
    const std::string_view cut = std::string_view(clean).substr(0, code_point_prefix(clean, kMaxName));
    clean = std::string(trim_ws(name_without_invisible(cut)));
  }
  return shows_something(clean) ? clean : std::string("Space");
}

std::string space_json(const SpaceInfo& sp, int64_t viewer) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("id", sp.id);
  w.field("name", shown_name(sp.name));
  w.field("role", sp.owner_id == viewer ? "owner" : "member");
  std::string& m = w.raw("members");
  json::write_array(m, sp.members, [](std::string& o, const SpaceMember& member) {
    json::ObjectWriter(o).field("email", member.email).field("role", member.role);
  });
  return out;
}

// One string member of a JSON object body.
std::optional<std::string> body_text(const std::string& body, std::string_view key) {
  auto v = json::parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::Value* field = v->find(key);
  if (field == nullptr || !field->is_string()) return std::nullopt;
  return field->s;
}

// True when the text holds a control character (C0, DEL or C1), NUL
// included, or a line or paragraph separator, or is not UTF-8.
bool has_control(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    if (!utf8_next(s, pos, c) || c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

Result<std::string, Answer> space_name(const std::string& body) {
  auto raw = body_text(body, "name");
  if (!raw) return Err{api_error(400, kBadRequest)};
  std::string name(trim_ws(*raw));
  if (name.empty()) return Err{api_error(400, kEmptyName)};
  if (utf8_length(name) > kMaxName) return Err{api_error(400, kLongName)};
  // Controls and line breaks are refused; the rest follows the rule of
  // attachment names (characters that show nothing and a joiner that joins
  // nothing removed, NFC), and a name that shows nothing is refused.
  if (has_control(name)) return Err{api_error(400, kControlInName)};
  std::string clean(trim_ws(name_without_invisible(name)));
  if (!shows_something(clean)) return Err{api_error(400, kEmptyName)};
  return clean;
}

std::vector<int64_t> member_ids(const SpaceInfo& sp) {
  std::vector<int64_t> ids;
  for (const auto& m : sp.members) ids.push_back(m.user_id);
  return ids;
}

// Equal up to the case of ASCII letters.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Two addresses of one account, as login compares them.
bool same_address(std::string_view a, std::string_view b) {
  return same_text(a, b) || (is_valid_utf8(a) && is_valid_utf8(b) && email_identity(a) == email_identity(b));
}

bool is_member(const SpaceInfo& sp, int64_t user_id) {
  return std::any_of(sp.members.begin(), sp.members.end(), [&](const SpaceMember& m) { return m.user_id == user_id; });
}

// The space when the user belongs to it; 404 otherwise, so outsiders learn
// nothing about it.
Result<SpaceInfo, Answer> member_space(FeatureContext& ctx, const std::string& id, int64_t user_id) {
  if (!valid_id(id)) return Err{api_error(404, kSpaceNotFound)};
  auto sp = ctx.storage.space(id);
  if (!sp.ok()) return Err{internal_error(sp.error())};
  if (!*sp || !is_member(**sp, user_id)) return Err{api_error(404, kSpaceNotFound)};
  return std::move(**sp);
}

Answer list(FeatureContext& ctx, const User& user) {
  auto spaces = ctx.storage.spaces_of(user.id);
  if (!spaces.ok()) return internal_error(spaces.error());
  Answer a;
  json::write_array(a.body, *spaces, [&](std::string& o, const SpaceInfo& sp) { o += space_json(sp, user.id); });
  return a;
}

Answer create(FeatureContext& ctx, const User& user, const std::string& body) {
  auto name = space_name(body);
  if (!name.ok()) return std::move(name).error();
  const std::string id = new_id();
  auto made = ctx.storage.create_space(id, *name, user.id, now_ms(), ctx.spaces.max_owned);
  if (!made.ok()) return internal_error(made.error());
  if (!*made) {
    return api_error(409, "Zu viele Spaces: höchstens " + std::to_string(ctx.spaces.max_owned) + " pro Konto");
  }
  auto sp = ctx.storage.space(id);
  if (!sp.ok() || !*sp) return internal_error(sp.ok() ? StoreError::db("space vanished") : sp.error());
  ctx.notices.spaces({user.id});
  Answer a;
  a.status = 201;
  a.body = space_json(**sp, user.id);
  return a;
}

Answer rename(FeatureContext& ctx, const User& user, const std::string& id, const std::string& body) {
  auto sp = member_space(ctx, id, user.id);
  if (!sp.ok()) return std::move(sp).error();
  if (sp->owner_id != user.id) return api_error(403, kOwnerOnly);
  auto name = space_name(body);
  if (!name.ok()) return std::move(name).error();
  if (auto r = ctx.storage.rename_space(id, *name); !r.ok()) return internal_error(r.error());
  ctx.notices.spaces(member_ids(*sp));
  return no_content();
}

Answer remove(FeatureContext& ctx, const User& user, const std::string& id) {
  auto sp = member_space(ctx, id, user.id);
  if (!sp.ok()) return std::move(sp).error();
  if (sp->owner_id != user.id) return api_error(403, kOwnerOnly);
  auto txn = ctx.storage.begin_write();
  if (!txn.ok()) return internal_error(txn.error());
  // The space stays, marked deleted with its members, so the tombstones
  // keep reaching every member.
  StoreStatus r = tombstone_scope(**txn, space_scope(id), now_ms());
  if (r.ok()) r = (*txn)->spaces().mark_space_deleted(id, now_ms());
  if (r.ok()) r = (*txn)->commit();
  if (!r.ok()) return internal_error(r.error());
  const auto members = member_ids(*sp);
  ctx.notices.changed_users(members);
  ctx.notices.spaces(members);
  return no_content();
}

Answer add_member(FeatureContext& ctx, const User& user, const std::string& id, const std::string& body) {
  auto sp = member_space(ctx, id, user.id);
  if (!sp.ok()) return std::move(sp).error();
  if (sp->owner_id != user.id) return api_error(403, kOwnerOnly);
  // Every attempt counts, so addresses cannot be tried in bulk either.
  if (ctx.spaces.member_adds && !ctx.spaces.member_adds->allow(std::to_string(user.id), now_ms())) {
    Answer a = api_error(429, kTooManyAdds);
    a.headers.emplace_back("Retry-After", "3600");
    return a;
  }
  auto raw = body_text(body, "email");
  if (!raw) return api_error(400, kBadRequest);
  // Only an account's own address finds it, so the rules for new addresses
  // do not apply: an older account whose address they refuse is found too.
  auto email = canonical_email(*raw);
  if (!email || !is_valid_utf8(*email)) return api_error(400, kBadEmail);
  auto found = accounts_named(ctx.storage, *raw);
  if (!found.ok()) return internal_error(found.error());
  if (found->empty()) return api_error(404, kNoAccount);
  // Older accounts that one address names alike: only the exact one adds.
  if (found->size() > 1) return api_error(409, kWhichAccount);
  const int64_t uid = found->front().id;
  if (is_member(*sp, uid)) return api_error(409, kAlreadyMember);
  auto txn = ctx.storage.begin_write();
  if (!txn.ok()) return internal_error(txn.error());
  // Writes run one after the other: the space as the join finds it, after
  // what another request did to it meanwhile.
  auto now_in = (*txn)->spaces().space_user_ids(id);
  if (!now_in.ok()) return internal_error(now_in.error());
  const auto in = [&](int64_t u) { return std::find(now_in->begin(), now_in->end(), u) != now_in->end(); };
  if (!in(user.id)) return api_error(404, kSpaceNotFound);
  if (in(uid)) return api_error(409, kAlreadyMember);
  if (static_cast<int64_t>(now_in->size()) >= ctx.spaces.max_members) {
    return api_error(409, "Zu viele Mitglieder: höchstens " + std::to_string(ctx.spaces.max_members) + " pro Space");
  }
  auto joined = (*txn)->spaces().memberships(uid);
  if (!joined.ok()) return internal_error(joined.error());
  if (*joined >= ctx.spaces.max_memberships) {
    return api_error(409, "Diese Person ist schon Mitglied in zu vielen Spaces (höchstens " +
                              std::to_string(ctx.spaces.max_memberships) + ")");
  }
  reached(kJoinWrites);
  StoreStatus r = (*txn)->spaces().add_member(id, uid, "member", now_ms());
  // Everything already in the space reaches the new member, whatever their
  // last revision.
  if (r.ok()) r = reveal_scope(**txn, space_scope(id), {uid});
  if (r.ok()) r = (*txn)->commit();
  if (!r.ok()) return internal_error(r.error());
  auto after = ctx.storage.space(id);
  if (!after.ok() || !*after) return internal_error(after.ok() ? StoreError::db("space vanished") : after.error());
  ctx.notices.spaces(member_ids(**after));
  ctx.notices.changed_users({uid});
  Answer a;
  a.status = 201;
  a.body = space_json(**after, user.id);
  return a;
}

Answer remove_member(FeatureContext& ctx, const User& user, const std::string& id, const std::string& raw_email) {
  auto sp = member_space(ctx, id, user.id);
  if (!sp.ok()) return std::move(sp).error();
  const std::string email(trim_ws(raw_email));
  // The member of exactly this address, else the one it names at login.
  const SpaceMember* target = nullptr;
  for (const auto& m : sp->members) {
    if (same_text(m.email, email)) target = &m;
  }
  for (const auto& m : sp->members) {
    if (target == nullptr && same_address(m.email, email)) target = &m;
  }
  const bool self = target != nullptr && target->user_id == user.id;
  if (sp->owner_id != user.id && !self) return api_error(403, kOwnerOnly);
  if (target == nullptr) return api_error(404, kNotMember);
  if (target->user_id == sp->owner_id) return api_error(403, kOwnerStays);
  const int64_t uid = target->user_id;
  auto txn = ctx.storage.begin_write();
  if (!txn.ok()) return internal_error(txn.error());
  StoreStatus r = (*txn)->spaces().remove_member(id, uid);
  // The member's devices drop the space's records through tombstones, also
  // when they leave themselves: their other devices have not seen that yet.
  if (r.ok()) r = revoke_scope(**txn, space_scope(id), {uid});
  if (r.ok()) r = (*txn)->commit();
  if (!r.ok()) return internal_error(r.error());
  ctx.notices.spaces(member_ids(*sp));
  ctx.notices.changed_users({uid});
  return no_content();
}

}  // namespace

Answer spaces_api(FeatureContext& ctx, const User& user, std::string_view method, const std::vector<std::string>& segs,
                  const std::string& body) {
  const size_t n = segs.size();
  if (n == 2) {
    if (method == "GET") return list(ctx, user);
    if (method == "POST") return create(ctx, user, body);
    return api_error(405, kMethodNotAllowed);
  }
  if (n == 3) {
    if (method == "PATCH") return rename(ctx, user, segs[2], body);
    if (method == "DELETE") return remove(ctx, user, segs[2]);
    return api_error(405, kMethodNotAllowed);
  }
  if (n == 4 && segs[3] == "members") {
    if (method == "POST") return add_member(ctx, user, segs[2], body);
    return api_error(405, kMethodNotAllowed);
  }
  if (n == 5 && segs[3] == "members") {
    if (method == "DELETE") return remove_member(ctx, user, segs[2], segs[4]);
    return api_error(405, kMethodNotAllowed);
  }
  return api_error(404, kNotFound);
}

}  // namespace pelvarix::server
