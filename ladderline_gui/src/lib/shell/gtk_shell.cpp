#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ladderline/log.hpp"
#include "shell/keys.hpp"
#include "shell/page_assets.hpp"

namespace ladderline::gui {
namespace {

namespace asio = boost::asio;

constexpr const char* kHandlerName = "ladderline";

// The only origin the view may show and the only one whose commands are answered: the page
// API hands out the settings, API key included, so no other page may reach it.
constexpr std::string_view kAppOrigin = "app://main/";
// The same, as a user-script allow-list pattern.
constexpr const char* kAppOriginPattern = "app://main/*";

// Zoom moves in steps of 10 %: fine enough to fit a screen, few enough to find 100 % again.
constexpr double kZoomStepsPerUnit = 10;

// A refused URI can be a data: URL of megabytes; the log gets its start, which names it.
constexpr std::size_t kMaxLoggedUriBytes = 200;

// The page API, installed before any page script runs. `invoke` rejects with the error text
// itself (a string), not an Error object, so the page can show it as it is. The allow list
// already keeps it off other pages; the location check keeps it so should that list not apply.
constexpr const char* kPageApi = R"JS((() => {
  'use strict';
  if (!location.href.startsWith('app://main/')) return;
  const channel = window.webkit.messageHandlers.ladderline;
  const listeners = new Map();
  const invoke = (name, args) =>
    channel.postMessage(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args }))
      .then((reply) => JSON.parse(reply),
            (error) => { throw (error instanceof Error) ? error.message : String(error); });
  const listen = (name, callback) => {
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = (payload) => callback(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of [...set]) {
      try { callback(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, 'ladderline', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__ladderline_deliver', { value: deliver });
})();)JS";

// Runs a batch of events in the page; `events` is its JSON text (see GtkShell::deliver_events).
constexpr const char* kDeliverBody =
    "if (window.__ladderline_deliver) "
    "for (const [name, payload] of JSON.parse(events)) window.__ladderline_deliver(name, payload);";

spdlog::logger& logger() {
  return log::logger("ladderline_gui::shell");
}

// Start-up marks (ShellConfig::startup_marks). The page says when its ladder first has rows and
// a frame with them has been drawn: a requestAnimationFrame callback runs just before that
// frame's paint, a task queued from it just after. Installed only when marks are asked for, so
// the page users get is the same script for script.
constexpr const char* kStartupHandlerName = "ladderline_startup";
constexpr const char* kLadderPaintedProbe = R"JS((() => {
  'use strict';
  const body = document.getElementById('book-body');
  if (!body) return;
  const painted = () => requestAnimationFrame(() => setTimeout(() =>
    window.webkit.messageHandlers.ladderline_startup.postMessage('ladder painted'), 0));
  if (body.firstElementChild) { painted(); return; }
  const watch = new MutationObserver(() => {
    if (!body.firstElementChild) return;
    watch.disconnect();
    painted();
  });
  watch.observe(body, { childList: true });
})();)JS";

gboolean on_first_map(GtkWidget* window, GdkEvent*, gpointer) {
  logger().info("Start-up: window mapped");
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_map), nullptr);
  return FALSE;
}

void on_first_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  logger().info("Start-up: page loaded");
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load), nullptr);
}

void on_startup_message(WebKitUserContentManager* content, JSCValue*, gpointer) {
  logger().info("Start-up: first ladder painted");
  g_signal_handlers_disconnect_by_func(content, reinterpret_cast<gpointer>(on_startup_message),
                                       nullptr);
}

// Marks the moments of start-up in the log: see ShellConfig::startup_marks.
void add_startup_marks(WebKitUserContentManager* content) {
  const char* const app_pages[] = {kAppOriginPattern, nullptr};
  WebKitUserScript* probe =
      webkit_user_script_new(kLadderPaintedProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, app_pages, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);
  g_signal_connect(content,
                   (std::string("script-message-received::") + kStartupHandlerName).c_str(),
                   G_CALLBACK(on_startup_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kStartupHandlerName);
}

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kAppOrigin);
}

// A URI for the log: cut to a bound, control characters escaped.
std::string loggable_uri(const char* uri) {
  if (uri == nullptr) return "(none)";
  return fmt::format("\"{}\"", log::peer_text(uri, kMaxLoggedUriBytes));
}

// A batch of events has run in the page (or failed to: a script error, a view that went away);
// either way the next one may go.
void on_events_delivered(GObject* view, GAsyncResult* result, gpointer shell) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                              result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  static_cast<GtkShell*>(shell)->deliver_events();
}

// A page's pending command call. Exactly one reply must reach the page, or its promise stays
// pending for ever: `finish` sends it; the destructor sends a failure if nothing was sent.
// GTK thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (reply_ != nullptr) finish(std::unexpected(std::string("command was dropped")));
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void finish(const CommandReply& result) {
    if (reply_ == nullptr) return;
    if (result) {
      JSCValue* value = jsc_value_new_string(context_, result->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
    }
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // WebKit does not say which frame sent a message; the view's page is the best witness. The
  // navigation policy keeps it on the app's origin, so this only bites if that policy fails.
  WebKitWebView* view = static_cast<GtkShell*>(self)->view();
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (!is_app_uri(uri)) {
    logger().warn("Refused a page command from {}", loggable_uri(uri));
    pending->finish(std::unexpected(std::string("command refused: the page is not the app's")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->finish(std::unexpected(std::string("malformed command message")));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  static_cast<GtkShell*>(self)->handle_command(
      std::move(message), [pending](CommandReply result) mutable {
        GtkShell::post_to_gtk([pending = std::move(pending), result = std::move(result)] {
          pending->finish(result);
        });
      });
  return TRUE;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  const auto& config = static_cast<GtkShell*>(self)->config();
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = page_file(path != nullptr && *path != '\0' ? path : "/index.html");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gssize>(file->content.size());
  GBytes* bytes = g_bytes_new(file->content.data(), file->content.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string mime(file->mime_type);
  webkit_uri_scheme_response_set_content_type(response, (mime + "; charset=utf-8").c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              config.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  logger().info("WebDriver automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "ladderline");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

// Hands a web link to the desktop's browser; the view itself never leaves the app.
void open_externally(WebKitWebView* view, const char* uri) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_IS_WINDOW(window) ? GTK_WINDOW(window) : nullptr, uri,
                              GDK_CURRENT_TIME, &error)) {
    logger().warn("Cannot open {} in the browser: {}", loggable_uri(uri), error->message);
    g_error_free(error);
  }
}

// The view shows the app's own page and nothing else: whatever would take it elsewhere (a
// dropped file or link, a script setting the location, a link, a new window) is refused.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: only ever for pages allowed here
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const std::string_view target = uri != nullptr ? uri : "";
  const bool web_link = target.starts_with("https://") || target.starts_with("http://");
  if (web_link &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action)) {
    logger().info("Opening {} in the browser", loggable_uri(uri));
    open_externally(view, uri);
    return TRUE;
  }
  logger().warn(
      "Refused {} to {}",
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "a new window" : "navigation",
      loggable_uri(uri));
  return TRUE;
}

// WebDriver ends a session by asking the view to close: treat it like closing the window.
void on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(window)) gtk_window_close(GTK_WINDOW(window));
}

void on_window_destroy(GtkWidget* window, gpointer self) {
  static_cast<GtkShell*>(self)->window_destroyed(window);
}

// This is an application window, not a browser: the page shows a menu of its own (the DOM
// "contextmenu" event has reached it before this signal), and WebKit's (Back, Reload, Inspect
// Element…) must never appear.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

// On the window, so it runs before the window hands the key to the view.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  switch (key_action(event->keyval, event->state)) {
    case KeyAction::ToView:
      return FALSE;
    case KeyAction::Swallow:
      return TRUE;
    case KeyAction::ZoomIn:
      shell->zoom(1);
      return TRUE;
    case KeyAction::ZoomOut:
      shell->zoom(-1);
      return TRUE;
    case KeyAction::ZoomReset:
      shell->zoom(0);
      return TRUE;
  }
  return FALSE;
}

// The mouse's back and forward buttons would walk the view's history.
gboolean on_view_button(GtkWidget*, GdkEventButton* event, gpointer) {
  return event->button == 8 || event->button == 9 ? TRUE : FALSE;
}

// Control with the wheel zooms; the page never sees it (it would zoom or scroll as well).
gboolean on_view_scroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  auto* shell = static_cast<GtkShell*>(self);
  switch (event->direction) {
    case GDK_SCROLL_UP:
      shell->zoom(1);
      break;
    case GDK_SCROLL_DOWN:
      shell->zoom(-1);
      break;
    case GDK_SCROLL_SMOOTH:
      shell->zoom_by_scroll(-event->delta_y);
      break;
    default:
      break;
  }
  return TRUE;
}

gboolean on_configure(GtkWidget* window, GdkEventConfigure*, gpointer self) {
  static_cast<GtkShell*>(self)->window_configured(GTK_WINDOW(window));
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
    static_cast<GtkShell*>(self)->window_maximized(
        (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  }
  return FALSE;
}

gboolean on_window_shown(gpointer self) {
  static_cast<GtkShell*>(self)->show_page();
  return G_SOURCE_REMOVE;
}

gboolean on_view_settled(gpointer self) {
  static_cast<GtkShell*>(self)->view_settled();
  return G_SOURCE_REMOVE;
}

// A remembered place is used only on a monitor that is there now: a monitor since unplugged
// would put the window out of reach.
bool on_a_monitor(WindowPosition at) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (at.x >= area.x && at.x < area.x + area.width && at.y >= area.y &&
        at.y < area.y + area.height) {
      return true;
    }
  }
  return false;
}

// WebKit sizes its memory thresholds from the machine's RAM (a third of up to 3 GB before it
// releases anything), so on a desktop the web process never gives back what the page's churn
// frees: hundreds of DOM and style changes a second leave its heap fragmented, and it grew by
// about 28 MB an hour. The page itself needs about 50 MB of its own (private, anonymous)
// memory, so with these figures WebKit is always past its conservative threshold and every
// 10 s drops its caches, collects and returns free heap pages. Measured at 500 messages/s, two
// programs side by side for 15 minutes: the web process with these settings stayed at 191 MB
// where the one without grew from 191 to 205 MB, at 52.0 % of a core against 51.2 %. Past the
// strict threshold WebKit releases more, and what it releases must be made again: with the page
// always past it (at half the limit), the page at 10 depth updates and 10 trades a second cost
// 27.7 % of a core against 25.2 % with it out of reach, run side by side, and kept no flatter
// (197-200 MB against 198-200 over 15 minutes at 500 messages/s). So only a page grown far past
// its usual size gets the strict release.
constexpr guint kPageMemoryLimitMb = 64;
constexpr double kPageConservativeShare = 0.25;
constexpr double kPageStrictShare = 0.95;
constexpr double kPageMemoryPollSeconds = 10;

// A new settings object; the context keeps its own copy.
WebKitMemoryPressureSettings* page_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kPageMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kPageConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kPageStrictShare);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);  // never kill the page
  webkit_memory_pressure_settings_set_poll_interval(settings, kPageMemoryPollSeconds);
  return settings;
}

}  // namespace

GtkShell::GtkShell(ShellConfig config, CommandSink commands)
    : config_(std::move(config)), commands_(std::move(commands)) {}

GtkShell::~GtkShell() = default;

std::expected<void, std::string> GtkShell::build() {
  // The window's WM_CLASS is the identifier, name and class alike: the desktop matches it
  // against the installed entry for the launcher and the icon. The name is read as GTK starts;
  // the class must be set after, as starting resets it to the name with a capital.
  g_set_prgname(config_.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  gdk_set_program_class(config_.identifier.c_str());
  g_set_application_name(config_.window.title.c_str());
  gtk_window_set_default_icon_name(config_.identifier.c_str());

  const WindowView& start = config_.window.view;
  view_state_ = start;
  view_state_.width = std::max(start.width, config_.window.min_width);
  view_state_.height = std::max(start.height, config_.window.min_height);
  view_state_.zoom = std::clamp(start.zoom, kMinZoom, kMaxZoom);
  reported_ = view_state_;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), view_state_.width, view_state_.height);
  GdkGeometry geometry{};
  geometry.min_width = config_.window.min_width;
  geometry.min_height = config_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (start.position && on_a_monitor(*start.position)) {
    gtk_window_move(GTK_WINDOW(window), start.position->x, start.position->y);
  }
  if (start.maximized) gtk_window_maximize(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  windows_.emplace(config_.window.label, window);
  if (config_.startup_marks)
    g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), nullptr);

  // WebKit takes longer to start than the window: its context sets up OpenGL, then the view
  // starts the network process and the load the web process, half a second together on a
  // loaded machine. So the window is shown first and the page follows once the main loop has
  // mapped and drawn it: mapped in 0.96 s where it took 1.37 s (medians of 8 launches each,
  // taken in turns, load 15-20), the first ladder painted no later (2.71 s against 2.85 s).
  gtk_widget_show_all(window);
  g_idle_add(on_window_shown, this);
  return {};
}

void GtkShell::show_page() {
  const auto it = windows_.find(config_.window.label);
  if (it == windows_.end()) return;  // closed before it was drawn
  // Everything WebKit is made here, none of it before: with the page API made before the main
  // loop ran and the context after, WebDriver's automation session never started.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* const api_pages[] = {kAppOriginPattern, nullptr};
  WebKitUserScript* api =
      webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, api_pages, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              nullptr)) {
    g_object_unref(content);
    if (config_.page_failed) config_.page_failed("cannot register the page API");
    return;
  }
  if (config_.startup_marks) add_startup_marks(content);
  GtkWidget* window = it->second;

  // The page keeps nothing of its own (no cookies, web storage, databases or caches: settings
  // and view are the program's files), so WebKit needs no store on disk either. Kept in memory,
  // with the program's free heap handed back (app.cpp), the network process had 18.0-18.1 MB
  // where it had 20.5 (Pss after a minute at depth 50, three runs of the two side by side).
  WebKitMemoryPressureSettings* memory = page_memory_pressure();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory,
                                      "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  // One page from the program's own scheme, never navigated away from: WebKit's caches of
  // decoded resources and of pages left behind would only ever hold that page's own copies.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", on_app_scheme, this, nullptr);
  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  // Software painting: composited mode costs about three times the CPU for this page.
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Nothing navigates away from the page, so a back-forward cache could only hold a copy of it.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The page copies a selection and the tape with execCommand('copy').
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_view_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_view_button), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(on_view_scroll), this);
  if (config_.startup_marks)
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_first_load), nullptr);
  webkit_web_view_set_zoom_level(view_, view_state_.zoom);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, config_.window.url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkShell::run() {
  if (windows_.empty()) return;
  // Told to stop by the system (logout, `kill`, Ctrl+C in a terminal): the windows close as if
  // the user had closed them, so the view is saved and the program ends with status 0.
  const GSourceFunc close_all = [](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->close_all_windows();
    return G_SOURCE_CONTINUE;
  };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, close_all, this);
  gtk_main();
}

void GtkShell::close_all_windows() {
  std::vector<GtkWidget*> windows;
  for (const auto& entry : windows_) windows.push_back(entry.second);
  // Each destroy leaves `windows_`; the last one ends the main loop.
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
}

void GtkShell::window_destroyed(GtkWidget* window) {
  // The main window may go before its view was made (closed as it appeared).
  const auto found = windows_.find(config_.window.label);
  const bool main_window = found != windows_.end() && found->second == window;
  std::erase_if(windows_, [&](const auto& entry) { return entry.second == window; });
  if (main_window) {
    view_ = nullptr;
    // The last word on the view: a change still settling is not lost.
    report_view();
  }
  if (windows_.empty()) gtk_main_quit();
}

void GtkShell::zoom(int steps) {
  // Counted in whole steps: adding 0.1 again and again would drift (and be saved as
  // 1.2000000000000002), and a hand-edited 1.25 joins the steps at its first change.
  const double level =
      steps == 0 ? kDefaultZoom
                 : (std::round(view_state_.zoom * kZoomStepsPerUnit) + steps) / kZoomStepsPerUnit;
  const double zoom = std::clamp(level, kMinZoom, kMaxZoom);
  if (view_ != nullptr) webkit_web_view_set_zoom_level(view_, zoom);
  view_state_.zoom = zoom;
  view_changed();
}

void GtkShell::zoom_by_scroll(double notches) {
  // A reversal starts afresh rather than first paying back what was scrolled the other way.
  if (notches * scroll_notches_ < 0) scroll_notches_ = 0;
  scroll_notches_ += notches;
  const double whole = std::trunc(scroll_notches_);
  if (whole == 0) return;
  scroll_notches_ -= whole;
  zoom(static_cast<int>(whole));
}

void GtkShell::window_configured(GtkWindow* window) {
  // Read now, while the window is mapped: by the time it is destroyed it is not, and GTK then
  // answers with its default size.
  int x = 0;
  int y = 0;
  gtk_window_get_size(window, &placed_.width, &placed_.height);
  gtk_window_get_position(window, &x, &y);
  placed_.position = WindowPosition{x, y};
  view_changed();
}

void GtkShell::window_maximized(bool maximized) {
  view_state_.maximized = maximized;
  view_changed();
}

void GtkShell::view_changed() {
  if (settle_timer_ != 0) g_source_remove(settle_timer_);
  settle_timer_ = g_timeout_add(kViewSettleMs, on_view_settled, this);
}

void GtkShell::view_settled() {
  settle_timer_ = 0;  // this source ends as it returns
  report_view();
}

void GtkShell::report_view() {
  if (settle_timer_ != 0) g_source_remove(std::exchange(settle_timer_, 0));
  // Taken once things have settled, not with each event: a window manager may send the
  // screen-filling size before it says the window is maximized, and a maximized window's size
  // is not the one to come back to.
  if (!view_state_.maximized && placed_.position) {
    view_state_.width = placed_.width;
    view_state_.height = placed_.height;
    view_state_.position = placed_.position;
  }
  if (view_state_ == reported_) return;
  reported_ = view_state_;
  if (config_.view_changed) config_.view_changed(view_state_);
}

void GtkShell::post_to_gtk(std::move_only_function<void()> fn) {
  auto* job = new std::move_only_function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

void GtkShell::handle_command(std::string message, ReplyFn reply) {
  commands_(config_.window.label, std::move(message), std::move(reply));
}

void GtkShell::emit(std::string_view event, std::string payload) {
  if (events_.push(event, std::move(payload))) post_to_gtk([this] { deliver_events(); });
}

void GtkShell::deliver_events() {
  for (;;) {
    EventQueue::Batch batch = events_.take();
    if (batch.events.empty()) {
      if (batch.dropped_trades > 0) {
        logger().warn(
            "The page could not keep up: {} trades were left off the tape (statistics count "
            "them)",
            batch.dropped_trades);
      }
      return;
    }
    // Window gone, or a view that shows another page: the events are for the app's page only.
    if (view_ == nullptr || !is_app_uri(webkit_web_view_get_uri(view_))) continue;
    // The batch goes as data, [[name, payload], ...], to a function whose text never changes:
    // a script with the events written into it would be a new source for the page's engine to
    // parse and keep every time, hundreds of times a second.
    std::string events = "[";
    for (const EventQueue::Event& event : batch.events) {
      if (events.size() > 1) events += ',';
      fmt::format_to(std::back_inserter(events), "[{},{}]", nlohmann::json(event.name).dump(),
                     event.payload);
    }
    events += ']';
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "events", g_variant_new_string(events.c_str()));
    // Held and released here: the view turns the arguments into its own message at once but
    // leaves a floating reference as it is (WebKitGTK 2.50), which kept every batch's text.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
    // The next batch goes once this one has run: the page's pace bounds what waits here.
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, arguments, nullptr,
                                                   nullptr, nullptr, on_events_delivered, this);
    g_variant_unref(arguments);
    return;
  }
}

asio::awaitable<Shell::WindowResult> GtkShell::on_window(
    std::string label, std::move_only_function<WindowResult(GtkWidget*)> op) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto initiation = [this, label = std::move(label), op = std::move(op)](auto handler) mutable {
    post_to_gtk([this, label = std::move(label), op = std::move(op),
                 handler = std::move(handler)]() mutable {
      const auto it = windows_.find(label);
      WindowResult result = it == windows_.end()
                                ? WindowResult(std::unexpected("window not found: " + label))
                                : op(it->second);
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WindowResult)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<Shell::WindowResult> GtkShell::set_title(std::string label, std::string title) {
  return on_window(std::move(label), [title = std::move(title)](GtkWidget* window) {
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    return WindowResult{};
  });
}

asio::awaitable<Shell::WindowResult> GtkShell::set_always_on_top(std::string label, bool enabled) {
  return on_window(std::move(label), [enabled](GtkWidget* window) {
    gtk_window_set_keep_above(GTK_WINDOW(window), enabled ? TRUE : FALSE);
    return WindowResult{};
  });
}

asio::awaitable<Shell::WindowResult> GtkShell::close_window(std::string label) {
  return on_window(std::move(label), [](GtkWidget* window) {
    gtk_window_close(GTK_WINDOW(window));
    return WindowResult{};
  });
}

}  // namespace ladderline::gui
