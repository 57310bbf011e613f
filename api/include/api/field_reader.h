// How a method's argument reader sees one request: its named values, whatever store the
// front end keeps them in (a form map, views into a request body, a call's arguments).
#pragma once

#include <optional>
#include <string_view>

namespace api {

class FieldReader {
 public:
  virtual ~FieldReader() = default;
  // The value of the field, or nullopt when the request has none. An empty value is present.
  [[nodiscard]] virtual std::optional<std::string_view> field(std::string_view name) const = 0;
};

}  // namespace api
