// The HTTP response around a body: status line, the fixed headers, the CORS headers a
// served request gets, Content-Length, then the body.
#pragma once

#include <string>
#include <string_view>

struct ResponseCors {
  bool allowed = true;  // false for a 403: no CORS headers at all
  bool hasOrigin = false;
  std::string origin;
  bool preflight = false;
};

// The whole response, or "" when its head cannot be written. The TLS form logs the head's
// length ("createHeader:%d,"); the plain form writes no line for it.
std::string server_writeResponse(int status, std::string_view body, const ResponseCors& cors, bool tls);

// A served request's response. Over TLS the listener's last lines go with it: "OPTIONS,"
// (which that form writes for every request it answers), the new-request mark, the head's
// "createHeader:%d," and "senddata:%s," with the whole response, escaped.
std::string server_writeAnswer(std::string_view body, const ResponseCors& cors, bool tls);
