/*
 * Fills the method rows from the method list. Each row pairs a method's name and DISPID with its
 * vtable slot and the parameter kinds its arguments map to.
 */
#include "method_table.h"

namespace plugin {
namespace {

using platform::com::ParamKind;

// Text and Utf8 arguments both arrive as a BSTR, and Number and Flag both arrive as a long.
#define ACX_KIND_Text ParamKind::Bstr,
#define ACX_KIND_Utf8 ParamKind::Bstr,
#define ACX_KIND_Number ParamKind::Long,
#define ACX_KIND_Flag ParamKind::Long,
#define ACX_KIND_End
#define ACX_KINDS(params) ACX_KINDS_A params(End, )
#define ACX_KINDS_A(kind, name) ACX_KIND_##kind ACX_MORE_##kind(ACX_KINDS_B)
#define ACX_KINDS_B(kind, name) ACX_KIND_##kind ACX_MORE_##kind(ACX_KINDS_A)

// Index 0 gets slot 7, which is the first slot after IUnknown's three and IDispatch's four.
constexpr int slotOf(MethodIndex index) { return kFirstMethodSlot + static_cast<int>(index); }

}  // namespace

// Name, DISPID, vtable slot and parameter kinds of every method of IPtqAcxCtrl.
const platform::com::MethodRow kMethodRows[kMethodCount] = {
#define ACX_ROW(name, dispid, script, params) {u"" #name, dispid, slotOf(MethodIndex::name), {ACX_KINDS(params)}},
    PTQ_ACX_CTRL_METHODS(ACX_ROW)
#undef ACX_ROW
};

}  // namespace plugin
