// Every method a page can call, named once: how the control offers it (COM and NPAPI) and
// how the server serves it, and the failure lines its methods write. Each front end expands
// the rows it serves (plugin/src/control_method_list.h, server/src/methods/server_methods.h).
//
// A row is ROW(X, name, dispid, script, params, npPlace, runs, serverPlace, pairs, lastError):
//   The control. Its rows stand in the order of its vtable slots (7 onwards, after
//   IDispatch's seven), so a new control method is added at the end of the control's rows.
//     dispid       the DISPID; 0 where the control has no such method;
//     script       what a page script gets back on the NPAPI road: Number or Text; ComOnly for
//                  a method that road does not register; NoControl for a server-only method;
//     params       the parameters before the result's VARIANT*, each (kind, name): Text is a
//                  BSTR, Number and Flag are LONGs (the NPAPI road reads a Flag as a boolean),
//                  Utf8 is a text that the body reads as UTF-8 (a BSTR on the interface, the
//                  page's own bytes on the NPAPI road);
//     npPlace      its place in the NPAPI registration order (pages list the members newest
//                  first); 0 where that road does not register it.
//   The server.
//     runs         OnWorker; OnLoop for a method that only reads or sets the signing state
//                  in memory (no dialog, file, registry, store or token, and nothing kept per
//                  thread, as the CSP's last error is), which the event loop may answer
//                  itself while the method thread is idle; NoServer for a control-only method;
//     serverPlace  its place in the server's dispatch table (server_methodName's order);
//     pairs        the output pairs written when the result is not negative;
//     lastError    Handler: the handler stores its result code in the last error itself;
//                  Row: the dispatch stores the handler's result there.
// X is passed through to ROW untouched, so a front end can hand its own macro along.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace api {

// A front end's rows in the order of their place column; places that are not 1 to the
// number of rows, each once, do not compile.
template <class Row, std::size_t N>
consteval std::array<Row, N> inPlaceOrder(std::array<Row, N> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.place < b.place; });
  for (std::size_t i = 0; i < N; ++i)
    if (rows[i].place != static_cast<int>(i) + 1) throw "each row needs its own place, 1 to the number of rows";
  return rows;
}

}  // namespace api

// clang-format off
//        name                          dispid   script      params                                                                 np   runs       srv   pairs          lastError
#define VYR_METHODS(ROW, X) \
  ROW(X, Vyr_GetVersion,               1,       Text,       ,                                                                      16,  OnLoop,    39,   Version,       Handler) \
  ROW(X, Vyr_SelectCertByDn,           2,       Text,       (Text, oid)(Utf8, dn),                                                 8,   OnWorker,  4,    SignCert,      Handler) \
  ROW(X, Vyr_Sign,                     3,       Number,     (Utf8, message),                                                       10,  OnWorker,  14,   SignDataCert,  Handler) \
  ROW(X, Vyr_GetSignData,              4,       Text,       ,                                                                      5,   NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_GetSignCert,              5,       Text,       ,                                                                      12,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_GetLastError,             6,       Number,     ,                                                                      1,   OnLoop,    32,   ErrCode,       Handler) \
  ROW(X, Vyr_GetCertSubject,           7,       Text,       (Text, cert),                                                          13,  OnWorker,  26,   CertDn,        Handler) \
  ROW(X, Vyr_GetSerialNumber,          8,       Text,       (Text, cert),                                                          15,  OnWorker,  27,   CertSn,        Handler) \
  ROW(X, Vyr_GetCertSubjectInfo,       9,       Text,       (Text, cert)(Text, oid),                                               14,  OnWorker,  28,   CertRdn,       Handler) \
  ROW(X, Vyr_SelectRSACertByDn,        10,      Text,       (Text, oid)(Utf8, dn),                                                 24,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_SelectSM2CertByDn,        11,      Text,       (Text, oid)(Utf8, dn),                                                 22,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_SM2_Sign,                 12,      Number,     (Utf8, message),                                                       27,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_RSA_Sign,                 13,      Number,     (Utf8, message),                                                       28,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_P7_Sign,                  14,      Number,     (Utf8, message)(Flag, isDetached),                                     4,   OnWorker,  15,   SignDataCert,  Handler) \
  ROW(X, Vyr_P7_RSA_Sign,              15,      Number,     (Utf8, message)(Flag, isDetached),                                     26,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_P7_SM2_Sign,              16,      Number,     (Utf8, message)(Flag, isDetached),                                     25,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_SetAlgType,               17,      Number,     (Number, algtype),                                                     18,  OnLoop,    8,    None,          Handler) \
  ROW(X, Vyr_SetSignHash,              18,      ComOnly,    (Text, algname),                                                       0,   OnLoop,    9,    None,          Handler) \
  ROW(X, Vyr_SelectCertBySn,           19,      Text,       (Text, sn),                                                            9,   OnWorker,  5,    SignCert,      Handler) \
  ROW(X, Vyr_SelectRSACertBySn,        20,      Text,       (Text, sn),                                                            23,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_SelectSM2CertBySn,        21,      Text,       (Text, sn),                                                            21,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_P7_GetCert,               22,      Text,       (Text, signedmsg),                                                     7,   OnWorker,  29,   CertData,      Handler) \
  ROW(X, Vyr_P7_GetOriData,            23,      Text,       (Text, signedmsg),                                                     6,   OnWorker,  30,   P7OriData,     Handler) \
  ROW(X, Vyr_P7_GetB64OriData,         24,      ComOnly,    (Text, signedmsg),                                                     0,   OnWorker,  31,   P7B64OriData,  Handler) \
  ROW(X, Vyr_Init,                     25,      Number,     ,                                                                      30,  OnWorker,  1,    None,          Handler) \
  ROW(X, Vyr_CreatHash,                26,      Text,       (Text, filename),                                                      11,  OnWorker,  10,   HashData,      Handler) \
  ROW(X, Vyr_CreateHashData,           27,      Text,       (Utf8, oridata),                                                       3,   OnWorker,  12,   HashData,      Handler) \
  ROW(X, Vyr_FileHashSign,             28,      Number,     (Text, filename),                                                      19,  OnWorker,  19,   SignDataCert,  Handler) \
  ROW(X, Vyr_P7_FileHashSign,          29,      Number,     (Text, filename),                                                      20,  OnWorker,  22,   SignDataCert,  Handler) \
  ROW(X, Vyr_FileSign,                 30,      Number,     (Text, filename),                                                      35,  OnWorker,  18,   SignDataCert,  Handler) \
  ROW(X, Vyr_P7_FileSign,              31,      Number,     (Text, filename)(Flag, isDetached),                                    37,  OnWorker,  21,   SignDataCert,  Handler) \
  ROW(X, Vyr_GetCspLastError,          32,      Number,     ,                                                                      2,   OnWorker,  33,   CspErrCode,    Handler) \
  ROW(X, Vyr_SelectCertByCspProvider,  33,      Number,     (Text, keyname),                                                       17,  OnWorker,  7,    SignCert,      Handler) \
  ROW(X, Vyr_CreatHashEx,              34,      Text,       (Text, filename)(Text, hashAlg),                                       31,  OnWorker,  11,   HashData,      Handler) \
  ROW(X, Vyr_FileHashSignEx,           35,      Number,     (Text, filename)(Text, hashAlg),                                       32,  OnWorker,  20,   SignDataCert,  Handler) \
  ROW(X, Vyr_P7_FileHashSignEx,        36,      Number,     (Text, filename)(Text, hashAlg),                                       33,  OnWorker,  23,   SignDataCert,  Handler) \
  ROW(X, Vyr_Clean,                    38,      Number,     ,                                                                      29,  OnWorker,  3,    None,          Handler) \
  ROW(X, Vyr_InitEx,                   39,      ComOnly,    (Text, signHashAlg)(Number, isSm2FromKey),                             0,   OnWorker,  2,    None,          Handler) \
  ROW(X, Vyr_SetLog,                   40,      Number,     (Text, filename)(Number, filesize_m),                                  34,  OnWorker,  34,   None,          Handler) \
  ROW(X, Vyr_SelectKeyByName,          42,      Text,       (Text, keyname),                                                       36,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_SelectCertByRdn,          43,      Text,       (Text, oid)(Utf8, dn),                                                 39,  OnWorker,  6,    SignCert,      Handler) \
  ROW(X, Vyr_SelectRSACertByRdn,       44,      Text,       (Text, oid)(Utf8, dn),                                                 38,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_SelectSM2CertByRdn,       45,      Text,       (Text, oid)(Utf8, dn),                                                 40,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_ListCSP,                  46,      Text,       ,                                                                      41,  OnWorker,  36,   CspList,       Handler) \
  ROW(X, Vyr_Sign_Hash,                47,      Number,     (Utf8, messageHash)(Number, hashAlg)(Text, hexSn)(Text, cspProvider),  42,  OnWorker,  24,   SignDataCert,  Handler) \
  ROW(X, Vyr_P7_Sign_Hash,             48,      Number,     (Utf8, messageHash)(Number, hashAlg)(Text, hexSn)(Text, cspProvider),  43,  OnWorker,  25,   SignDataCert,  Handler) \
  ROW(X, Vyr_Set_oriData_Type,         49,      Number,     (Number, type),                                                        44,  NoServer,  0,    None,          Handler) \
  ROW(X, Vyr_P7_Verify,                50,      Number,     (Utf8, message)(Text, sign)(Number, isDetached),                       45,  OnWorker,  17,   None,          Row) \
  ROW(X, Vyr_Verify,                   51,      Number,     (Utf8, message)(Text, cert)(Text, sign),                               46,  OnWorker,  16,   None,          Row) \
  ROW(X, Vyr_CreateHashDataEx,         0,       NoControl,  ,                                                                      0,   OnWorker,  13,   HashData,      Handler) \
  ROW(X, Vyr_UnSetLog,                 0,       NoControl,  ,                                                                      0,   OnWorker,  35,   None,          Handler) \
  ROW(X, Vyr_GetServerValidDate,       0,       NoControl,  ,                                                                      0,   OnWorker,  37,   ValidDates,    Handler) \
  ROW(X, Vyr_GetUUID,                  0,       NoControl,  ,                                                                      0,   OnLoop,    38,   Uuid,          Handler) \
  ROW(X, Vyr_GetFilePath,              0,       NoControl,  ,                                                                      0,   OnWorker,  40,   FilePath,      Handler)

// The failure lines the methods write into the signing log: LINE(method, failure, line),
// the failures as api::Failure (api/method_lines.h) names them. A method of both front ends
// writes the same line from either, except where a ServerBody row gives the server's own.
#define VYR_FAILURE_LINES(LINE) \
  LINE(Vyr_SelectCertByDn, Body, "Vyr_SelectCertByDn SelectCertByDn failed %d (%d)")                         \
  LINE(Vyr_SelectCertByDn, FromAll, "Vyr_SelectCertByDn SelectCertFromAll failed %d (%d)")                   \
  LINE(Vyr_SelectRSACertByDn, Body, "Vyr_SelectRSACertByDn SelectCertByDn failed %d (%d)")                   \
  LINE(Vyr_SelectRSACertByDn, FromAll, "Vyr_SelectRSACertByDn SelectCertFromAll failed %d (%d)")             \
  LINE(Vyr_SelectSM2CertByDn, Body, "Vyr_SelectSM2CertByDn SelectCertByDn failed %d (%d)")                   \
  LINE(Vyr_SelectSM2CertByDn, FromAll, "Vyr_SelectSM2CertByDn SelectCertFromAll failed %d (%d)")             \
  LINE(Vyr_SelectCertBySn, Body, "Vyr_SelectCertBySn SelectCertBySn failed %d")                              \
  LINE(Vyr_SelectCertBySn, Result, "Vyr_SelectCertBySn vcore_acpToUnicode failed %d(%d)")                    \
  LINE(Vyr_SelectRSACertBySn, Body, "Vyr_SelectRSACertBySn SelectCertBySn failed %d (%d)")                   \
  LINE(Vyr_SelectRSACertBySn, Result, "Vyr_SelectRSACertBySn vcore_acpToUnicode failed %d (%d)")             \
  LINE(Vyr_SelectSM2CertBySn, Body, "Vyr_SelectSM2CertBySn SelectCertBySn failed %d (%d)")                   \
  LINE(Vyr_SelectSM2CertBySn, Result, "Vyr_SelectSM2CertBySn vcore_acpToUnicode failed %d (%d)")             \
  LINE(Vyr_SelectCertByRdn, Body, "Vyr_SelectCertByRdn SelectCertByRdn failed %d")                           \
  LINE(Vyr_SelectCertByRdn, ServerBody, "Vyr_SelectCertByRdn SelectCertByRdn failed %d (%d)")                \
  LINE(Vyr_SelectCertByRdn, Result, "Vyr_SelectCertByRdn vcore_acpToUnicode failed %d(%d)")                  \
  LINE(Vyr_SelectRSACertByRdn, Body, "Vyr_SelectRSACertByRdn SelectCertByRdn failed %d(%d)")                 \
  LINE(Vyr_SelectRSACertByRdn, Result, "Vyr_SelectRSACertByRdn vcore_acpToUnicode failed %d(%d)")            \
  LINE(Vyr_SelectSM2CertByRdn, Body, "Vyr_SelectSM2CertByRdn SelectCertByRdn failed %d(%d)")                 \
  LINE(Vyr_SelectSM2CertByRdn, Result, "Vyr_SelectSM2CertByRdn vcore_acpToUnicode failed %d(%d)")            \
  LINE(Vyr_SelectKeyByName, Body, "Vyr_SelectKeyByName SelectCertByProvider failed %d")                      \
  LINE(Vyr_SelectCertByCspProvider, Body, "Vyr_SelectCertByCspProvider SelectCertByProvider failed %d (%d)") \
  LINE(Vyr_Sign, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                             \
  LINE(Vyr_Sign, Body, "Vyr_Sign Sign failed %d (%d)")                                                       \
  LINE(Vyr_SM2_Sign, Argument, "Vyr_SM2_Sign vcore_unicodeToUtf8 failed %d (%d)")                            \
  LINE(Vyr_SM2_Sign, Body, "Vyr_SM2_Sign Sign failed %d (%d)")                                               \
  LINE(Vyr_RSA_Sign, Argument, "Vyr_RSA_Sign vcore_unicodeToUtf8 failed %d (%d)")                            \
  LINE(Vyr_RSA_Sign, Body, "Vyr_RSA_Sign sign failed %d (%d)")                                               \
  LINE(Vyr_P7_Sign, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                          \
  LINE(Vyr_P7_Sign, Body, "Vyr_P7_Sign Sign failed %d ")                                                     \
  LINE(Vyr_P7_RSA_Sign, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                      \
  LINE(Vyr_P7_RSA_Sign, Body, "Vyr_P7_RSA_Sign Sign failed %d")                                              \
  LINE(Vyr_P7_SM2_Sign, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                      \
  LINE(Vyr_P7_SM2_Sign, Body, "Vyr_P7_SM2_Sign Sign failed %d")                                              \
  LINE(Vyr_FileSign, Body, "Vyr_FileSign Sign failed %d (%d)")                                               \
  LINE(Vyr_P7_FileSign, Body, "Vyr_P7_FileSign Sign failed %d (%d)")                                         \
  LINE(Vyr_FileHashSign, Body, "Vyr_FileHashSign Sign failed %d (%d)")                                       \
  LINE(Vyr_P7_FileHashSign, Body, "Vyr_P7_FileHashSign Sign failed %d (%d)")                                 \
  LINE(Vyr_FileHashSignEx, Body, "Vyr_FileHashSignEx Sign failed %d (%d)")                                   \
  LINE(Vyr_P7_FileHashSignEx, Body, "Vyr_P7_FileHashSignEx Sign failed %d")                                  \
  LINE(Vyr_P7_FileHashSignEx, ServerBody, "Vyr_P7_FileHashSign Sign failed %d (%d)")                         \
  LINE(Vyr_Sign_Hash, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                        \
  LINE(Vyr_Sign_Hash, Body, "Vyr_Sign Sign failed %d (%d)")                                                  \
  LINE(Vyr_Sign_Hash, ServerBody, "Vyr_Sign_Hash SignHash failed %d (%d)")                                   \
  LINE(Vyr_P7_Sign_Hash, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                     \
  LINE(Vyr_P7_Sign_Hash, Body, "Vyr_Sign Sign failed %d (%d)")                                               \
  LINE(Vyr_P7_Verify, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                        \
  LINE(Vyr_Verify, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                           \
  LINE(Vyr_GetCertSubject, Body, "Vyr_GetCertSubject ptq_acx_cert_getSubjectDn failed %d (%d)")              \
  LINE(Vyr_GetSerialNumber, Body, "Vyr_GetSerialNumber ptq_acx_cert_getHexSn failed %d (%d)")                \
  LINE(Vyr_GetCertSubjectInfo, Body, "Vyr_GetCertSubjectInfo ptq_acx_cert_getSubjectRdn failed %d (%d)")     \
  LINE(Vyr_P7_GetCert, Body, "Vyr_P7_GetCert ptq_acx_p7_getCertData failed %d (%d)")                         \
  LINE(Vyr_P7_GetCert, Result, "Vyr_P7_GetCert vcore_acpToUnicode failed %d (%d)")                           \
  LINE(Vyr_P7_GetOriData, Result, "Vyr_P7_GetOriData vcore_utf8ToUnicode failed %d (%d)")                    \
  LINE(Vyr_P7_GetB64OriData, Encode, "Vyr_P7_GetB64OriData vcore_base64_encode failed %d (%d)")              \
  LINE(Vyr_P7_GetB64OriData, Result, "Vyr_P7_GetB64OriData vcore_acpToUnicode failed %d (%d)")               \
  LINE(Vyr_CreatHash, Body, "Vyr_CreatHash ptq_acx_hash_file failed %d (%d)")                                \
  LINE(Vyr_CreatHash, Result, "Vyr_CreatHash vcore_acpToUnicode failed %d (%d)")                             \
  LINE(Vyr_CreatHashEx, Body, "Vyr_CreatHashEx ptq_acx_hash_file failed %d (%d)")                            \
  LINE(Vyr_CreatHashEx, Result, "Vyr_CreatHashEx vcore_acpToUnicode failed %d (%d)")                         \
  LINE(Vyr_CreatHashEx, ServerBody, "Vyr_CreatHash ptq_acx_hash_file failed %d (%d)")                        \
  LINE(Vyr_CreateHashDataEx, ServerBody, "Vyr_CreateHashData ptq_acx_hash failed %d (%d)")                   \
  LINE(Vyr_CreateHashData, Argument, "vcore_unicodeToUtf8 failed %d (%d)")                                   \
  LINE(Vyr_CreateHashData, Body, "Vyr_CreateHashData ptq_acx_hash failed %d (%d)")                           \
  LINE(Vyr_CreateHashData, Result, "Vyr_CreateHashData vcore_acpToUnicode failed %d (%d)")                   \
  LINE(Vyr_SetSignHash, Body, "Vyr_SetSignHash ptq_acx_setSignHashAlg failed %d")

// The buffers the field methods read a certificate's or a SignedData's field into, in bytes,
// as each front end sizes them: SIZE(method, control, server). A text takes at most one byte
// less than its buffer (its terminating zero stays); a longer one fails in the core with the
// method's failure line. The control answers the text itself. The server answers the subject
// and the serial as the URL-safe Base64 of the text, in a result field as wide as the buffer,
// which holds the Base64 of only three quarters of it: a DN of 766-1023 bytes or a serial of
// 95-127 bytes fits the buffer but not the field, and answers -1057 without a failure line.
// The digests (1024 bytes) and the content readers (sized from the content) are the same on
// both front ends.
#define VYR_OUTPUT_SIZES(SIZE)              \
  SIZE(Vyr_GetCertSubject,      1024, 1024) \
  SIZE(Vyr_GetSerialNumber,     256,  256)  \
  SIZE(Vyr_GetCertSubjectInfo,  128,  256)  \
  SIZE(Vyr_P7_GetCert,          4096, 4096)
// clang-format on
