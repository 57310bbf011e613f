// The marshaller on its own, in process, over the browser host's functions: the number
// conversions, the refusals a page cannot provoke, and every signature code this program's
// member table does not use.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "browser.h"
#include "method_table.h"
#include "npn_gates.h"
#include "script_object.h"

namespace plugin::np {
namespace {

struct DoubleCase {
  const char* why;
  double value;
  int32_t expected;
};

// intOfDouble truncates toward zero when the result fits an int32, and gives INT32_MIN otherwise.
// 2147483647.9 truncates to 2147483647 and fits; -2147483648.9 truncates to -2147483648 and fits.
// 2147483648.0, -2147483649.0, 1e300, NaN and both infinities give INT32_MIN.
TEST(ScriptNumbers, DoublesTruncateOrGiveTheSmallestInt) {
  const DoubleCase cases[] = {
      {"a fraction truncates", 7.9, 7},
      {"a negative fraction truncates toward zero", -7.9, -7},
      {"just below 2^31", 2147483647.9, INT32_MAX},
      {"just above -2^31 - 1", -2147483648.9, INT32_MIN},
      {"2^31", 2147483648.0, INT32_MIN},
      {"below -2^31 - 1", -2147483649.0, INT32_MIN},
      {"1e300", 1e300, INT32_MIN},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), INT32_MIN},
      {"infinity", std::numeric_limits<double>::infinity(), INT32_MIN},
      {"minus infinity", -std::numeric_limits<double>::infinity(), INT32_MIN},
      {"negative zero", -0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, intOfDouble(c.value));
  }
}

struct TextCase {
  const char* why;
  const char* text;
  size_t length;  // bytes of text the reader may look at
  int32_t expected;
};

// intOfText skips leading blanks, takes one optional sign and then decimal digits, stopping at the
// first other byte or at length. No digits gives 0, and an overflow saturates toward its sign.
// "12345" with length 3 reads 1, 2, 3 and gives 123; "2147483648" gives INT32_MAX.
TEST(ScriptNumbers, TextsGiveTheirLeadingIntegerAndSaturate) {
  const TextCase cases[] = {
      {"digits", "42", 2, 42},
      {"digits then letters", "12abc", 5, 12},
      {"blanks and a sign", " \t\n-0012", 8, -12},
      {"a plus sign", "+7", 2, 7},
      {"no digits", "abc", 3, 0},
      {"a sign alone", "-", 1, 0},
      {"a blank between sign and digits", "- 5", 3, 0},
      {"hexadecimal is not read", "0x10", 4, 0},
      {"only the given length is read", "12345", 3, 123},
      {"nothing to read", "9", 0, 0},
      {"the largest int", "2147483647", 10, INT32_MAX},
      {"one above the largest int saturates", "2147483648", 10, INT32_MAX},
      {"the smallest int", "-2147483648", 11, INT32_MIN},
      {"one below the smallest int saturates", "-2147483649", 11, INT32_MIN},
      {"far beyond 64 bits", "99999999999999999999999", 23, INT32_MAX},
      {"far below", "-99999999999999999999999", 24, INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, intOfText(c.text, c.length));
  }
}

// A script object whose one handler hands its first argument back in the same form.
class EchoObject : public CPluginScriptObject {
 public:
  // Each call is counted and every Bytes argument recorded. The reply is the first argument's
  // value under the matching result kind, so a test reads back exactly what the marshaller
  // delivered.
  NativeResult echo(const NativeArgs& args) {
    ++calls;
    // Every argument is scanned, so seen holds one entry per Bytes argument in argument order,
    // missing ones included.
    for (size_t i = 0; i < args.size(); ++i)
      if (args.at(i)->kind == NativeArg::Kind::Bytes) seen.push_back(*args.at(i));
    NativeResult r;
    const NativeArg* a = args.at(0);
    // With no first argument, the result keeps its default kind.
    if (a == nullptr) return r;
    switch (a->kind) {
      case NativeArg::Kind::Int:
      case NativeArg::Kind::Flag:
        r.kind = NativeResult::Kind::Int;
        // Int and Flag are both read through args.number(0); the flag cases show 258 arriving as
        // 2.
        r.number = args.number(0);
        return r;
      case NativeArg::Kind::Double:
        r.kind = NativeResult::Kind::Double;
        r.real = a->real;
        return r;
      case NativeArg::Kind::Utf8:
      case NativeArg::Kind::Acp:
        r.kind = a->kind == NativeArg::Kind::Utf8 ? NativeResult::Kind::Utf8 : NativeResult::Kind::Acp;
        // The text is copied into the browser's allocator because call releases the result
        // afterwards, and that release must not free the argument's memory.
        r.text = copy(a->text);
        return r;
      case NativeArg::Kind::Bstr:
        r.kind = NativeResult::Kind::Bstr;
        // A fresh BSTR of the same length keeps embedded zeros, which a copy up to the first zero
        // would lose; a null BSTR stays null.
        r.bstr = a->bstr != nullptr ? SysAllocStringLen(a->bstr, SysStringLen(a->bstr)) : nullptr;
        return r;
      case NativeArg::Kind::Bytes:
        return r;
      case NativeArg::Kind::Object:
        r.kind = NativeResult::Kind::Object;
        // Retaining gives the result its own reference, which balances the release in call.
        r.object = a->object != nullptr ? NPN_RetainObject(a->object) : nullptr;
        return r;
      case NativeArg::Kind::Variant:
        r.kind = NativeResult::Kind::Variant;
        // A string variant is answered with a zeroed variant, because releasing a string result
        // frees its characters, and here they belong to the argument.
        r.variant = a->variant.type == NPVariantType_String ? NPVariant{} : a->variant;
        return r;
    }
    return r;
  }
  int calls = 0;
  std::vector<NativeArg> seen;  // the Bytes arguments, as they came

 private:
  // NPN_MemAlloc is used so that the browser's releasevariantvalue can free the copy; strlen + 1
  // carries the terminator across.
  static char* copy(const char* text) {
    if (text == nullptr) return nullptr;
    auto* out = static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(std::strlen(text) + 1)));
    std::memcpy(out, text, std::strlen(text) + 1);
    return out;
  }
};

// The member handler is cast to the ScriptHandler type that InvokeBySignature takes.
const ScriptHandler kEcho = static_cast<ScriptHandler>(&EchoObject::echo);

NPVariant number(int32_t n) {
  NPVariant v{};
  v.type = NPVariantType_Int32;
  v.value.intValue = n;
  return v;
}
NPVariant real(double d) {
  NPVariant v{};
  v.type = NPVariantType_Double;
  v.value.doubleValue = d;
  return v;
}
// The variant points at the caller's bytes and measures them with strlen, so it cannot carry a
// zero inside. A case that needs one builds its variant by hand.
NPVariant text(const char* utf8) {
  NPVariant v{};
  v.type = NPVariantType_String;
  v.value.stringValue = {utf8, static_cast<uint32_t>(std::strlen(utf8))};
  return v;
}
NPVariant typed(NPVariantType type) {
  NPVariant v{};
  v.type = type;
  return v;
}

std::string describe(const NPVariant& v) {
  switch (v.type) {
    case NPVariantType_Void:
      return "Void";
    case NPVariantType_Null:
      return "Null";
    case NPVariantType_Bool:
      return v.value.boolValue ? "Bool:true" : "Bool:false";
    case NPVariantType_Int32:
      return "Int32:" + std::to_string(v.value.intValue);
    case NPVariantType_Double:
      // to_string prints six decimals, hence expectations such as Double:7.000000.
      return "Double:" + std::to_string(v.value.doubleValue);
    case NPVariantType_String:
      return "String:" + std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
    case NPVariantType_Object:
      return "Object";
  }
  return "?";
}

class Marshaller : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marshaller's NPN_ calls go through this copy of the host's table. An exception left over
    // from an earlier test is discarded.
    ASSERT_EQ(NPERR_NO_ERROR, copyBrowserFunctions(&plugin_host::browserFunctions()));
    (void)plugin_host::takeException();
  }
  void TearDown() override {
    EXPECT_EQ(0u, plugin_host::liveBlocks());
    EXPECT_EQ(0u, plugin_host::liveObjects());
    EXPECT_EQ(0u, plugin_host::strayFrees());
  }

  // The call's result as text (released afterwards), or "threw " and the exception set.
  std::string call(const char* signature, std::vector<NPVariant> args, ScriptHandler handler = kEcho,
                   BytesArgs bytesArgs = 0) {
    // The result starts as Void, so a handler that sets nothing reads as Void.
    NPVariant result = typed(NPVariantType_Void);
    const bool ok = InvokeBySignature(&object_, handler, signature, args.data(),
                                      static_cast<uint32_t>(args.size()), &result, bytesArgs);
    // The exception is taken on every call, so the next call starts with none set.
    const auto exception = plugin_host::takeException();
    if (!ok) return "threw " + exception.value_or("(none)");
    const std::string seen = describe(result);
    // The result is released after it is described, so the per-case liveBlocks check sees all of
    // its memory freed.
    plugin_host::browserFunctions().releasevariantvalue(&result);
    return seen;
  }

  EchoObject object_;
};

struct EchoCase {
  const char* why;
  const char* signature;
  NPVariant argument;
  std::string expected;
};

TEST_F(Marshaller, EveryCodeCarriesItsValueThereAndBack) {
  // The first code names the result and the rest the arguments, as substr(1) in the member check
  // shows; so "a Bool result" turns number(2) into true. A flag keeps the low 8 bits: 258 = 0x102
  // gives 2, and text 257 = 0x101 gives 1.
  const EchoCase cases[] = {
      {"an int", "\x01\x01", number(-5), "Int32:-5"},
      {"a flag keeps its low 8 bits", "\x01\x06", number(258), "Int32:2"},
      {"a flag from a text", "\x01\x06", text("257"), "Int32:1"},
      {"a Bool result", "\x06\x01", number(2), "Bool:true"},
      {"a Bool result of zero", "\x06\x01", number(0), "Bool:false"},
      {"a double from an Int32", "\x02\x02", number(7), "Double:7.000000"},
      {"a double", "\x02\x02", real(2.5), "Double:2.500000"},
      {"a UTF-8 text", "\x03\x03", text("\xE4\xB8\xAD\xE6\x96\x87"), "String:\xE4\xB8\xAD\xE6\x96\x87"},
      {"an empty UTF-8 text", "\x03\x03", text(""), "String:"},
      {"a null UTF-8 text", "\x03\x03", typed(NPVariantType_Null), "Null"},
      {"a BSTR", "\x04\x04", text("\xE4\xB8\xAD\xE6\x96\x87"), "String:\xE4\xB8\xAD\xE6\x96\x87"},
      {"an empty BSTR", "\x04\x04", text(""), "String:"},
      {"an ANSI text (UTF-8 here)", "\x05\x05", text("\xE4\xB8\xAD\xE6\x96\x87"), "String:\xE4\xB8\xAD\xE6\x96\x87"},
      {"a null ANSI text", "\x05\x05", typed(NPVariantType_Null), "Null"},
      {"a variant", "\x10\x10", number(9), "Int32:9"},
      {"a null object", "\x20\x20", typed(NPVariantType_Null), "Null"},
      {"an unknown code passes the variant and answers Void", "\x07\x07", number(3), "Void"},
      {"a text with a zero inside keeps all of it", "\x04\x04",
       {NPVariantType_String, {.stringValue = {"ab\0cd", 5}}}, std::string("String:ab\0cd", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, call(c.signature, {c.argument}));
    // Each case must have freed everything it made before the next one starts.
    EXPECT_EQ(0u, plugin_host::liveBlocks());
  }
}

TEST_F(Marshaller, MissingArgumentsAreZeroOrNone) {
  // A missing number reads as zero, a missing text as null, and a missing variant stays Void.
  EXPECT_EQ("Int32:0", call("\x01\x01", {}));
  EXPECT_EQ("Double:0.000000", call("\x02\x02", {}));
  EXPECT_EQ("Null", call("\x04\x04", {}));
  EXPECT_EQ("Void", call("\x10\x10", {}));
  EXPECT_EQ("Void", call("", {number(1)})) << "an empty signature still calls";
  EXPECT_EQ("Void", call(nullptr, {})) << "no signature counts as an empty one";
  // All six calls reached the handler, including the two without a signature.
  EXPECT_EQ(6, object_.calls);
}

TEST_F(Marshaller, RefusalsRaiseTheirTextsAndCallNothing) {
  NPVariant huge{};
  huge.type = NPVariantType_String;
  huge.value.stringValue = {"x", 0xFFFFFFFFu};  // n + 1 does not fit the allocator's size
  // Each refusal raises its text as the browser's exception, and the handler is never reached.
  // Bytes that are not valid UTF-8 (a stray 0xFF, a cut-off sequence, an encoded surrogate) fail
  // conversion with the same text as a failed allocation.
  struct Refusal {
    const char* why;
    const char* signature;
    NPVariant argument;
    ScriptHandler handler;
    const char* expected;
  } cases[] = {
      {"no handler", "\x01\x01", number(1), nullptr, "threw BAD Object or method!"},
      {"a text for a double", "\x02\x02", text("1"), kEcho, "threw Bad Argument type!"},
      {"null for an int", "\x01\x01", typed(NPVariantType_Null), kEcho, "threw Bad Argument type!"},
      {"a number for an object", "\x20\x20", number(1), kEcho, "threw Bad Argument type!"},
      {"a text of 2^32 - 1 bytes", "\x03\x03", huge, kEcho, "threw Memory Error!"},
      {"bytes that are not UTF-8 for a BSTR", "\x01\x04", text("a\xFF" "b"), kEcho, "threw Memory Error!"},
      {"a cut-off sequence for a BSTR", "\x01\x04", text("\xE4\xB8"), kEcho, "threw Memory Error!"},
      {"an encoded surrogate for an ANSI text", "\x01\x05", text("\xED\xA0\x80"), kEcho, "threw Memory Error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, call(c.signature, {c.argument}, c.handler));
  }
  // None of the refused calls reached the handler.
  EXPECT_EQ(0, object_.calls);
  NPVariant result = typed(NPVariantType_Void);
  // A null object is refused with the same text as a null handler.
  EXPECT_FALSE(InvokeBySignature(nullptr, kEcho, "\x01", nullptr, 0, &result));
  EXPECT_EQ("BAD Object or method!", plugin_host::takeException().value_or(""));
}

// A text that its handler reads as UTF-8 is checked as a BSTR's would be and then handed over
// as the script's own bytes: no copy, no round trip through UTF-16, zero characters and all.
TEST_F(Marshaller, TextsTakenAsBytesAreTheScriptsOwn) {
  static constexpr char kBytes[] = "ab\0cd";
  NPVariant whole = typed(NPVariantType_String);
  whole.value.stringValue = {kBytes, 5};
  // With no blocks left to hand out, success shows that Bytes arguments take none. The mask 0b1111
  // names four arguments, one more than are given, so the fourth arrives missing.
  plugin_host::limitAllocations(0);
  EXPECT_EQ("Void", call("\x01\x04\x04\x04\x04", {whole, text(""), typed(NPVariantType_Null)}, kEcho, 0b1111))
      << "bytes need none of the browser's memory";
  plugin_host::limitAllocations(std::nullopt);
  ASSERT_EQ(4u, object_.seen.size());
  EXPECT_EQ(kBytes, object_.seen[0].text) << "the script's string itself";
  EXPECT_EQ(5u, object_.seen[0].length);
  EXPECT_NE(nullptr, object_.seen[1].text) << "an empty text is a text";
  EXPECT_EQ(0u, object_.seen[1].length);
  EXPECT_EQ(nullptr, object_.seen[2].text) << "null is none";
  EXPECT_EQ(nullptr, object_.seen[3].text) << "a missing argument is none";
  // Bit i of the mask names argument i. With 0b10 only the second argument is taken as bytes, so
  // the first still goes through a BSTR and comes back as String:b.
  EXPECT_EQ("String:b", call("\x04\x04\x04", {text("b"), whole}, kEcho, 0b10)) << "a text not named stays a BSTR";
  EXPECT_EQ(5u, object_.seen.back().length);

  const size_t calls = static_cast<size_t>(object_.calls);
  // These are the texts refused as BSTRs above, so a text taken as bytes gets the same check.
  for (const char* bad : {"a\xFF" "b", "\xE4\xB8", "\xED\xA0\x80", "ok\0\xFF"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    NPVariant v = text(bad);
    // As a C string this one reads "ok". A length of 4 puts the zero and the 0xFF inside it, so
    // the check covers every byte up to the length, not only up to the first zero.
    if (std::string(bad) == "ok") v.value.stringValue.UTF8Length = 4;  // the byte after the zero counts too
    EXPECT_EQ("threw Memory Error!", call("\x01\x04", {v}, kEcho, 0b1));
  }
  EXPECT_EQ(calls, static_cast<size_t>(object_.calls)) << "a refused text calls nothing";
}

TEST_F(Marshaller, AFailedArgumentFreesTheOnesBeforeIt) {
  // The fourth argument is a number where the signature wants a text. The three texts converted
  // before it must be freed, which TearDown's zero block count confirms.
  EXPECT_EQ("threw Bad Argument type!", call("\x01\x03\x04\x05\x03", {text("a"), text("b"), text("c"), number(4)}));
  // Three blocks run out partway through converting the three texts, and whatever was made by then
  // is freed.
  plugin_host::limitAllocations(3);
  EXPECT_EQ("threw Memory Error!", call("\x01\x03\x04\x05", {text("a"), text("b"), text("c")}));
  plugin_host::limitAllocations(std::nullopt);
  EXPECT_EQ(0, object_.calls);
}

// Each member's argument codes are the parameters of the control method it runs: a text
// for a BSTR, a number or flag for a LONG, in order and in number.
TEST_F(Marshaller, MemberSignaturesMatchTheControlsParameters) {
  // Each member is matched to the row of the same name. Its name is widened byte by byte to
  // compare with the rows' UTF-16 names.
  BuildScriptMembers();
  size_t members = 0;
  for (const ScriptMember* m = scriptMembers(); m != nullptr; m = m->next, ++members) {
    SCOPED_TRACE(m->name);
    const std::string name = m->name;
    const auto* row = std::find_if(std::begin(plugin::kMethodRows), std::end(plugin::kMethodRows),
                                   [&](const auto& r) { return r.name == std::u16string(name.begin(), name.end()); });
    ASSERT_NE(std::end(plugin::kMethodRows), row);
    // The first signature code is the result's, so only the codes after it are parameters.
    const std::string codes = std::string(m->signature).substr(1);
    ASSERT_EQ(row->paramCount(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      // A text code must meet a BSTR parameter; every other code must be an int or a bool code and
      // meet a LONG.
      const bool isText = codes[i] == SIG_BSTR;
      EXPECT_EQ(isText ? platform::com::ParamKind::Bstr : platform::com::ParamKind::Long, row->params[i]) << i;
      EXPECT_TRUE(isText || codes[i] == SIG_INT || codes[i] == SIG_BOOL) << i;
    }
  }
  // 46 members: the registration list has 47 entries, with one name registered twice.
  EXPECT_EQ(46u, members);
}

// A page that lists the members sees them newest first, as the browser links them.
TEST_F(Marshaller, PagesListTheMembersNewestFirst) {
  BuildScriptMembers();
  const std::vector<std::string> expected = {
      "Vyr_Verify", "Vyr_P7_Verify", "Vyr_Set_oriData_Type", "Vyr_P7_Sign_Hash", "Vyr_Sign_Hash",
      "Vyr_ListCSP", "Vyr_SelectSM2CertByRdn", "Vyr_SelectCertByRdn", "Vyr_SelectRSACertByRdn",
      "Vyr_P7_FileSign", "Vyr_SelectKeyByName", "Vyr_FileSign", "Vyr_SetLog", "Vyr_P7_FileHashSignEx",
      "Vyr_FileHashSignEx", "Vyr_CreatHashEx", "Vyr_Init", "Vyr_Clean", "Vyr_RSA_Sign", "Vyr_SM2_Sign",
      "Vyr_P7_RSA_Sign", "Vyr_P7_SM2_Sign", "Vyr_SelectRSACertByDn", "Vyr_SelectRSACertBySn",
      "Vyr_SelectSM2CertByDn", "Vyr_SelectSM2CertBySn", "Vyr_P7_FileHashSign", "Vyr_FileHashSign",
      "Vyr_SetAlgType", "Vyr_SelectCertByCspProvider", "Vyr_GetVersion", "Vyr_GetSerialNumber",
      "Vyr_GetCertSubjectInfo", "Vyr_GetCertSubject", "Vyr_GetSignCert", "Vyr_CreatHash", "Vyr_Sign",
      "Vyr_SelectCertBySn", "Vyr_SelectCertByDn", "Vyr_P7_GetCert", "Vyr_P7_GetOriData",
      "Vyr_GetSignData", "Vyr_P7_Sign", "Vyr_CreateHashData", "Vyr_GetCspLastError", "Vyr_GetLastError"};
  std::vector<std::string> listed;
  // The list is walked from its head along next, which gives the reverse of registration order.
  for (const ScriptMember* m = scriptMembers(); m != nullptr; m = m->next) listed.emplace_back(m->name);
  EXPECT_EQ(expected, listed);
}

}  // namespace
}  // namespace plugin::np
