// Whether the desktop host can be chosen at all.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gtk_host.h"

namespace {

TEST(DisplayAvailable, NotWithoutANamedDisplay) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(platform::displayAvailable());
  EXPECT_THROW(platform::GtkDesktop(), std::runtime_error);
}

TEST(DisplayAvailable, NotWhenTheNamedDisplayCannotBeOpened) {
  setenv("DISPLAY", ":9876", 1);  // no server there
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  EXPECT_FALSE(platform::displayAvailable());
}

}  // namespace
