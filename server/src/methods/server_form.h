// One request in, one response body out: the form parser, the URL-safe Base64 helpers, the
// pair writer and the dispatcher of the server's method list (server_methods.h).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "api/field_reader.h"
#include "api/info_methods.h"
#include "morv/vcore_array.h"
#include "morv/vcore_datanode.h"

// URL-safe Base64 is standard Base64 with "-" for "+", "_" for "/" and "~" for "=".
// Rewrites in place; 0, or -1001 (also in the last error) for a missing text.
int Base64UrlToStd(char* text);
int Base64StdToUrl(char* text);
// A new URL-safe Base64 text of the zero-terminated text (vcore_free), or null with
// the last error -1001 (missing input) or -1010 (encoder failure).
char* Base64UrlEncode(const char* text);
// Rewrites text to standard Base64 in place, then a new zero-terminated buffer of the
// decoded bytes (vcore_free), or null with last error -1001 or -1011 (not Base64).
char* Base64UrlDecode(char* text);

// "%d-%d-%d %d:%d:%d" of a local time into out (512 bytes, zeroed first); 0 or -1001.
int FormatTmText(const struct tm* tm, char* out);

// Appends "key":"value", with the JSON special characters of key and value escaped (a
// Base64 value is unchanged by it). The last append's result; -1001 for a missing argument.
int AppendRespPair(vcore_datanode* body, const char* key, const char* value);

// Checks that the request is a POST with an end of head and stores copies of its body's
// name=value& pairs in fields (first pair of a name wins, every pair kept). 0; -1001
// missing argument; -1051 not a POST; -1052 no end of head. The worker reads the pairs as
// views instead (server_readForm).
int ParseReqContent_Ex(vcore_datanode* request, vcore_map* fields);
// The chain's bytes as one text.
std::string server_chainText(vcore_datanode* node);

// Runs the method named by the field "method", appends its output pairs to body and
// returns the last error (-2036 for a missing or unknown method, and for the methods whose
// handlers are not built yet).
int CreateResponse(vcore_datanode* body, vcore_map* fields);
int server_createResponse(vcore_datanode* body, const api::FieldReader& fields);

// The methods of the dispatch table, in table order (fuzzing and tests walk them).
int server_methodCount();
const char* server_methodName(int index);
// True for a method that only reads or sets the signing state in memory: the event loop may
// run it itself when no other method is running or waiting.
bool server_methodRunsOnLoop(std::string_view method);

// The whole body around CreateResponse: "{", the method's pairs, "err", "}". logSteps: the
// TLS listener's lines for each step ("appendString jsondata:%d,", "CreateResponse:%d,",
// "err:%d,", "err,").
void server_buildResponseBody(vcore_datanode* body, const api::FieldReader& fields, bool logSteps = false);
// The OPTIONS body: {"err":"0"}.
void server_buildOptionsBody(vcore_datanode* body);

// The installation identifier answered by Vyr_GetUUID (read by the listener at start-up).
void server_setInstallationId(const char* id);
// The version and that identifier, for the getters' run steps.
api::FrontEndFacts server_facts();
