/*
 * Puts a method's result into its VARIANT: a number as VT_I4, nothing as VT_NULL, or ANSI or UTF-8
 * text converted to a BSTR through one shared routine that leaves VT_NULL on any failure.
 */
#include "result_writer.h"

#include "base/owners.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"

namespace plugin {
namespace {

using ConvertFn = int (*)(const char*, int, WCHAR**);

bool writeConverted(VARIANT* ret, ConvertFn convert, const char* text, int len, int* code) {
  writeNothing(ret);
  WCHAR* wide = nullptr;
  // An empty text does not convert; the converter would read it to a terminator.
  const int rc = text != nullptr && len > 0 ? convert(text, len, &wide) : VCORE_ERR_ACP_TO_UNICODE;
  // The converter's buffer is freed with vcore_free on every return, after SysAllocString has
  // copied it.
  const base::COwned<WCHAR, vcore_free> owner(wide);
  // *code gets the converter's result, or VCORE_ERR_ACP_TO_UNICODE for a null or empty text
  // whichever converter was asked.
  if (code != nullptr) *code = rc;
  if (rc < 0 || wide == nullptr) return false;
  BSTR made = SysAllocString(wide);
  if (made == nullptr) return false;
  ret->vt = VT_BSTR;
  ret->bstrVal = made;
  return true;
}

}  // namespace

void writeNumber(VARIANT* ret, int value) {
  VariantInit(ret);
  ret->vt = VT_I4;
  ret->lVal = value;
}

void writeNothing(VARIANT* ret) {
  VariantInit(ret);
  ret->vt = VT_NULL;
}

bool writeAnsiText(VARIANT* ret, const char* text, int len, int* code) {
  return writeConverted(ret, vcore_acpToUnicode, text, len, code);
}

bool writeUtf8Text(VARIANT* ret, const char* text, int len, int* code) {
  return writeConverted(ret, vcore_utf8ToUnicode, text, len, code);
}

}  // namespace plugin
