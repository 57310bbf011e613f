// The selection and signing methods: a typed request each, built by a front end's argument
// reader (which alone reads, checks and decodes the arguments), and one run step on a
// session that never parses. The run step returns what it made (its result code, and the
// certificate or signature texts it owns); the front end's writer writes them out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/signing_session.h"

namespace api {

// The front end's failure line of a method: a format taking the result code twice, written
// when the run step ends with a negative result. Null writes none.
using FailureLine = const char*;

struct SelectRequest {
  enum class By {
    All,        // every certificate of the algorithm
    Dn,         // by the profile's DN look-up rule: oidName and value
    Attribute,  // oid "DN": the whole DN; another oid: that attribute by substring
    Serial,     // value: hex serial
    Provider,   // value: CryptoAPI provider or container name
  };
  By by = By::All;
  // "RSA", "SM2", empty for any; nullopt hands the gatherer no algorithm at all.
  std::optional<std::string> algorithm;
  std::string oidName;
  std::string value;
  FailureLine failureLine = nullptr;
};
[[nodiscard]] SelectResult runSelect(Session& session, const SelectRequest& request);

struct SignRequest {
  // The bytes to sign (or standard Base64 text of them, with base64 set).
  std::vector<unsigned char> data;
  std::optional<std::string> algorithm;
  SignMode mode = SignMode::Raw;
  bool base64 = false;
  FailureLine failureLine = nullptr;
};
[[nodiscard]] SignResult runSign(Session& session, const SignRequest& request);

// The whole file, signed. path: in the ANSI code page.
struct SignFileRequest {
  std::string path;
  SignMode mode = SignMode::Raw;
  // The file holds standard Base64 text of the bytes to sign (where the profile allows).
  bool base64 = false;
  FailureLine failureLine = nullptr;
};
[[nodiscard]] SignResult runSignFile(Session& session, const SignFileRequest& request);

// The file's raw digest, signed. hashName: the hash for this call, or nullopt for the
// current signing hash (also when the name is not one the core knows).
struct SignFileHashRequest {
  std::string path;
  std::optional<std::string> hashName;
  SignMode mode = SignMode::Raw;
  FailureLine failureLine = nullptr;
};
[[nodiscard]] SignResult runSignFileHash(Session& session, const SignFileHashRequest& request);

// A supplied digest (standard Base64 text), signed with the hash of hashAlg.
struct SignHashRequest {
  std::string digestBase64;
  int hashAlg = 0;
  std::optional<std::string> serial;
  std::optional<std::string> provider;
  std::optional<std::string> algorithm;
  SignMode mode = SignMode::Raw;
  FailureLine failureLine = nullptr;
};
[[nodiscard]] SignResult runSignHash(Session& session, const SignHashRequest& request);

}  // namespace api
