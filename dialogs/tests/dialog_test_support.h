// Shared by the dialog tests: the trace parsed and the controls of a traced view.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace dialogs_test
