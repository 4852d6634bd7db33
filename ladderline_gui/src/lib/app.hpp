// Start-up of the desktop program, from the command line to the end of the event loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "commands.hpp"

namespace ladderline::gui {

// Never returns: when the window is closed the process exits with status 0.
[[noreturn]] void run(int argc, char** argv);

// The setup hook: creates the one `AppState`, hands it to the router as managed state and
// starts the connection of a symbol named on the command line. Main thread, once.
void setup(AppHandle app, CommandRouter& router, const StartupValues& startup);

// Routes GLib, GTK and WebKit messages into our log (domain as module, below INFO dropped).
// Must run before GTK is initialised.
void forward_glib_log();

}  // namespace ladderline::gui
