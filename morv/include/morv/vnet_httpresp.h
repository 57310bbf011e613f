// A response object for one request: created, filled (status, headers, body, then the
// length header), written, sent, freed.
#pragma once

#include "morv/vnet_http.h"

// Version 1, status 0, no headers, an empty body; never null.
vnet_httpresp* vnet_httpresp_new();
// Releases the headers, the body and the record; null is ignored.
void vnet_httpresp_free(vnet_httpresp* resp);
// vnet_http_addHeader on the response's array; -10002 also for a missing response.
int vnet_httpresp_addHeader(vnet_httpresp* resp, const char* name, const char* value);
// "Content-Type: text/html;charset=UTF-8".
int vnet_httpresp_setContentType(vnet_httpresp* resp);
int vnet_httpresp_setContentLength(vnet_httpresp* resp, int length);
// Appends len bytes (len < 1: the text's string length); the count appended; -10002 for a
// missing response, body or text.
int vnet_httpresp_appendBody(vnet_httpresp* resp, const char* text, int len);
// Resets out and writes the status line, "name:value" lines and the empty line into it;
// the head's length. -10002 missing response, headers, body or out; -181005 the status has
// no reason phrase (out untouched). The body is not written.
int vnet_httpresp_writeHead(vnet_httpresp* resp, vcore_datanode* out);
