// The desktop's threads: GTK on the user-interface thread, every other thread asking it for a
// dialog and waiting for the dialog's end.
#include <cstdlib>
#include <stdexcept>

#include "desktop_state.h"

namespace platform {

namespace {

// An idle source on the global default context. Never g_main_context_invoke: called off the
// user-interface thread while no loop runs, it would run GTK on the calling thread.
void attachIdle(std::function<void()> fn) {
  // The function is moved to the heap so that it outlives this call; the destroy notify passed
  // below deletes it once the source is removed.
  auto* heapFn = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Returning G_SOURCE_REMOVE detaches the source after its first run, so each attached
        // function runs at most once.
        return G_SOURCE_REMOVE;
      },
      heapFn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Attaching to the default context (nullptr) queues the source for whichever thread runs that
  // context's loop. Dropping our reference then leaves the context's reference to keep the source
  // alive until it has run.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool displayNamed() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // True when DISPLAY or WAYLAND_DISPLAY is set and non-empty. A variable set to an empty string
  // counts as unset.
  return (x11 && *x11) || (wayland && *wayland);
}

// The dialog host handed to the program: a thin proxy that keeps the desktop's state alive.
class GtkDialogHost final : public DialogHost {
 public:
  explicit GtkDialogHost(std::shared_ptr<GtkDesktopState> desktop) : desktop_(std::move(desktop)) {}

  INT_PTR runModal(DialogModel& model) override {
    auto call = std::make_shared<DialogCall>();
    // model is captured by reference. perform returns only after the call is Done, so the
    // reference stays valid for as long as the dialog uses it.
    call->open = [this, &model](const std::shared_ptr<DialogCall>& self) {
      openModelWindow(*desktop_, model, self);
    };
    desktop_->perform(call);
    return call->code;
  }

  int messageBox(const MessageBoxRequest& request) override {
    auto call = std::make_shared<DialogCall>();
    call->open = [this, &request](const std::shared_ptr<DialogCall>& self) {
      openMessageBox(*desktop_, request, self);
    };
    desktop_->perform(call);
    return static_cast<int>(call->code);
  }

  std::optional<std::string> openFile(const FileOpenRequest& request) override {
    auto call = std::make_shared<DialogCall>();
    call->open = [this, &request](const std::shared_ptr<DialogCall>& self) {
      openFileChooser(*desktop_, request, self);
    };
    desktop_->perform(call);
    // Any code other than IDOK, a cancel included, means that no file was chosen, whatever path
    // holds.
    if (call->code != IDOK) return std::nullopt;
    return call->path;
  }

  void cancelOpenDialog() override {
    {
      std::lock_guard lock(desktop_->mutex);
      // Calls still waiting to open are cancelled here, under the lock, on any thread. Dialogs
      // already open are GTK windows, so ending them is posted to the user-interface thread.
      desktop_->cancelPendingLocked();
    }
    desktop_->post([desktop = desktop_] { desktop->cancelSessions(); });
  }

 private:
  std::shared_ptr<GtkDesktopState> desktop_;
};

}  // namespace

void GtkDesktopState::perform(const std::shared_ptr<DialogCall>& call) {
  {
    std::lock_guard lock(mutex);
    // After a stop no dialog opens. The caller returns at once with the call marked Done.
    if (stopped) {
      call->state = DialogCall::State::Done;
      return;
    }
  }
  // On the user-interface thread, waiting for an idle source would block the very loop that must
  // run it. The dialog therefore opens here, and a nested loop runs until it finishes.
  if (onUiThread()) return openOnUiThread(call);
  waitOffUiThread(call);
}

void GtkDesktopState::openOnUiThread(const std::shared_ptr<DialogCall>& call) {
  call->state = DialogCall::State::Running;
  call->open(call);
  // A nested loop: the dialog's handlers finish the call.
  while (true) {
    {
      std::lock_guard lock(mutex);
      if (call->state == DialogCall::State::Done) return;
    }
    // Blocks until an event or source is ready and dispatches it; the call's state is checked
    // again after each dispatch.
    g_main_context_iteration(nullptr, TRUE);
  }
}

void GtkDesktopState::waitOffUiThread(const std::shared_ptr<DialogCall>& call) {
  std::unique_lock lock(mutex);
  // The call is listed as pending before its idle source exists. A cancel that arrives before the
  // source runs therefore finds it and marks it Done.
  pending.push_back(call);
  // The lock is still held while attaching. The source takes the same mutex on the user-interface
  // thread, so it cannot proceed until the wait below releases the lock.
  attachIdle([desktop = shared_from_this(), call] {
    {
      std::lock_guard lock(desktop->mutex);
      if (call->state != DialogCall::State::Pending) return;  // cancelled before it opened
      call->state = DialogCall::State::Running;
      std::erase(desktop->pending, call);
    }
    call->open(call);
  });
  // The predicate covers spurious wakeups, and also a finish or cancel that completed before the
  // wait began.
  changed.wait(lock, [&] { return call->state == DialogCall::State::Done; });
}

void GtkDesktopState::finish(DialogCall& call, INT_PTR code, std::optional<std::string> path) {
  std::lock_guard lock(mutex);
  call.code = code;
  call.path = std::move(path);
  call.state = DialogCall::State::Done;
  // Wakes every waiting thread; each one rechecks only its own call's state.
  changed.notify_all();
}

void GtkDesktopState::post(std::function<void()> fn) {
  // On the user-interface thread fn runs now, before post returns. Elsewhere it runs later, from
  // the loop.
  if (onUiThread()) return fn();
  attachIdle(std::move(fn));
}

void GtkDesktopState::invoke(const std::function<void()>& fn) {
  if (onUiThread()) return fn();
  {
    // After quit() the loop may be gone: nothing would run fn.
    std::lock_guard lock(mutex);
    if (stopped) return;
  }
  // These locals are captured by reference. That is valid only because this thread waits for done
  // before they leave scope.
  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  attachIdle([&] {
    fn();
    std::lock_guard lock(doneMutex);
    done = true;
    doneChanged.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

void GtkDesktopState::cancelPendingLocked() {
  // Every queued call gets IDCANCEL and Done. The callers shown here hold mutex around this call.
  for (const auto& call : pending) {
    call->code = IDCANCEL;
    call->state = DialogCall::State::Done;
  }
  pending.clear();
  changed.notify_all();
}

void GtkDesktopState::cancelSessions() {
  // A session removes itself from the list when it ends; end the ones open now.
  std::vector<DialogSession*> open = sessions;
  // The find check skips a session that an earlier cancel in this loop already ended and removed
  // from the list.
  for (DialogSession* session : open)
    if (std::find(sessions.begin(), sessions.end(), session) != sessions.end()) session->cancel();
}

void GtkDesktopState::cancelAll() {
  {
    std::lock_guard lock(mutex);
    cancelPendingLocked();
  }
  cancelSessions();
}

// Removes every entry equal to session; a pointer not in the list leaves it unchanged.
void GtkDesktopState::forget(DialogSession* session) { std::erase(sessions, session); }

void GtkDesktopState::runLoop() {
  {
    std::lock_guard lock(mutex);
    // A stop that comes before run makes run return without ever entering the loop.
    if (stopped) return;
  }
  g_main_loop_run(loop);
  // What was queued before the loop ended still runs, so that no caller waits for it forever.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void GtkDesktopState::stopLoop() {
  {
    std::lock_guard lock(mutex);
    // stopped is set first, so perform and invoke calls on other threads return without queuing
    // anything new.
    stopped = true;
    cancelPendingLocked();
  }
  // Ending open dialogs and quitting the loop happen on the user-interface thread. Called from
  // that thread, post runs them immediately.
  post([state = shared_from_this()] {
    state->cancelSessions();
    // The destructor sets loop to null, so a quit still queued after that does nothing.
    if (state->loop) g_main_loop_quit(state->loop);
  });
}

bool displayAvailable() {
  // The environment is checked first, so GTK initialisation is attempted only when a display is
  // named.
  if (!displayNamed()) return false;
  return gtk_init_check(nullptr, nullptr);
}

GtkDesktop::GtkDesktop() : state_(std::make_shared<GtkDesktopState>()) {
  if (!displayNamed() || !gtk_init_check(nullptr, nullptr))
    throw std::runtime_error("no display for the desktop host");
  // The constructing thread is recorded as the user-interface thread.
  state_->uiThread = std::this_thread::get_id();
  state_->loop = g_main_loop_new(nullptr, FALSE);
}

GtkDesktop::~GtkDesktop() {
  {
    std::lock_guard lock(state_->mutex);
    // The stop comes first, so nothing new is queued while dialogs are being cancelled.
    state_->stopped = true;
  }
  state_->cancelAll();
  dropTrayIcon(*state_);
  // Run what the ending dialogs left queued, so that nothing holds the state past us.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(state_->loop);
  // Cleared so that a quit callback from stopLoop that runs later skips g_main_loop_quit.
  state_->loop = nullptr;
}

void GtkDesktop::run() { state_->runLoop(); }

void GtkDesktop::quit() { state_->stopLoop(); }

std::unique_ptr<DialogHost> GtkDesktop::dialogHost() {
  return std::make_unique<GtkDialogHost>(state_);
}

void GtkDesktop::invoke(const std::function<void()>& fn) { state_->invoke(fn); }

bool GtkDesktop::writeWindowPng(const std::string& caption, const std::string& pngPath) {
  bool written = false;
  state_->invoke([&] {
    GList* windows = gtk_window_list_toplevels();
    // Only a mapped toplevel whose title equals caption exactly is captured. The first successful
    // save ends the walk; a failed save moves on to the next match.
    for (GList* item = windows; item && !written; item = item->next) {
      GtkWindow* window = GTK_WINDOW(item->data);
      const char* title = gtk_window_get_title(window);
      if (!title || caption != title || !gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
      GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
      // Captures the whole GDK window, from its origin to its full width and height.
      GOwned<GdkPixbuf> pixbuf(gdk_pixbuf_get_from_window(gdkWindow, 0, 0,
                                                         gdk_window_get_width(gdkWindow),
                                                         gdk_window_get_height(gdkWindow)));
      written = pixbuf && gdk_pixbuf_save(pixbuf.get(), pngPath.c_str(), "png", nullptr, nullptr);
    }
    // g_list_free frees the list cells only, not the windows in them.
    g_list_free(windows);
  });
  return written;
}

void GtkDesktop::addTrayIcon(int iconId, const std::string& tip, std::function<void()> onRightClick,
                             std::function<void()> onActivate) {
  state_->invoke([&] {
    // invoke returns only after fn has run, or at once after a stop, so the reference captures
    // stay valid. The callbacks are moved into setTrayIcon.
    setTrayIcon(*state_, iconId, tip, std::move(onRightClick), std::move(onActivate));
  });
}

void GtkDesktop::removeTrayIcon() {
  state_->invoke([&] { dropTrayIcon(*state_); });
}

int GtkDesktop::showTrayMenu(const std::vector<TrayMenuItem>& items) {
  // Stays 0 if invoke skipped fn because the desktop had stopped.
  int chosen = 0;
  state_->invoke([&] { chosen = popUpTrayMenu(items); });
  return chosen;
}

void takeFocusWhenShown(GtkWidget* window) {
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* shown, GdkEvent*, gpointer) -> gboolean {
                     // On map the window is presented with the current event time, to raise and
                     // focus it. Returning FALSE lets other map-event handlers run as well.
                     gtk_window_present_with_time(GTK_WINDOW(shown), GDK_CURRENT_TIME);
                     return FALSE;
                   }),
                   nullptr);
}

}  // namespace platform
