// The desktop framework the program is built on: named windows showing the
// web front end, their events, a tray icon with a menu, events to the front
// end and calls from it, the quit question and the application loop. Two
// backends implement it: the GTK one (platform/gtk) for the real program and
// a headless one (headless.h) whose windows are recorded state and whose front
// end talks over a loopback WebSocket, for tests. Nothing here includes a
// toolkit header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::desktop::platform {

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const RGBA&) const = default;
};

struct WindowOptions {
  std::string name;  // the key windows are found by
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string url;  // front-end route, e.g. "/#/start-service"
  bool frameless = false;
  bool resizable = true;
  bool hidden = false;  // created hidden
  bool always_on_top = false;
  bool transparent = false;
  RGBA background;
};

// A key event of one of our windows, as the keyboard bridge reads it.
struct KeyEvent {
  uint32_t vk = 0;  // the Windows virtual key (44 for Print Screen)
  bool down = true;
  bool system = false;  // Alt held at the time of the event (the system-key forms)
  bool shift = false, control = false, alt = false;
};

// Handlers a window calls on the framework's tasks. Closing runs before the
// close: returning false cancels it.
struct WindowEvents {
  std::function<bool()> closing;
  std::function<void()> closed;
  std::function<void()> activated;
  std::function<void(bool focused)> focus;
  std::function<void(bool maximised)> maximised;
  std::function<void()> ready;  // the front end's runtime in this window is ready
  std::function<bool(const KeyEvent&)> key;  // true: swallowed
};

class Window {
 public:
  virtual ~Window() = default;
  virtual uint32_t ID() const = 0;
  virtual std::string Name() const = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Focus() = 0;
  virtual void Restore() = 0;  // out of minimised or maximised state
  virtual void Close() = 0;    // runs the closing handler first
  virtual bool IsVisible() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void SetBackground(RGBA colour) = 0;
  virtual void SetEvents(WindowEvents events) = 0;
  // A frameless window's own title bar: its page asks for these.
  virtual void Minimise() = 0;
  virtual void ToggleMaximise() = 0;  // maximised, or back from it
  virtual bool IsMaximised() = 0;
  virtual void StartDrag() = 0;  // moves with the pointer while its button is held
};

struct MenuItem {
  std::string label;
  std::function<void()> action;
};

struct TrayOptions {
  std::string label;
  std::string light_icon;  // PNG bytes; empty: none
  std::string dark_icon;
  std::vector<MenuItem> menu;
  std::function<void()> clicked;  // single and double click
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::vector<std::string> Labels() = 0;  // the menu as built
  virtual void Remove() = 0;
};

// A call from the front end: the method id and its positional JSON
// arguments (the text of a JSON array). The reply is a JSON value or an
// error text.
struct Reply {
  bool ok = true;
  std::string json;   // the result when ok; empty: no value
  std::string error;  // the rejection's text otherwise
};
using CallHandler = std::function<Reply(uint32_t id, std::string_view args)>;

struct AppOptions {
  std::string name = "Velkor";
  CallHandler call;
  // Asked before the application quits; false keeps it running.
  std::function<bool()> should_quit;
  std::function<void()> started;
  std::function<void(bool dark)> theme_changed;
};

class App {
 public:
  virtual ~App() = default;
  // A window with these options; a second one with a known name gives the
  // first.
  virtual std::shared_ptr<Window> NewWindow(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> GetWindow(std::string_view name) = 0;
  virtual std::shared_ptr<Tray> NewTray(TrayOptions options) = 0;
  // A named event with a JSON value ("null" for none) to every window.
  virtual void Emit(std::string_view name, std::string_view json) = 0;
  // Runs fn on the UI thread (at once when called there).
  virtual void OnUIThread(std::function<void()> fn) = 0;
  // The application loop; returns after Quit.
  virtual int Run() = 0;
  // Asks should_quit; ends the loop when it says yes.
  virtual void Quit() = 0;
  // Ends the loop without asking.
  virtual void Destroy() = 0;
};

}  // namespace velkor::desktop::platform
