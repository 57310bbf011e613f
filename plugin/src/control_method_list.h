// The control's methods: the rows of the shared method list that the control serves, in
// the order of its vtable slots. A row here is METHOD(name, DISPID, script, params) (the
// columns are explained with the list). The interface, the control's forwarders, the
// bodies' declarations, the dispatch rows and the script members' signatures are all
// expanded from it, so a new method is a new row in the list and its body.
#pragma once

#include "api/method_list.h"

#define PTQ_ACX_CTRL_METHODS(METHOD) VYR_METHODS(ACX_CONTROL_ROW, METHOD)
#define ACX_CONTROL_ROW(METHOD, name, dispid, script, params, npPlace, runs, serverPlace, pairs, lastError) \
  ACX_CONTROL_ROW_##script(METHOD, name, dispid, script, params)
#define ACX_CONTROL_ROW_Number(METHOD, name, dispid, script, params) METHOD(name, dispid, script, params)
#define ACX_CONTROL_ROW_Text(METHOD, name, dispid, script, params) METHOD(name, dispid, script, params)
#define ACX_CONTROL_ROW_ComOnly(METHOD, name, dispid, script, params) METHOD(name, dispid, script, params)
#define ACX_CONTROL_ROW_NoControl(METHOD, name, dispid, script, params)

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
