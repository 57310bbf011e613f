// Request completion, the chunk walk and the form parser over input split at random points:
// whatever the split, the assembler must agree with a one-piece run, never read past the
// chain, and a completed chunked request must join.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "morv/vcore_array.h"
#include "morv/vcore_datanode.h"
#include "morv/vcore_mem.h"
#include "request_reader.h"
#include "server_form.h"
#include "server_results.h"

namespace {

ReadStep runInPieces(const uint8_t* data, size_t size, size_t seed, int& length) {
  vcore_datanode* request = vcore_datanode_new();
  RequestAssembler assembler(RequestLimits{1 << 20, 4096});
  ReadStep step = ReadStep::NeedMore;
  size_t at = 0;
  while (at < size && step == ReadStep::NeedMore) {
    seed = seed * 1103515245 + 12345;
    const size_t piece = seed == 0 ? size - at : 1 + (seed >> 8) % (size - at);
    vcore_datanode_append(request, data + at, static_cast<int>(piece));
    at += piece;
    step = assembler.step(request, ReadEvent::Data);
  }
  length = step == ReadStep::Done ? assembler.requestLength() : 0;
  if (step == ReadStep::Done) {
    if (assembler.chunked() && VyrTrimChunkedData(request) != 1) std::abort();
    vcore_map* fields = vcore_map_new(vcore_free);
    vcore_datanode* body = vcore_datanode_new();
    if (ParseReqContent_Ex(request, fields) == 0) server_buildResponseBody(body, fields);
    vcore_datanode_free(body);
    vcore_map_free(fields);
    server_freeRequestResults();
  }
  vcore_datanode_free(request);
  return step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  int whole = 0, split = 0;
  const ReadStep a = runInPieces(data + 1, size - 1, 0, whole);
  const ReadStep b = runInPieces(data + 1, size - 1, data[0] + 1, split);
  // A split can only finish earlier on bytes the whole run saw later, never disagree on Done.
  if (a == ReadStep::Done && b == ReadStep::Done && whole != split) std::abort();
  return 0;
}
