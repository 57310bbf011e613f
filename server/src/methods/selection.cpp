// The server's selection and signing operations: adapters over a signing session on its
// record, whose results the record takes.
#include "methods/selection.h"

#include "methods/server_results.h"

// server_session() builds a fresh Session over the record's selected pointer and lastError on each
// call, so the release acts on the record itself.
void server_releaseSelection() { server_session().releaseSelection(); }

int SelectCertByDialog(ptq_acx_certinfo* records, int count) {
  // The dialog's code is returned as it is, without going through server_writeSelection, so
  // signCert is not written here.
  return server_session().selectByDialog(records, count);
}

// server_writeSelection copies the chosen certificate's text into signCert; when nothing was
// chosen it returns the session's code and leaves signCert alone.
int SelectCertFromAll(const char* algorithm) { return server_writeSelection(server_session().selectFromAll(algorithm)); }

int SelectCertByProvider(const char* name) {
  return server_writeSelection(server_session().selectByProvider(name, nullptr));
}

int SelectCertByDn(const char* value, const char* algorithm, const char* oidName) {
  return server_writeSelection(server_session().selectByDn(value, algorithm, oidName));
}

int SelectCertBySn(const char* hexSerial, const char* algorithm) {
  return server_writeSelection(server_session().selectBySn(hexSerial, algorithm));
}

int Sign(const unsigned char* data, const char* algorithm, int length, int mode) {
  api::SignInput in;
  in.data = data;
  in.length = length;
  in.algorithm = algorithm;
  in.mode = static_cast<api::SignMode>(mode);
  // server_writeSignature empties signData, signCert and certDn before it looks at the result, so
  // a failed or cancelled sign leaves none of them from an earlier request.
  return server_writeSignature(server_session().sign(in));
}

int SignHash(const char* digestBase64, const char* hexSerial, int length, int hashAlg, const char* provider,
             int mode) {
  api::SignHashInput in;
  in.digestBase64 = digestBase64;
  in.length = length;
  in.hashAlg = hashAlg;
  in.hexSerial = hexSerial;
  in.provider = provider;
  in.mode = static_cast<api::SignMode>(mode);
  return server_writeSignature(server_session().signHash(in));
}
