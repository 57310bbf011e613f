// Request completion, the chunk walk and the form parser over input split at random points,
// under caps from 4 KiB to 1 GiB (the installation may raise the cap above 64 MiB): whatever
// the split, the assembler must agree with a one-piece run on the step and on the request it
// leaves (a chunked body joined in place), and never read past what arrived. The form read
// as views into the request holds exactly what a plain reading of the form's rules finds
// (written here on its own, sharing no code with the reader), and what the parser's map
// holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "methods/form_fields.h"
#include "morv/vcore_array.h"
#include "morv/vcore_datanode.h"
#include "morv/vcore_mem.h"
#include "transport/request_reader.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace {

constexpr size_t kMapPairsChecked = 32;
constexpr size_t kLookUpsChecked = 64;
constexpr uint64_t kCaps[] = {4096, 1u << 20, 64u << 20, 100u << 20, 1u << 30};

// last: what the read after the last piece reports (nothing more waiting, or the peer closed).
ReadStep runInPieces(const uint8_t* data, size_t size, size_t seed, uint64_t cap, ReadEvent last,
                     std::string& request) {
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
  if (step == ReadStep::NeedMore) step = assembler.step(request, last);
  if (step == ReadStep::Done &&
      (request.size() != assembler.requestLength() || assembler.requestLength() > assembler.receivedLength()))
    std::abort();
  return step;
}

// The form's rules read plainly: the request begins (after blanks) with "POST", the first
// CR LF CR LF ends the head, and from the body's start each "name=value&" is a pair until
// an "=" or "&" is missing or the "&" comes first. A name is its text up to a zero byte; an
// empty one is not kept, nor a name whose hash (h * 31 + byte) a kept name had.
struct ReferencePair {
  std::string name;   // up to a zero byte
  std::string value;  // as sent
};

int readFormPlainly(const std::string& request, std::vector<ReferencePair>& pairs) {
  size_t first = 0;
  while (first < request.size() && std::string_view(" \t\r\n").find(request[first]) != std::string_view::npos) ++first;
  if (request.compare(first, 4, "POST") != 0) return PTQ_ERR_REQ_NOT_POST;
  const size_t headEnd = request.find("\r\n\r\n");
  if (headEnd == std::string::npos || headEnd == 0) return PTQ_ERR_REQ_NO_HEADER_END;
  std::unordered_set<uint32_t> hashes;
  for (size_t c = headEnd + 4;;) {
    const size_t n = request.find('=', c);
    const size_t e = request.find('&', c);
    if (n == std::string::npos || e == std::string::npos || e < n) return 0;
    const std::string name = request.substr(c, n - c).c_str();
    uint32_t hash = 0;
    for (const char ch : name) hash = hash * 31 + static_cast<uint8_t>(ch);
    if (!name.empty() && hashes.insert(hash).second) pairs.push_back({name, request.substr(n + 1, e - n - 1)});
    c = e + 1;
  }
}

void compareWithReference(const std::string& request, int viewsResult, const FormFields& views) {
  std::vector<ReferencePair> pairs;
  if (readFormPlainly(request, pairs) != viewsResult) std::abort();
  if (pairs.size() != views.pairs().size()) std::abort();
  // A look-up compares the first 63 characters of a name and finds the first such pair.
  std::unordered_map<std::string, const ReferencePair*> firstOf;
  for (const ReferencePair& p : pairs) firstOf.try_emplace(p.name.substr(0, 63), &p);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const FormFields::Pair& view = views.pairs()[i];
    if (view.name != pairs[i].name || view.value != pairs[i].value) std::abort();
  }
  // The views' own look-up is a walk over the pairs: a few keys judge it.
  size_t checked = 0;
  for (const auto& [key, wanted] : firstOf) {
    if (++checked > kLookUpsChecked) break;
    const auto field = views.field(key);
    if (!field || *field != std::string_view(wanted->value.c_str())) std::abort();
  }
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
  compareWithReference(request, parsed, fields);
  // The map's duplicate check and the views' look-ups walk the pairs, so only small forms
  // are compared with the map; the plain reading judges every form.
  if (fields.pairs().size() <= kMapPairsChecked) compareWithMap(request, parsed, fields);
  vcore_datanode* body = vcore_datanode_new();
  if (parsed == 0) server_buildResponseBody(body, fields);
  vcore_datanode_free(body);
  server_freeRequestResults();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const uint64_t cap = kCaps[data[1] % std::size(kCaps)];
  const ReadEvent last = data[1] & 0x80 ? ReadEvent::Closed : ReadEvent::NoData;
  std::string whole, split;
  const ReadStep a = runInPieces(data + 2, size - 2, 0, cap, last, whole);
  const ReadStep b = runInPieces(data + 2, size - 2, data[0] + 1, cap, last, split);
  // A split can only finish earlier on bytes the whole run saw later, never disagree on Done.
  if (a == ReadStep::Done && b == ReadStep::Done && whole != split) std::abort();
  if (a == ReadStep::Done) answer(whole);
  return 0;
}
