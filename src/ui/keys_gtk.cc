// Key events: GDK key values to virtual-key codes, and the extended block.

#include <gdk/gdkkeysyms.h>

#include "ui/ui_gtk.h"

namespace ui::internal {
namespace {

// Turns a GDK key event into a virtual-key code or a control character, and tells from an evdev
// number whether a key is extended. The code comes from one table of key values, tried first on
// the value as pressed and then on the key's unshifted value; 0 means no code. The extended test
// needs the physical key instead, since the table gives some keypad and main keys the same code,
// as with the two Enter keys. Nothing here keeps state between calls.
int vkOfKeyval(guint kv) {
  // Both letter cases give the capital's code, so c and C are both 'A' + 2 = 0x43.
  if (kv >= GDK_KEY_a && kv <= GDK_KEY_z) return 'A' + static_cast<int>(kv - GDK_KEY_a);
  if (kv >= GDK_KEY_A && kv <= GDK_KEY_Z) return 'A' + static_cast<int>(kv - GDK_KEY_A);
  if (kv >= GDK_KEY_0 && kv <= GDK_KEY_9) return '0' + static_cast<int>(kv - GDK_KEY_0);
  if (kv >= GDK_KEY_F1 && kv <= GDK_KEY_F24) return VK_F1 + static_cast<int>(kv - GDK_KEY_F1);
  // Keypad digits stay apart from the top row: keypad 5 gives 0x65, the main 5 gives 0x35.
  if (kv >= GDK_KEY_KP_0 && kv <= GDK_KEY_KP_9) return 0x60 + static_cast<int>(kv - GDK_KEY_KP_0);
  switch (kv) {
    case GDK_KEY_BackSpace:
      return VK_BACK;
    case GDK_KEY_Tab:
    // Shift+Tab usually arrives as this value under X11, not as Tab.
    case GDK_KEY_ISO_Left_Tab:
      return VK_TAB;
    // The keypad 5 sends this while Num Lock is off.
    case GDK_KEY_KP_Begin:
    case GDK_KEY_Clear:
      return 0x0C;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return VK_RETURN;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
      return VK_SHIFT;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
      return VK_CONTROL;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
    case GDK_KEY_ISO_Level3_Shift:
      return VK_MENU;
    case GDK_KEY_Pause:
      return 0x13;
    case GDK_KEY_Caps_Lock:
      return 0x14;
    case GDK_KEY_Escape:
      return VK_ESCAPE;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return VK_SPACE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      return 0x21;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      return 0x22;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      return 0x23;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      return 0x24;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return VK_LEFT;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return VK_UP;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return VK_RIGHT;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return VK_DOWN;
    case GDK_KEY_Print:
    case GDK_KEY_Sys_Req:
      return 0x2C;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
      return 0x2D;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      return VK_DELETE;
    case GDK_KEY_Super_L:
      return 0x5B;
    case GDK_KEY_Super_R:
      return 0x5C;
    case GDK_KEY_Menu:
      return 0x5D;
    case GDK_KEY_KP_Multiply:
      return 0x6A;
    case GDK_KEY_KP_Add:
      return 0x6B;
    case GDK_KEY_KP_Separator:
      return 0x6C;
    case GDK_KEY_KP_Subtract:
      return 0x6D;
    case GDK_KEY_KP_Decimal:
      return 0x6E;
    case GDK_KEY_KP_Divide:
      return 0x6F;
    case GDK_KEY_Num_Lock:
      return 0x90;
    case GDK_KEY_Scroll_Lock:
      return 0x91;
    case GDK_KEY_semicolon:
      return 0xBA;
    case GDK_KEY_equal:
      return 0xBB;
    case GDK_KEY_comma:
      return 0xBC;
    case GDK_KEY_minus:
      return 0xBD;
    case GDK_KEY_period:
      return 0xBE;
    case GDK_KEY_slash:
      return 0xBF;
    case GDK_KEY_grave:
      return 0xC0;
    case GDK_KEY_bracketleft:
      return 0xDB;
    case GDK_KEY_backslash:
      return 0xDC;
    case GDK_KEY_bracketright:
      return 0xDD;
    case GDK_KEY_apostrophe:
      return 0xDE;
    case GDK_KEY_less:
      return 0xE2;
    // The 0 sends VirtualKeyOf on to its second try with the unshifted value.
    default:
      return 0;
  }
}

}  // namespace

int VirtualKeyOf(const GdkEventKey* ev) {
  if (int vk = vkOfKeyval(ev->keyval)) return vk;
  // Shifted symbols ("!" on the 1 key) take the code of the key's unshifted
  // value, as virtual keys name the key rather than the character.
  guint base = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(ev->window));
  // Translates with no modifiers but in the event's own group, so the layout in use still counts:
  // on a US layout "!" becomes "1" and gives 0x31.
  if (gdk_keymap_translate_keyboard_state(keymap, ev->hardware_keycode, GdkModifierType(0),
                                          ev->group, &base, nullptr, nullptr, nullptr)) {
    return vkOfKeyval(base);
  }
  return 0;
}

// An X11 hardware keycode is normally 8 higher than the evdev number expected here. Keypad Home is
// evdev 71 and gives false, while the separate Home key, 102, gives true, though both share the
// code 0x24.
bool IsExtendedKey(int evdev) {
  switch (evdev) {
    case 69:   // Num Lock
    case 96:   // keypad Enter
    case 97:   // right Ctrl
    case 98:   // keypad /
    case 99:   // Print Screen
    case 100:  // right Alt
    case 102:  // Home
    case 103:  // Up
    case 104:  // Page Up
    case 105:  // Left
    case 106:  // Right
    case 107:  // End
    case 108:  // Down
    case 109:  // Page Down
    case 110:  // Insert
    case 111:  // Delete
    case 125:  // left Super
    case 126:  // right Super
    case 127:  // Menu
      return true;
    default:
      return false;
  }
}

// Gives 0 when the key types no control character. The named keys are matched before the modifiers
// are looked at, so Ctrl+Backspace still gives 8.
int32_t ControlCharOf(const GdkEventKey* ev) {
  switch (ev->keyval) {
    case GDK_KEY_BackSpace:
      return 8;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
      return 9;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return 13;
    case GDK_KEY_Escape:
      return 27;
    default:
      break;
  }
  // Letters pressed with both Ctrl and Alt give 0.
  if ((ev->state & GDK_CONTROL_MASK) && !(ev->state & GDK_MOD1_MASK)) {
    // Lowering the case first makes Ctrl+Shift+C the same as Ctrl+C: 'c' - 'a' + 1 = 3.
    guint kv = gdk_keyval_to_lower(ev->keyval);
    if (kv >= GDK_KEY_a && kv <= GDK_KEY_z) return static_cast<int32_t>(kv - GDK_KEY_a) + 1;
  }
  return 0;
}

}  // namespace ui::internal
