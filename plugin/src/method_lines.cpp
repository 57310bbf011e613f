/*
 * Maps each failing control method, and the kind of failure, to the printf-style line that reports
 * it. kLines holds the rows, and failureLine scans them for one method and failure pair.
 * methodLines hands out the whole table. kControlMethods is expanded from the shared method list,
 * and the static_assert below checks at compile time that every row's method name is one the
 * control serves. A row for a method that was renamed or dropped from the list therefore stops the
 * build rather than going silent. Adding a line means adding a row here whose method name matches
 * a row of the list exactly.
 */
#include "method_lines.h"

#include <algorithm>

#include "control_method_list.h"

namespace plugin {
namespace {

// The one format shared by several methods' Argument rows: their text argument could not be
// converted to UTF-8. Unlike the other rows, it carries no method name.
constexpr char kUtf8Conversion[] = "vcore_unicodeToUtf8 failed %d (%d)";

// The lines differ in their placeholders: some take one %d, most take two. Any line's text may be
// changed, but its %d count should stay as it is. Each method and failure pair appears at most
// once, and failureLine would never reach a second row for the same pair, because it returns the
// first match.
constexpr MethodLine kLines[] = {
    {"Vyr_SelectCertByDn", Failure::Body, "Vyr_SelectCertByDn SelectCertByDn failed %d (%d)"},
    {"Vyr_SelectCertByDn", Failure::FromAll, "Vyr_SelectCertByDn SelectCertFromAll failed %d (%d)"},
    {"Vyr_SelectRSACertByDn", Failure::Body, "Vyr_SelectRSACertByDn SelectCertByDn failed %d (%d)"},
    {"Vyr_SelectRSACertByDn", Failure::FromAll, "Vyr_SelectRSACertByDn SelectCertFromAll failed %d (%d)"},
    {"Vyr_SelectSM2CertByDn", Failure::Body, "Vyr_SelectSM2CertByDn SelectCertByDn failed %d (%d)"},
    {"Vyr_SelectSM2CertByDn", Failure::FromAll, "Vyr_SelectSM2CertByDn SelectCertFromAll failed %d (%d)"},
    {"Vyr_SelectCertBySn", Failure::Body, "Vyr_SelectCertBySn SelectCertBySn failed %d"},
    {"Vyr_SelectCertBySn", Failure::Result, "Vyr_SelectCertBySn vcore_acpToUnicode failed %d(%d)"},
    {"Vyr_SelectRSACertBySn", Failure::Body, "Vyr_SelectRSACertBySn SelectCertBySn failed %d (%d)"},
    {"Vyr_SelectRSACertBySn", Failure::Result, "Vyr_SelectRSACertBySn vcore_acpToUnicode failed %d (%d)"},
    {"Vyr_SelectSM2CertBySn", Failure::Body, "Vyr_SelectSM2CertBySn SelectCertBySn failed %d (%d)"},
    {"Vyr_SelectSM2CertBySn", Failure::Result, "Vyr_SelectSM2CertBySn vcore_acpToUnicode failed %d (%d)"},
    {"Vyr_SelectCertByRdn", Failure::Body, "Vyr_SelectCertByRdn SelectCertByRdn failed %d"},
    {"Vyr_SelectCertByRdn", Failure::Result, "Vyr_SelectCertByRdn vcore_acpToUnicode failed %d(%d)"},
    {"Vyr_SelectRSACertByRdn", Failure::Body, "Vyr_SelectRSACertByRdn SelectCertByRdn failed %d(%d)"},
    {"Vyr_SelectRSACertByRdn", Failure::Result, "Vyr_SelectRSACertByRdn vcore_acpToUnicode failed %d(%d)"},
    {"Vyr_SelectSM2CertByRdn", Failure::Body, "Vyr_SelectSM2CertByRdn SelectCertByRdn failed %d(%d)"},
    {"Vyr_SelectSM2CertByRdn", Failure::Result, "Vyr_SelectSM2CertByRdn vcore_acpToUnicode failed %d(%d)"},
    {"Vyr_SelectKeyByName", Failure::Body, "Vyr_SelectKeyByName SelectCertByProvider failed %d"},
    {"Vyr_SelectCertByCspProvider", Failure::Body, "Vyr_SelectCertByCspProvider SelectCertByProvider failed %d (%d)"},

    {"Vyr_Sign", Failure::Argument, kUtf8Conversion},
    {"Vyr_Sign", Failure::Body, "Vyr_Sign Sign failed %d (%d)"},
    {"Vyr_SM2_Sign", Failure::Argument, "Vyr_SM2_Sign vcore_unicodeToUtf8 failed %d (%d)"},
    {"Vyr_SM2_Sign", Failure::Body, "Vyr_SM2_Sign Sign failed %d (%d)"},
    {"Vyr_RSA_Sign", Failure::Argument, "Vyr_RSA_Sign vcore_unicodeToUtf8 failed %d (%d)"},
    {"Vyr_RSA_Sign", Failure::Body, "Vyr_RSA_Sign sign failed %d (%d)"},
    {"Vyr_P7_Sign", Failure::Argument, kUtf8Conversion},
    {"Vyr_P7_Sign", Failure::Body, "Vyr_P7_Sign Sign failed %d "},
    {"Vyr_P7_RSA_Sign", Failure::Argument, kUtf8Conversion},
    {"Vyr_P7_RSA_Sign", Failure::Body, "Vyr_P7_RSA_Sign Sign failed %d"},
    {"Vyr_P7_SM2_Sign", Failure::Argument, kUtf8Conversion},
    {"Vyr_P7_SM2_Sign", Failure::Body, "Vyr_P7_SM2_Sign Sign failed %d"},
    {"Vyr_FileSign", Failure::Body, "Vyr_FileSign Sign failed %d (%d)"},
    {"Vyr_P7_FileSign", Failure::Body, "Vyr_P7_FileSign Sign failed %d (%d)"},
    {"Vyr_FileHashSign", Failure::Body, "Vyr_FileHashSign Sign failed %d (%d)"},
    {"Vyr_P7_FileHashSign", Failure::Body, "Vyr_P7_FileHashSign Sign failed %d (%d)"},
    {"Vyr_FileHashSignEx", Failure::Body, "Vyr_FileHashSignEx Sign failed %d (%d)"},
    {"Vyr_P7_FileHashSignEx", Failure::Body, "Vyr_P7_FileHashSignEx Sign failed %d"},
    {"Vyr_Sign_Hash", Failure::Argument, kUtf8Conversion},
    {"Vyr_Sign_Hash", Failure::Body, "Vyr_Sign Sign failed %d (%d)"},
    {"Vyr_P7_Sign_Hash", Failure::Argument, kUtf8Conversion},
    {"Vyr_P7_Sign_Hash", Failure::Body, "Vyr_Sign Sign failed %d (%d)"},

    {"Vyr_P7_Verify", Failure::Argument, kUtf8Conversion},
    {"Vyr_Verify", Failure::Argument, kUtf8Conversion},

    {"Vyr_GetCertSubject", Failure::Body, "Vyr_GetCertSubject ptq_acx_cert_getSubjectDn failed %d (%d)"},
    {"Vyr_GetSerialNumber", Failure::Body, "Vyr_GetSerialNumber ptq_acx_cert_getHexSn failed %d (%d)"},
    {"Vyr_GetCertSubjectInfo", Failure::Body, "Vyr_GetCertSubjectInfo ptq_acx_cert_getSubjectRdn failed %d (%d)"},
    {"Vyr_P7_GetCert", Failure::Body, "Vyr_P7_GetCert ptq_acx_p7_getCertData failed %d (%d)"},
    {"Vyr_P7_GetCert", Failure::Result, "Vyr_P7_GetCert vcore_acpToUnicode failed %d (%d)"},
    {"Vyr_P7_GetOriData", Failure::Result, "Vyr_P7_GetOriData vcore_utf8ToUnicode failed %d (%d)"},
    {"Vyr_P7_GetB64OriData", Failure::Encode, "Vyr_P7_GetB64OriData vcore_base64_encode failed %d (%d)"},
    {"Vyr_P7_GetB64OriData", Failure::Result, "Vyr_P7_GetB64OriData vcore_acpToUnicode failed %d (%d)"},

    {"Vyr_CreatHash", Failure::Body, "Vyr_CreatHash ptq_acx_hash_file failed %d (%d)"},
    {"Vyr_CreatHash", Failure::Result, "Vyr_CreatHash vcore_acpToUnicode failed %d (%d)"},
    {"Vyr_CreatHashEx", Failure::Body, "Vyr_CreatHashEx ptq_acx_hash_file failed %d (%d)"},
    {"Vyr_CreatHashEx", Failure::Result, "Vyr_CreatHashEx vcore_acpToUnicode failed %d (%d)"},
    {"Vyr_CreateHashData", Failure::Argument, kUtf8Conversion},
    {"Vyr_CreateHashData", Failure::Body, "Vyr_CreateHashData ptq_acx_hash failed %d (%d)"},
    {"Vyr_CreateHashData", Failure::Result, "Vyr_CreateHashData vcore_acpToUnicode failed %d (%d)"},
    {"Vyr_SetSignHash", Failure::Body, "Vyr_SetSignHash ptq_acx_setSignHashAlg failed %d"},
};

// One name per row that PTQ_ACX_CTRL_METHODS expands. NoControl rows expand to nothing, so only
// the control's own methods are listed, stringized by #name.
constexpr std::string_view kControlMethods[] = {
#define ACX_NAME(name, dispid, script, params) #name,
    PTQ_ACX_CTRL_METHODS(ACX_NAME)
#undef ACX_NAME
};

// Must stay constexpr so that the static_assert can call it. A linear std::find is enough for a
// compile-time check.
constexpr bool isControlMethod(std::string_view name) {
  return std::find(std::begin(kControlMethods), std::end(kControlMethods), name) != std::end(kControlMethods);
}

// A line keyed by a misspelt method would never be written.
static_assert(std::all_of(std::begin(kLines), std::end(kLines),
                          [](const MethodLine& row) { return isControlMethod(row.method); }));

}  // namespace

// A linear scan in table order. It returns null when the table has no row for that method and
// failure, for example a method that has no Result row.
const char* failureLine(std::string_view method, Failure failure) {
  for (const MethodLine& row : kLines) {
    if (row.method == method && row.failure == failure) return row.line;
  }
  return nullptr;
}

// A view over the static table, valid for the life of the program.
std::span<const MethodLine> methodLines() { return kLines; }

}  // namespace plugin
