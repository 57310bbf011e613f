// A private X server per test process, a desktop on the test's main thread, and the means to
// act on its windows as a user would: clicks and keys go through the X server, so an
// insensitive button really cannot be clicked.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk_host.h"

namespace gtk_test {

// Xvfb on a free display number (it picks one and tells us through -displayfd).
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A program started for the test's life (a tray, say), ended with SIGTERM.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();

 private:
  pid_t pid_ = -1;
};

// Polls until done() holds or half a minute passes.
bool waitFor(const std::function<bool()>& done);

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the main loop on this (the user-interface) thread while worker asks for dialogs and
  // driver acts on them from a thread of its own; the loop ends after the driver.
  void runScenario(const std::function<void()>& worker, const std::function<void()>& driver);

  // --- called from the driver thread ---
  // The shown window with this title, or null after half a minute.
  GtkWidget* waitForWindow(const std::string& title);
  GtkWidget* control(GtkWidget* window, int id);
  void click(GtkWidget* widget, unsigned button = 1);
  void clickListRow(GtkWidget* tree, int row);
  void pressKey(GtkWidget* window, guint keyval);
  void typeText(GtkWidget* entry, const std::string& text);
  bool sensitive(GtkWidget* widget);
  bool visible(GtkWidget* widget);
  std::string labelText(GtkWidget* widget);  // a label's, button's or entry's text

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<platform::GtkDesktop> desktop_;
  std::unique_ptr<platform::DialogHost> host_;
};

}  // namespace gtk_test
