// What the window does with a key before its web view sees it. The window acts as an
// application, not a browser: history and reload keys are swallowed (the page has no history,
// and a reload would empty the tape), the zoom keys zoom the view, and every other key, the
// page's own shortcuts and typing included, goes on to the page.
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>

namespace ladderline::gui {

enum class KeyAction { ToView, Swallow, ZoomIn, ZoomOut, ZoomReset };

// `state` is the event's modifier state; locks (Caps, Num) do not count.
inline KeyAction key_action(guint keyval, guint state) {
  const guint mods = state & gtk_accelerator_get_default_mod_mask();
  switch (keyval) {
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_F5:  // with any modifier: Ctrl+F5 and Shift+F5 reload too
      return KeyAction::Swallow;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
      return (mods & GDK_MOD1_MASK) != 0 ? KeyAction::Swallow : KeyAction::ToView;  // Alt
    default:
      break;
  }
  // Control, with Shift where the layout needs it for "+", and nothing else.
  if ((mods & GDK_CONTROL_MASK) == 0 || (mods & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) {
    return KeyAction::ToView;
  }
  switch (keyval) {
    case GDK_KEY_r:
    case GDK_KEY_R:
      return KeyAction::Swallow;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return KeyAction::ZoomIn;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return KeyAction::ZoomOut;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return KeyAction::ZoomReset;  // KP_0 without Num Lock
    default:
      return KeyAction::ToView;
  }
}

}  // namespace ladderline::gui
