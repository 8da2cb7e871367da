// The window shell on GTK 3 and WebKitGTK: the application with its
// single-instance hand-over, the main window and its web view, the app and
// "att" schemes, commands from the page, events to it, dialogs,
// notifications and opening files and URLs.
//
// Threads: GTK and every WebKit call on the main thread; synchronous
// commands in order on one command thread; asynchronous commands and "att"
// reads on worker pools. Workers hand their answers to the main thread and
// never wait for it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/background/background_loop.h"
#include "app/commands/call.h"
#include "app/commands/worker_pool.h"
#include "app/platform/app_context.h"
#include "app/platform/command_thread.h"
#include "app/platform/drop.h"
#include "app/platform/http_answer.h"
#include "app/platform/ipc.h"
#include "app/platform/window_state.h"
#include "app/state/app_state.h"
#include "app/state/shell_port.h"

namespace pelvarix::platform {

struct ShellOptions {
  // Lets WebKitWebDriver drive the main window (tests only).
  bool automation = false;
};

// Runs `fn` on the main thread later; never waits.
void post_to_main(std::function<void()> fn);

class GtkShell final : public state::ShellPort {
 public:
  GtkShell(AppContext context, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the application and runs its event loop; the exit status.
  int run(int argc, char** argv);

  // ShellPort, callable from any thread.
  void emit(std::string_view event, std::string payload_json) override;
  void notify(std::string_view title, std::string_view body) override;
  Result<std::filesystem::path, std::string> cache_dir() override;
  Result<void, state::OpenFailure> open_path(const std::filesystem::path& path) override;
  void run_task(std::function<void()> task) override;

 private:
  struct Pending;
  using PendingRef = std::shared_ptr<Pending>;

  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_att_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                                    guint info, guint time, gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_geometry_settled(gpointer self);
  static void on_page_flushed(GObject* source, GAsyncResult* result, gpointer self);
  static gboolean on_flush_timeout(gpointer self);
  // Closes the window once the page has sent its pending saves (or the
  // time limit is over).
  void finish_close();
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  // Setup hook: data folder, command thread (which opens the store), window.
  Result<void, std::string> setup();
  void create_window();
  void restore_geometry();
  WindowSnapshot window_snapshot();
  void window_event(WindowStateSaver::Event event);
  void focus_main_window();
  bool positions_supported() const;

  void serve_asset(WebKitURISchemeRequest* request, const char* path);
  void handle_ipc(WebKitURISchemeRequest* request, const std::string& path);
  void handle_shell_command(PendingRef pending, ShellCommand command, const std::string& name, const std::string& body);
  void show_file_dialog(PendingRef pending, const std::string& name, const DialogOptions& options, bool save);
  void open_url(PendingRef pending, const std::string& url);
  void deliver_event(const std::string& event, const std::string& payload_json);

  static PendingRef hold(WebKitURISchemeRequest* request);
  static void finish(const PendingRef& pending, HttpAnswer answer);
  static void answer_json(const PendingRef& pending, std::string json);
  static void answer_failure(const PendingRef& pending, std::string message, int status = 400);

  // Runs on the command thread before any command: opens the store, then
  // starts the background task on the main thread; when it cannot, the
  // window shows why (show_store_failure) and the program ends.
  void open_store();
  void show_store_failure(const std::string& text);

  commands::Context command_context() { return commands::Context{this, ready_.load()}; }

  AppContext context_;
  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool set_up_ = false;
  bool closing_ = false;  // the page was asked to flush its pending saves
  bool flushed_ = false;  // the window may close now
  std::filesystem::path data_dir_;
  std::pair<uint32_t, uint32_t> created_size_{1320, 840};  // physical pixels
  std::unique_ptr<WindowStateSaver> geometry_;
  guint geometry_timer_ = 0;
  EventListeners listeners_;
  DroppedFiles dropped_;  // main thread only
  std::mutex notify_mutex_;

  std::unique_ptr<state::AppState> state_;  // set on the command thread
  std::atomic<state::AppState*> ready_{nullptr};  // the state once the store is open
  std::atomic<bool> stopping_{false};
  std::unique_ptr<commands::WorkerPool> workers_;
  std::unique_ptr<commands::WorkerPool> att_workers_;
  std::unique_ptr<CommandThread> commands_;
  background::ImapMailCheck mail_;
  background::ServerSyncRound sync_{*this};
  std::unique_ptr<background::BackgroundTask> background_;
};

// The program's start: runtime check, shell, event loop.
int run(int argc, char** argv);

}  // namespace pelvarix::platform
