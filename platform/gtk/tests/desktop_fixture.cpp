/*
 * Runs each GTK test against a private Xvfb and gives the test's driver thread ways to act on
 * windows. Xvfb and ChildProcess fork helpers that die with the test process, and their
 * destructors end them with SIGTERM and reap them. DesktopTest::SetUp starts the server, points
 * GDK's X11 backend at it, then creates the desktop; TearDown releases host, desktop and server in
 * that order. Each driver helper does its GTK work inside desktop_->invoke, on the user-interface
 * thread, and sends clicks and keys through XTest so they pass through the X server like real
 * input.
 */
#include "desktop_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <stdexcept>

namespace gtk_test {

namespace {

// A test that dies (an ASan report aborts it) must not leave its X server or tray running:
// they would hold ctest's output pipe open.
void endWithParent() { prctl(PR_SET_PDEATHSIG, SIGTERM); }

}  // namespace

// The child gets the pipe's write end, by number, as -displayfd; if exec fails, _exit(127) closes
// it and the parent's read sees end of file.
Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    endWithParent();
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "1600x1200x24", static_cast<char*>(nullptr));
    // _exit skips the atexit handlers and buffered output the child inherited from the test
    // process.
    _exit(127);
  }
  // Closing the parent's copy of the write end lets read return 0 once the child has closed its
  // own.
  close(fds[1]);
  char buffer[32] = {};
  size_t used = 0;
  // Xvfb writes the display number and a line break once it accepts clients.
  while (used + 1 < sizeof buffer) {
    // Reads at most 31 bytes in all, keeping a zero at the end; e.g. "5\n" gives used 2 and
    // display ":5".
    ssize_t got = read(fds[0], buffer + used, sizeof buffer - 1 - used);
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (buffer[used - 1] == '\n') break;
  }
  close(fds[0]);
  // No data or no line break, as when Xvfb exited or wrote more than the buffer holds, leaves no
  // server to use.
  if (used == 0 || buffer[used - 1] != '\n') throw std::runtime_error("Xvfb did not start");
  buffer[used - 1] = 0;
  display_ = std::string(":") + buffer;
}

Xvfb::~Xvfb() {
  // pid_ stays -1 when fork failed, and no process is then signalled.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers point into argv's strings; the forked child has its own copy of them, valid up to
  // exec.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    endWithParent();
    // execvp searches PATH for a bare program name; the constructor does not wait for the program
    // to be ready.
    execvp(args[0], args.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool waitFor(const std::function<bool()>& done) {
  // The X server and a tray are other processes: on a busy machine they take their time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

void DesktopTest::SetUp() {
  xvfb_ = std::make_unique<Xvfb>();
  // Set before the desktop is created, since GTK reads these variables when it opens its display.
  setenv("DISPLAY", xvfb_->display().c_str(), 1);
  // Without WAYLAND_DISPLAY and with GDK_BACKEND forced to x11, GDK uses the Xvfb, where XTest
  // input works.
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in a bare X server
  ASSERT_TRUE(platform::displayAvailable());
  // A GTK critical is a misuse of GTK by the host: let it fail the test.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  desktop_ = std::make_unique<platform::GtkDesktop>();
  host_ = desktop_->dialogHost();
}

void DesktopTest::TearDown() {
  // Released in reverse order of creation: the host before the desktop it uses, the X server last.
  host_.reset();
  desktop_.reset();
  xvfb_.reset();
}

void DesktopTest::runScenario(const std::function<void()>& worker,
                              const std::function<void()>& driver) {
  std::thread workerThread(worker);
  std::thread driverThread([&] {
    driver();
    // Quitting once the driver returns, even early from a failed ASSERT, makes run() return; the
    // joins follow so both threads have finished before the test checks results.
    desktop_->quit();
  });
  desktop_->run();
  driverThread.join();
  workerThread.join();
}

namespace {

// Depth-first search by widget name where the first match wins; forall also visits a container's
// internal children.
GtkWidget* findNamed(GtkWidget* widget, const std::string& name) {
  if (name == gtk_widget_get_name(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  struct Search {
    const std::string* name;
    GtkWidget** found;
  } search{&name, &found};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!*s->found) *s->found = findNamed(child, *s->name);
      },
      &search);
  return found;
}

// Real input through the X server's XTest extension, as xdotool sends it.
Display* xDisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

void movePointerTo(GtkWidget* widget, int x, int y) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int wx = 0, wy = 0, originX = 0, originY = 0;
  // Widget coordinates become toplevel ones, and adding the toplevel's screen origin gives root
  // coordinates; e.g. (5, 5) in a widget at (20, 30) of a window at (100, 200) lands at (125,
  // 235).
  gtk_widget_translate_coordinates(widget, toplevel, x, y, &wx, &wy);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &originX, &originY);
  // Screen -1 means the current screen; CurrentTime lets the server stamp the event.
  XTestFakeMotionEvent(xDisplay(), -1, originX + wx, originY + wy, CurrentTime);
}

void clickAt(GtkWidget* widget, int x, int y, unsigned button = 1) {
  movePointerTo(widget, x, y);
  XTestFakeButtonEvent(xDisplay(), button, True, CurrentTime);
  XTestFakeButtonEvent(xDisplay(), button, False, CurrentTime);
  // Flushing sends the fake events now rather than whenever Xlib next flushes.
  XFlush(xDisplay());
}

}  // namespace

GtkWidget* DesktopTest::waitForWindow(const std::string& title) {
  GtkWidget* shown = nullptr;
  // Each poll lists the toplevels on the user-interface thread; a window counts only when mapped,
  // and the last one with a matching title wins.
  waitFor([&] {
    desktop_->invoke([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item; item = item->next) {
        const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
        GtkWidget* widget = GTK_WIDGET(item->data);
        if (text && title == text && gtk_widget_get_mapped(widget)) shown = widget;
      }
      g_list_free(windows);
    });
    return shown != nullptr;
  });
  // Let the window draw once, so that its widgets have their places.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Null when no such window appeared within the wait.
  return shown;
}

GtkWidget* DesktopTest::control(GtkWidget* window, int id) {
  GtkWidget* found = nullptr;
  // Controls are found by widget name, e.g. id 17 gives "control-17".
  desktop_->invoke([&] { found = findNamed(window, "control-" + std::to_string(id)); });
  return found;
}

void DesktopTest::click(GtkWidget* widget, unsigned button) {
  desktop_->invoke([&] {
    // Clicks the middle of the widget's allocation; an insensitive widget ignores the real click.
    clickAt(widget, gtk_widget_get_allocated_width(widget) / 2,
            gtk_widget_get_allocated_height(widget) / 2, button);
  });
}

void DesktopTest::clickListRow(GtkWidget* tree, int row) {
  desktop_->invoke([&] {
    GdkRectangle cell;
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    // The cell area is in the tree's bin-window coordinates, which leave out the header, so it is
    // converted to widget coordinates; the click lands 5 pixels in from the cell's left edge,
    // halfway down the row.
    gtk_tree_view_get_cell_area(GTK_TREE_VIEW(tree), path, nullptr, &cell);
    gtk_tree_path_free(path);
    int x = 0, y = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(GTK_TREE_VIEW(tree), cell.x + 5,
                                                      cell.y + cell.height / 2, &x, &y);
    clickAt(tree, x, y);
  });
}

void DesktopTest::pressKey(GtkWidget* window, guint keyval) {
  desktop_->invoke([&] {
    // Without a window manager the keyboard follows the pointer.
    movePointerTo(window, 10, 10);
    // XTest sends keycodes, so the keysym is looked up in the server's keymap.
    KeyCode code = XKeysymToKeycode(xDisplay(), keyval);
    XTestFakeKeyEvent(xDisplay(), code, True, CurrentTime);
    XTestFakeKeyEvent(xDisplay(), code, False, CurrentTime);
    XFlush(xDisplay());
  });
}

void DesktopTest::typeText(GtkWidget* entry, const std::string& text) {
  // As a user's typing does: the entry's text changes and it says so.
  desktop_->invoke([&] { gtk_entry_set_text(GTK_ENTRY(entry), text.c_str()); });
}

bool DesktopTest::sensitive(GtkWidget* widget) {
  bool result = false;
  // gtk_widget_is_sensitive also counts insensitive parents; result is read after invoke returns.
  desktop_->invoke([&] { result = gtk_widget_is_sensitive(widget); });
  return result;
}

bool DesktopTest::visible(GtkWidget* widget) {
  bool result = false;
  desktop_->invoke([&] { result = gtk_widget_is_visible(widget); });
  return result;
}

std::string DesktopTest::labelText(GtkWidget* widget) {
  std::string text;
  desktop_->invoke([&] {
    // The checks run in order, so a widget of more than one kind returns the last match's text;
    // any other widget gives an empty string.
    if (GTK_IS_LABEL(widget)) text = gtk_label_get_text(GTK_LABEL(widget));
    if (GTK_IS_BUTTON(widget)) text = gtk_button_get_label(GTK_BUTTON(widget));
    if (GTK_IS_ENTRY(widget)) text = gtk_entry_get_text(GTK_ENTRY(widget));
  });
  return text;
}

}  // namespace gtk_test
