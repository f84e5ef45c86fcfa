// The GTK backend of the desktop framework: GTK 3 windows around
// WebKitGTK views that load the embedded front end under the "velkor"
// scheme (registered CORS-enabled, the application origin), calls through
// the "velkor" script-message handler with a reply, events by evaluating
// script, one persistent web data folder (mode 0700); the tray is an
// Ayatana AppIndicator. No toolkit header leaves gtk.cpp.
#pragma once

#include <memory>
#include <string>

#include "common/exceptions/error.h"
#include "desktop/platform/framework.h"
#include "desktop/shell/crashwatch.h"

namespace velkor::desktop::platform::gtk {

struct GtkOptions {
  std::string data_dir;  // the web view's data; empty: the user's data folder's "velkor/webview"
};

// Opens the display; an error when there is none.
Result<std::shared_ptr<App>> NewApp(AppOptions app, GtkOptions options = {});

// The crash watcher's reopen box as a GTK dialog (opens the display itself).
std::unique_ptr<shell::ReopenPrompt> NewReopenPrompt();

// Starts the desktop's screen-clip tool: the desktop portal's interactive
// screenshot on the session bus (the user picks the area there). Waits for
// the portal's request handle; a missing bus or portal is ignored.
void StartScreenClip();

// Runs a command of the test control ("close NAME", "tray LABEL", "key VK
// up|down", "eval SCRIPT" in the main window, "eval-in NAME SCRIPT" in
// another) against the app; the answer text.
std::string Control(App& app, const std::string& command);

}  // namespace velkor::desktop::platform::gtk
