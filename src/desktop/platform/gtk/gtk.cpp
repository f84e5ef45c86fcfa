/*
 * Shows the web front end in GTK windows holding WebKit views, with an indicator tray, a reopen
 * dialog, a portal screenshot request and a text command interface. Window and tray operations
 * asked for on other threads are handed to the GTK main thread and waited for. Pages load through
 * the velkor scheme; their calls come in as script messages, are parsed, run the bound handler on
 * a separate thread and are answered from the main thread. NewApp has to succeed first, since it
 * initialises GTK and records which thread is the main one.
 */
#include "desktop/platform/gtk/gtk.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/exceptions/exceptions.h"
#include "desktop/platform/assets.h"
#include "desktop/platform/bridge.h"

namespace velkor::desktop::platform::gtk {

namespace ex = common::exceptions;
namespace fs = std::filesystem;

namespace {

// Work for the GTK main thread.
gboolean RunIdle(gpointer data) {
  // Post allocated this function, and ownership passes to the idle callback, which frees it after
  // the single run.
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  // Removing the source is essential: a repeat would call the function just deleted.
  return G_SOURCE_REMOVE;
}
// Set by GtkApp::Init and GtkPrompt::Show to their calling thread. Sync and OnUIThread compare
// against it to choose between running directly and queueing.
std::thread::id ui_thread;
// Returns at once; the work runs when a main loop next gets to its idle sources, so nothing
// happens while no loop is running.
void Post(std::function<void()> fn) { g_idle_add(RunIdle, new std::function<void()>(std::move(fn))); }
// Runs fn on the main thread and waits for it.
template <class F>
auto Sync(F fn) -> decltype(fn()) {
  // Queueing from the main thread and then waiting would block the very loop that has to run the
  // work, so such calls run inline.
  if (std::this_thread::get_id() == ui_thread) return fn();
  using R = decltype(fn());
  // A packaged_task can't be copied but std::function requires it, hence the shared pointer.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto done = task->get_future();
  Post([task] { (*task)(); });
  // Blocks until the main loop has run the task, which is why callers may capture locals by
  // reference. A caller must not hold a lock that main-thread work needs, or both sides wait for
  // each other.
  return done.get();
}

// Scales 0..255 to 0..1: 255 becomes 1.0 and 51 becomes 0.2.
GdkRGBA Colour(RGBA c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

class GtkApp;

// A window shared between the app's map and its callers. When GTK destroys the widget, OnDestroy
// nulls window_ and view_, so operations on an object somebody still holds do nothing.
class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkApp* app, uint32_t id, WindowOptions options) : app_(app), id_(id), options_(std::move(options)) {}
  void Build(WebKitWebContext* ctx);

  uint32_t ID() const override { return id_; }
  std::string Name() const override { return options_.name; }
  void Show() override {
    Sync([this] {
      if (!window_) return;
      // show_all also reveals the web view inside; present then raises the window, including one
      // that was already visible.
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Hide() override {
    Sync([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void Focus() override {
    Sync([this] {
      if (window_) gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Restore() override {
    Sync([this] {
      if (!window_) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_unmaximize(GTK_WINDOW(window_));
    });
  }
  void Close() override {
    Sync([this] {
      // Behaves like the title bar's close button: GTK raises delete-event and OnDelete asks the
      // closing handler. Returning from here means the close was requested, not that the window is
      // gone.
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }
  bool IsVisible() override {
    return Sync([this] { return window_ && gtk_widget_get_visible(window_); });
  }
  void SetAlwaysOnTop(bool on) override {
    Sync([this, on] {
      if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    });
  }
  void SetBackground(RGBA colour) override {
    Sync([this, colour] {
      if (!view_) return;
      GdkRGBA c = Colour(colour);
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &c);
    });
  }
  void SetEvents(WindowEvents events) override {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
  }
  void Minimise() override {
    Sync([this] {
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    });
  }
  void ToggleMaximise() override {
    Sync([this] {
      if (!window_) return;
      if (gtk_window_is_maximized(GTK_WINDOW(window_)))
        gtk_window_unmaximize(GTK_WINDOW(window_));
      else
        gtk_window_maximize(GTK_WINDOW(window_));
    });
  }
  bool IsMaximised() override {
    return Sync([this] { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); });
  }
  // The page asks on a button press in its title bar: the window manager
  // moves the window with the pointer until the button is released.
  void StartDrag() override {
    Sync([this] {
      if (!window_) return;
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      int x = 0, y = 0;
      // The request arrives as a script message and not as a GDK event, so there is no event to
      // take coordinates from. They are read from the pointer in screen coordinates, and button 1
      // is taken to be the one held.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    });
  }
  // Hands out a copy so that handlers run without mu_ held; a handler may then call SetEvents
  // without deadlocking.
  WindowEvents Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Alive() const { return window_ != nullptr; }
  // The script's result as text (main thread; waits at most 5 s).
  std::string EvaluateWait(const std::string& script) {
    // Shared because the caller can give up after 5 s while the script is still running; the late
    // callback then still has a valid promise to fill.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    Post([this, script, done] {
      if (!view_) return done->set_value("error no view");
      // The C callback takes just a raw pointer, so a heap copy of the shared pointer travels
      // through it and is deleted there.
      auto* hold = new std::shared_ptr<std::promise<std::string>>(done);
      webkit_web_view_evaluate_javascript(
          WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* view, GAsyncResult* r, gpointer data) {
            auto* p = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), r, &err);
            std::string out;
            if (v) {
              gchar* t = jsc_value_to_string(v);
              out = t ? t : "";
              g_free(t);
              g_object_unref(v);
            } else {
              // A failed script, for example one that throws, yields no value. Failures share the
              // text channel with results and are marked by the leading "error ".
              out = std::string("error ") + (err ? err->message : "unknown");
              if (err) g_error_free(err);
            }
            (*p)->set_value(out);
            delete p;
          },
          hold);
    });
    // Call this from another thread: on the main thread the wait would hold up the loop that runs
    // the script and end in the timeout.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "error timed out";
    return result.get();
  }
  // Discards the script's result and errors. Emit calls it on the main thread.
  void Evaluate(const std::string& script) {
    if (view_) webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Signal handlers (main thread).
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);

 private:
  // Not owned: the app must outlive its windows, as OnDestroy and OnMessage go through this
  // pointer.
  GtkApp* app_;
  const uint32_t id_;
  const WindowOptions options_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  // The last state reported, so that OnState can tell a real change from other window-state
  // events.
  bool maximised_ = false;
  // Guards events_, which may be replaced on one thread while a signal handler copies it on
  // another.
  std::mutex mu_;
  WindowEvents events_;
};

class GtkTray final : public Tray {
 public:
  explicit GtkTray(TrayOptions options) : options_(std::move(options)) {}
  void Build(const std::string& icon_dir);
  // The labels of the menu as the indicator holds it.
  std::vector<std::string> Labels() override {
    return Sync([this] {
      std::vector<std::string> out;
      GtkMenu* menu = indicator_ ? app_indicator_get_menu(indicator_) : nullptr;
      if (!menu) return out;
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      for (GList* l = children; l; l = l->next) {
        // Entries without a label are left out of the result.
        if (const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) out.emplace_back(label);
      }
      g_list_free(children);
      return out;
    });
  }
  void Remove() override {
    Sync([this] {
      // Passive hides the indicator but keeps it and its menu, so Labels still answers afterwards.
      if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    });
  }
  // The menu entry's activation, as a click on it does.
  bool Choose(const std::string& label) {
    // Gives false for an unknown label. Otherwise the entry's action has run on the main thread by
    // the time this returns.
    return Sync([&] {
      auto it = items_.find(label);
      if (it == items_.end()) return false;
      gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
      return true;
    });
  }

 private:
  static void OnActivate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<MenuItem*>(data);
    if (item->action) item->action();
  }
  // Build gives the menu signals pointers to elements of options_.menu, so that vector must not be
  // resized or replaced afterwards.
  TrayOptions options_;
  AppIndicator* indicator_ = nullptr;
  // Borrowed widgets, owned by the menu. With equal labels the later entry takes the key.
  std::map<std::string, GtkWidget*> items_;
};

class GtkApp final : public App {
 public:
  GtkApp(AppOptions app, GtkOptions options) : app_(std::move(app)), options_(std::move(options)) {}
  Error Init();

  std::shared_ptr<Window> NewWindow(const WindowOptions& options) override {
    // Lookup and creation run as one piece of main-thread work, so two threads asking for the same
    // name can't both create it.
    return Sync([&]() -> std::shared_ptr<Window> {
      // An existing window is returned as it is; the new options are not applied to it.
      if (auto w = Find(options.name)) return w;
      auto w = std::make_shared<GtkWin>(this, next_id_++, options);
      w->Build(context_);
      // Locked this late because Find takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      windows_[options.name] = w;
      return w;
    });
  }
  std::shared_ptr<Window> GetWindow(std::string_view name) override { return Find(name); }
  std::shared_ptr<GtkWin> Find(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(name));
    // A window whose widget is gone counts as absent, so its name can be used again.
    if (it == windows_.end() || !it->second->Alive()) return nullptr;
    return it->second;
  }
  void Forget(const std::string& name) {
    std::lock_guard lock(mu_);
    windows_.erase(name);
  }
  std::shared_ptr<Tray> NewTray(TrayOptions options) override {
    auto t = std::make_shared<GtkTray>(std::move(options));
    Sync([&] { t->Build(options_.data_dir + "/icons"); });
    std::lock_guard lock(mu_);
    // Remembers the latest tray for Control's "tray" command and shares ownership of it.
    tray_ = t;
    return t;
  }
  std::shared_ptr<GtkTray> LastTray() {
    std::lock_guard lock(mu_);
    return tray_;
  }
  void Emit(std::string_view name, std::string_view json) override {
    // The name is quoted, but json goes into the script unchanged and must be valid JSON text.
    // Emit("tick", "") gives window.__velkorEvent && window.__velkorEvent("tick",null); the test
    // in front skips pages where the function isn't defined.
    std::string script = "window.__velkorEvent && window.__velkorEvent(" + std::string(EventName(name)) + "," +
                         (json.empty() ? std::string("null") : std::string(json)) + ")";
    Post([this, script] {
      // The list is copied under the lock and the scripts are started after it is released, so
      // evaluation never runs with mu_ held.
      std::vector<std::shared_ptr<GtkWin>> all;
      {
        std::lock_guard lock(mu_);
        for (auto& [n, w] : windows_) all.push_back(w);
      }
      for (auto& w : all) w->Evaluate(script);
    });
  }
  void OnUIThread(std::function<void()> fn) override {
    // Unlike Sync, a call from another thread doesn't wait for fn to finish.
    if (std::this_thread::get_id() == ui_thread) return fn();
    Post(std::move(fn));
  }
  int Run() override {
    // Queued ahead of gtk_main, so the handler runs once the loop is going.
    if (app_.started) Post(app_.started);
    gtk_main();
    return 0;
  }
  void Quit() override {
    // The question is asked on the calling thread, before anything is queued. Without a handler
    // the answer counts as yes.
    if (app_.should_quit && !app_.should_quit()) return;
    OnUIThread([] { gtk_main_quit(); });
  }
  void Destroy() override {
    OnUIThread([] { gtk_main_quit(); });
  }
  const AppOptions& Options() const { return app_; }
  WebKitWebContext* Context() { return context_; }

 private:
  static std::string EventName(std::string_view name) {
    std::string out;
    json_quote(out, name);
    return out;
  }
  // Puts a backslash before quotes and backslashes and drops characters below 0x20, which may not
  // stand raw in a JSON string: a"b becomes "a\"b".
  static void json_quote(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) < 0x20) continue;
      out += c;
    }
    out += '"';
  }
  static void OnScheme(WebKitURISchemeRequest* request, gpointer);
  static void OnTheme(GObject*, GParamSpec*, gpointer self);

  const AppOptions app_;
  // Not const because Init fills in an empty data_dir.
  GtkOptions options_;
  WebKitWebContext* context_ = nullptr;
  // Guards windows_ and tray_.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkWin>> windows_;
  std::shared_ptr<GtkTray> tray_;
  // Needs no lock: NewWindow alone uses it, inside Sync.
  uint32_t next_id_ = 1;
};

void GtkApp::OnScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path ? path : "/";
  std::optional<Asset> asset;
  std::string body;
  if (p == "/velkor-runtime.js") {
    body = RuntimeScript();
    asset = Asset{body, "text/javascript"};
  } else {
    asset = FindAsset(p);
  }
  if (!asset) {
    GError* err = g_error_new_literal(g_quark_from_static_string("velkor"), 404, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::string data(asset->data);
  gsize n = data.size();
  // WebKit reads the stream after this function has returned, so the stream gets its own heap copy
  // and frees it with g_free.
  gpointer copy = g_memdup2(data.data(), n);
  GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(n), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(n), asset->mime.c_str());
  // The request holds its own reference to the stream; this releases ours.
  g_object_unref(stream);
}

void GtkApp::OnTheme(GObject*, GParamSpec*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  gchar* theme = nullptr;
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &prefer_dark,
               nullptr);
  // Either sign is enough: the explicit preference, or a theme name such as "Adwaita-dark".
  bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  if (app->app_.theme_changed) app->app_.theme_changed(dark);
}

Error GtkApp::Init() {
  if (!gtk_init_check(nullptr, nullptr)) return ex::New("gtk: cannot open the display");
  // The calling thread becomes the main thread here, so Run has to be called on the same one.
  ui_thread = std::this_thread::get_id();
  if (options_.data_dir.empty()) {
    const char* data = g_get_user_data_dir();
    // With the usual XDG default this gives ~/.local/share/velkor/webview.
    options_.data_dir = std::string(data ? data : "/tmp") + "/velkor/webview";
  }
  std::error_code ec;
  fs::create_directories(options_.data_dir, ec);
  // A directory that already exists is not an error; ec is set when it couldn't be created.
  if (ec) return ex::Errno(ec.value());
  ::chmod(options_.data_dir.c_str(), 0700);  // the front end's local databases and cookies
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (options_.data_dir + "/data").c_str(), "base-cache-directory",
      (options_.data_dir + "/cache").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Has to happen before the first window loads its page, as Build uses this scheme for every URL.
  webkit_web_context_register_uri_scheme(context_, "velkor", OnScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velkor");
  webkit_security_manager_register_uri_scheme_as_secure(security, "velkor");
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme", G_CALLBACK(OnTheme), this);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(OnTheme), this);
  return {};
}

// Runs on the main thread, once per object, called by NewWindow before the window is entered in
// the map. Widgets and signal handlers are set up before the page starts loading.
void GtkWin::Build(WebKitWebContext* ctx) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  // Setting one minimum is enough; the other then stays 0, which asks for no limit in that
  // direction.
  if (options_.min_width || options_.min_height) {
    GdkGeometry g{};
    g.min_width = options_.min_width;
    g.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window_), !options_.frameless);
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window_), options_.always_on_top);
  // The alpha visual has to be chosen before the window is realized further down. App-paintable
  // keeps GTK from drawing its own background over the transparency. Without an RGBA visual the
  // window keeps the default one.
  if (options_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, v);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string runtime(RuntimeScript());
  // Injected at document start so that the runtime exists before the page's own scripts run;
  // embedded frames don't get it.
  WebKitUserScript* script = webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(ucm, "script-message-with-reply-received::velkor", G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velkor", nullptr);
  // The context and content manager can be set on a view just while it is constructed, hence
  // g_object_new with properties.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GdkRGBA bg = Colour(options_.background);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &bg);
  gtk_container_add(GTK_CONTAINER(window_), view_);

  // The handlers get a bare pointer to this object. The app's map keeps it alive until the destroy
  // signal, where OnDestroy gives up that entry.
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(OnFocusIn), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(OnKey), this);

  std::string url = options_.url;
  // Guarantees one slash after the host: "" becomes "/", "about" becomes "/about", and
  // "/#/start-service" stays as it is.
  if (url.empty() || url[0] != '/') url = "/" + url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), ("velkor://velkor.localhost" + url).c_str());
  if (!options_.hidden) {
    gtk_widget_show_all(window_);
  } else {
    // Creates the native window without putting it on screen, so that it can take a close request
    // while hidden. The view is marked visible, but IsVisible stays false because it asks the
    // window.
    gtk_widget_realize(window_);
    gtk_widget_show(view_);
  }
}

gboolean GtkWin::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  auto e = w->Events();
  // An unset closing handler lets the close go ahead. FALSE makes GTK destroy the window, which
  // leads to OnDestroy.
  return (e.closing && !e.closing()) ? TRUE : FALSE;  // TRUE keeps the window
}

void GtkWin::OnDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  // Forget may drop the last other reference; this one keeps the object valid until the closed
  // handler has returned.
  auto keep = w->shared_from_this();
  // Cleared before the handler runs, so code called from it sees a dead window and may already
  // create a new one under the same name.
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_->Forget(w->options_.name);
  if (auto e = w->Events(); e.closed) e.closed();
}

gboolean GtkWin::OnFocusIn(GtkWidget*, GdkEvent*, gpointer self) {
  auto e = static_cast<GtkWin*>(self)->Events();
  if (e.activated) e.activated();
  if (e.focus) e.focus(true);
  // FALSE lets GTK carry on with its own focus handling.
  return FALSE;
}

gboolean GtkWin::OnFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
  if (auto e = static_cast<GtkWin*>(self)->Events(); e.focus) e.focus(false);
  return FALSE;
}

gboolean GtkWin::OnState(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  bool maximised = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // The event also fires for changes such as focus or minimising, so the handler is told just when
  // the maximised bit flips.
  if (maximised != w->maximised_) {
    w->maximised_ = maximised;
    if (auto e = w->Events(); e.maximised) e.maximised(maximised);
  }
  return FALSE;
}

gboolean GtkWin::OnKey(GtkWidget*, GdkEventKey* ev, gpointer self) {
  auto e = static_cast<GtkWin*>(self)->Events();
  if (!e.key) return FALSE;
  KeyEvent k;
  // Print becomes 44, the code KeyEvent documents; other keys carry their GDK keyval.
  k.vk = ev->keyval == GDK_KEY_Print ? 44 : ev->keyval;
  k.down = ev->type == GDK_KEY_PRESS;
  k.shift = (ev->state & GDK_SHIFT_MASK) != 0;
  k.control = (ev->state & GDK_CONTROL_MASK) != 0;
  k.alt = (ev->state & GDK_MOD1_MASK) != 0;
  k.system = k.alt;
  // TRUE stops the event here, so a swallowed key doesn't reach the page.
  return e.key(k) ? TRUE : FALSE;
}

gboolean GtkWin::OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  gchar* text = jsc_value_to_string(value);
  std::string frame = text ? text : "";
  g_free(text);
  JSCContext* jsc = jsc_value_get_context(value);
  // Must run exactly once on each path: it releases the references to reply and jsc taken below,
  // which keep both alive for an answer given after this handler has returned.
  auto answer = [reply, jsc](const std::string& out) {
    JSCValue* v = jsc_value_new_string(jsc, out.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  };
  webkit_script_message_reply_ref(reply);
  g_object_ref(jsc);
  // Only our own pages may call: a page the view was led to elsewhere gets
  // nothing.
  const gchar* uri = w->view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w->view_)) : nullptr;
  // The closing slash is part of the match; without it a host such as velkor.localhost.other would
  // pass too.
  if (!uri || !g_str_has_prefix(uri, "velkor://velkor.localhost/")) {
    answer(ReplyFrame(0, Reply{false, "", "calls are only taken from the application's pages"}));
    return TRUE;
  }
  auto call = ParseCallFrame(frame);
  if (!call.Ok()) {
    // The frame couldn't be parsed, so there is no sequence number to return and 0 stands in.
    answer(ReplyFrame(0, Reply{false, "", call.Err().Text()}));
    return TRUE;
  }
  if (call->ready) {
    answer("{}");
    if (auto e = w->Events(); e.ready) e.ready();
    return TRUE;
  }
  if (!call->window.empty()) {
    // Window controls are answered right here: this is the main thread, so the window's Sync calls
    // run inline.
    answer(ReplyFrame(call->seq, WindowControl(*w, call->window)));
    return TRUE;
  }
  // Bound methods may take long (an engine start): they run on a task of
  // their own, the reply goes back on the main thread.
  CallHandler handler = w->app_->Options().call;
  // Captures copies and not the window, so the window may be closed while the handler is still
  // working.
  std::thread([handler, c = call.Value(), answer] {
    Reply r = handler ? handler(c.id, c.args) : Reply{false, "", "no bound methods"};
    std::string out = ReplyFrame(c.seq, r);
    Post([answer, out] { answer(out); });
  }).detach();
  return TRUE;
}

void GtkTray::Build(const std::string& icon_dir) {
  std::error_code ec;
  fs::create_directories(icon_dir, ec);
  bool dark = false;
  {
    gboolean prefer_dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    dark = prefer_dark;
  }
  // The choice is made once, when the tray is built.
  const std::string& png = dark ? options_.dark_icon : options_.light_icon;
  // An absolute file for the icon: the indicator's icon theme path makes its
  // fallback status icon crash where no tray host runs.
  std::string icon = "image-missing";
  if (!png.empty()) {
    icon = icon_dir + "/velkor-tray.png";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // indicator is given its path.
    std::ofstream(icon, std::ios::binary) << png;
  }
  indicator_ = app_indicator_new("velkor", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, options_.label.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (auto& m : options_.menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(m.label.c_str());
    // Passes the address of the element in options_.menu, not of a local copy; OnActivate reads
    // the action through it on each click.
    g_signal_connect(item, "activate", G_CALLBACK(OnActivate), &m);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    items_[m.label] = item;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // Done last, since the indicator needs its menu before it can appear.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// The reopen box.
class GtkPrompt final : public shell::ReopenPrompt {
 public:
  bool Show(const std::string& caption, const std::string& text, const std::string& ok_label,
            const std::string& cancel_label) override {
    if (!gtk_init_check(nullptr, nullptr)) return false;  // no display: no box, no answer
    ui_thread = std::this_thread::get_id();
    // The text goes in through "%s", so a percent sign in it is shown and not read as a format.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(d), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    {
      // The lock covers just the pointer. SetText and PressOK take it on this same thread while
      // the dialog runs, so holding it across gtk_dialog_run would deadlock.
      std::lock_guard lock(mu_);
      dialog_ = d;
    }
    gtk_window_present(GTK_WINDOW(d));
    // Runs a nested main loop until a response comes, which is what lets posted SetText and
    // PressOK work get through.
    int answer = gtk_dialog_run(GTK_DIALOG(d));
    {
      std::lock_guard lock(mu_);
      dialog_ = nullptr;
    }
    // The pointer is already cleared, so work posted late finds no dialog. The events left over
    // are then processed, because no main loop may follow to take the box off the screen.
    gtk_widget_destroy(d);
    while (gtk_events_pending()) gtk_main_iteration();
    // Cancel and closing the box both count as no.
    return answer == GTK_RESPONSE_OK;
  }
  void SetText(const std::string& text) override {
    Post([this, text] {
      std::lock_guard lock(mu_);
      if (dialog_) g_object_set(dialog_, "text", text.c_str(), nullptr);
    });
  }
  void PressOK() override {
    Post([this] {
      std::lock_guard lock(mu_);
      // Ends gtk_dialog_run with the same response as a click on the OK button.
      if (dialog_) gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
    });
  }

 private:
  std::mutex mu_;
  GtkWidget* dialog_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<App>> NewApp(AppOptions app, GtkOptions options) {
  auto a = std::make_shared<GtkApp>(std::move(app), std::move(options));
  // On failure the half-built app is released and the caller gets just the error.
  if (Error err = a->Init()) return err;
  return std::shared_ptr<App>(a);
}

std::unique_ptr<shell::ReopenPrompt> NewReopenPrompt() { return std::make_unique<GtkPrompt>(); }

void StartScreenClip() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
  // Waits for the portal to accept the request, not for the picture: the reply is the request's
  // object path and is dropped. Errors are dropped too.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
      "Screenshot", g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &err);
  if (reply) g_variant_unref(reply);
  if (err) g_error_free(err);
  g_object_unref(bus);
}

// Runs one text command, a verb and the rest of the line, and returns the answer as text. The eval
// verbs wait for the main loop, so call this from another thread.
std::string Control(App& app, const std::string& command) {
  auto* g = dynamic_cast<GtkApp*>(&app);
  if (!g) return "error not a GTK app";
  std::istringstream in(command);
  std::string verb, arg;
  in >> verb;
  std::getline(in, arg);
  // Removes just the separating space: "close main" gives "main", and further spaces in a script
  // survive.
  if (!arg.empty() && arg[0] == ' ') arg.erase(0, 1);
  if (verb == "close") {
    auto w = g->Find(arg);
    if (!w) return "error no window " + arg;
    w->Close();
    return "ok";
  }
  if (verb == "eval") {
    auto w = g->Find("main");
    return w ? w->EvaluateWait(arg) : "error no window main";
  }
  if (verb == "eval-in") {
    // "eval-in NAME SCRIPT": in another window (the latency overlay).
    size_t sp = arg.find(' ');
    // Without a space sp is npos, so the whole argument becomes the name and the command ends in
    // the error below.
    std::string name = arg.substr(0, sp);
    auto w = g->Find(name);
    return w && sp != std::string::npos ? w->EvaluateWait(arg.substr(sp + 1)) : "error no window " + name;
  }
  if (verb == "emit") {
    size_t sp = arg.find(' ');
    // "emit tick 5" sends tick with 5; "emit tick" sends it with null.
    g->Emit(arg.substr(0, sp), sp == std::string::npos ? "null" : arg.substr(sp + 1));
    return "ok";
  }
  if (verb == "screenshot") {
    // The whole screen as the display shows it.
    return Sync([&] {
      GdkWindow* root = gdk_get_default_root_window();
      int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
      GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
      if (!pb) return std::string("error no picture");
      GError* err = nullptr;
      // The argument is the path of the PNG file to write.
      bool ok = gdk_pixbuf_save(pb, arg.c_str(), "png", &err, nullptr);
      g_object_unref(pb);
      std::string out = ok ? "ok" : std::string("error ") + (err ? err->message : "save");
      if (err) g_error_free(err);
      return out;
    });
  }
  if (verb == "visible") {
    auto w = g->Find(arg);
    return w && w->IsVisible() ? "yes" : "no";
  }
  if (verb == "tray") {
    auto t = g->LastTray();
    if (!t) return "error no tray";
    if (arg.empty()) {
      std::string out;
      for (auto& l : t->Labels()) out += (out.empty() ? "" : ",") + l;
      return out;
    }
    // The entry runs as a click on it does; the answer goes first, since
    // "Quit" ends the process.
    std::thread([t, arg] { (void)t->Choose(arg); }).detach();
    return "ok";
  }
  if (verb == "key") {
    std::istringstream k(arg);
    uint32_t vk = 0;
    std::string dir;
    // "44 up" is a release of key 44; a direction that is missing or different counts as a press.
    k >> vk >> dir;
    auto w = g->Find("main");
    if (!w) return "error no window main";
    KeyEvent e;
    e.vk = vk;
    e.down = dir != "up";
    auto ev = w->Events();
    // Calls the handler directly on this thread, without a GTK event, so the page sees nothing of
    // the key even when it passes.
    return ev.key && ev.key(e) ? "swallowed" : "passed";
  }
  return "error unknown command";
}

}  // namespace velkor::desktop::platform::gtk
