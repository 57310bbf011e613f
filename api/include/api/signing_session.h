// Picking the signing certificate (chooser and PIN dialogs included) and signing with it,
// for either front end: the front end's Profile names where the two differ, its state record
// holds the SigningFields and the last error the session writes.
#pragma once

#include <optional>

#include "api/profile.h"
#include "ptq_acx/ptq_acx_cert.h"

namespace api {

// What selection and signing leave for the front end's result writer. Texts are
// zero-terminated; signData is owned (vcore_malloc) and freed with freeSignData.
struct SigningFields {
  // The selected certificate, or null; kept between requests until a signature ends it.
  ptq_acx_certinfo* selected = nullptr;
  char signCert[4096] = {};
  int signCertLen = 0;
  char* signData = nullptr;
  int signDataLen = 0;
  char certDn[1024] = {};

  // Releases the selection; safe to run twice.
  void releaseSelection();
  // Frees the signature text; safe to run twice.
  void freeSignData();
  // signCert, its length and certDn back to empty.
  void clearTexts();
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
  // fields and lastError belong to the front end's state record and outlive the session.
  constexpr Session(const Profile& profile, SigningFields& fields, int& lastError)
      : profile_(profile), fields_(fields), lastError_(lastError) {}

  const Profile& profile() const { return profile_; }
  SigningFields& fields() { return fields_; }
  ptq_acx_certinfo* selection() const { return fields_.selected; }
  void releaseSelection() { fields_.releaseSelection(); }

  // 0 with the selection made; -1005 when nothing was chosen.
  [[nodiscard]] int selectByDialog(ptq_acx_certinfo* records, int count);
  // Algorithm text "RSA", "SM2", or null/empty for any. 0 or a negative code.
  [[nodiscard]] int selectFromAll(const char* algorithm);
  [[nodiscard]] int selectByProvider(const char* name, const char* algorithm);
  // By the profile's DN look-up rule.
  [[nodiscard]] int selectByDn(const char* value, const char* algorithm, const char* oidName);
  // Oid "DN": the whole DN; any other oid: that attribute, by substring.
  [[nodiscard]] int selectByAttribute(const char* value, const char* algorithm, const char* oidName);
  [[nodiscard]] int selectBySn(const char* hexSerial, const char* algorithm);

  // 0 with the signature in the fields, 0 with none when the PIN dialog was cancelled, or a
  // negative code. The selection ends with every call.
  [[nodiscard]] int sign(const SignInput& in);
  [[nodiscard]] int signHash(const SignHashInput& in);

  // signCert from a certificate's standard Base64 text, in the profile's alphabet; a text
  // that does not fit leaves it empty and gives -1057.
  [[nodiscard]] int setSignCert(const char* base64);
  // certDn from a subject DN text, Base64 encoded in the profile's alphabet; the encoder's
  // code (also in the last error), or -1057 (field left empty) when the text does not fit.
  [[nodiscard]] int setCertDn(const char* dn);

  // The last error, as the methods of the front end keep it.
  int& lastError() { return lastError_; }

 private:
  int selectRecord(ptq_acx_certinfo& record);
  int pickOrChoose(ptq_acx_certinfo* records, int count);
  int finishSelection(ptq_acx_certinfo* records, int count);
  int selectForSign(const char* algorithm);
  int checkAlgorithm(const char* algorithm) const;
  std::optional<int> askPin(ptq_acx_certinfo& record);
  std::optional<int> unlockSelected();
  int publishSignature(char* signature);
  int signSelected(const unsigned char* data, int length, SignMode mode);
  int signData(const SignInput& in);
  int signDigest(const SignHashInput& in);
  int selectForHash(const SignHashInput& in);
  void logSignFailure(int rc);

  const Profile& profile_;
  SigningFields& fields_;
  int& lastError_;
};

}  // namespace api
