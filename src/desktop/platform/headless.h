// The headless framework: windows and the tray are recorded state that
// tests read and drive, and the front end is served on 127.0.0.1 (the
// embedded files, the bridge runtime, and the WebSocket bridge at
// "/bridge") so that a browser can run it. A page of window NAME is
// "http://127.0.0.1:PORT/?window=NAME&key=KEY#ROUTE". The bridge answers
// only its own page: the upgrade must come from the page's origin, name
// the server's own address as its host and carry the run's key, which
// other local users and other pages do not know.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/error.h"
#include "desktop/platform/framework.h"

namespace velkor::desktop::platform {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(uint32_t id, WindowOptions options) : id_(id), options_(std::move(options)) {
    visible_ = !options_.hidden;
    always_on_top_ = options_.always_on_top;
    background_ = options_.background;
  }
  uint32_t ID() const override { return id_; }
  std::string Name() const override { return options_.name; }
  void Show() override;
  void Hide() override;
  void Focus() override;
  void Restore() override;
  void Close() override;
  bool IsVisible() override;
  void SetAlwaysOnTop(bool on) override;
  void SetBackground(RGBA colour) override;
  void SetEvents(WindowEvents events) override;
  void Minimise() override;
  void ToggleMaximise() override;
  bool IsMaximised() override;
  void StartDrag() override;

  // For tests: what the window went through, and the user's side.
  const WindowOptions& Options() const { return options_; }
  int Focused();
  int Restored();
  bool Minimised();
  int Drags();
  bool Closed();
  bool AlwaysOnTop();
  RGBA Background();
  void UserFocus(bool focused);
  void UserMaximise(bool maximised);
  void RuntimeReady();
  bool UserKey(const KeyEvent& key);  // true: swallowed

 private:
  WindowEvents Events();
  const uint32_t id_;
  const WindowOptions options_;
  std::mutex mu_;
  bool visible_ = true, closed_ = false, always_on_top_ = false;
  bool minimised_ = false, maximised_ = false;
  int focused_ = 0, restored_ = 0, drags_ = 0;
  RGBA background_;
  WindowEvents events_;
};

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayOptions options) : options_(std::move(options)) {}
  std::vector<std::string> Labels() override;
  void Remove() override;
  bool Removed();
  const TrayOptions& Options() const { return options_; }
  // Runs the entry's action; false when there is no such entry.
  bool Choose(std::string_view label);
  void Click();

 private:
  const TrayOptions options_;
  std::mutex mu_;
  bool removed_ = false;
};

struct HeadlessOptions {
  bool serve = false;  // the loopback server for a browser
  std::string listen = "127.0.0.1:0";
  // The bridge's key for this run (letters and digits); empty: a random one.
  std::string key;
};

class HeadlessApp final : public App {
 public:
  static Result<std::shared_ptr<HeadlessApp>> New(AppOptions app, HeadlessOptions options = {});
  ~HeadlessApp() override;

  std::shared_ptr<Window> NewWindow(const WindowOptions& options) override;
  std::shared_ptr<Window> GetWindow(std::string_view name) override;
  std::shared_ptr<Tray> NewTray(TrayOptions options) override;
  void Emit(std::string_view name, std::string_view json) override;
  void OnUIThread(std::function<void()> fn) override;
  int Run() override;
  void Quit() override;
  void Destroy() override;

  // For tests.
  std::string Address() const { return address_; }  // "127.0.0.1:PORT"
  std::string Key() const { return key_; }
  // "http://127.0.0.1:PORT", the origin the bridge answers.
  std::string Origin() const { return "http://" + address_; }
  std::shared_ptr<HeadlessWindow> WindowNamed(std::string_view name);
  std::shared_ptr<HeadlessTray> LastTray();
  std::vector<std::pair<std::string, std::string>> Events();  // name, JSON
  bool Destroyed();
  int WindowsMade();
  const AppOptions& Options() const { return app_; }

 private:
  explicit HeadlessApp(AppOptions app) : app_(std::move(app)) {}
  void Accept();
  void Serve(int fd);
  void Forget(int fd);

  bool BridgeAllowed(const std::map<std::string, std::string>& headers, std::string_view target);

  const AppOptions app_;
  std::string address_, key_;
  int listen_fd_ = -1, wake_fd_ = -1;
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  uint32_t next_id_ = 1;
  int windows_made_ = 0;
  std::shared_ptr<HeadlessTray> tray_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::deque<std::function<void()>> ui_queue_;
  bool running_ = false, done_ = false, destroyed_ = false;
  std::thread::id ui_thread_;
  std::set<int> sockets_;                     // every connection
  std::set<int> bridges_;                     // the upgraded ones, which take events
  std::map<int, std::shared_ptr<std::mutex>> write_mu_;
  std::vector<std::thread> conn_threads_;
  bool stopping_ = false;
};

}  // namespace velkor::desktop::platform
