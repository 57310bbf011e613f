// velmo_window_png <title> <out.png> [seconds]: waits for a shown X window with that title
// (any process's) and writes a PNG of it. For the end-to-end tests' screenshots.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Reads _NET_WM_NAME as UTF8_STRING. A window without it, or with another type, gives an empty
// title. The length limit is in 32-bit units, so at most 4096 bytes are read, and for 8-bit data
// items is the byte count.
std::string windowTitle(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &items,
                         &after, &data) == Success && data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return title;
}

// IsViewable means the window and all of its ancestors are mapped.
bool viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Depth first below the root: the top-level windows of an unmanaged display are its children,
// those of a managed one sit inside the manager's frames.
Window findWindow(Display* display, Window under, const std::string& title) {
  // Returns 0 when the tree cannot be read or nothing matches.
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  // XQueryTree lists children bottom to top, so the walk starts with the topmost child. A child
  // with the title that is not viewable is still searched below.
  for (unsigned i = count; i-- > 0 && !found;) {
    if (windowTitle(display, children[i]) == title && viewable(display, children[i]))
      found = children[i];
    else
      found = findWindow(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// Exits with 2 on bad usage, 1 on any failure and 0 once the PNG is written.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velmo_window_png <title> <out.png> [seconds]\n");
    return 2;
  }
  // The Xlib calls below need an X11 GdkDisplay, so other backends are refused.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const std::string title = argv[1];
  // A non-number reads as 0, so the window is searched for once and then the tool gives up.
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Window found = 0;
  // Searches again every 100 ms until the window appears or the deadline passes.
  while (!(found = findWindow(display, DefaultRootWindow(display), title))) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "no window titled \"%s\"\n", title.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Let it finish drawing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Wraps the X window so GDK can read its pixels.
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdkDisplay, found);
  // The whole window is captured, from its top-left corner to its full width and height.
  GdkPixbuf* pixbuf = window ? gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                          gdk_window_get_height(window))
                             : nullptr;
  // The file is written only when the capture gave a pixbuf.
  bool written = pixbuf && gdk_pixbuf_save(pixbuf, argv[2], "png", nullptr, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (window) g_object_unref(window);
  if (!written) std::fprintf(stderr, "could not capture \"%s\"\n", title.c_str());
  return written ? 0 : 1;
}
