/*
 * Shows a page in a GTK window with a WebKit view, serves its files from the application folder
 * and answers the calls it posts. The window is built on the GTK main thread; other threads then
 * reach the widgets through on_main and, where they need a result, wait on a shared Pending. A
 * page call goes the other way: it arrives on the main thread, is handled on its own thread and
 * sends its reply back through on_main. Destroying the window sets closed_, wakes the waiters,
 * runs the closed handlers and ends the main loop.
 */
#include "platform/webview/web_window.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/desktop/dialogs.hpp"
#include "platform/threads.hpp"

namespace trv::platform {

namespace {

// Page calls still being handled, over every window.
std::mutex calls_mutex;
std::condition_variable calls_cv;
// Guarded by calls_mutex. It goes up before a call's thread starts and down once its reply is
// queued, or at once when the thread cannot start.
int calls_running = 0;

void call_ended() {
  std::lock_guard lock(calls_mutex);
  --calls_running;
  calls_cv.notify_all();
}

// Runs `fn` on the GTK main thread, always later (never inside the caller).
void on_main(std::function<void()> fn) {
  // GLib carries only a plain pointer, so the function moves to the heap; the destroy notifier
  // below deletes it once the source is removed.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the source run once; any other value would have GLib call the function again and
        // again.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The context has an owner only while some thread is running or holding it, so before the main
// loop starts the first test can fail on the main thread too; on_gui_thread is asked then.
bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()) || on_gui_thread(); }

// One answer that a caller off the main thread waits for.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  // Tells an answer that has arrived from the default `value`, so an empty or false answer still
  // counts as one.
  bool done = false;
  T value{};
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
  // The predicate covers an answer set before the wait began as well as spurious wake-ups. On a
  // timeout `out` stays untouched.
  bool wait(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) return false;
    out = value;
    return true;
  }
};

std::string read_whole(const std::filesystem::path& file, bool& ok) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  // An unopened file leaves the stream failed without end-of-file, so ok becomes false. An empty
  // file sets the fail bit on `out`, not on `in`, and counts as read, with an empty body.
  ok = static_cast<bool>(in) || in.eof();
  return out.str();
}

// The object must be owned by a shared_ptr, since its methods call shared_from_this to keep it
// alive inside queued jobs. The widget pointers are used on the main thread alone; state_mutex_
// guards the load state, the page failure and both handler lists.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(const WebWindowOptions& options, PageCallHandler handler)
      : options_(options), handler_(std::move(handler)) {}

  void build();

  void push_script(std::string script) override {
    auto self = shared_from_this();
    on_main([self, script = std::move(script)] {
      // closed() clears view_ on this same thread, so a test made here, and not in the caller,
      // still holds when view_ is used on the next line.
      if (self->closed_) return;
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }

  EvalResult evaluate(std::string script, std::chrono::milliseconds timeout) override {
    // Waiting here would block the very loop that has to run the queued job and deliver its
    // result, so the call could only time out.
    if (is_main_thread()) return {false, "", "evaluate called on the GTK main thread"};
    // Shared by the caller and the queued job: after a timeout the caller is gone, and the late
    // answer still needs a live object to land in.
    auto pending = std::make_shared<Pending<EvalResult>>();
    auto self = shared_from_this();
    on_main([self, pending, script = std::move(script)] {
      if (self->closed_) return pending->set({false, "", "window closed"});
      // The C callback takes one raw pointer, so a heap copy of the shared_ptr carries the
      // ownership across; the unique_ptr in the callback frees it on every way out.
      auto* hold = new std::shared_ptr<Pending<EvalResult>>(pending);
      webkit_web_view_evaluate_javascript(
          self->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending<EvalResult>>> p(static_cast<std::shared_ptr<Pending<EvalResult>>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              std::string message = error != nullptr ? error->message : "evaluation failed";
              if (error != nullptr) g_error_free(error);
              (*p)->set({false, "", message});
              return;
            }
            std::string json = "null";
            // undefined has no JSON form, so a script such as `void 0` succeeds with the text
            // "null", the same as one that gives null.
            if (!jsc_value_is_undefined(value)) {
              char* text = jsc_value_to_json(value, 0);
              if (text != nullptr) {
                json = text;
                g_free(text);
              }
            }
            g_object_unref(value);
            (*p)->set({true, json, ""});
          },
          hold);
    });
    EvalResult out;
    if (!pending->wait(timeout, out)) return {false, "", "evaluation timed out"};
    return out;
  }

  std::optional<std::filesystem::path> file_dialog(const FileDialogRequest& request) override {
    auto pending = std::make_shared<Pending<std::optional<std::filesystem::path>>>();
    auto self = shared_from_this();
    // The request is captured by value because the job may still be queued, or its dialog still
    // open, after a caller on another thread has returned on a closed window.
    auto run = [self, pending, request] {
      if (self->closed_) return pending->set(std::nullopt);
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          request.title.empty() ? nullptr : request.title.c_str(), GTK_WINDOW(self->window_), request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
          nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      for (const FileType& type : request.file_types) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, type.label.c_str());
        for (const std::string& pattern : type.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      if (!request.directory.empty()) gtk_file_chooser_set_current_folder(chooser, request.directory.c_str());
      if (request.save && !request.save_filename.empty()) {
        gtk_file_chooser_set_current_name(chooser, request.save_filename.c_str());
      }
      std::optional<std::filesystem::path> chosen;
      // Runs a nested main loop until the dialog is answered, so other queued jobs and window
      // events are still handled meanwhile. Cancelling leaves `chosen` empty.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* name = gtk_file_chooser_get_filename(chooser);
        if (name != nullptr && *name != '\0') chosen = std::filesystem::path(name);
        g_free(name);
      }
      g_object_unref(dialog);
      pending->set(chosen);
    };
    // On the main thread the job must run in place: queued, it could not start while this thread
    // sits in the wait below. Once run() returns the answer is set, so the first wait ends at
    // once.
    if (is_main_thread()) {
      run();
    } else {
      on_main(run);
    }
    std::optional<std::filesystem::path> out;
    // A dialog waits for the person; it ends with the window at the latest.
    while (!pending->wait(std::chrono::milliseconds(200), out)) {
      if (closed_) return std::nullopt;
    }
    return out;
  }

  bool wait_loaded(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_mutex_);
    // Closing wakes the wait too, so a window that goes away before its page has loaded does not
    // hold the caller for the whole timeout.
    loaded_cv_.wait_for(lock, timeout, [&] { return loaded_ || closed_; });
    return loaded_;
  }

  bool is_closed() const override { return closed_; }

  std::optional<std::string> page_failure() const override {
    std::lock_guard lock(state_mutex_);
    return page_failure_;
  }

  bool on_closed(std::function<void()> handler) override {
    if (!handler) return false;
    std::lock_guard lock(state_mutex_);
    // closed() sets closed_ and takes the list under this same lock. A handler is therefore either
    // in the list in time to be run, or refused here with false; it is not accepted and then
    // forgotten.
    if (closed_) return false;
    closed_handlers_.push_back(std::move(handler));
    return true;
  }

  bool on_close_request(std::function<bool()> handler) override {
    if (!handler) return false;
    std::lock_guard lock(state_mutex_);
    if (closed_) return false;
    close_handlers_.push_back(std::move(handler));
    return true;
  }

  void request_close() override {
    auto self = shared_from_this();
    on_main([self] {
      // gtk_window_close raises delete-event, so the close handlers are asked first and may keep
      // the window open; destroy() below skips that question.
      if (!self->closed_ && self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
    });
  }

  void destroy() override {
    auto self = shared_from_this();
    on_main([self] {
      if (!self->closed_ && self->window_ != nullptr) gtk_widget_destroy(self->window_);
    });
  }

  bool screenshot(const std::filesystem::path& png, std::chrono::milliseconds timeout) override {
    if (is_main_thread()) return false;
    auto pending = std::make_shared<Pending<bool>>();
    auto self = shared_from_this();
    const std::string target = png.string();
    on_main([self, pending, target] {
      if (self->closed_) return pending->set(false);
      // Carries both the answer slot and the file name through the single callback pointer. The
      // callback owns it and deletes it on success and failure alike.
      struct Hold {
        std::shared_ptr<Pending<bool>> pending;
        std::string target;
      };
      webkit_web_view_get_snapshot(
          self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Hold> hold(static_cast<Hold*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface == nullptr) {
              if (error != nullptr) g_error_free(error);
              return hold->pending->set(false);
            }
            const bool ok = cairo_surface_write_to_png(surface, hold->target.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
            hold->pending->set(ok);
          },
          new Hold{pending, target});
    });
    bool ok = false;
    // False stands for a timeout, a closed window, a failed snapshot and a PNG that could not be
    // written; the caller cannot tell them apart.
    return pending->wait(timeout, ok) && ok;
  }

 private:
  static void on_uri_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

  void serve(WebKitURISchemeRequest* request);
  void call(JSCValue* value, WebKitScriptMessageReply* reply);
  void closed();

  WebWindowOptions options_;
  PageCallHandler handler_;
  GtkWidget* window_ = nullptr;   // main thread only
  WebKitWebView* view_ = nullptr;  // main thread only
  // Set under state_mutex_ so that waiters and handler registration see it in order, and atomic so
  // that is_closed and the queued jobs can read it without the lock.
  std::atomic<bool> closed_{false};
  mutable std::mutex state_mutex_;
  std::condition_variable loaded_cv_;
  bool loaded_ = false;
  std::optional<std::string> page_failure_;
  std::vector<std::function<void()>> closed_handlers_;
  std::vector<std::function<bool()>> close_handlers_;
  // Keeps the window alive while GTK holds pointers to it.
  std::shared_ptr<WebWindow> self_;
};

// Must run after the object is in a shared_ptr, so create_web_window calls it and the constructor
// does not. The signal handlers get a bare `this`; self_ keeps that pointer valid until closed()
// lets go of it.
void WebWindow::build() {
  self_ = shared_from_this();
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Our scheme is a secure origin whose files may load each other as modules.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &WebWindow::on_uri_request, this, nullptr);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(PAGE_HANDLER);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&WebWindow::on_message), this);

  // The context and the content manager can be set only while the view is constructed. The view
  // takes its own references, so the two held here are dropped right after.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Any non-empty value of the variable sends the page's console messages to standard output.
  if (const char* console = g_getenv("TRV_WEB_CONSOLE"); console != nullptr && *console != '\0') {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&WebWindow::on_load_failed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  // The mask tells GTK which fields to read; with GDK_HINT_MIN_SIZE alone the zeroed maximum and
  // increment fields are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!options_.icon.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(window_), options_.icon.c_str(), nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Both signals are connected before the load starts, so a page that fails early finds the
  // closing path in place.
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);

  const std::string uri = std::string(PAGE_ORIGIN) + options_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
  // Realizing creates the window's resources without putting it on screen, and the view is marked
  // visible inside it, so the page can load in a window nobody sees.
  if (options_.hidden) {
    gtk_widget_realize(window_);
    gtk_widget_show(GTK_WIDGET(view_));
  } else {
    gtk_widget_show_all(window_);
  }
}

void WebWindow::on_uri_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<WebWindow*>(data)->serve(request);
}

void WebWindow::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::filesystem::path file;
  if (uri.starts_with(PAGE_ORIGIN) && path != nullptr) file = page_file(options_.app_dir, path);
  bool ok = !file.empty();
  // read_whole writes to `ok` as well, so a file that was found but cannot be read takes the same
  // error branch as a missing one.
  std::string body = ok ? read_whole(file, ok) : std::string();
  if (!ok) {
    GError* error = g_error_new(g_quark_from_static_string("trv-page"), 404, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the stream can be read after this function has returned and
  // `body` is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(page_mime_type(file)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace the response's own, its type included.
  soup_message_headers_append(headers, "Content-Type", std::string(page_mime_type(file)).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(PAGE_CSP).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes over `headers`, so they are not released below with the other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  // Covers links and scripts that ask for another window; TRUE tells WebKit the decision has been
  // made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !std::string_view(uri).starts_with(PAGE_ORIGIN)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<WebWindow*>(data);
  std::lock_guard lock(self->state_mutex_);
  self->loaded_ = true;
  self->loaded_cv_.notify_all();
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const std::string page = std::string(PAGE_ORIGIN) + self->options_.page;
  // A load given up on purpose (a refused navigation) is no failure of the page.
  if (uri == nullptr || page != uri || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  {
    std::lock_guard lock(self->state_mutex_);
    // Recorded before destroy() is queued, so a caller that sees the window closed because of this
    // can already read the reason from page_failure().
    self->page_failure_ = page + ": " + (error != nullptr ? error->message : "the page could not be loaded");
  }
  // A window without its page is of no use: it closes, instead of showing
  // the engine's own error page.
  self->destroy();
  // Stops WebKit's default handler, which would load its error page into the view.
  return TRUE;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  static_cast<WebWindow*>(data)->call(value, reply);
  return TRUE;
}

void WebWindow::call(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The page sends its call as JSON text; any other value names no operation.
  std::string message = "null";
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text != nullptr) message = text;
    g_free(text);
  }
  JSCContext* context = jsc_value_get_context(value);
  // The context and the reply are only borrowed from the signal, so each gets a reference that
  // lasts until the queued reply job releases it.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  auto self = shared_from_this();
  {
    std::lock_guard lock(calls_mutex);
    // Counted before the thread starts; counting inside the thread would let wait_page_calls see
    // zero while a call is just about to begin.
    ++calls_running;
  }
  std::thread handler;
  try {
    handler = platform::start_named_thread("trv-call", [self, message = std::move(message), context, reply] {
      // A handler that fails still answers the page (its promise rejects at
      // once); the failure then ends in the thread wrapper's hook.
      std::string answer;
      std::exception_ptr failure;
      try {
        answer = self->handler_(message);
      } catch (...) {
        failure = std::current_exception();
      }
      // The reply and its JavaScript value belong to the main thread, so the handler's thread only
      // queues the answer. With the window closed nothing is sent, but both references are still
      // released there.
      on_main([self, answer = std::move(answer), failed = failure != nullptr, context, reply] {
        if (!self->closed_ && failed) {
          webkit_script_message_reply_return_error_message(reply, "the page call failed");
        } else if (!self->closed_) {
          // The answer goes back as its JSON text, which keeps its key order.
          JSCValue* result = jsc_value_new_string(context, answer.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
      // Comes after the reply is queued, so a zero count means that no reply is still to be handed
      // to the main loop; it does not mean that the loop has sent it.
      call_ended();
      if (failure) std::rethrow_exception(failure);
    });
  } catch (...) {
    // The thread's own call_ended will not run when the start fails, and without this one the
    // count would stay above zero and wait_page_calls would time out each time.
    call_ended();
    throw;
  }
  handler.detach();
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) { static_cast<WebWindow*>(data)->closed(); }

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  std::vector<std::function<bool()>> handlers;
  {
    std::lock_guard lock(self->state_mutex_);
    // Copied so that the handlers run without the lock; one that calls on_close_request or
    // page_failure would otherwise block on state_mutex_.
    handlers = self->close_handlers_;
  }
  bool keep = false;
  for (auto& handler : handlers) {
    // A handler that fails lets the window close: a window is never stuck open.
    try {
      // handler() stands first, so each handler is asked even after one has refused. With answers
      // false, true, `keep` goes true and stays true, and the window remains open.
      keep = !handler() || keep;
    } catch (...) {
    }
  }
  return keep ? TRUE : FALSE;
}

void WebWindow::closed() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(state_mutex_);
    closed_ = true;
    // Taken out under the lock and run after it is released, so a handler may call back into the
    // window.
    handlers = std::move(closed_handlers_);
    loaded_cv_.notify_all();
  }
  // Cleared before the handlers run; jobs queued earlier test closed_ first and do not reach these
  // pointers.
  window_ = nullptr;
  view_ = nullptr;
  for (auto& handler : handlers) {
    try {
      handler();
    } catch (...) {
    }
  }
  gtk_main_quit();
  // GTK holds no pointer to this object any more.
  on_main([self = std::move(self_)] {});
}

}  // namespace

// Builds a relative path from the checked parts, resolves links on both sides and then compares
// the results. "/web//index.html" gives web/index.html, as empty parts are skipped.
std::filesystem::path page_file(const std::filesystem::path& app_dir, std::string_view uri_path) {
  std::filesystem::path rel;
  std::string_view rest = uri_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Without another slash this was the last part, and the empty rest ends the loop; slash + 1
    // would wrap to 0 on npos and start over.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    // No way up, no hidden files, no escapes or separators of other kinds.
    if (part.front() == '.' || part.find('%') != std::string_view::npos || part.find('\\') != std::string_view::npos) {
      return {};
    }
    rel /= std::string(part);
  }
  if (rel.empty()) return {};
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(app_dir, ec);
  if (ec) return {};
  // canonical fails on a path that does not exist, so a missing file ends here with an empty
  // result.
  const std::filesystem::path file = std::filesystem::canonical(base / rel, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return {};
  // Links may not lead out of the application folder.
  const auto [end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (end != base.end()) return {};
  return file;
}

std::string_view page_mime_type(const std::filesystem::path& file) {
  // The comparison is case-sensitive, so "A.PNG" gets the general binary type; with nosniff set by
  // serve(), the engine does not guess a better one.
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

std::shared_ptr<Window> create_web_window(const WebWindowOptions& options, PageCallHandler handler) {
  auto window = std::make_shared<WebWindow>(options, std::move(handler));
  window->build();
  return window;
}

void run_main_loop() { gtk_main(); }

bool wait_page_calls(std::chrono::milliseconds limit) {
  std::unique_lock lock(calls_mutex);
  // A call that starts after this returns is not covered, so true holds for the moment of the
  // check. On a timeout the handlers keep running.
  return calls_cv.wait_for(lock, limit, [] { return calls_running == 0; });
}

}  // namespace trv::platform
