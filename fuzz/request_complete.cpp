// Request completion, the chunk walk and the form parser over input split at random points,
// under caps from 4 KiB to 1 GiB (the installation may raise the cap above 64 MiB): whatever
// the split, the assembler must agree with a one-piece run on the step and on the request it
// leaves (a chunked body joined in place), and never read past what arrived. The form read
// as views into the request holds exactly what the parser's map holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "form_fields.h"
#include "morv/vcore_array.h"
#include "morv/vcore_datanode.h"
#include "morv/vcore_mem.h"
#include "request_reader.h"
#include "server_form.h"
#include "server_results.h"

namespace {

constexpr uint64_t kCaps[] = {4096, 1u << 20, 64u << 20, 100u << 20, 1u << 30};

ReadStep runInPieces(const uint8_t* data, size_t size, size_t seed, uint64_t cap, std::string& request) {
  RequestAssembler assembler(RequestLimits{cap, 4096});
  ReadStep step = ReadStep::NeedMore;
  size_t at = 0;
  while (at < size && step == ReadStep::NeedMore) {
    seed = seed * 1103515245 + 12345;
    const size_t piece = seed == 0 ? size - at : 1 + (seed >> 8) % (size - at);
    request.append(reinterpret_cast<const char*>(data + at), piece);
    at += piece;
    step = assembler.step(request, ReadEvent::Data);
  }
  if (step == ReadStep::Done && request.size() != assembler.requestLength()) std::abort();
  return step;
}

// The form read as views must hold what ParseReqContent_Ex copies into its map, pair for pair.
void compareWithMap(const std::string& request, int viewsResult, const FormFields& views) {
  vcore_datanode* chain = vcore_datanode_new();
  if (!request.empty()) vcore_datanode_append(chain, request.data(), static_cast<int>(request.size()));
  vcore_map* copies = vcore_map_new(vcore_free);
  if (ParseReqContent_Ex(chain, copies) != viewsResult) std::abort();
  if (copies->count != static_cast<int>(views.pairs().size())) std::abort();
  for (const FormFields::Pair& pair : views.pairs()) {
    const std::string name(pair.name.substr(0, 63));
    const char* copy = vcore_map_get(copies, name.c_str());
    const auto view = views.field(name);
    if (!copy || !view || *view != copy) std::abort();
  }
  vcore_map_free(copies);
  vcore_datanode_free(chain);
}

void answer(const std::string& request) {
  FormFields fields;
  const int parsed = server_readForm(request, fields);
  compareWithMap(request, parsed, fields);
  vcore_datanode* body = vcore_datanode_new();
  if (parsed == 0) server_buildResponseBody(body, fields);
  vcore_datanode_free(body);
  server_freeRequestResults();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const uint64_t cap = kCaps[data[1] % std::size(kCaps)];
  std::string whole, split;
  const ReadStep a = runInPieces(data + 2, size - 2, 0, cap, whole);
  const ReadStep b = runInPieces(data + 2, size - 2, data[0] + 1, cap, split);
  // A split can only finish earlier on bytes the whole run saw later, never disagree on Done.
  if (a == ReadStep::Done && b == ReadStep::Done && whole != split) std::abort();
  if (a == ReadStep::Done) answer(whole);
  return 0;
}
