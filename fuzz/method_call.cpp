// Every method of the signing API on hostile request values. The first byte picks the
// method; the rest is split at 0xFF bytes into pieces whose first byte picks a request key
// and whose remainder is that key's value. Whatever a page sends, a handler answers with one
// JSON object and never crashes, leaks or writes past a result field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "morv/vcore_array.h"
#include "morv/vcore_datanode.h"
#include "morv/vcore_mem.h"
#include "platform/dialog_host.h"
#include "platform_testing/dialogs.h"
#include "methods/selection.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace {

constexpr const char* kKeys[] = {"algType", "oidName", "oidval",   "SN",       "provName",
                                 "filePath", "oriData", "isDetached", "certData", "signData",
                                 "p7Data",  "rdnName", "fileSize"};

// Dialogs end as cancelled, without the default host's note on stderr for every input.
class QuietHost final : public platform::DialogHost {
 public:
  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    model.close();
    return model.result().value_or(IDCANCEL);
  }
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override {}
};

void putPiece(vcore_map* fields, const uint8_t* piece, size_t size) {
  if (size == 0) return;
  const char* key = kKeys[piece[0] % std::size(kKeys)];
  const std::string value(reinterpret_cast<const char*>(piece + 1), size - 1);
  vcore_map_put(fields, key, value.c_str());  // a repeated key keeps its first value
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-ins' state (registry, stores, logs a request may name) stays in a scratch folder.
  char folder[] = "/tmp/velmo-fuzz-method-XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  setenv("VELMO_PLATFORM_ROOT", folder, 1);
  platform::setDialogHost(std::make_unique<QuietHost>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vcore_map* fields = vcore_map_new(vcore_free);
  vcore_map_put(fields, "method", server_methodName(data[0] % server_methodCount()));
  size_t start = 1;
  for (size_t at = 1; at <= size; ++at) {
    if (at == size || data[at] == 0xFF) {
      putPiece(fields, data + start, at - start);
      start = at + 1;
    }
  }
  vcore_datanode* body = vcore_datanode_new();
  server_buildResponseBody(body, fields);
  std::string text(static_cast<size_t>(vcore_datanode_length(body)), '\0');
  vcore_datanode_getData(body, text.data(), static_cast<int>(text.size()));
  const auto json = platform_testing::parseJson(text);
  if (!json || json->kind != platform_testing::Json::Kind::Object) std::abort();
  vcore_datanode_free(body);
  vcore_map_free(fields);
  server_freeRequestResults();
  server_releaseSelection();
  return 0;
}
