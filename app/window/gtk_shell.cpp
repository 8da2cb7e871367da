/*
 * Hosts the program's one window with GTK and WebKitGTK: it builds the web view, serves the app
 * scheme's assets and IPC requests and the attachment scheme, and hands commands to a command
 * thread and worker pools. Scheme requests are finished on the main loop: worker-side code calls
 * finish, which posts through post_to_main, and a held request is released there as well. Start
 * goes run() → GtkShell::run → on_activate → setup, which queues the store opening on the command
 * thread before the window exists, so the page's first commands wait behind it; ready_ then
 * publishes the opened state. Window geometry is sampled on configure and state events and saved
 * once they settle, and closing first lets the page flush its unsaved edits.
 */
#include "app/window/gtk_shell.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/request.h"
#include "app/commands/request_limits.h"
#include "app/platform/att.h"
#include "app/platform/store_start.h"
#include "app/platform/window_state.h"
#include "app/secrets/secret_service.h"
#include "app/window/bridge.h"
#include "app/window/gio_body.h"
#include "app/window/open_failure.h"
#include "app/window/runtime_check.h"
#include "core/store/data_dir.h"
#include "core/store/store.h"
#include "core/util/os_error.h"

namespace pelvarix::platform {
namespace fs = std::filesystem;

namespace {

// Writes what an exception that may not cross the main loop was; the
// callback then goes on as if it had failed.
void log_exception(const char* where) noexcept {
  // Rethrowing the active exception is how its type is recovered, so this may only be called from
  // inside a catch handler; with no exception in flight `throw;` calls std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    // The message is written to stderr only; the caller decides what answer, if any, follows.
    std::fprintf(stderr, "pelvarix: %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "pelvarix: %s: unbekannte Ausnahme\n", where);
  }
}

// These are logical GTK pixels; created_size_ and the saved state work in device pixels, so they
// are multiplied by the monitor scale where needed.
constexpr int kWidth = static_cast<int>(kDefaultWidth);
constexpr int kHeight = static_cast<int>(kDefaultHeight);
// The default minimum size, which restore_geometry may lower for a small work area.
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 560;
// How long a new window size waits for the state change that may follow it.
constexpr guint kGeometrySettleMs = 400;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards; a null
// error yields the generic text.
std::string gerror_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unbekannter Fehler";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The length that the request declares, when it declares one.
std::optional<uint64_t> declared_length(SoupMessageHeaders* headers) {
  // Only a body sent with a Content-Length counts; chunked or unknown encodings give nullopt, and
  // the body reader then has no length to check against.
  if (headers == nullptr || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH)
    return std::nullopt;
  return static_cast<uint64_t>(soup_message_headers_get_content_length(headers));
}

// One name/value entry for each header soup reports, in its order; a null header map gives an
// empty list.
commands::Headers request_headers(SoupMessageHeaders* headers) {
  commands::Headers out;
  if (headers == nullptr) return out;
  soup_message_headers_foreach(
      headers,
      [](const char* name, const char* value, gpointer data) {
        // `data` is the `out` vector passed below, so the non-capturing lambda can still fill it.
        static_cast<commands::Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

// Must run on the main thread, since it finishes the WebKit request.
void finish_now(WebKitURISchemeRequest* request, HttpAnswer answer) {
  // The body moves to the heap so the GBytes can point at its characters without a copy; the free
  // function deletes the string once the last reference to the bytes is dropped.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  // The stream takes its own reference to the bytes, so the unrefs at the end only drop this
  // function's references.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The reason phrase is left null; the status alone is set.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // The Content-Type is matched case-insensitively and also set as the response's content type,
    // while every header, including it, is copied into the header map.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// How long closing the window waits for the page's pending saves.
constexpr guint kCloseFlushLimitMs = 5000;

// Used as the completion callback of fire-and-forget page scripts: it finishes the async call so
// the result value and any error are freed, and ignores both.
void drop_js_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
}

GdkPixbuf* icon_pixbuf(std::string_view png) {
  // Returns a new reference the caller must unref, or null when the loader cannot be made or the
  // data does not decode as PNG.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  // Close must succeed too, since the loader may only finish decoding then; either failure leaves
  // pixbuf null.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The pixbuf belongs to the loader, so it gets its own reference before the loader is released
    // below.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    // A failed write still needs the loader closed before it is unreffed.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The monitors with their work areas; `start` is set to the one a window
// placed by the system appears on: the pointer's, else the primary.
std::vector<Monitor> physical_monitors(GdkDisplay* display, std::optional<size_t>& start) {
  // Every rectangle is scaled to device pixels: a monitor at logical 1920×1080 with scale 2
  // becomes 3840×2160, the unit the saved window state uses.
  std::vector<Monitor> out;
  GdkMonitor* at = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int px = 0, py = 0;
      // The pointer's position picks the monitor a system-placed window is expected to open on.
      gdk_device_get_position(pointer, nullptr, &px, &py);
      at = gdk_display_get_monitor_at_point(display, px, py);
    }
  }
  if (at == nullptr) at = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    // Null monitors are skipped, so an index into `out` can differ from GDK's monitor index;
    // `start` is therefore taken from out.size().
    if (m == nullptr) continue;
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    GdkRectangle w{};
    gdk_monitor_get_workarea(m, &w);
    // A reported scale below 1 is treated as 1 so the products stay meaningful.
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    if (m == at) start = out.size();
    out.push_back(Monitor{r.x * s, r.y * s, r.width * s, r.height * s, Area{w.x * s, w.y * s, w.width * s, w.height * s}, s});
  }
  return out;
}

}  // namespace

// May be called from any thread; the callable runs once on the default main context at default
// priority, and the destroy notify deletes it after that run or when the source is removed unrun.
void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Nothing may cross the main loop.
          log_exception("post_to_main");
        }
        // One-shot: the idle source is removed after a single call.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A scheme request held until it is answered; released on the main thread.
struct GtkShell::Pending {
  // Holds a reference taken in hold(), dropped by the PendingRef deleter.
  WebKitURISchemeRequest* request;
};

// The reference keeps the WebKit request alive while workers produce its answer; the returned
// handle is shared by every closure that may finish it.
GtkShell::PendingRef GtkShell::hold(WebKitURISchemeRequest* request) {
  g_object_ref(request);
  // The last copy of the handle may die on a worker thread, so the deleter posts the unref and the
  // delete to the main loop instead of doing them in place.
  return PendingRef(new Pending{request}, [](Pending* p) {
    post_to_main([p] {
      g_object_unref(p->request);
      delete p;
    });
  });
}

void GtkShell::finish(const PendingRef& pending, HttpAnswer answer) {
  // The lambda keeps a copy of `pending`, so the request cannot be released before finish_now has
  // answered it on the main thread.
  post_to_main([pending, answer = std::move(answer)]() mutable { finish_now(pending->request, std::move(answer)); });
}

void GtkShell::answer_json(const PendingRef& pending, std::string json) {
  // The body is expected to be JSON already; the bridge's invoke parses it and resolves with the
  // value.
  finish(pending, HttpAnswer{200, {{"Content-Type", "application/json"}}, std::move(json)});
}

void GtkShell::answer_failure(const PendingRef& pending, std::string message, int status) {
  // The message is sent as a JSON string, so the bridge's invoke parses it back to the plain
  // message and rejects with it unchanged; the status defaults to whatever the header declares.
  finish(pending, HttpAnswer{status, {{"Content-Type", "application/json"}}, json_string(message)});
}

GtkShell::GtkShell(AppContext context, ShellOptions options) : context_(context), options_(options) {}

GtkShell::~GtkShell() {
  // A full-text rebuild still running stops after its current batch.
  stopping_.store(true);
  // A pending settle timer holds `this`, so it is removed before anything goes.
  if (geometry_timer_ != 0) g_source_remove(geometry_timer_);
  // The users of the state end before it does; a writer of held rows stops
  // after its batch, and the next start goes on.
  if (state_) state_->stop_held_writes();
  // Teardown runs from users of the state to the state itself: the background task, then the
  // command thread, the worker pools, and last the state.
  background_.reset();
  commands_.reset();
  workers_.reset();
  att_workers_.reset();
  state_.reset();
  if (app_ != nullptr) g_object_unref(app_);
}

int GtkShell::run(int argc, char** argv) {
  (void)argc;
  // The application id comes from the context; the string copy provides the null terminator the C
  // call needs.
  app_ = gtk_application_new(std::string(context_.identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (app_ == nullptr) {
    std::fprintf(stderr, "Pelvarix konnte nicht gestartet werden: GtkApplication konnte nicht erzeugt werden\n");
    // 101 is the exit status this shell uses when the program cannot start.
    return 101;
  }
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // The program's own options are read before; GTK sees only the name.
  char* args[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, args);
  // Balances the notify_init done in on_startup, only when that init took place.
  if (notify_is_initted()) notify_uninit();
  return status;
}

// libnotify is set up once per process with the product name; notify() stays silent until this has
// run.
void GtkShell::on_startup(GApplication*, gpointer) { notify_init(std::string(kProductName).c_str()); }

void GtkShell::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  try {
    // A later activation, such as a second launch, only brings the existing window forward.
    if (self->set_up_) {
      self->focus_main_window();
      return;
    }
    self->set_up_ = true;
    auto r = self->setup();
    if (!r.ok()) {
      // Setup failure ends the process at once with _Exit(1), skipping destructors and atexit
      // handlers.
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

Result<void, std::string> GtkShell::setup() {
  // The system inputs are taken as they are, with the app data directory replaced by the user data
  // directory plus the app identifier.
  DataDirInputs inputs = system_data_dir_inputs();
  inputs.app_data_dir = fs::path(g_get_user_data_dir()) / kAppIdentifier;
  data_dir_ = resolve_data_dir(inputs);

  // The store opens on the command thread after the window is shown: the
  // page's commands wait behind it, and a long full-text rebuild reports its
  // progress to the page.
  workers_ = std::make_unique<commands::WorkerPool>(4);
  att_workers_ = std::make_unique<commands::WorkerPool>(2);
  commands_ = std::make_unique<CommandThread>();
  // Queued before the window exists, so it is the first job on the command thread and every
  // command submitted later runs after it.
  commands_->submit([this] { open_store(); });

  create_window();
  // restore_geometry may replace created_size_, so the saver is built after it to receive the
  // final value.
  restore_geometry();
  geometry_ = std::make_unique<WindowStateSaver>(data_dir_, created_size_);
  // The geometry handlers are connected only once the saver exists, as window_event returns early
  // without it.
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  return {};
}

void GtkShell::open_store() {
  // Runs on the command thread; `stopping_` lets a long open, such as a full-text rebuild, end
  // early when the shell is torn down.
  auto opened = open_app_state(data_dir_, *this, stopping_, std::make_unique<SecretServiceStore>());
  if (!opened.ok()) {
    // A rebuild stopped by closing the window runs again at the next start.
    if (stopping_.load()) return;
    std::fprintf(stderr, "Failed to setup app: %s\n", opened.error().c_str());
    std::fflush(stderr);
    // The dialog has to be shown on the main thread, so the failure text is built here and posted.
    post_to_main([this, text = store_failed_text(data_dir_, opened.error())] { show_store_failure(text); });
    return;
  }
  state_ = std::move(opened).value();
  // ready_ is the atomic view of the state for other threads; it stays null until the store is
  // open, which is how the attachment handler knows to answer 404.
  ready_.store(state_.get());
  post_to_main([this] {
    // Created on the main thread, and only once and only while the shell is not stopping, so a
    // late post during teardown starts nothing.
    if (!background_ && !stopping_.load())
      background_ = std::make_unique<background::BackgroundTask>(*ready_.load(), *this, mail_, sync_);
  });
}

// Without its store the program can do nothing: the window says why and
// where the data are, and the program ends when the box is closed.
void GtkShell::show_store_failure(const std::string& text) {
  // The window is the parent, so the dialog stays modal over it.
  GtkWidget* box = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(kStoreFailedCaption).c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), "Schlie\u00DFen", GTK_RESPONSE_CLOSE);
  // gtk_dialog_run spins a nested loop until the box is answered or closed.
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // The program cannot work without its store, so it exits with status 1 without running
  // destructors.
  std::_Exit(1);
}

void GtkShell::create_window() {
  // The web view's storage and cache live inside the data directory, under webview and
  // webview/cache.
  const fs::path webview_dir = data_dir_ / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", webview_dir.c_str(), "base-cache-directory", (webview_dir / "cache").c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Both schemes are made secure and CORS-enabled so pages on them get a secure context and
  // cross-scheme fetches between them work.
  for (std::string_view scheme : {kAppScheme, kAttScheme}) {
    const std::string s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  // The handlers receive `this` as user data; no destroy notify is given, since the shell outlives
  // the web context.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAttScheme).c_str(), on_att_scheme, this, nullptr);

  // Automation is only switched on by the --automation flag read in run().
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge script goes into the content manager before the view is created with it, so it is
  // present from the first load.
  install_bridge(content);
  WebKitSettings* settings = webkit_settings_new();
  // Scripts may not open windows on their own; on_create also refuses any new view.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Voice memos: microphone capture; under automation the mock devices stand in.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (options_.automation) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to the content manager and settings, so these are dropped
  // right after.
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // Runs before WebKit's own handler, which hands the page File objects
  // without their paths.
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, std::string(context_.name).c_str());
  // The default size is in logical pixels; restore_geometry may resize afterwards.
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  // Without a saved size this is the floor the window cannot shrink below.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // An icon that fails to decode leaves the window with none.
  if (GdkPixbuf* icon = icon_pixbuf(context_.icon_png)) {
    gtk_window_set_icon(window_, icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  GdkDisplay* display = gdk_display_get_default();
  // The scale comes from the primary monitor, else the first one, else 1; with scale 2 the created
  // size is twice kWidth by twice kHeight in device pixels.
  GdkMonitor* primary = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (primary == nullptr && display != nullptr) primary = gdk_display_get_monitor(display, 0);
  const int scale = primary != nullptr ? std::max(1, gdk_monitor_get_scale_factor(primary)) : 1;
  created_size_ = {static_cast<uint32_t>(kWidth * scale), static_cast<uint32_t>(kHeight * scale)};

  // Loading starts right away; the store may still be opening, and commands sent by the page wait
  // on the command thread.
  webkit_web_view_load_uri(view_, std::string(kStartUrl).c_str());
}

bool GtkShell::positions_supported() const {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return false;
#endif
  return true;
}

void GtkShell::restore_geometry() {
  // Any saved state is read from the data directory and planned against the monitors present now.
  const auto saved = load_window_state(data_dir_);
  GdkDisplay* display = gdk_display_get_default();
  std::optional<size_t> start;
  std::vector<Monitor> monitors;
  if (display != nullptr) monitors = physical_monitors(display, start);
  std::optional<std::span<const Monitor>> list;
  // Without a display the list stays empty, which the planner sees as unknown monitors rather than
  // zero monitors.
  if (display != nullptr) list = std::span<const Monitor>(monitors);
  const RestorePlan plan = plan_restore(saved, list, positions_supported(), start);

  // The plan works in device pixels; the monitor's scale converts them to GTK's logical units, and
  // without a chosen monitor the scale is 1.
  const int scale = plan.monitor ? std::max(1, monitors[*plan.monitor].scale) : 1;
  if (plan.centre) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (plan.size) {
    // A saved 2400×1600 on a scale-2 monitor becomes a 1200×800 logical resize; the max with 1
    // keeps a degenerate size positive.
    const int width = std::max<int>(1, static_cast<int>(plan.size->first) / scale);
    const int height = std::max<int>(1, static_cast<int>(plan.size->second) / scale);
    if (plan.monitor) {
      // A small work area lowers the smallest size to what fits in it.
      const Area a = work_area(monitors[*plan.monitor]);
      const int margin = static_cast<int>(kFitMargin);
      GdkGeometry hints{};
      // The minimum is the work area, in logical pixels minus a margin on each side, but never
      // below kFitMinWidth and never above the normal 900; a roomy monitor keeps 900.
      hints.min_width = std::min(kMinWidth, std::max(static_cast<int>(kFitMinWidth), a.width / scale - 2 * margin));
      hints.min_height =
          std::min(kMinHeight, std::max(static_cast<int>(kFitMinHeight), a.height / scale - 2 * margin));
      gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_resize(window_, width, height);
    // Without saved state the planned size becomes the reference size handed to the saver.
    if (!saved) created_size_ = *plan.size;
  }
  // The position is divided by the same scale as the size.
  if (plan.position) gtk_window_move(window_, plan.position->first / scale, plan.position->second / scale);
  // Maximizing after the resize leaves the restored size as the one the window returns to when
  // unmaximized.
  if (plan.maximize) gtk_window_maximize(window_);
  // The window is shown only once size, position and state are applied.
  gtk_widget_show_all(GTK_WIDGET(window_));
}

WindowSnapshot GtkShell::window_snapshot() {
  WindowSnapshot now;
  GdkWindow* gdk_window = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  // Before the window is realized there is no GdkWindow, and an empty snapshot is returned.
  if (gdk_window == nullptr) return now;
  const GdkWindowState st = gdk_window_get_state(gdk_window);
  now.maximized = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  now.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  now.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Sizes and positions are stored in device pixels, so the logical values are multiplied by the
  // widget's scale.
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  // A zero or negative size is left out rather than recorded.
  if (w > 0 && h > 0) now.size = std::pair{static_cast<uint32_t>(w * scale), static_cast<uint32_t>(h * scale)};
  // The position is only captured where positions_supported() allows it; on Wayland it stays
  // unset.
  if (positions_supported()) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    now.position = std::pair{static_cast<int32_t>(x * scale), static_cast<int32_t>(y * scale)};
  }
  return now;
}

void GtkShell::window_event(WindowStateSaver::Event event) {
  if (!geometry_) return;
  // Every event cancels the pending settle, so the save happens 400 ms after the last event of a
  // burst, such as a resize followed by a maximize.
  if (geometry_timer_ != 0) {
    g_source_remove(geometry_timer_);
    geometry_timer_ = 0;
  }
  // The saver decides from the event and snapshot whether a settle is needed; only then is a new
  // timer started.
  if (geometry_->on_event(event, window_snapshot()))
    geometry_timer_ = g_timeout_add(kGeometrySettleMs, on_geometry_settled, this);
}

gboolean GtkShell::on_geometry_settled(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Cleared first, so the destructor does not try to remove a source that is ending.
  self->geometry_timer_ = 0;
  try {
    if (self->geometry_) self->geometry_->settle(self->window_snapshot());
  } catch (...) {
    log_exception("on_geometry_settled");
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  try {
    static_cast<GtkShell*>(self)->window_event(WindowStateSaver::Event::Configure);
  } catch (...) {
    log_exception("on_configure");
  }
  // FALSE lets GTK's own handlers see the event as well.
  return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEvent* event, gpointer self) {
  // Focus and the like change the state too; only these three count.
  constexpr int kCounted = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN;
  // An event that changes none of the counted flags is ignored before any snapshot is taken.
  if ((event->window_state.changed_mask & kCounted) == 0) return FALSE;
  try {
    static_cast<GtkShell*>(self)->window_event(WindowStateSaver::Event::StateChanged);
  } catch (...) {
    log_exception("on_window_state");
  }
  return FALSE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  try {
    // The close is recorded on every delete-event, including the second one raised by
    // finish_close.
    self->window_event(WindowStateSaver::Event::Close);
  } catch (...) {
    log_exception("on_delete");
  }
  // After the flush, or with no view to flush, the delete proceeds and the window goes.
  if (self->flushed_ || self->view_ == nullptr) return FALSE;
  // A repeated close while the flush is running starts nothing new and keeps the window open.
  if (!self->closing_) {
    // Let the page send what was typed since its last save before the window goes.
    self->closing_ = true;
    // The script awaits the page's own flush hook when it has one; either the completion callback
    // or the timeout below then calls finish_close.
    webkit_web_view_call_async_javascript_function(
        self->view_, "if (typeof window.__pelvarixFlush === 'function') { await window.__pelvarixFlush(); }", -1,
        nullptr, nullptr, nullptr, nullptr, on_page_flushed, self);
    // The timeout's id is not kept; if the flush finishes first the timeout still fires, and
    // finish_close then does nothing.
    g_timeout_add(kCloseFlushLimitMs, on_flush_timeout, self);
  }
  // TRUE stops the window from closing until finish_close closes it again.
  return TRUE;
}

void GtkShell::on_page_flushed(GObject* source, GAsyncResult* result, gpointer self) {
  // A failed or thrown flush ends in the same close as a successful one.
  drop_js_result(source, result, nullptr);
  static_cast<GtkShell*>(self)->finish_close();
}

gboolean GtkShell::on_flush_timeout(gpointer self) {
  static_cast<GtkShell*>(self)->finish_close();
  return G_SOURCE_REMOVE;
}

void GtkShell::finish_close() {
  // Whichever of the flush answer and the timeout comes second finds flushed_ set and returns.
  if (flushed_ || window_ == nullptr) return;
  flushed_ = true;
  // This raises delete-event again, which now returns FALSE and lets the window close.
  gtk_window_close(window_);
}

void GtkShell::focus_main_window() {
  if (window_ == nullptr) return;
  // Deiconify first, so a minimized window is restored before it is presented.
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  // Reports version 0.1.0 to the automation session.
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Automation sessions get the existing main view rather than a new one, so tests drive the real
  // page.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

// ---- Navigation ----

// The page on the app origin may use the microphone (audio only); every
// other request falls to WebKit's default, which denies it.
gboolean GtkShell::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // Returning FALSE hands every non-media request to WebKit's default handling.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* uri = webkit_web_view_get_uri(view);
  // A view without a URI is judged with an empty page address.
  const MediaRequest asked{uri != nullptr ? std::string_view(uri) : std::string_view(),
                           webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                           webkit_user_media_permission_is_for_video_device(media) != FALSE,
                           webkit_user_media_permission_is_for_display_device(media) != FALSE};
  if (allow_media_capture(asked)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE marks the media request as decided here, whether allowed or denied.
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  // Response and other decisions return FALSE and take WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.url = uri != nullptr ? uri : "";
  request.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  request.mouse_button = webkit_navigation_action_get_mouse_button(action);
  // Alt, Meta or Super held during the click counts as one modifier flag for the decision.
  request.alt_or_meta =
      (webkit_navigation_action_get_modifiers(action) & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  const Navigation verdict = decide_navigation(request);
  if (verdict == Navigation::OpenExternally) {
    const std::string url = url_for_opener(request.url);
    // The external launch is fire-and-forget: no callback is given, so its failure is not
    // reported.
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
  } else if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Returning null refuses every request for a new web view.
GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkShell::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                     gpointer self) {
  try {
    // Only URI lists are recorded; other drop data, or none, is left to WebKit.
    gchar** uris = data != nullptr ? gtk_selection_data_get_uris(data) : nullptr;
    if (uris == nullptr) return;
    std::vector<std::string> list;
    for (gchar** u = uris; *u != nullptr; ++u) list.emplace_back(*u);
    // The URIs are copied out before the GLib array is freed.
    g_strfreev(uris);
    // The list replaces what the page can fetch once with "plugin:drop|files".
    static_cast<GtkShell*>(self)->dropped_.offer(list);
  } catch (...) {
    log_exception("on_drag_data_received");
  }
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->listeners_.clear();
}

// ---- Schemes ----

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  try {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is treated as the root.
    const std::string p = path != nullptr ? path : "/";
    if (p.starts_with(kIpcPrefix)) {
      self->handle_ipc(request, p);
    } else {
      // Anything outside the IPC prefix is looked up among the embedded assets.
      self->serve_asset(request, p.c_str());
    }
  } catch (...) {
    log_exception("on_app_scheme");
    // A thrown handler still answers, with an empty 500, so the page's request does not hang.
    finish_now(request, HttpAnswer{500, {}, {}});
  }
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request, const char* path) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A missing HTTP method is treated as GET.
  const PageAnswer answer = page_answer(context_.assets, context_.csp, method != nullptr ? method : "GET", path);
  if (answer.status != 200) {
    // Any status other than 200 is sent with no headers and an empty body.
    finish_now(request, HttpAnswer{answer.status, {}, {}});
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // Here the Content-Type is matched by exact spelling, unlike finish_now's case-insensitive
    // check.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::on_att_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  try {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The request is held before anything can fail, so each exit below answers through the same
    // handle.
    PendingRef pending = hold(request);
    state::AppState* state = self->ready_.load();
    // Until the store is open, ready_ is null and attachments answer 404.
    if (state == nullptr || !self->att_workers_) {
      finish(pending, HttpAnswer{404, {}, {}});
      return;
    }
    // The path is copied into the task, since the C string belongs to the request.
    self->att_workers_->submit([state, pending, p = std::string(path != nullptr ? path : "")] {
      HttpAnswer answer;
      try {
        answer = att_answer(*state, p);
      } catch (...) {
        log_exception("on_att_scheme");
        // Any failure while reading an attachment becomes a plain 404.
        answer = HttpAnswer{404, {}, {}};
      }
      // Called from the worker; finish posts the answer to the main thread.
      finish(pending, std::move(answer));
    });
  } catch (...) {
    log_exception("on_att_scheme");
    finish_now(request, HttpAnswer{404, {}, {}});
  }
}

// ---- Commands ----

void GtkShell::handle_ipc(WebKitURISchemeRequest* request, const std::string& path) {
  // Origin, Referer, method and the view's page URI are read here on the main thread, for the
  // sender check below.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* referer = headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  // Only requests coming from the main view count as sent by it.
  const bool from_main = view_ != nullptr && webkit_uri_scheme_request_get_web_view(request) == view_;
  PendingRef pending = hold(request);
  // A request must be a POST from an allowed sender, else it gets 403 before its name or body is
  // looked at.
  if (method == nullptr || std::strcmp(method, "POST") != 0 ||
      !ipc_sender_allowed(from_main, page != nullptr ? page : "",
                          origin != nullptr ? std::optional<std::string_view>(origin) : std::nullopt,
                          referer != nullptr ? std::optional<std::string_view>(referer) : std::nullopt)) {
    answer_failure(pending, "Forbidden", 403);
    return;
  }
  const auto name = command_from_ipc_path(path);
  if (!name) {
    // The unknown name is reported without the IPC prefix.
    answer_failure(pending, commands::unknown_command_text(path.substr(kIpcPrefix.size())), 404);
    return;
  }
  // The stream reference passes to the source, which reads the body synchronously here.
  GioBodySource source(webkit_uri_scheme_request_get_http_body(request));
  const std::optional<uint64_t> length = declared_length(headers);
  if (is_shell_command_name(*name)) {
    // Shell commands read their body with the declared length and report the reader's own status
    // on failure.
    auto read = read_request_body(*name, source, length);
    if (!read.ok()) return answer_failure(pending, read.error().message, read.error().status);
    const std::string& body = read.value();
    const auto command = allowed_shell_command(*name);
    if (command) {
      handle_shell_command(pending, *command, *name, body);
    } else if (options_.automation && *name == "plugin:event|emit") {
      // Tests raise events from a worker, as the program's services do.
      std::string event, payload = "null";
      if (auto checked = commands::check_arguments(*name, body); !checked.ok())
        return answer_failure(pending, checked.error());
      try {
        const auto args = nlohmann::json::parse(body);
        event = args.at("event").get<std::string>();
        if (args.contains("payload"))
          payload = args.at("payload").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } catch (const std::exception& e) {
        answer_failure(pending, e.what());
        return;
      }
      // The emit runs on a worker, and the page gets null without waiting for delivery.
      run_task([this, event, payload] { emit(event, payload); });
      answer_json(pending, "null");
    } else {
      // Any other plugin: command is refused with the ACL message described in the bridge.
      answer_failure(pending, not_allowed_text(*name));
    }
    return;
  }

  const char* type = headers != nullptr ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
  // The sink turns the dispatcher's answer into a 200 JSON reply or a failure reply on the held
  // request.
  auto sink = [pending](commands::Answer a) {
    if (a.ok) {
      answer_json(pending, std::move(a.body));
    } else {
      answer_failure(pending, std::move(a.body));
    }
  };
  // A bad name, size or content type is answered here with the status from the builder.
  auto built = command_request(*name, source, length, type != nullptr ? type : "", request_headers(headers));
  if (!built.ok()) return answer_failure(pending, built.error().message, built.error().status);
  commands::Request req = std::move(built).value();
  req.responder = commands::Responder(sink);
  // Without a command thread the command is dispatched inline with no state.
  if (!commands_) {
    commands::dispatch(commands::Context{this, nullptr}, std::move(req));
    return;
  }
  // The command is announced on this thread before it is queued.
  commands::announce(command_context(), req);
  // The request moves into a shared_ptr that the task owns and moves out of once, on the command
  // thread, behind the store opening.
  auto shared = std::make_shared<commands::Request>(std::move(req));
  commands_->submit([this, shared] { commands::dispatch(command_context(), std::move(*shared)); });
}

void GtkShell::handle_shell_command(PendingRef pending, ShellCommand command, const std::string& name,
                                    const std::string& body) {
  if (auto checked = commands::check_arguments(name, body); !checked.ok())
    return answer_failure(pending, checked.error());
  // An empty body is treated as the empty object.
  auto parsed = json::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!parsed.ok()) {
    answer_failure(pending, commands::invalid_args_text(name, "args", parsed.error()));
    return;
  }
  const json::Value& args = parsed.value();
  switch (command) {
    case ShellCommand::Listen: {
      auto a = read_listen_args(name, args);
      if (!a.ok()) return answer_failure(pending, a.error());
      const uint32_t id = listeners_.listen(a.value().event, a.value().handler);
      // The listener id is written as a bare JSON number, which the bridge's invoke resolves with.
      return answer_json(pending, std::to_string(id));
    }
    case ShellCommand::Unlisten: {
      auto a = read_unlisten_args(name, args);
      if (!a.ok()) return answer_failure(pending, a.error());
      // Unlisten answers null whether or not the listener existed.
      listeners_.unlisten(a.value().event, a.value().event_id);
      return answer_json(pending, "null");
    }
    case ShellCommand::DialogOpen:
    case ShellCommand::DialogSave: {
      auto o = read_dialog_options(name, args);
      if (!o.ok()) return answer_failure(pending, o.error());
      return show_file_dialog(pending, name, o.value(), command == ShellCommand::DialogSave);
    }
    case ShellCommand::DroppedFiles:
      // Answers with the files of the latest drop, taken once.
      return answer_json(pending, dropped_.take_json());
    case ShellCommand::OpenUrl: {
      auto a = read_open_url_args(name, args);
      if (!a.ok()) return answer_failure(pending, a.error());
      // A request naming a program to open with, or a URL outside the opener's scope, is refused
      // with the URL in the message.
      if (a.value().with_program || !url_in_opener_scope(a.value().url))
        return answer_failure(pending, url_refused_text(a.value().url));
      return open_url(pending, url_for_opener(a.value().url));
    }
  }
}

void GtkShell::show_file_dialog(PendingRef pending, const std::string&, const DialogOptions& o, bool save) {
  // Save wins over directory; without either the chooser opens files.
  const GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr, window_, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Multiple selection is only offered when opening; a save dialog always picks one path.
  const bool multiple = o.multiple && !save;
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // A save dialog asks before overwriting an existing file.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const FileFilter& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Each extension becomes a glob pattern for the filter.
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (o.default_path && !o.default_path->empty()) {
    const fs::path p(*o.default_path);
    std::error_code ec;
    // A directory opens the chooser there; for a save, a file path supplies the folder and the
    // proposed name; for an open, only an absolute file path is preselected, and a relative file
    // path is ignored.
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (p.is_absolute()) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  // The chooser is modal over the main window.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);

  struct Run {
    PendingRef pending;
    bool multiple;
  };
  // The held request and the multiple flag travel to the response handler in a heap record,
  // deleted by the closure's destroy notify when the handler is disconnected.
  auto* run = new Run{std::move(pending), multiple};
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* r = static_cast<Run*>(data);
        std::vector<std::string> paths;
        // Any response other than accept, including cancel, answers with an empty path list.
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* it = files; it != nullptr; it = it->next) {
            paths.emplace_back(static_cast<char*>(it->data));
            // Each filename is copied into the vector and then freed, as GTK hands them to the
            // caller.
            g_free(it->data);
          }
          g_slist_free(files);
        }
        answer_json(r->pending, dialog_answer_json(paths, r->multiple));
        // Drops the reference from gtk_file_chooser_native_new once the answer is sent.
        g_object_unref(dialog);
      }),
      run, [](gpointer data, GClosure*) { delete static_cast<Run*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkShell::open_url(PendingRef pending, const std::string& url) {
  // The handle moves to the heap, since the async callback gets only a raw pointer; the callback
  // deletes it after answering.
  auto* held = new PendingRef(std::move(pending));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<PendingRef*>(data);
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          answer_json(*p, "null");
        } else {
          // The launcher's GError message becomes the failure text.
          answer_failure(*p, gerror_text(error));
        }
        delete p;
      },
      held);
}

// ---- Events and the ShellPort ----

void GtkShell::emit(std::string_view event, std::string payload_json) {
  // May be called from any thread; delivery happens on the main thread, where the listener list
  // and the view are used.
  post_to_main([this, e = std::string(event), p = std::move(payload_json)] { deliver_event(e, p); });
}

void GtkShell::deliver_event(const std::string& event, const std::string& payload_json) {
  // Events raised after the view is gone are dropped.
  if (view_ == nullptr) return;
  for (const auto& l : listeners_.for_event(event)) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The four entries become the named arguments of the script below; payload stays a JSON
    // string, which __deliver parses.
    g_variant_dict_insert(&dict, "handler", "u", l.handler);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "id", "u", l.id);
    g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
    // One call per listener; results and errors are dropped, so a missing handler in the page
    // passes silently.
    webkit_web_view_call_async_javascript_function(
        view_, "window.__PELVARIX_BRIDGE__.__deliver(handler, event, id, payload);", -1, g_variant_dict_end(&dict),
        nullptr, nullptr, nullptr, drop_js_result, nullptr);
  }
}

void GtkShell::notify(std::string_view title, std::string_view body) {
  // The lock serialises notifications coming from several threads.
  std::lock_guard lock(notify_mutex_);
  // Before on_startup or after run() ends, notifications are silently skipped.
  if (!notify_is_initted()) return;
  const std::string t(title), b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  if (n == nullptr) return;
  GError* error = nullptr;
  notify_notification_show(n, &error);
  // A failed show is ignored.
  if (error != nullptr) g_error_free(error);
  g_object_unref(n);
}

Result<fs::path, std::string> GtkShell::cache_dir() {
  const char* base = g_get_user_cache_dir();
  // Without a user cache directory an error is returned instead of a relative path.
  if (base == nullptr || *base == '\0') return Err{std::string("Kein Cache-Ordner")};
  return fs::path(base) / kAppIdentifier;
}

Result<void, state::OpenFailure> GtkShell::open_path(const fs::path& path) {
  struct stat st {};
  // A stat first reports a missing or unreadable file with the OS error text, before any program
  // is looked for.
  if (::stat(path.c_str(), &st) != 0) return Err{os_error_text(errno)};
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) {
    g_object_unref(file);
    return {};
  }
  // The type the opener looked for a program for.
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  const char* type =
      info != nullptr ? g_file_info_get_attribute_string(info, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE) : nullptr;
  // The failure is built from the launcher's error and the file's content type, which may be null
  // when the query fails.
  state::OpenFailure failure = open_failure(error, type);
  if (info != nullptr) g_object_unref(info);
  if (error != nullptr) g_error_free(error);
  return Err{std::move(failure)};
}

void GtkShell::run_task(std::function<void()> task) {
  // Throws before setup and after the pools are torn down, instead of dropping the task.
  if (!workers_) throw std::runtime_error("keine Worker");
  workers_->submit(std::move(task));
}

// ---- Start ----

namespace {

int runtime_missing() {
  // Without a display the notice goes to stderr; either way the function answers 0.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", std::string(kRuntimeMissingText).c_str());
    return 0;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s",
                                          std::string(kRuntimeMissingText).c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(kRuntimeMissingCaption).c_str());
  const gint answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // Yes opens the runtime's package page in the default handler; the launch result is ignored.
  if (answer == GTK_RESPONSE_YES)
    g_app_info_launch_default_for_uri(std::string(kRuntimePackageUrl).c_str(), nullptr, nullptr);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    // --automation is recognised anywhere among the arguments; every other argument is ignored
    // here.
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  // The WebKit runtime is checked before GTK starts; runtime_missing does its own GTK init for its
  // dialog.
  if (!webkit_runtime_supported(webkit_get_major_version(), webkit_get_minor_version())) return runtime_missing();

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Pelvarix konnte nicht gestartet werden: keine grafische Anzeige verfügbar\n");
    return 101;
  }
  AppContext context;
  try {
    // The assets and icon are built into the program; a failure here ends it with 101.
    context = build_app_context(embedded_assets(), embedded_icon_png());
  } catch (...) {
    log_exception("build_app_context");
    std::fprintf(stderr, "Der Anwendungskontext konnte nicht erzeugt werden\n");
    return 101;
  }
  // The shell lives on this stack frame, so its destructor runs when run() returns.
  GtkShell shell(context, options);
  return shell.run(argc, argv);
}

}  // namespace pelvarix::platform
