/*
 * Checks key_action, which turns a key value and a modifier mask into one of four answers: swallow
 * the key, zoom in or out, reset the zoom, or leave the key to the view. One table holds the key
 * presses with their expected answers, and one loop runs them all, so a new shortcut needs just a
 * new row.
 */
#include "shell/keys.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace ladderline::gui {
namespace {

TEST(WindowKeys, BrowserKeysAreSwallowedZoomKeysZoomAndThePagesKeysPass) {
  constexpr guint kNone = 0;
  constexpr guint kCtrl = GDK_CONTROL_MASK;
  constexpr guint kShift = GDK_SHIFT_MASK;
  constexpr guint kAlt = GDK_MOD1_MASK;
  // These bits are mixed into some rows to show that a lock left on does not change the answer.
  // Caps Lock also changes the key value, so Ctrl+R then arrives as GDK_KEY_R without the Shift
  // bit.
  constexpr guint kLocks = GDK_LOCK_MASK | GDK_MOD2_MASK;  // Caps Lock, Num Lock
  struct Case {
    const char* name;
    guint keyval;
    guint state;
    KeyAction expected;
  };
  // The same key appears under several masks because the modifiers decide. GDK_KEY_plus zooms in
  // with Ctrl, with or without Shift, but goes to the view with Shift alone or with Ctrl+Alt. Left
  // is swallowed with Alt and passes when plain, with Shift or with Ctrl.
  const std::vector<Case> cases = {
      // History and reload.
      {"F5", GDK_KEY_F5, kNone, KeyAction::Swallow},
      {"Ctrl+F5", GDK_KEY_F5, kCtrl, KeyAction::Swallow},
      {"Ctrl+R", GDK_KEY_r, kCtrl, KeyAction::Swallow},
      {"Ctrl+Shift+R", GDK_KEY_R, kCtrl | kShift, KeyAction::Swallow},
      {"Ctrl+R with Caps Lock", GDK_KEY_R, kCtrl | kLocks, KeyAction::Swallow},
      {"Alt+Left", GDK_KEY_Left, kAlt, KeyAction::Swallow},
      {"Alt+Right", GDK_KEY_Right, kAlt, KeyAction::Swallow},
      {"Alt+Left on the keypad", GDK_KEY_KP_Left, kAlt | kLocks, KeyAction::Swallow},
      {"Back key", GDK_KEY_Back, kNone, KeyAction::Swallow},
      {"Forward key", GDK_KEY_Forward, kNone, KeyAction::Swallow},
      {"Reload key", GDK_KEY_Reload, kNone, KeyAction::Swallow},
      // Zoom, whichever key makes the character.
      {"Ctrl+plus with Shift", GDK_KEY_plus, kCtrl | kShift, KeyAction::ZoomIn},
      {"Ctrl+plus without Shift", GDK_KEY_plus, kCtrl, KeyAction::ZoomIn},
      {"Ctrl+=", GDK_KEY_equal, kCtrl, KeyAction::ZoomIn},
      {"Ctrl+keypad plus", GDK_KEY_KP_Add, kCtrl | kLocks, KeyAction::ZoomIn},
      {"Ctrl+minus", GDK_KEY_minus, kCtrl, KeyAction::ZoomOut},
      {"Ctrl+keypad minus", GDK_KEY_KP_Subtract, kCtrl, KeyAction::ZoomOut},
      {"Ctrl+0", GDK_KEY_0, kCtrl, KeyAction::ZoomReset},
      {"Ctrl+keypad 0", GDK_KEY_KP_0, kCtrl | kLocks, KeyAction::ZoomReset},
      {"Ctrl+keypad 0 without Num Lock", GDK_KEY_KP_Insert, kCtrl, KeyAction::ZoomReset},
      // The page's own keys, and typing.
      {"plus (depth)", GDK_KEY_plus, kShift, KeyAction::ToView},
      {"=", GDK_KEY_equal, kNone, KeyAction::ToView},
      {"-", GDK_KEY_minus, kNone, KeyAction::ToView},
      {"0", GDK_KEY_0, kNone, KeyAction::ToView},
      {"r", GDK_KEY_r, kNone, KeyAction::ToView},
      {"Ctrl+comma", GDK_KEY_comma, kCtrl, KeyAction::ToView},
      {"Ctrl+W", GDK_KEY_w, kCtrl, KeyAction::ToView},
      {"Ctrl+C", GDK_KEY_c, kCtrl, KeyAction::ToView},
      {"Ctrl+A", GDK_KEY_a, kCtrl, KeyAction::ToView},
      {"Escape", GDK_KEY_Escape, kNone, KeyAction::ToView},
      {"Enter", GDK_KEY_Return, kNone, KeyAction::ToView},
      {"Left in a field", GDK_KEY_Left, kNone, KeyAction::ToView},
      {"Shift+Left selects", GDK_KEY_Left, kShift, KeyAction::ToView},
      {"Ctrl+Left moves by word", GDK_KEY_Left, kCtrl, KeyAction::ToView},
      // Another modifier makes it another shortcut, not zoom.
      {"Ctrl+Alt+plus", GDK_KEY_plus, kCtrl | kAlt, KeyAction::ToView},
      {"Ctrl+Alt+0", GDK_KEY_0, kCtrl | kAlt, KeyAction::ToView},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_action(c.keyval, c.state), c.expected);
  }
}

}  // namespace
}  // namespace ladderline::gui
