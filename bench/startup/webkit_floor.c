// The least memory a WebKitGTK window can take on this machine: the peer of the viewer's memory
// figure in scripts/startup-bench. One window at the viewer's default size with one web view on
// a blank page, made the way the viewer makes its own (in-memory data, the same cache model,
// software painting, the same memory-pressure settings), and nothing else: no page script, no
// relay, no runtime threads. What the viewer takes beyond this is its own; this much it cannot
// go below with this WebKit. The memory-pressure numbers are the viewer's own (the kPage*
// constants in ladderline_gui/src/lib/shell/gtk_shell.cpp): change them there, change them here.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 450);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, 64);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.95);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
  webkit_memory_pressure_settings_set_poll_interval(memory, 10);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory,
                                      "website-data-manager", data, NULL));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<!DOCTYPE html><html><body></body></html>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
