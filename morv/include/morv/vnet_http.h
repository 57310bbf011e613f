// HTTP response records: header lines, the status table and the response under assembly.
#pragma once

#include "morv/vcore_array.h"
#include "morv/vcore_datanode.h"

struct vnet_httpheader {
  char name[64];     // at most 63 characters
  char value[3072];  // at most 3071 characters
};

struct vnet_httpresp {
  int version;            // 1: "HTTP/1.1 ", else "HTTP/1.0 "
  int status;             // <= 0 stands for 200
  vcore_array* headers;   // owning (vcore_free) array of vnet_httpheader, in added order
  vcore_datanode* body;
};

// Appends a header with the name cut to 63 and the value to 3071 characters; 0, or -10002
// for a missing array, a missing or empty name or value. Duplicates are kept.
int vnet_http_addHeader(vcore_array* headers, const char* name, const char* value);
// "Content-Length" with the decimal length; -10002 for a missing array.
int vnet_http_addContentLength(vcore_array* headers, int length);
// The reason phrase of the first status-table row with the code (<= 0: 200); null when no
// row has it.
const char* vnet_http_statusText(int status);
