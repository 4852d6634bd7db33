// What the window side needs of the backend: the page's command calls answered.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace ladderline::gui {

// A command's outcome as the page receives it: the result as JSON text, or the one-line error
// text the page's call is rejected with.
using CommandReply = std::expected<std::string, std::string>;

using ReplyFn = std::move_only_function<void(CommandReply)>;

// Takes one command call from the page. `window` is the label of the window whose page sent it;
// `message` is the text as the page sent it (`{"cmd": name, "args": {…}}`), not yet checked.
// Called on the GTK thread, so it must not block; it calls `reply` exactly once, from any
// thread. A reply dropped without being called answers the page "command was dropped".
using CommandSink =
    std::move_only_function<void(std::string window, std::string message, ReplyFn reply)>;

}  // namespace ladderline::gui
