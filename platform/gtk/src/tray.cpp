// The tray icon (an XEmbed status icon) and its pop-up menu.
#include <cmath>

#include "desktop_state.h"

// GtkStatusIcon is deprecated in GTK 3 but still the one way to an XEmbed tray.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform {

// Icon id that draws the green padlock; every other id draws the grey one.
constexpr int kIconHttps = 128;

// Its address is the data of both status-icon signal handlers, so it lives until dropTrayIcon
// deletes it.
struct GtkTray {
  GtkStatusIcon* icon = nullptr;
  std::function<void()> onRightClick;
  std::function<void()> onActivate;
};

namespace {

// A padlock: green while the listener speaks HTTPS, grey for plain HTTP.
GdkPixbuf* drawPadlock(int iconId) {
  // Draws on a 32 by 32 ARGB surface; the caller owns the returned pixbuf.
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  double r = 0.55, g = 0.55, b = 0.55;
  if (iconId == kIconHttps) r = 0.10, g = 0.62, b = 0.22;
  cairo_set_line_width(cr, 4);
  // The shackle is stroked at 70% of the body colour, e.g. 0.385 grey or (0.07, 0.434, 0.154)
  // green, so it reads darker than the body.
  cairo_set_source_rgb(cr, r * 0.7, g * 0.7, b * 0.7);
  // Upper half circle centred at (16, 13) with radius 7, then straight down to the body's top at y
  // 16 on both sides.
  cairo_arc(cr, 16, 13, 7, M_PI, 2 * M_PI);
  cairo_line_to(cr, 23, 16);
  cairo_move_to(cr, 9, 16);
  cairo_line_to(cr, 9, 13);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_rectangle(cr, 5, 15, 22, 15);
  cairo_fill(cr);
  // A white dot with a bar beneath it forms the keyhole.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_arc(cr, 16, 21, 2.5, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_rectangle(cr, 15, 21, 2, 5);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Copying into a pixbuf lets the surface be destroyed at once.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return pixbuf;
}

void onPopupMenu(GtkStatusIcon*, guint, guint, GtkTray* tray) {
  // Either callback may be empty; the click then does nothing.
  if (tray->onRightClick) tray->onRightClick();
}

void onActivate(GtkStatusIcon*, GtkTray* tray) {
  if (tray->onActivate) tray->onActivate();
}

GtkWidget* makeMenuItem(const TrayMenuItem& item, int& chosen) {
  // Id 0 marks a separator, so no chosen item can report 0, which popUpTrayMenu returns to mean no
  // choice.
  if (item.id == 0) return gtk_separator_menu_item_new();
  GtkWidget* menuItem = gtk_menu_item_new_with_label(item.text.c_str());
  if (item.isDefault) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(menuItem));
    // The text is escaped into the markup, so a character such as < in a label is shown rather
    // than parsed; bold marks the default item.
    gchar* markup = g_markup_printf_escaped("<b>%s</b>", item.text.c_str());
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
  }
  gtk_widget_set_sensitive(menuItem, item.enabled);
  // The id rides on the widget, and the activate handler copies it into chosen, which must outlive
  // the menu; popUpTrayMenu destroys the menu before its local goes away.
  g_object_set_data(G_OBJECT(menuItem), "velmo-menu-id", GINT_TO_POINTER(item.id));
  g_signal_connect(menuItem, "activate", G_CALLBACK(+[](GtkMenuItem* self, int* out) {
                     *out = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(self), "velmo-menu-id"));
                   }),
                   &chosen);
  return menuItem;
}

// At the pointer, also when no event triggered the menu (the tray's owner asked for it).
void popUpAtPointer(GtkMenu* menu) {
  // With an event under way, GTK places the menu from it; the event is a copy and must be freed.
  GdkEvent* trigger = gtk_get_current_event();
  if (trigger) {
    gtk_menu_popup_at_pointer(menu, trigger);
    gdk_event_free(trigger);
    return;
  }
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  // Fallback: a 1 by 1 rectangle at the pointer on the root window; tying its south-east corner to
  // the menu's north-west puts the menu's top-left just right of and below the pointer.
  GdkRectangle at{0, 0, 1, 1};
  gdk_device_get_position(pointer, nullptr, &at.x, &at.y);
  gtk_menu_popup_at_rect(menu, gdk_get_default_root_window(), &at, GDK_GRAVITY_SOUTH_EAST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace

void setTrayIcon(GtkDesktopState& desktop, int iconId, const std::string& tip,
                 std::function<void()> onRightClick, std::function<void()> onActivateFn) {
  // The icon and its handlers are made once; later calls only replace the callbacks, image and
  // texts.
  if (!desktop.tray) {
    desktop.tray = new GtkTray;
    desktop.tray->icon = gtk_status_icon_new();
    g_signal_connect(desktop.tray->icon, "popup-menu", G_CALLBACK(onPopupMenu), desktop.tray);
    g_signal_connect(desktop.tray->icon, "activate", G_CALLBACK(onActivate), desktop.tray);
  }
  GtkTray& tray = *desktop.tray;
  tray.onRightClick = std::move(onRightClick);
  tray.onActivate = std::move(onActivateFn);
  GOwned<GdkPixbuf> image(drawPadlock(iconId));
  gtk_status_icon_set_from_pixbuf(tray.icon, image.get());
  gtk_status_icon_set_tooltip_text(tray.icon, tip.c_str());
  gtk_status_icon_set_title(tray.icon, tip.c_str());
  gtk_status_icon_set_visible(tray.icon, TRUE);
}

void dropTrayIcon(GtkDesktopState& desktop) {
  if (!desktop.tray) return;
  // Hidden before release; clearing the pointer afterwards makes a later setTrayIcon build a fresh
  // icon.
  gtk_status_icon_set_visible(desktop.tray->icon, FALSE);
  g_object_unref(desktop.tray->icon);
  delete desktop.tray;
  desktop.tray = nullptr;
}

int popUpTrayMenu(const std::vector<TrayMenuItem>& items) {
  int chosen = 0;
  GtkWidget* menu = gtk_menu_new();
  // Sinking the floating reference gives this function its own reference, released by the final
  // unref after destroy.
  g_object_ref_sink(menu);
  for (const TrayMenuItem& item : items)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), makeMenuItem(item, chosen));
  gtk_widget_show_all(menu);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // "deactivate" comes before the chosen item's "activate"; quit from an idle after both.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, GMainLoop* nested) {
                     g_idle_add(
                         [](gpointer data) -> gboolean {
                           g_main_loop_quit(static_cast<GMainLoop*>(data));
                           return G_SOURCE_REMOVE;
                         },
                         nested);
                   }),
                   loop);
  popUpAtPointer(GTK_MENU(menu));
  // If the menu could not be shown, no deactivate will come to quit the loop, so the loop is not
  // run.
  if (gtk_widget_get_visible(menu)) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  // Still 0 when the menu was dismissed without a choice.
  return chosen;
}

}  // namespace platform
