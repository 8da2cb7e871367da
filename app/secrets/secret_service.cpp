/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls, each run under
 * with_timeout so that a call with no answer is cancelled after a bound. service_available()
 * probes the service once; when that probe fails, get and set go wholly to the meta-table
 * fallback. get asks the service first and turns to the meta table only when the service answers
 * with no entry. set writes to the service and then deletes the meta copy.
 */
#include "app/secrets/secret_service.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "app/state/app_state.h"

namespace pelvarix::platform {
namespace {

// One string attribute, "name"; the entry with a null name ends the list. get and set must use
// this same schema and attribute to find each other's items.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "de.pelvarix.Pelvarix.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// Runs fn(cancellable) and cancels it when it has not ended after `ms`.
template <class F>
auto with_timeout(int ms, F&& fn) {
  // The watchdog waits up to `ms` for `done`; if the time passes first, it cancels, and the
  // blocking call returns with an error. `done` is set under the mutex before notify, so the
  // predicate cannot miss it. The join comes before the unref, so the watchdog never touches a
  // freed cancellable.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done; })) g_cancellable_cancel(cancellable);
  });
  // fn runs on the calling thread; the watchdog thread only cancels.
  auto result = fn(cancellable);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

// Gives the fixed text alone when there is no error or no message; otherwise the message follows
// after ": ".
std::string failure_text(GError* error) {
  std::string text = "Passwortspeicher nicht verfügbar";
  if (error != nullptr && error->message != nullptr) text += std::string(": ") + error->message;
  return text;
}

// The meta key under which the fallback keeps a secret.
std::string fallback_key(std::string_view name) { return "secret." + std::string(name); }

}  // namespace

SecretServiceStore::SecretServiceStore(int probe_ms, int call_ms) : probe_ms_(probe_ms), call_ms_(call_ms) {}

bool SecretServiceStore::service_available() {
  // call_once runs the probe once, even when callers race. Its result is cached, so a store that
  // found no service keeps using the fallback for its whole life.
  std::call_once(probed_, [this] {
    available_ = with_timeout(probe_ms_, [](GCancellable* c) {
      GError* error = nullptr;
      // A lookup of the name "probe" that finds nothing returns null without an error. Only an
      // error, including the cancel after probe_ms, marks the service unavailable.
      gchar* found = secret_password_lookup_sync(schema(), c, &error, "name", "probe", nullptr);
      const bool ok = error == nullptr;
      if (found != nullptr) secret_password_free(found);
      if (error != nullptr) g_error_free(error);
      return ok;
    });
  });
  return available_;
}

Result<std::optional<std::string>, std::string> SecretServiceStore::get(state::AppState& state,
                                                                       std::string_view name) {
  if (!service_available()) return fallback_.get(state, name);
  const std::string key(name);
  auto found = with_timeout(call_ms_, [&](GCancellable* c) -> Result<std::optional<std::string>, std::string> {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), c, &error, "name", key.c_str(), nullptr);
    if (error != nullptr) {
      std::string text = failure_text(error);
      g_error_free(error);
      return Err{std::move(text)};
    }
    // Null with no error means the service has no such secret: an ok, empty result.
    if (secret == nullptr) return std::optional<std::string>{};
    std::optional<std::string> out(secret);
    secret_password_free(secret);
    return out;
  });
  // An error is returned as it is, without trying the fallback. Only an ok empty answer goes on to
  // the meta table.
  if (!found.ok() || found.value()) return found;
  // A secret kept before the service was reachable.
  return fallback_.get(state, name);
}

Result<void, std::string> SecretServiceStore::set(state::AppState& state, std::string_view name,
                                                  std::string_view secret) {
  if (!service_available()) return fallback_.set(state, name, secret);
  const std::string key(name);
  const std::string value(secret);
  const std::string label = "Pelvarix: " + key;
  auto stored = with_timeout(call_ms_, [&](GCancellable* c) -> Result<void, std::string> {
    GError* error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, &error, "name",
                               key.c_str(), nullptr);
    if (error != nullptr) {
      std::string text = failure_text(error);
      g_error_free(error);
      return Err{std::move(text)};
    }
    return {};
  });
  // A failed store keeps the meta copy, so get still finds the old secret there.
  if (!stored.ok()) return stored;
  // No copy stays in the database once the service holds the secret.
  state.with_store([&](Store& store) { (void)store.meta_delete(fallback_key(name)); });
  // The delete's result is dropped, so set still succeeds once the service holds the secret.
  // fallback_key has the same "secret.<name>" form as the meta store's key, so it removes the very
  // row get would fall back to.
  return {};
}

}  // namespace pelvarix::platform
