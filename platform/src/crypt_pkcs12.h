// Reading a PKCS#12 credential for import (internal): its first private key and the
// certificate of that key, read bag by bag, so that a file without a MAC opens as well as
// one with a MAC.
#pragma once

#include <openssl/x509.h>

#include "crypt_container.h"

namespace platform::capi {

using X509Ptr = base::COwned<X509, &X509_free>;

// ERROR_INVALID_PASSWORD when the file's MAC fails with the password or, in a file without
// a MAC, when a sealed bag does not open with it; CRYPT_E_ASN1_BADTAG for bytes that are not
// one DER PKCS#12, or one without a private key and its certificate. A null password is the
// empty one; an empty password is tried as text and as none, as writers apply it either way.
DWORD readPkcs12(Bytes bytes, const char* password, PkeyPtr& key, X509Ptr& cert);

}  // namespace platform::capi
