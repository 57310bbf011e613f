/*
 * Builds HTTP responses. Headers are fixed-size vnet_httpheader records kept in a vcore_array that
 * frees them with vcore_free, and the body collects in a vcore_datanode. A response is created by
 * vnet_httpresp_new and filled through the header, content and appendBody calls. writeHead then
 * serialises the status line, each header in insertion order and the closing blank line into a
 * separate datanode. The body is not part of that output.
 */
#include <cstdio>
#include <cstring>

#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vnet_errors.h"
#include "morv/vnet_httpresp.h"
#include "vcore/arg_check.h"

namespace {

struct StatusRow {
  int code;
  const char* reason;
};

// Searched from the top; the first row with the code wins (500 stands twice).
constexpr StatusRow kStatusTable[] = {
    {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {100, "Continue"},
    {101, "Switching Protocols"}, {201, "Created"}, {202, "Accepted"},
    {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
    {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
    {307, "Temporary Redirect"}, {403, "Forbidden"}, {404, "Not Found"},
    {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
    {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"}, {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Time-out"}, {505, "HTTP Version not supported"},
    {-1, nullptr},
};

// Copies text cut to fieldSize - 1 bytes and terminates it: with an 8-byte field, Content-Length
// becomes Content. fieldSize must be at least 1.
void copyCut(char* field, size_t fieldSize, const char* text) {
  const size_t len = strnlen(text, fieldSize - 1);
  std::memcpy(field, text, len);
  field[len] = '\0';
}

}  // namespace

// The record comes zeroed from vcore_malloc; a duplicate name is appended again, not replaced.
int vnet_http_addHeader(vcore_array* headers, const char* name, const char* value) {
  if (!vcore::checkArgsSilently().notNull(headers).notEmpty(name).notEmpty(value)) return VCORE_ERR_ARG;
  auto* header = static_cast<vnet_httpheader*>(vcore_malloc(sizeof(vnet_httpheader)));
  copyCut(header->name, sizeof header->name, name);
  copyCut(header->value, sizeof header->value, value);
  return vcore_array_append(headers, header);
}

int vnet_http_addContentLength(vcore_array* headers, int length) {
  if (!vcore::checkArgsSilently().notNull(headers)) return VCORE_ERR_ARG;
  // 16 bytes fit any int in decimal, the longest being -2147483648 at 11 characters plus the
  // terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", length);
  return vnet_http_addHeader(headers, "Content-Length", text);
}

const char* vnet_http_statusText(int status) {
  // A status of zero or below means 200, matching the code that writeHead prints.
  const int code = status <= 0 ? 200 : status;
  for (const StatusRow* row = kStatusTable; row->code != -1; ++row)
    if (row->code == code) return row->reason;
  return nullptr;
}

vnet_httpresp* vnet_httpresp_new() {
  auto* resp = static_cast<vnet_httpresp*>(vcore_malloc(sizeof(vnet_httpresp)));
  // Version 1 makes writeHead emit HTTP/1.1; any other value gives HTTP/1.0.
  resp->version = 1;
  resp->status = 0;
  resp->headers = vcore_array_new(vcore_free);
  resp->body = vcore_datanode_new();
  return resp;
}

void vnet_httpresp_free(vnet_httpresp* resp) {
  if (!resp) return;
  vcore_array_free(resp->headers);
  vcore_datanode_free(resp->body);
  vcore_free(resp);
}

int vnet_httpresp_addHeader(vnet_httpresp* resp, const char* name, const char* value) {
  if (!resp) return VCORE_ERR_ARG;
  return vnet_http_addHeader(resp->headers, name, value);
}

int vnet_httpresp_setContentType(vnet_httpresp* resp) {
  return vnet_httpresp_addHeader(resp, "Content-Type", "text/html;charset=UTF-8");
}

int vnet_httpresp_setContentLength(vnet_httpresp* resp, int length) {
  if (!resp) return VCORE_ERR_ARG;
  return vnet_http_addContentLength(resp->headers, length);
}

int vnet_httpresp_appendBody(vnet_httpresp* resp, const char* text, int len) {
  if (!vcore::checkArgsSilently().notNull(resp).notNull(text)) return VCORE_ERR_ARG;
  if (!resp->body) return VCORE_ERR_ARG;
  // A len below 1 means the text is NUL-terminated: len 0 with abc appends 3 bytes, and an empty
  // text appends nothing.
  const int count = len < 1 ? static_cast<int>(strnlen(text, 0x7FFFFFFF)) : len;
  if (count == 0) return 0;
  return vcore_datanode_append(resp->body, text, count);
}

int vnet_httpresp_writeHead(vnet_httpresp* resp, vcore_datanode* out) {
  if (!vcore::checkArgsSilently().notNull(resp).notNull(out)) return VCORE_ERR_ARG;
  if (!resp->headers || !resp->body) return VCORE_ERR_ARG;
  const char* reason = vnet_http_statusText(resp->status);
  // An unlisted status such as 418 fails here, before out is touched.
  if (!reason) return VNET_ERR_NO_REASON;
  // out is cleared first, so afterwards it holds only this head.
  vcore_datanode_reset(out);
  vcore_datanode_appendString(out, resp->version == 1 ? "HTTP/1.1 " : "HTTP/1.0 ");
  vcore_datanode_appendInt(out, resp->status <= 0 ? 200 : resp->status);
  vcore_datanode_appendString(out, " ");
  vcore_datanode_appendString(out, reason);
  vcore_datanode_appendString(out, "\r\n");
  for (int i = 0; i < vcore_array_count(resp->headers); ++i) {
    const auto* header = static_cast<const vnet_httpheader*>(vcore_array_get(resp->headers, i));
    vcore_datanode_appendString(out, header->name);
    // Header lines are written as name:value with no space after the colon.
    vcore_datanode_appendString(out, ":");
    vcore_datanode_appendString(out, header->value);
    vcore_datanode_appendString(out, "\r\n");
  }
  vcore_datanode_appendString(out, "\r\n");
  // Returns the head's byte length, from the status line through the blank line.
  return vcore_datanode_length(out);
}
