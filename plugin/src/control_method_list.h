// Every method of the control, named once, in the order of its vtable slots (7 onwards,
// after IDispatch's seven). A row is METHOD(name, DISPID, script, params):
//   script  what a page script gets back on the NPAPI road: Number or Text, or ComOnly for a
//           method that road does not register;
//   params  the parameters before the result's VARIANT*, each (kind, name): Text is a BSTR,
//           Number and Flag are LONGs (the NPAPI road reads a Flag as a boolean), Utf8 is a
//           text that the body reads as UTF-8: a BSTR on the interface, a Utf8Arg in the body,
//           which the NPAPI road fills with the page's own bytes.
// The interface, the control's forwarders, the bodies' declarations, the dispatch rows and
// the script members' signatures are all expanded from this list, so a new method is a new
// row here (at the end: the slots of the rows before it are fixed) and its body.
#pragma once

#define PTQ_ACX_CTRL_METHODS(METHOD) \
  METHOD(Vyr_GetVersion, 1, Text, )                                                                          \
  METHOD(Vyr_SelectCertByDn, 2, Text, (Text, oid)(Utf8, dn))                                                 \
  METHOD(Vyr_Sign, 3, Number, (Utf8, message))                                                               \
  METHOD(Vyr_GetSignData, 4, Text, )                                                                         \
  METHOD(Vyr_GetSignCert, 5, Text, )                                                                         \
  METHOD(Vyr_GetLastError, 6, Number, )                                                                      \
  METHOD(Vyr_GetCertSubject, 7, Text, (Text, cert))                                                          \
  METHOD(Vyr_GetSerialNumber, 8, Text, (Text, cert))                                                         \
  METHOD(Vyr_GetCertSubjectInfo, 9, Text, (Text, cert)(Text, oid))                                           \
  METHOD(Vyr_SelectRSACertByDn, 10, Text, (Text, oid)(Utf8, dn))                                             \
  METHOD(Vyr_SelectSM2CertByDn, 11, Text, (Text, oid)(Utf8, dn))                                             \
  METHOD(Vyr_SM2_Sign, 12, Number, (Utf8, message))                                                          \
  METHOD(Vyr_RSA_Sign, 13, Number, (Utf8, message))                                                          \
  METHOD(Vyr_P7_Sign, 14, Number, (Utf8, message)(Flag, isDetached))                                         \
  METHOD(Vyr_P7_RSA_Sign, 15, Number, (Utf8, message)(Flag, isDetached))                                     \
  METHOD(Vyr_P7_SM2_Sign, 16, Number, (Utf8, message)(Flag, isDetached))                                     \
  METHOD(Vyr_SetAlgType, 17, Number, (Number, algtype))                                                      \
  METHOD(Vyr_SetSignHash, 18, ComOnly, (Text, algname))                                                      \
  METHOD(Vyr_SelectCertBySn, 19, Text, (Text, sn))                                                           \
  METHOD(Vyr_SelectRSACertBySn, 20, Text, (Text, sn))                                                        \
  METHOD(Vyr_SelectSM2CertBySn, 21, Text, (Text, sn))                                                        \
  METHOD(Vyr_P7_GetCert, 22, Text, (Text, signedmsg))                                                        \
  METHOD(Vyr_P7_GetOriData, 23, Text, (Text, signedmsg))                                                     \
  METHOD(Vyr_P7_GetB64OriData, 24, ComOnly, (Text, signedmsg))                                               \
  METHOD(Vyr_Init, 25, Number, )                                                                             \
  METHOD(Vyr_CreatHash, 26, Text, (Text, filename))                                                          \
  METHOD(Vyr_CreateHashData, 27, Text, (Utf8, oridata))                                                      \
  METHOD(Vyr_FileHashSign, 28, Number, (Text, filename))                                                     \
  METHOD(Vyr_P7_FileHashSign, 29, Number, (Text, filename))                                                  \
  METHOD(Vyr_FileSign, 30, Number, (Text, filename))                                                         \
  METHOD(Vyr_P7_FileSign, 31, Number, (Text, filename)(Flag, isDetached))                                    \
  METHOD(Vyr_GetCspLastError, 32, Number, )                                                                  \
  METHOD(Vyr_SelectCertByCspProvider, 33, Number, (Text, keyname))                                           \
  METHOD(Vyr_CreatHashEx, 34, Text, (Text, filename)(Text, hashAlg))                                         \
  METHOD(Vyr_FileHashSignEx, 35, Number, (Text, filename)(Text, hashAlg))                                    \
  METHOD(Vyr_P7_FileHashSignEx, 36, Number, (Text, filename)(Text, hashAlg))                                 \
  METHOD(Vyr_Clean, 38, Number, )                                                                            \
  METHOD(Vyr_InitEx, 39, ComOnly, (Text, signHashAlg)(Number, isSm2FromKey))                                 \
  METHOD(Vyr_SetLog, 40, Number, (Text, filename)(Number, filesize_m))                                       \
  METHOD(Vyr_SelectKeyByName, 42, Text, (Text, keyname))                                                     \
  METHOD(Vyr_SelectCertByRdn, 43, Text, (Text, oid)(Utf8, dn))                                               \
  METHOD(Vyr_SelectRSACertByRdn, 44, Text, (Text, oid)(Utf8, dn))                                            \
  METHOD(Vyr_SelectSM2CertByRdn, 45, Text, (Text, oid)(Utf8, dn))                                            \
  METHOD(Vyr_ListCSP, 46, Text, )                                                                            \
  METHOD(Vyr_Sign_Hash, 47, Number, (Utf8, messageHash)(Number, hashAlg)(Text, hexSn)(Text, cspProvider))    \
  METHOD(Vyr_P7_Sign_Hash, 48, Number, (Utf8, messageHash)(Number, hashAlg)(Text, hexSn)(Text, cspProvider)) \
  METHOD(Vyr_Set_oriData_Type, 49, Number, (Number, type))                                                   \
  METHOD(Vyr_P7_Verify, 50, Number, (Utf8, message)(Text, sign)(Number, isDetached))                         \
  METHOD(Vyr_Verify, 51, Number, (Utf8, message)(Text, cert)(Text, sign))

// A row's params walked by two macros in turn (the preprocessor does not recurse); the
// (End, ) element that each walk appends stops it.
#define ACX_TYPE_Text BSTR
#define ACX_TYPE_Utf8 BSTR
#define ACX_TYPE_Number LONG
#define ACX_TYPE_Flag LONG
#define ACX_TYPE_End
#define ACX_BODY_TYPE_Text BSTR
#define ACX_BODY_TYPE_Utf8 ::plugin::Utf8Arg
#define ACX_BODY_TYPE_Number LONG
#define ACX_BODY_TYPE_Flag LONG
#define ACX_BODY_TYPE_End
// A page sees a Utf8 parameter as the text it is.
#define ACX_CODE_Text "\x04"
#define ACX_CODE_Utf8 "\x04"
#define ACX_CODE_Number "\x01"
#define ACX_CODE_Flag "\x06"
#define ACX_CODE_End
#define ACX_COMMA_Text ,
#define ACX_COMMA_Utf8 ,
#define ACX_COMMA_Number ,
#define ACX_COMMA_Flag ,
#define ACX_COMMA_End
#define ACX_MORE_Text(next) next
#define ACX_MORE_Utf8(next) next
#define ACX_MORE_Number(next) next
#define ACX_MORE_Flag(next) next
#define ACX_MORE_End(next)

// "BSTR oid, LONG isDetached," for a declaration.
#define ACX_DECLARE(params) ACX_DECLARE_A params(End, )
#define ACX_DECLARE_A(kind, name) ACX_TYPE_##kind name ACX_COMMA_##kind ACX_MORE_##kind(ACX_DECLARE_B)
#define ACX_DECLARE_B(kind, name) ACX_TYPE_##kind name ACX_COMMA_##kind ACX_MORE_##kind(ACX_DECLARE_A)

// "BSTR oid, ::plugin::Utf8Arg dn," for a body's declaration.
#define ACX_DECLARE_BODY_PARAMS(params) ACX_DECLARE_BODY_A params(End, )
#define ACX_DECLARE_BODY_A(kind, name) ACX_BODY_TYPE_##kind name ACX_COMMA_##kind ACX_MORE_##kind(ACX_DECLARE_BODY_B)
#define ACX_DECLARE_BODY_B(kind, name) ACX_BODY_TYPE_##kind name ACX_COMMA_##kind ACX_MORE_##kind(ACX_DECLARE_BODY_A)

// "oid, isDetached," for a call.
#define ACX_PASS(params) ACX_PASS_A params(End, )
#define ACX_PASS_A(kind, name) name ACX_COMMA_##kind ACX_MORE_##kind(ACX_PASS_B)
#define ACX_PASS_B(kind, name) name ACX_COMMA_##kind ACX_MORE_##kind(ACX_PASS_A)

// The NPAPI argument codes, one per parameter: "\x04" "\x06".
#define ACX_CODES(params) ACX_CODES_A params(End, )
#define ACX_CODES_A(kind, name) ACX_CODE_##kind ACX_MORE_##kind(ACX_CODES_B)
#define ACX_CODES_B(kind, name) ACX_CODE_##kind ACX_MORE_##kind(ACX_CODES_A)
