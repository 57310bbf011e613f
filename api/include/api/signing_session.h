// Picking the signing certificate (chooser and PIN dialogs included) and signing with it,
// for either front end: the front end's Profile names where the two differ, its state record
// holds the selection and the last error the session writes, and each signing step returns
// what it made for the front end to write out its own way.
#pragma once

#include <cstddef>
#include <optional>

#include "api/profile.h"
#include "base/owners.h"
#include "morv/vcore_mem.h"
#include "ptq_acx/ptq_acx_cert.h"

namespace api {

// A zero-terminated text from vcore_malloc.
using OwnedText = base::COwned<char, vcore_free>;

// The largest certificate and DN texts the front ends' answer fields hold, zero included.
inline constexpr size_t kCertTextSize = 4096;
inline constexpr size_t kDnTextSize = 1024;

// What a selection made. certificate: the chosen certificate's Base64 text in the profile's
// alphabet, where the profile shows the selection; null otherwise and after a failure.
struct SelectResult {
  int code = 0;
  OwnedText certificate;
};

// What a signing step made. On code 0, signature is null when the PIN dialog was cancelled
// (nothing was signed); else signature and certificate hold the signature and the signer's
// certificate as Base64 text in the profile's alphabet, and dn the signer's subject DN,
// Base64 encoded, where the profile outputs it. Nothing is held after a negative code.
struct SignResult {
  int code = 0;
  OwnedText signature;
  OwnedText certificate;
  OwnedText dn;
};

enum class SignMode : int { Raw = 0, Attached = 1, Detached = 2 };

// The data of one Sign.
struct SignInput {
  const unsigned char* data = nullptr;
  int length = 0;
  const char* algorithm = nullptr;  // "RSA", "SM2", or null/empty for any
  SignMode mode = SignMode::Raw;
  // The data is standard Base64 text to be decoded first (only where the profile allows).
  bool base64 = false;
};

// The digest of one SignHash.
struct SignHashInput {
  const char* digestBase64 = nullptr;  // standard Base64 text of length characters
  int length = 0;
  int hashAlg = 0;
  const char* hexSerial = nullptr;     // or null/empty
  const char* provider = nullptr;      // or null/empty
  const char* algorithm = nullptr;     // handed to the gatherers, or null
  SignMode mode = SignMode::Raw;       // Raw or Detached
};

class Session {
 public:
  // selected (the selection, or null; kept between calls until a signature ends it) and
  // lastError belong to the front end's state record and outlive the session.
  constexpr Session(const Profile& profile, ptq_acx_certinfo*& selected, int& lastError)
      : profile_(profile), selected_(selected), lastError_(lastError) {}

  const Profile& profile() const { return profile_; }
  ptq_acx_certinfo* selection() const { return selected_; }
  // Releases the selection; safe to run twice.
  void releaseSelection();

  // 0 with the selection made; -1005 when nothing was chosen.
  [[nodiscard]] int selectByDialog(ptq_acx_certinfo* records, int count);
  // Algorithm text "RSA", "SM2", or null/empty for any. A failure leaves no selection.
  [[nodiscard]] SelectResult selectFromAll(const char* algorithm);
  [[nodiscard]] SelectResult selectByProvider(const char* name, const char* algorithm);
  // By the profile's DN look-up rule.
  [[nodiscard]] SelectResult selectByDn(const char* value, const char* algorithm, const char* oidName);
  // Oid "DN": the whole DN; any other oid: that attribute, by substring.
  [[nodiscard]] SelectResult selectByAttribute(const char* value, const char* algorithm, const char* oidName);
  [[nodiscard]] SelectResult selectBySn(const char* hexSerial, const char* algorithm);

  // The selection ends with every call.
  [[nodiscard]] SignResult sign(const SignInput& in);
  [[nodiscard]] SignResult signHash(const SignHashInput& in);

  // A certificate's standard Base64 text in the profile's alphabet, or null with -1057 in
  // code when it is longer than a certificate field holds.
  [[nodiscard]] OwnedText certificateText(const char* base64, int& code) const;
  // A subject DN text, Base64 encoded in the profile's alphabet; null with the encoder's code
  // (also in the last error), or with -1057 when the encoded text is longer than a DN field holds.
  [[nodiscard]] OwnedText dnText(const char* dn, int& code);

  // The last error, as the methods of the front end keep it.
  int& lastError() { return lastError_; }

 private:
  int selectRecord(ptq_acx_certinfo& record);
  int pickOrChoose(ptq_acx_certinfo* records, int count);
  SelectResult finishSelection(ptq_acx_certinfo* records, int count);
  int selectForSign(const char* algorithm);
  int checkAlgorithm(const char* algorithm) const;
  std::optional<int> askPin(ptq_acx_certinfo& record);
  std::optional<int> unlockSelected();
  SignResult publishSignature(OwnedText signature);
  SignResult signSelected(const unsigned char* data, int length, SignMode mode);
  SignResult signData(const SignInput& in);
  SignResult signDigest(const SignHashInput& in);
  int selectForHash(const SignHashInput& in);
  void logSignFailure(int rc);

  const Profile& profile_;
  ptq_acx_certinfo*& selected_;
  int& lastError_;
};

}  // namespace api
