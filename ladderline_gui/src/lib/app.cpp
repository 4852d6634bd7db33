#include "app.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <glib.h>
#include <malloc.h>

#include <fmt/format.h>

#include "controller.hpp"
#include "ladderline/log.hpp"
#include "page_memory.hpp"
#include "settings_file.hpp"
#include "shell/gtk_shell.hpp"
#include "transports.hpp"
#include "view_preferences.hpp"

namespace ladderline::gui {
namespace {

constexpr const char* kShellName = "GTK 3 + WebKitGTK 4.1";

// glibc keeps what the program frees for its next allocations; the churn of event texts on the
// runtime threads and the GTK thread left about 1.5 MB of it free and resident after a minute at
// depth 50 (Pss 59.3-60.3 MB against 60.8-61.8, three runs side by side). Handing it back every
// 10 s costs a walk over a heap of a few MB.
constexpr guint kReleaseFreeHeapSeconds = 10;

spdlog::logger& logger() {
  return log::logger("ladderline_gui");
}

[[noreturn]] void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

[[noreturn]] void print_and_exit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return spdlog::level::err;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return spdlog::level::warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return spdlog::level::info;
  return spdlog::level::debug;
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                   gpointer) {
  const auto level = level_of(flags);
  if (level < spdlog::level::info) return G_LOG_WRITER_HANDLED;  // GLib hands us DEBUG too
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    const std::string_view text = fields[i].length < 0
                                      ? std::string_view(value)
                                      : std::string_view(value, static_cast<std::size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") domain = text;
    if (key == "MESSAGE") message = text;
  }
  log::logger(domain).log(level, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

// The window starts as the user left it, and what it reports is kept for the next run.
ShellConfig remembering_view(ShellConfig config, ViewPreferencesStore& view) {
  config.window.view = view.get().window;
  config.view_changed = [&view](const WindowView& window) {
    view.set_window(window);
    if (auto saved = view.save(); !saved) {
      logger().warn("Cannot save the view preferences: {}", saved.error());
    }
  };
  return config;
}

// The window and the backend behind it: the page's commands go to the router, and everything the
// backend sends the page passes the page memory on its way to the window. The view preferences
// are shared by both: the window's zoom and geometry, the page's palette.
struct Program {
  Program(ShellConfig config, runtime::Executor executor, runtime::Executor pipeline)
      : view(view_preferences_path()),
        // The router is built after the shell, but the page can send no command before the main
        // loop runs.
        shell(remembering_view(std::move(config), view),
              [this](std::string window, std::string message, ReplyFn reply) {
                router.dispatch(std::move(window), std::move(message), std::move(reply));
              }),
        page(shell),
        transports(relay_transports()),
        app{&page, std::move(executor), &transports, &page, &view, std::move(pipeline)},
        router(app) {}

  ViewPreferencesStore view;
  GtkShell shell;
  PageMemory page;
  const Transports transports;
  const AppHandle app;
  CommandRouter router;
};

}  // namespace

void forward_glib_log() { g_log_set_writer_func(write_glib_record, nullptr, nullptr); }

void setup(AppHandle app, CommandRouter& router, const StartupValues& startup) {
  auto state = std::make_shared<AppState>(startup);
  router.manage(state);
  start_startup_connection(app, std::move(state), startup.symbol);
}

void run(int argc, char** argv) {
  if (auto installed = log::install(); !installed) fatal(installed.error());
  forward_glib_log();

  const auto parsed = config::parse_args(argc, argv);
  if (const auto* help = std::get_if<config::HelpRequested>(&parsed)) print_and_exit(help->text);
  if (const auto* version = std::get_if<config::VersionRequested>(&parsed)) {
    print_and_exit(version->text);
  }
  const auto startup = startup_values(std::get<config::Args>(parsed), load_settings_file());

  logger().info("Starting Ladderline GUI ({})", kShellName);

  runtime::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
  // The relay client and the depth task hand every depth record from one to the other. On one
  // thread the record is read where it was written, and no other thread is woken for it: on
  // two threads of the shared pool the pipeline ran at 0.81-0.92 of its speed on one.
  runtime::Runtime pipeline(1);
  ShellConfig config;
  const char* automation = std::getenv("LADDERLINE_AUTOMATION");
  config.automation = automation != nullptr && std::string_view(automation) == "1";
  const char* marks = std::getenv("LADDERLINE_STARTUP_MARKS");
  config.startup_marks = marks != nullptr && std::string_view(marks) == "1";
  config.pacing = page_event_pacing();

  const auto shell_failed = [](const std::string& error) {
    logger().error("error while running shell application: {}", error);
    fatal(fmt::format("error while running shell application: {}", error));
  };
  config.page_failed = shell_failed;

  // Lives until the process ends: `run` never returns.
  Program program(std::move(config), runtime.executor(), pipeline.executor());

  if (auto built = program.shell.build(); !built) shell_failed(built.error());
  setup(program.app, program.router, startup);
  g_timeout_add_seconds(
      kReleaseFreeHeapSeconds,
      [](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  program.shell.run();

  // Running tasks are not stopped or awaited: they end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace ladderline::gui
