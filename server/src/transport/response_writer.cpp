#include "transport/response_writer.h"

#include "base/owners.h"
#include "morv/vcore_datanode.h"
#include "morv/vnet_httpresp.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/log_text.h"
#include "methods/server_form.h"
#include "transport/request_reader.h"

namespace {

using RespPtr = base::COwned<vnet_httpresp, &vnet_httpresp_free>;
using NodePtr = base::COwned<vcore_datanode, &vcore_datanode_free>;

void addCors(vnet_httpresp* resp, const ResponseCors& cors) {
  if (!cors.allowed) return;
  if (cors.hasOrigin) {
    vnet_httpresp_addHeader(resp, "Access-Control-Allow-Origin", cors.origin.c_str());
    vnet_httpresp_addHeader(resp, "Vary", "Origin");
  } else {
    vnet_httpresp_addHeader(resp, "Access-Control-Allow-Origin", "*");
  }
  if (cors.preflight) {
    vnet_httpresp_addHeader(resp, "Access-Control-Allow-Private-Network", "true");
    vnet_httpresp_addHeader(resp, "Access-Control-Max-Age", "86400");
  }
}

}  // namespace

std::string server_writeResponse(int status, std::string_view body, const ResponseCors& cors, bool tls) {
  if (body.size() > 0x7FFFFFFF) return "";
  RespPtr resp(vnet_httpresp_new());
  resp->status = status;
  vnet_httpresp_setContentType(resp.get());
  vnet_httpresp_addHeader(resp.get(), "Cache-Control", "no-cache, must-revalidate");
  vnet_httpresp_addHeader(resp.get(), "Connection", "close");
  addCors(resp.get(), cors);
  vnet_httpresp_setContentLength(resp.get(), static_cast<int>(body.size()));
  NodePtr head(vcore_datanode_new());
  const int headLength = vnet_httpresp_writeHead(resp.get(), head.get());
  if (tls) ptq_acx_logInfo("createHeader:%d,", headLength);
  if (headLength < 0) return "";
  std::string out = server_chainText(head.get());
  out.reserve(out.size() + body.size());
  out.append(body);
  return out;
}

std::string server_writeAnswer(std::string_view body, const ResponseCors& cors, bool tls) {
  if (!tls) return server_writeResponse(200, body, cors, false);
  ptq_acx_logInfo("OPTIONS,");
  ptq_acx_logInfo("------------new httpdata-------------------\n");
  std::string response = server_writeResponse(200, body, cors, true);
  if (!response.empty() && ptq_acx_logIsOpen()) ptq_acx_logInfo("senddata:%s,", server_escapeForLog(response).c_str());
  return response;
}
