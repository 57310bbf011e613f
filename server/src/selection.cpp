// Certificate selection and signing.
#include "selection.h"

ptq_acx_certinfo* g_selectedCert = nullptr;

void server_releaseSelection() {
  ptq_acx_certinfo_free(g_selectedCert);
  g_selectedCert = nullptr;
}
