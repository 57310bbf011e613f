// The plug-in's marshaller on hostile script calls: any signature, any argument variants
// (texts of any bytes, numbers of any value) and any result a handler may hand back (texts
// that are not valid UTF-8, UTF-16 or ANSI). Whatever comes, the call answers or raises,
// and every block it took from the browser is given back.
//
// Input: a signature length (up to 17 codes) and its codes; a result kind (its high bits name
// the first five arguments that a handler takes as the script's bytes) and its text (length
// byte, bytes); then arguments, each a type byte and its payload, to the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npn_gates.h"
#include "script_object.h"

namespace {

using plugin::np::NativeArgs;
using plugin::np::NativeResult;

size_t g_liveBlocks = 0;

void* memAlloc(uint32_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) ++g_liveBlocks;
  return block;
}
void memFree(void* block) {
  if (block == nullptr) return;
  --g_liveBlocks;
  std::free(block);
}
NPObject* retainObject(NPObject* object) {
  ++object->referenceCount;
  return object;
}
void releaseObject(NPObject* object) { --object->referenceCount; }
void releaseVariantValue(NPVariant* v) {
  if (v->type == NPVariantType_String) memFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) releaseObject(v->value.objectValue);
  v->type = NPVariantType_Void;
}
void setException(NPObject*, const NPUTF8*) {}

NPNetscapeFuncs browserTable() {
  NPNetscapeFuncs t{};
  t.size = sizeof(t);
  t.version = NP_VERSION_MINOR;
  t.memalloc = memAlloc;
  t.memfree = memFree;
  t.retainobject = retainObject;
  t.releaseobject = releaseObject;
  t.releasevariantvalue = releaseVariantValue;
  t.setexception = setException;
  return t;
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string bytes(size_t count) {
    count = count < n ? count : n;
    std::string out(reinterpret_cast<const char*>(p), count);
    p += count;
    n -= count;
    return out;
  }
  // A value of T from the next sizeof(T) bytes; zero where the input runs out.
  template <typename T>
  T raw() {
    const std::string b = bytes(sizeof(T));
    T value{};
    std::memcpy(&value, b.data(), b.size());
    return value;
  }
};

NPObject g_pageObject{nullptr, 1};

// A handler that hands back what the input names, made from the input's bytes.
class ScriptedObject : public plugin::np::CPluginScriptObject {
 public:
  uint8_t resultKind = 0;
  std::string resultText;

  NativeResult answer(const NativeArgs& args) {
    for (size_t i = 0; i < args.size(); ++i) touchBytes(*args.at(i));
    NativeResult r;
    r.kind = static_cast<NativeResult::Kind>(resultKind % 8);
    r.number = args.number(0);
    r.real = args.size() > 0 ? args.at(0)->real : 0;
    switch (r.kind) {
      case NativeResult::Kind::Utf8:
      case NativeResult::Kind::Acp:
        r.text = static_cast<char*>(memAlloc(static_cast<uint32_t>(resultText.size() + 1)));
        std::memcpy(r.text, resultText.c_str(), resultText.size() + 1);
        break;
      case NativeResult::Kind::Bstr:
        // Any UTF-16 units, lone surrogates included.
        r.bstr = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(resultText.data()),
                                   static_cast<UINT>(resultText.size() / 2));
        break;
      case NativeResult::Kind::Object:
        r.object = retainObject(&g_pageObject);
        break;
      case NativeResult::Kind::Variant:
        r.variant.type = NPVariantType_Int32;
        r.variant.value.intValue = r.number;
        break;
      case NativeResult::Kind::None:
      case NativeResult::Kind::Int:
      case NativeResult::Kind::Double:
        break;
    }
    return r;
  }

 private:
  // Reads every byte a Bytes argument names, so that one past its text is caught.
  static void touchBytes(const plugin::np::NativeArg& arg) {
    if (arg.kind != plugin::np::NativeArg::Kind::Bytes || arg.text == nullptr) return;
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < arg.length; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(arg.text[i]));
  }
};

NPVariant readArgument(Input& in, std::vector<std::string>& texts) {
  NPVariant v{};
  v.type = static_cast<NPVariantType>(in.byte() % 7);
  switch (v.type) {
    case NPVariantType_Bool:
      v.value.boolValue = (in.byte() & 1) != 0;
      break;
    case NPVariantType_Int32:
      v.value.intValue = in.raw<int32_t>();
      break;
    case NPVariantType_Double:
      v.value.doubleValue = in.raw<double>();
      break;
    case NPVariantType_String: {
      const std::string& text = texts.emplace_back(in.bytes(in.byte()));
      v.value.stringValue = {text.data(), static_cast<uint32_t>(text.size())};
      break;
    }
    case NPVariantType_Object:
      v.value.objectValue = &g_pageObject;
      break;
    case NPVariantType_Void:
    case NPVariantType_Null:
      break;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const NPNetscapeFuncs table = browserTable();
  static const bool installed = plugin::np::copyBrowserFunctions(&table) == NPERR_NO_ERROR;
  if (!installed) std::abort();
  Input in{data, size};
  const std::string signature = in.bytes(in.byte() % 18);
  ScriptedObject object;
  object.resultKind = in.byte();
  object.resultText = in.bytes(in.byte());
  std::vector<std::string> texts;
  texts.reserve(in.n);  // stable addresses for the variants' texts
  std::vector<NPVariant> args;
  while (in.n > 0) args.push_back(readArgument(in, texts));
  NPVariant result{};
  const auto handler = static_cast<plugin::np::ScriptHandler>(&ScriptedObject::answer);
  const auto bytesArgs = static_cast<plugin::np::BytesArgs>(object.resultKind >> 3);
  if (plugin::np::InvokeBySignature(&object, handler, signature.c_str(), args.data(),
                                    static_cast<uint32_t>(args.size()), &result, bytesArgs))
    releaseVariantValue(&result);
  if (g_liveBlocks != 0 || g_pageObject.referenceCount != 1) std::abort();
  return 0;
}
