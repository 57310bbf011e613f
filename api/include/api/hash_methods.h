// The hashing methods: a typed request each and one run step that returns the digest as
// standard Base64 text; the front end's writer puts it where its page reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/cert_methods.h"

namespace api {

// hashName: the hash for this call; nullopt, or a name the core does not know, takes the
// current signing hash.
struct HashFileRequest {
  std::string path;  // as the file calls take it
  std::optional<std::string> hashName;
  FailureLine failureLine = nullptr;
};
[[nodiscard]] TextResult runHashFile(const HashFileRequest& request);

struct HashDataRequest {
  std::vector<unsigned char> data;
  std::optional<std::string> hashName;
  FailureLine failureLine = nullptr;
};
[[nodiscard]] TextResult runHashData(const HashDataRequest& request);

}  // namespace api
