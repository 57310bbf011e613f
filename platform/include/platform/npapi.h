// The Netscape plug-in interface (NPAPI) as a browser and a plug-in library exchange it:
// the instance handle, scriptable objects and their class, variants, identifiers and the two
// function tables. Field order is the published one; sizes and alignment are this platform's
// own (LP64: every pointer 8 bytes, so a table's size field is not the 32-bit figure).
// The library exports use the Windows form of the entry points (NP_GetEntryPoints fills the
// plug-in's table, NP_Initialize receives the browser's), with the default calling convention.
#pragma once

#include <cstddef>
#include <cstdint>

using NPError = int16_t;
using NPReason = int16_t;
using NPBool = unsigned char;
using NPMIMEType = char*;
using NPUTF8 = char;

// The values are shared with the browser and must keep these numbers. The enum's underlying type
// is NPError, so each constant converts to an int16_t return without a cast. Only 0 means success.
enum : NPError {
  NPERR_NO_ERROR = 0,
  NPERR_GENERIC_ERROR = 1,
  NPERR_INVALID_INSTANCE_ERROR = 2,
  NPERR_INVALID_FUNCTABLE_ERROR = 3,
  NPERR_MODULE_LOAD_FAILED_ERROR = 4,
  NPERR_OUT_OF_MEMORY_ERROR = 5,
  NPERR_INVALID_PLUGIN_ERROR = 6,
  NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
  NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
  NPERR_INVALID_PARAM = 9,
  NPERR_INVALID_URL = 10,
  NPERR_FILE_NOT_FOUND = 11,
  NPERR_NO_DATA = 12,
  NPERR_STREAM_NOT_SEEKABLE = 13,
};

// The version field: major in the high byte, minor in the low byte.
constexpr uint16_t NP_VERSION_MAJOR = 0;
// With major 0 and minor 27, a version field built as major shifted left eight bits plus minor
// reads 0x001B, that is 27. Comparing the whole field as one number orders versions by major
// first, then minor.
constexpr uint16_t NP_VERSION_MINOR = 27;
// This is the highest NPClass layout declared here. NPClass keeps room for all twelve callbacks
// whatever structVersion a class writes, so its size stays 104 bytes.
constexpr uint16_t NP_CLASS_STRUCT_VERSION = 3;

// The mode handed to NPP_New: embedded in a page, or filling the whole window. NPPrint::mode uses
// the same two numbers.
constexpr uint16_t NP_EMBED = 1;
constexpr uint16_t NP_FULL = 2;
// A stream type, written through NPP_NewStream's stype. It shares the value 1 with NP_EMBED, so
// the two constants belong to different fields and are never compared with each other.
constexpr uint16_t NP_NORMAL = 1;

// One plug-in instance: pdata belongs to the plug-in, ndata to the browser.
struct NPP_t {
  // pdata is where NPP_New can hang the plug-in's per-instance state. It is read back in every
  // later call that is given the same NPP.
  void* pdata;
  void* ndata;
};
using NPP = NPP_t*;

// end and lastmodified are 32-bit unsigned, so a stream length above 4294967295 bytes cannot be
// expressed. pdata and ndata split ownership as they do in NPP_t.
struct NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  uint32_t end;
  uint32_t lastmodified;
  void* notifyData;
  const char* headers;
};

// Ranges are chained through next, so one NPN_RequestRead call can ask for several. offset is the
// only signed field of a range.
struct NPByteRange {
  int32_t offset;
  uint32_t length;
  NPByteRange* next;
};

// len counts the bytes at buf. Being int32_t, it caps saved data at 2147483647 bytes.
struct NPSavedData {
  int32_t len;
  void* buf;
};

// The edges are unsigned 16-bit values in top, left, bottom, right order. A clip rectangle
// therefore reaches at most 65535 and holds no negative coordinate. Its width is right minus left.
struct NPRect {
  uint16_t top;
  uint16_t left;
  uint16_t bottom;
  uint16_t right;
};

using NPRegion = void*;

enum NPWindowType { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 };

// Which kind of object window is follows type: a window for NPWindowTypeWindow, a drawable for
// NPWindowTypeDrawable. x and y are signed, while width and height are not.
struct NPWindow {
  void* window;
  int32_t x;
  int32_t y;
  uint32_t width;
  uint32_t height;
  NPRect clipRect;
  void* ws_info;  // the X11 form carries a callback-structure pointer here
  // The enum comes after the 8-byte ws_info. On LP64 it therefore sits at offset 40, after window
  // 0, x 8, y 12, width 16, height 20 and clipRect 24, and the struct is padded to 48 bytes.
  NPWindowType type;
};

struct NPFullPrint {
  NPBool pluginPrinted;
  NPBool printOne;
  void* platformPrint;
};

struct NPEmbedPrint {
  NPWindow window;
  void* platformPrint;
};

// mode decides which member of print is live: NP_FULL for fullPrint, NP_EMBED for embedPrint. Only
// that member may be read.
struct NPPrint {
  uint16_t mode;
  union {
    NPFullPrint fullPrint;
    NPEmbedPrint embedPrint;
  } print;
};

// What the browser asks of a plug-in (NPP_GetValue / NPP_SetValue).
enum NPPVariable {
  // These are the numbers the browser passes, gaps included: 8 to 10 are absent. A value must keep
  // its number, whatever its place in the list.
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVjavaClass = 5,
  NPPVpluginWindowSize = 6,
  NPPVpluginTimerInterval = 7,
  NPPVpluginScriptableIID = 11,
  NPPVjavascriptPushCallerBool = 12,
  NPPVpluginKeepLibraryInMemory = 13,
  NPPVpluginNeedsXEmbed = 14,
  NPPVpluginScriptableNPObject = 15,
  NPPVformValue = 16,
  NPPVpluginUrlRequestsDisplayedBool = 17,
  NPPVpluginWantsAllNetworkStreams = 18,
};

// What a plug-in asks of the browser (NPN_GetValue / NPN_SetValue).
enum NPNVariable {
  // The same holds for these numbers. 7 to 12 are absent, and NPNVToolkit continues at 13.
  NPNVxDisplay = 1,
  NPNVxtAppContext = 2,
  NPNVnetscapeWindow = 3,
  NPNVjavascriptEnabledBool = 4,
  NPNVasdEnabledBool = 5,
  NPNVisOfflineBool = 6,
  NPNVToolkit = 13,
  NPNVSupportsXEmbedBool = 14,
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsWindowless = 17,
  NPNVprivateModeBool = 18,
};

enum NPNURLVariable { NPNURLVCookie = 501, NPNURLVProxy = 502 };
// Only the first enumerator is given a value, so the rest follow as 2, 3, 4 and 5.
enum NPCoordinateSpace {
  NPCoordinateSpacePlugin = 1,
  NPCoordinateSpaceWindow,
  NPCoordinateSpaceFlippedWindow,
  NPCoordinateSpaceScreen,
  NPCoordinateSpaceFlippedScreen,
};
enum NPFocusDirection { NPFocusNext = 0, NPFocusPrevious = 1 };
// Only declared. A plug-in passes a pointer to it to NPN_PopUpContextMenu without seeing its
// layout.
struct NPMenu;

// Scripting: an identifier is the browser's interned name or integer; a plug-in compares
// identifiers by value (the pointer), so one name always gives the same identifier.
using NPIdentifier = void*;

struct NPObject;
struct NPClass;

// UTF8Length counts bytes, not characters: "é" is two UTF-8 bytes, so its length is 2. Using the
// text as a C string needs a copy of UTF8Length bytes plus a terminator of its own.
struct NPString {
  const NPUTF8* UTF8Characters;  // not zero-terminated; UTF8Length bytes
  uint32_t UTF8Length;
};

enum NPVariantType {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6,
};

// type decides which member of value is live. Void and Null carry none. Bool, Int32, Double,
// String and Object use boolValue, intValue, doubleValue, stringValue and objectValue in that
// order.
struct NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args,
                                            uint32_t argCount, NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name,
                                          const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value,
                                          uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args,
                                        uint32_t argCount, NPVariant* result);

// A scriptable object's behaviour; structVersion 3 has all twelve callbacks.
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

// The header every scriptable object starts with; the browser keeps both fields.
struct NPObject {
  NPClass* _class;
  uint32_t referenceCount;
};

// The plug-in's entry points, as the browser calls them.
using NPP_NewProcPtr = NPError (*)(NPMIMEType pluginType, NPP instance, uint16_t mode,
                                   int16_t argc, char* argn[], char* argv[], NPSavedData* saved);
using NPP_DestroyProcPtr = NPError (*)(NPP instance, NPSavedData** save);
using NPP_SetWindowProcPtr = NPError (*)(NPP instance, NPWindow* window);
using NPP_NewStreamProcPtr = NPError (*)(NPP instance, NPMIMEType type, NPStream* stream,
                                         NPBool seekable, uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPP_StreamAsFileProcPtr = void (*)(NPP instance, NPStream* stream, const char* fname);
using NPP_WriteReadyProcPtr = int32_t (*)(NPP instance, NPStream* stream);
using NPP_WriteProcPtr = int32_t (*)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                     void* buffer);
using NPP_PrintProcPtr = void (*)(NPP instance, NPPrint* platformPrint);
using NPP_HandleEventProcPtr = int16_t (*)(NPP instance, void* event);
using NPP_URLNotifyProcPtr = void (*)(NPP instance, const char* url, NPReason reason,
                                      void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* value);
using NPP_SetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);
using NPP_GotFocusPtr = NPBool (*)(NPP instance, NPFocusDirection direction);
using NPP_LostFocusPtr = void (*)(NPP instance);
using NPP_URLRedirectNotifyPtr = void (*)(NPP instance, const char* url, int32_t status,
                                          void* notifyData);
using NPP_ClearSiteDataPtr = NPError (*)(const char* site, uint64_t flags, uint64_t maxAge);
using NPP_GetSitesWithDataPtr = char** (*)();
using NPP_DidCompositePtr = void (*)(NPP instance);

// size is the byte count of the table that its filler declares. On LP64 a table that ends at
// setvalue has size 120, as the checks below work out.
struct NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  // This untyped slot holds getvalue and every later field at their offsets. getvalue sits at 8 +
  // 12 × 8 = 104; without this slot it would move to 96.
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
  NPP_GotFocusPtr gotfocus;
  NPP_LostFocusPtr lostfocus;
  NPP_URLRedirectNotifyPtr urlredirectnotify;
  NPP_ClearSiteDataPtr clearsitedata;
  NPP_GetSitesWithDataPtr getsiteswithdata;
  NPP_DidCompositePtr didComposite;
};

// The browser's services, as the plug-in calls them.
using NPN_GetURLProcPtr = NPError (*)(NPP instance, const char* url, const char* window);
using NPN_PostURLProcPtr = NPError (*)(NPP instance, const char* url, const char* window,
                                       uint32_t len, const char* buf, NPBool file);
using NPN_RequestReadProcPtr = NPError (*)(NPStream* stream, NPByteRange* rangeList);
using NPN_NewStreamProcPtr = NPError (*)(NPP instance, NPMIMEType type, const char* window,
                                         NPStream** stream);
using NPN_WriteProcPtr = int32_t (*)(NPP instance, NPStream* stream, int32_t len, void* buffer);
using NPN_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPN_StatusProcPtr = void (*)(NPP instance, const char* message);
using NPN_UserAgentProcPtr = const char* (*)(NPP instance);
using NPN_MemAllocProcPtr = void* (*)(uint32_t size);
using NPN_MemFreeProcPtr = void (*)(void* ptr);
using NPN_MemFlushProcPtr = uint32_t (*)(uint32_t size);
using NPN_ReloadPluginsProcPtr = void (*)(NPBool reloadPages);
using NPN_GetJavaEnvProcPtr = void* (*)();
using NPN_GetJavaPeerProcPtr = void* (*)(NPP instance);
using NPN_GetURLNotifyProcPtr = NPError (*)(NPP instance, const char* url, const char* window,
                                            void* notifyData);
using NPN_PostURLNotifyProcPtr = NPError (*)(NPP instance, const char* url, const char* window,
                                             uint32_t len, const char* buf, NPBool file,
                                             void* notifyData);
using NPN_GetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);
using NPN_SetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* value);
using NPN_InvalidateRectProcPtr = void (*)(NPP instance, NPRect* rect);
using NPN_InvalidateRegionProcPtr = void (*)(NPP instance, NPRegion region);
using NPN_ForceRedrawProcPtr = void (*)(NPP instance);
using NPN_GetStringIdentifierProcPtr = NPIdentifier (*)(const NPUTF8* name);
using NPN_GetStringIdentifiersProcPtr = void (*)(const NPUTF8** names, int32_t nameCount,
                                                 NPIdentifier* identifiers);
using NPN_GetIntIdentifierProcPtr = NPIdentifier (*)(int32_t intid);
using NPN_IdentifierIsStringProcPtr = bool (*)(NPIdentifier identifier);
using NPN_UTF8FromIdentifierProcPtr = NPUTF8* (*)(NPIdentifier identifier);
using NPN_IntFromIdentifierProcPtr = int32_t (*)(NPIdentifier identifier);
using NPN_CreateObjectProcPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPN_RetainObjectProcPtr = NPObject* (*)(NPObject* obj);
using NPN_ReleaseObjectProcPtr = void (*)(NPObject* obj);
using NPN_InvokeProcPtr = bool (*)(NPP npp, NPObject* obj, NPIdentifier methodName,
                                   const NPVariant* args, uint32_t argCount, NPVariant* result);
using NPN_InvokeDefaultProcPtr = bool (*)(NPP npp, NPObject* obj, const NPVariant* args,
                                          uint32_t argCount, NPVariant* result);
using NPN_EvaluateProcPtr = bool (*)(NPP npp, NPObject* obj, NPString* script,
                                     NPVariant* result);
using NPN_GetPropertyProcPtr = bool (*)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                        NPVariant* result);
using NPN_SetPropertyProcPtr = bool (*)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                        const NPVariant* value);
using NPN_RemovePropertyProcPtr = bool (*)(NPP npp, NPObject* obj, NPIdentifier propertyName);
using NPN_HasPropertyProcPtr = bool (*)(NPP npp, NPObject* obj, NPIdentifier propertyName);
using NPN_HasMethodProcPtr = bool (*)(NPP npp, NPObject* obj, NPIdentifier methodName);
using NPN_ReleaseVariantValueProcPtr = void (*)(NPVariant* variant);
using NPN_SetExceptionProcPtr = void (*)(NPObject* obj, const NPUTF8* message);
using NPN_PushPopupsEnabledStateProcPtr = void (*)(NPP npp, NPBool enabled);
using NPN_PopPopupsEnabledStateProcPtr = void (*)(NPP npp);
using NPN_EnumerateProcPtr = bool (*)(NPP npp, NPObject* obj, NPIdentifier** identifier,
                                      uint32_t* count);
using NPN_PluginThreadAsyncCallProcPtr = void (*)(NPP instance, void (*func)(void*),
                                                  void* userData);
using NPN_ConstructProcPtr = bool (*)(NPP npp, NPObject* obj, const NPVariant* args,
                                      uint32_t argCount, NPVariant* result);
using NPN_GetValueForURLPtr = NPError (*)(NPP npp, NPNURLVariable variable, const char* url,
                                          char** value, uint32_t* len);
using NPN_SetValueForURLPtr = NPError (*)(NPP npp, NPNURLVariable variable, const char* url,
                                          const char* value, uint32_t len);
using NPN_GetAuthenticationInfoPtr = NPError (*)(NPP npp, const char* protocol, const char* host,
                                                 int32_t port, const char* scheme,
                                                 const char* realm, char** username,
                                                 uint32_t* ulen, char** password,
                                                 uint32_t* plen);
using NPN_ScheduleTimerPtr = uint32_t (*)(NPP instance, uint32_t interval, NPBool repeat,
                                          void (*timerFunc)(NPP npp, uint32_t timerID));
using NPN_UnscheduleTimerPtr = void (*)(NPP instance, uint32_t timerID);
using NPN_PopUpContextMenuPtr = NPError (*)(NPP instance, NPMenu* menu);
using NPN_ConvertPointPtr = NPBool (*)(NPP instance, double sourceX, double sourceY,
                                       NPCoordinateSpace sourceSpace, double* destX,
                                       double* destY, NPCoordinateSpace destSpace);
using NPN_HandleEventPtr = NPBool (*)(NPP instance, void* event, NPBool handled);
using NPN_UnfocusInstancePtr = NPBool (*)(NPP instance, NPFocusDirection direction);
using NPN_URLRedirectResponsePtr = void (*)(NPP instance, void* notifyData, NPBool allow);

// A field lies within what the browser filled only when its offset plus 8 does not exceed size.
// Reading a field past that end, such as urlredirectresponse from a shorter table, reads beyond
// the browser's table.
struct NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  NPN_GetURLProcPtr geturl;
  NPN_PostURLProcPtr posturl;
  NPN_RequestReadProcPtr requestread;
  NPN_NewStreamProcPtr newstream;
  NPN_WriteProcPtr write;
  NPN_DestroyStreamProcPtr destroystream;
  NPN_StatusProcPtr status;
  NPN_UserAgentProcPtr uagent;
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_MemFlushProcPtr memflush;
  NPN_ReloadPluginsProcPtr reloadplugins;
  NPN_GetJavaEnvProcPtr getJavaEnv;
  NPN_GetJavaPeerProcPtr getJavaPeer;
  NPN_GetURLNotifyProcPtr geturlnotify;
  NPN_PostURLNotifyProcPtr posturlnotify;
  NPN_GetValueProcPtr getvalue;
  NPN_SetValueProcPtr setvalue;
  NPN_InvalidateRectProcPtr invalidaterect;
  NPN_InvalidateRegionProcPtr invalidateregion;
  NPN_ForceRedrawProcPtr forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_GetStringIdentifiersProcPtr getstringidentifiers;
  NPN_GetIntIdentifierProcPtr getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_IntFromIdentifierProcPtr intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_InvokeProcPtr invoke;
  NPN_InvokeDefaultProcPtr invokeDefault;
  NPN_EvaluateProcPtr evaluate;
  NPN_GetPropertyProcPtr getproperty;
  NPN_SetPropertyProcPtr setproperty;
  NPN_RemovePropertyProcPtr removeproperty;
  NPN_HasPropertyProcPtr hasproperty;
  NPN_HasMethodProcPtr hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
  NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
  NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
  NPN_EnumerateProcPtr enumerate;
  NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
  NPN_ConstructProcPtr construct;
  NPN_GetValueForURLPtr getvalueforurl;
  NPN_SetValueForURLPtr setvalueforurl;
  NPN_GetAuthenticationInfoPtr getauthenticationinfo;
  NPN_ScheduleTimerPtr scheduletimer;
  NPN_UnscheduleTimerPtr unscheduletimer;
  NPN_PopUpContextMenuPtr popupcontextmenu;
  NPN_ConvertPointPtr convertpoint;
  NPN_HandleEventPtr handleevent;
  NPN_UnfocusInstancePtr unfocusinstance;
  NPN_URLRedirectResponsePtr urlredirectresponse;
};

// The library's exports (Windows form).
using NP_GetEntryPointsFunc = NPError (*)(NPPluginFuncs* pluginFuncs);
using NP_InitializeFunc = NPError (*)(NPNetscapeFuncs* browserFuncs);
using NP_ShutdownFunc = NPError (*)();

// The layout a plug-in built here sees (the 32-bit figures do not hold on this platform).
static_assert(sizeof(void*) == 8, "the declarations describe the LP64 layout");
// size and version take four bytes in all, and the first pointer is aligned to 8. Four bytes of
// padding therefore put newp at offset 8.
static_assert(offsetof(NPPluginFuncs, newp) == 8);
// newp through setvalue are 14 pointers: 8 + 14 × 8 = 120, the size of a table that stops at
// setvalue.
static_assert(offsetof(NPPluginFuncs, setvalue) + sizeof(void*) == 120);
// The browser's table starts with the same two 16-bit fields and padding, so geturl also sits at
// 8.
static_assert(offsetof(NPNetscapeFuncs, geturl) == 8);
// geturl through setvalueforurl are 47 pointers: 8 + 47 × 8 = 384.
static_assert(offsetof(NPNetscapeFuncs, setvalueforurl) + sizeof(void*) == 384);
// The type takes 4 bytes, then 4 of padding. The union is as large as NPString: an 8-byte pointer,
// a 4-byte length and 4 of padding, 16 in all. 4 + 4 + 16 = 24.
static_assert(sizeof(NPVariant) == 24);
// An 8-byte class pointer plus a 4-byte count, padded to 8-byte alignment, gives 16.
static_assert(sizeof(NPObject) == 16);
// structVersion takes 4 bytes, then 4 of padding, then twelve 8-byte callbacks of 96 bytes: 104 in
// all.
static_assert(sizeof(NPClass) == 104);
