// The control object in process: its interfaces, its face and its method table against a
// table of names, DISPIDs and slots written down independently of the method list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "method_table.h"
#include "page_origin.h"
#include "platform/com.h"
#include "platform/unicode.h"
#include "platform/wingdi.h"
#include "ptq_acx_ctrl.h"

using plugin::CPtqAcxCtrl;

namespace {

// The vtable slot of a virtual method, from its member pointer (Itanium C++ ABI: the
// pointer holds 1 + the slot's byte offset).
template <class M>
int slotOf(M method) {
  // Under the Itanium ABI a pointer to member function is two words: the pointer-or-offset, then
  // the this adjustment.
  static_assert(sizeof(M) == 2 * sizeof(ptrdiff_t));
  ptrdiff_t words[2];
  std::memcpy(words, &method, sizeof words);
  // A virtual method at slot 7 on a 64-bit build holds 1 + 7 * 8 = 57, and (57 - 1) / 8 gives 7.
  return static_cast<int>((words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

struct ExpectedRow {
  const char16_t* name;
  DISPID id;
  int slot;
  int vtableSlot;  // of the interface's own declaration
  int params;
};

// The name is stringized with a u prefix. The vtable slot comes from the interface declaration,
// not from the method table.
#define ROW(name, id, slot, params) {u## #name, id, slot, slotOf(&IPtqAcxCtrl::name), params}

TEST(ControlTable, NamesDispidsAndSlotsAreTheFixedOnes) {
  const ExpectedRow rows[] = {
      ROW(Vyr_GetVersion, 1, 7, 0), ROW(Vyr_SelectCertByDn, 2, 8, 2), ROW(Vyr_Sign, 3, 9, 1),
      ROW(Vyr_GetSignData, 4, 10, 0), ROW(Vyr_GetSignCert, 5, 11, 0), ROW(Vyr_GetLastError, 6, 12, 0),
      ROW(Vyr_GetCertSubject, 7, 13, 1), ROW(Vyr_GetSerialNumber, 8, 14, 1), ROW(Vyr_GetCertSubjectInfo, 9, 15, 2),
      ROW(Vyr_SelectRSACertByDn, 10, 16, 2), ROW(Vyr_SelectSM2CertByDn, 11, 17, 2), ROW(Vyr_SM2_Sign, 12, 18, 1),
      ROW(Vyr_RSA_Sign, 13, 19, 1), ROW(Vyr_P7_Sign, 14, 20, 2), ROW(Vyr_P7_RSA_Sign, 15, 21, 2),
      ROW(Vyr_P7_SM2_Sign, 16, 22, 2), ROW(Vyr_SetAlgType, 17, 23, 1), ROW(Vyr_SetSignHash, 18, 24, 1),
      ROW(Vyr_SelectCertBySn, 19, 25, 1), ROW(Vyr_SelectRSACertBySn, 20, 26, 1), ROW(Vyr_SelectSM2CertBySn, 21, 27, 1),
      ROW(Vyr_P7_GetCert, 22, 28, 1), ROW(Vyr_P7_GetOriData, 23, 29, 1), ROW(Vyr_P7_GetB64OriData, 24, 30, 1),
      ROW(Vyr_Init, 25, 31, 0), ROW(Vyr_CreatHash, 26, 32, 1), ROW(Vyr_CreateHashData, 27, 33, 1),
      ROW(Vyr_FileHashSign, 28, 34, 1), ROW(Vyr_P7_FileHashSign, 29, 35, 1), ROW(Vyr_FileSign, 30, 36, 1),
      ROW(Vyr_P7_FileSign, 31, 37, 2), ROW(Vyr_GetCspLastError, 32, 38, 0), ROW(Vyr_SelectCertByCspProvider, 33, 39, 1),
      ROW(Vyr_CreatHashEx, 34, 40, 2), ROW(Vyr_FileHashSignEx, 35, 41, 2), ROW(Vyr_P7_FileHashSignEx, 36, 42, 2),
      ROW(Vyr_Clean, 38, 43, 0), ROW(Vyr_InitEx, 39, 44, 2), ROW(Vyr_SetLog, 40, 45, 2),
      ROW(Vyr_SelectKeyByName, 42, 46, 1), ROW(Vyr_SelectCertByRdn, 43, 47, 2), ROW(Vyr_SelectRSACertByRdn, 44, 48, 2),
      ROW(Vyr_SelectSM2CertByRdn, 45, 49, 2), ROW(Vyr_ListCSP, 46, 50, 0), ROW(Vyr_Sign_Hash, 47, 51, 4),
      ROW(Vyr_P7_Sign_Hash, 48, 52, 4), ROW(Vyr_Set_oriData_Type, 49, 53, 1), ROW(Vyr_P7_Verify, 50, 54, 3),
      ROW(Vyr_Verify, 51, 55, 3),
  };
  // The row count must equal the method table's, so adding a method without a row here fails.
  ASSERT_EQ(plugin::kMethodCount, std::size(rows));
  IPtqAcxCtrl* control = CPtqAcxCtrl::createInstance();
  control->AddRef();
  for (const auto& row : rows) {
    const std::string name = platform::unicode::utf16ToUtf8(row.name);
    SCOPED_TRACE(name);
    // The declared interface order must agree with the fixed slot number.
    EXPECT_EQ(row.slot, row.vtableSlot);
    const auto* mine = platform::com::findMethod(plugin::methodTable(), row.id);
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(row.slot, mine->slot);
    EXPECT_EQ(row.params, static_cast<int>(mine->paramCount()));
    // Each name is looked up as written and in lowercase. Both spellings must give the same
    // DISPID.
    for (std::u16string spelling : {std::u16string(row.name), platform::unicode::utf8ToUtf16([&] {
                                      std::string lower = name;
                                      for (char& c : lower) c = static_cast<char>(std::tolower(c));
                                      return lower;
                                    }())}) {
      LPOLESTR names[] = {spelling.data()};
      DISPID id = 0;
      ASSERT_EQ(S_OK, control->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
      EXPECT_EQ(row.id, id);
    }
  }
  // DISPIDs 37 and 41 are skipped in the table while slots stay consecutive (42 after 36 is
  // followed by 43). None of these IDs may resolve.
  for (DISPID missing : {0, 37, 41, 52}) EXPECT_EQ(nullptr, platform::com::findMethod(plugin::methodTable(), missing));
  control->Release();
}

// Also checks the safety and class-info interfaces reached from the same object.
TEST(ControlObject, ErrorInfoOnlyForItsOwnInterface) {
  IPtqAcxCtrl* control = CPtqAcxCtrl::createInstance();
  control->AddRef();
  ISupportErrorInfo* info = nullptr;
  ASSERT_EQ(S_OK, control->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)));
  // The control's own interface ID as written in this test.
  const IID own = {0xC81D4E06, 0x3B72, 0x4A95, {0xA7, 0xD3, 0x60, 0xE5, 0xF2, 0xB9, 0x18, 0x4C}};
  EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(own));
  EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IDispatch));
  EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IUnknown));
  info->Release();

  IObjectSafety* safety = nullptr;
  ASSERT_EQ(S_OK, control->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)));
  for (const IID* iid : {&own, &IID_IDispatch}) {
    // enabled starts at 9 so that the expected 0 proves the call wrote it.
    DWORD supported = 0, enabled = 9;
    EXPECT_EQ(S_OK, safety->GetInterfaceSafetyOptions(*iid, &supported, &enabled));
    EXPECT_EQ(3u, supported);
    EXPECT_EQ(0u, enabled);
  }
  // Asking for options within the supported 3 succeeds. Asking for 4, outside that set, fails.
  EXPECT_EQ(S_OK, safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 3));
  EXPECT_EQ(E_FAIL, safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4));
  DWORD supported = 0, enabled = 0;
  // A safety query for an interface the control does not expose is refused with E_NOINTERFACE.
  EXPECT_EQ(E_NOINTERFACE, safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled));
  safety->Release();

  IProvideClassInfo2* classInfo = nullptr;
  ASSERT_EQ(S_OK, control->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&classInfo)));
  GUID none{};
  EXPECT_EQ(E_NOTIMPL, classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &none));
  classInfo->Release();
  // Release returns 0 for the last reference, so 0 + 1 equals 1.
  EXPECT_EQ(1u, control->Release() + 1);
}

struct DrawCase {
  const char* why;
  RECT bounds;
  const char* anchor;
};

// The caption anchor is the integer midpoint of the bounds. For {0,0,101,41}, 101/2 gives 50 and
// 41/2 gives 20. For {-11,-5,0,0}, -11/2 truncates to -5 and -5/2 to -2.
TEST(ControlObject, FaceIsTheBoundsWithACentredCaption) {
  const DrawCase cases[] = {
      {"even sizes", {0, 0, 100, 40}, "text 50 20 ATL 8.0 : ptq_acx_v3"},
      {"odd sizes: the lower integer half", {0, 0, 101, 41}, "text 50 20 ATL 8.0 : ptq_acx_v3"},
      {"negative origin rounds toward zero", {-11, -5, 0, 0}, "text -5 -2 ATL 8.0 : ptq_acx_v3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CPtqAcxCtrl* control = CPtqAcxCtrl::createInstance();
    control->AddRef();
    platform::gdi::DrawingRecorder dc;
    EXPECT_EQ(S_OK, control->OnDraw(&dc, c.bounds));
    const std::string rect = std::to_string(c.bounds.left) + " " + std::to_string(c.bounds.top) + " " +
                             std::to_string(c.bounds.right) + " " + std::to_string(c.bounds.bottom);
    // Drawing clips to the bounds, outlines them, sets text alignment, writes the caption at its
    // anchor and then removes the clip.
    const std::vector<std::string> expected = {"clip " + rect, "rectangle " + rect, "align 30", c.anchor, "clip none"};
    EXPECT_EQ(expected, dc.calls());
    control->Release();
  }
}

struct OriginCase {
  const char16_t* url;
  const char* origin;  // null: none
};

// Valid URLs reduce to a lowercased scheme and host, with default ports dropped and path, query
// and fragment cut. An empty or out-of-range port, user information, a missing host, another
// scheme, a space or a non-ASCII host gives no origin.
TEST(PageOrigin, OriginOfAPageUrl) {
  const OriginCase cases[] = {
      {u"https://bank.example/x", "https://bank.example"},
      {u"HTTPS://Bank.Example:443/x", "https://bank.example"},
      {u"http://bank.example:80", "http://bank.example"},
      {u"http://bank.example:8443?q", "http://bank.example:8443"},
      {u"https://[::1]:8443/#f", "https://[::1]:8443"},
      {u"http://127.0.0.1#frag", "http://127.0.0.1"},
      {u"https://bank.example:/", nullptr},
      {u"https://bank.example:99999/", nullptr},
      {u"https://a@bank.example/", nullptr},
      {u"https:///path", nullptr},
      {u"ftp://bank.example/", nullptr},
      {u"javascript:alert(1)", nullptr},
      {u"https://bank.exam ple/", nullptr},
      {u"https://bänk.example/", nullptr},
      {u"about:blank", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::unicode::utf16ToUtf8(c.url));
    const auto origin = plugin::originOf(c.url);
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin.has_value());
    } else {
      ASSERT_TRUE(origin.has_value());
      EXPECT_EQ(c.origin, *origin);
    }
  }
}

}  // namespace
