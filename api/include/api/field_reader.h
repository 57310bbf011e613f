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
  // The value as the request holds it, for a reader that itself stops where field() would
  // (a decoder that ends at a zero byte), so that a large value is not walked for it here.
  [[nodiscard]] virtual std::optional<std::string_view> rawField(std::string_view name) const { return field(name); }
};

}  // namespace api
