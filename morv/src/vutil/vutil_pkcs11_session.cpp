#include "vutil/vutil_pkcs11_session.h"

#include "morv/vcore_diag.h"

namespace vutil::pkcs11 {

// open_ is set only when C_OpenSession succeeds, so after a failed open, close() and the
// destructor call nothing on the token.
CK_RV Session::open(CK_SLOT_ID slot) {
  const CK_RV rv = funcs_.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle_);
  if (rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_openSession failed %8lX", rv);
    return rv;
  }
  open_ = true;
  return rv;
}

// There is no C_Logout: closing the session ends the log-in.
void Session::close() {
  // open_ is cleared before the call, so a failing C_CloseSession is logged once and never retried
  // by a later close().
  if (!open_) return;
  open_ = false;
  const CK_RV rv = funcs_.C_CloseSession(handle_);
  if (rv != CKR_OK) VCORE_LOG("[PKCS11] c_closeSession failed %8lX", rv);
}

ObjectSearch::~ObjectSearch() {
  if (!started_) return;
  const CK_RV rv = session_.funcs().C_FindObjectsFinal(session_.handle());
  if (rv != CKR_OK) VCORE_LOG("%s %8lX", finalFailedText_, rv);
}

CK_RV ObjectSearch::start(CK_ATTRIBUTE* templ, CK_ULONG count) {
  const CK_RV rv = session_.funcs().C_FindObjectsInit(session_.handle(), templ, count);
  // A failed init leaves started_ false, so the destructor issues no C_FindObjectsFinal for a
  // search that never began.
  started_ = rv == CKR_OK;
  return rv;
}

bool ObjectSearch::next(CK_OBJECT_HANDLE& object) {
  if (given_ >= kMaxObjectsPerSearch) {
    VCORE_LOG("[PKCS11] search stopped after %lu objects", given_);
    return false;
  }
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG count = 0;
  // Asks for one handle per call; a count of 0 means the search has no more matches, and anything
  // other than 1 ends the walk.
  const CK_RV rv = session_.funcs().C_FindObjects(session_.handle(), &found, 1, &count);
  if (rv != CKR_OK || count != 1) return false;
  ++given_;
  object = found;
  return true;
}

}  // namespace vutil::pkcs11
