// Shared by the dialog tests: the trace parsed and the controls of a traced view.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/dialog_host.h"
#include "platform_testing/dialogs.h"

namespace dialogs_test {

using platform_testing::Json;

inline std::vector<Json> parseTrace(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const std::string& line : lines) {
    std::optional<Json> json = platform_testing::parseJson(line);
    EXPECT_TRUE(json) << line;
    if (json) out.push_back(std::move(*json));
  }
  return out;
}

inline const Json& controlOf(const Json& view, int id) {
  for (const Json& control : view["controls"].items)
    if (control["id"].asInt() == id) return control;
  static const Json none;
  ADD_FAILURE() << "no control " << id;
  return none;
}

// A control's place in its template, in dialog units.
struct Placed {
  int id, x, y, width, height;
};

inline void expectPlaced(const platform::DialogView& view, std::initializer_list<Placed> places) {
  for (const Placed& p : places) {
    SCOPED_TRACE(p.id);
    const platform::Control* control = view.find(p.id);
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(p.x, control->x);
    EXPECT_EQ(p.y, control->y);
    EXPECT_EQ(p.width, control->width);
    EXPECT_EQ(p.height, control->height);
  }
}

}  // namespace dialogs_test
