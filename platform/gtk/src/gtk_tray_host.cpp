// The tray host over the desktop: the icon's presses come in through the desktop's main loop
// as the mouse messages the program's tray handler expects.
#include "desktop_state.h"
#include "platform/shellapi.h"

namespace platform {

namespace {

class GtkTrayHost final : public TrayHost {
 public:
  GtkTrayHost(std::shared_ptr<GtkDesktopState> desktop, std::string tip)
      : desktop_(std::move(desktop)), tip_(std::move(tip)) {}

  // The icon is added before run() starts: its callbacks reach whatever run() installs.
  void addIcon(UINT, int iconResource) override {
    desktop_->invoke([&] {
      setTrayIcon(*desktop_, iconResource, tip_, [events = events_] { report(*events, WM_RBUTTONDOWN); },
                  [events = events_] { report(*events, WM_LBUTTONDOWN); });
    });
  }

  void removeIcon(UINT) override {
    desktop_->invoke([&] { dropTrayIcon(*desktop_); });
  }

  UINT showMenu(const MenuModel& menu) override {
    std::vector<TrayMenuItem> items;
    for (const MenuItem& item : menu.items)
      items.push_back({static_cast<int>(item.id), item.text, item.enabled, item.isDefault});
    int chosen = 0;
    desktop_->invoke([&] { chosen = popUpTrayMenu(items); });
    return static_cast<UINT>(chosen);
  }

  void run(const std::function<void(UINT)>& onIconEvent) override {
    *events_ = onIconEvent;
    desktop_->runLoop();
    *events_ = nullptr;
  }

  void quit() override { desktop_->stopLoop(); }

 private:
  using Events = std::function<void(UINT)>;

  static void report(const Events& events, UINT mouseMessage) {
    if (events) events(mouseMessage);
  }

  std::shared_ptr<GtkDesktopState> desktop_;
  std::string tip_;
  // User-interface thread only.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

}  // namespace

std::unique_ptr<TrayHost> GtkDesktop::trayHost(const std::string& tip) {
  return std::make_unique<GtkTrayHost>(state_, tip);
}

}  // namespace platform
