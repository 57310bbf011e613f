/*
 * Stores a growing byte content in a singly linked chain of 8192-byte blocks, where each node made
 * by newNode points to the chain's head and the head holds a generation counter. Appends fill the
 * first node that has free bytes and add nodes at the end. Reads, searches and byte access find a
 * position by walking forward from the node they are given. A node caches two cursors, read for
 * position lookups and tail for appends and length, and each is used only while its generation
 * matches the head's, so free and clear bump that counter to retire them.
 */
#include "morv/vcore_datanode.h"
#include "vcore/internal.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vcore/arg_check.h"

namespace {

constexpr int kBlockSize = 8192;

// Counts every step from a node to its next on the current thread, read back through
// vcore::datanodeStepCount.
thread_local uint64_t tNodeSteps = 0;

size_t usedOf(const vcore_datanode* node) { return static_cast<size_t>(node->capacity - node->free); }
bool isFull(const vcore_datanode* node) { return node->free == 0; }

vcore_datanode* step(const vcore_datanode* node) {
  ++tNodeSteps;
  return node->next;
}

// A null first makes the node the head of a new chain; otherwise the node joins the chain whose
// head is first.
vcore_datanode* newNode(vcore_datanode* first) {
  auto* node = static_cast<vcore_datanode*>(vcore_malloc(sizeof(vcore_datanode)));
  node->data = static_cast<unsigned char*>(vcore_malloc(kBlockSize));
  node->capacity = kBlockSize;
  node->free = kBlockSize;
  node->first = first != nullptr ? first : node;
  return node;
}

// All nodes of a chain share one head, so one increment makes every cursor on any of them fail the
// check in resumeAt.
void retireCursors(vcore_datanode* node) { ++node->first->generation; }

// A cursor's node and start, or the base itself when the cursor is stale or lies behind
// pos. Either way every node before the one returned is full.
vcore_datanode_cursor resumeAt(vcore_datanode* base, const vcore_datanode_cursor& cursor, size_t pos) {
  // A cursor past pos is useless because walks only go forward; SIZE_MAX as pos accepts any
  // current cursor.
  if (cursor.node != nullptr && cursor.generation == base->first->generation && cursor.start <= pos)
    return cursor;
  return {base, 0, base->first->generation};
}

void remember(vcore_datanode* base, vcore_datanode_cursor& cursor, vcore_datanode* node, size_t start) {
  cursor = {node, start, base->first->generation};
}

struct Place {
  vcore_datanode* node;  // null: pos lies past the content
  size_t offset;
};

// The node holding content position pos, counted from base.
Place locate(vcore_datanode* base, size_t pos) {
  vcore_datanode_cursor at = resumeAt(base, base->read, pos);
  bool fullSoFar = true;
  for (vcore_datanode* node = at.node; node != nullptr; node = step(node)) {
    const size_t used = usedOf(node);
    if (pos < at.start + used) {
      if (fullSoFar) remember(base, base->read, node, at.start);
      return {node, pos - at.start};
    }
    fullSoFar = fullSoFar && isFull(node);
    at.start += used;
  }
  // A pos equal to or past the content length ends here.
  return {nullptr, 0};
}

// The content length from base; leaves the tail cursor on the last node that follows only
// full nodes.
size_t contentLength(vcore_datanode* base) {
  // The tail cursor's start is the combined length of the full nodes before it, so the count
  // resumes from there.
  vcore_datanode_cursor at = resumeAt(base, base->tail, SIZE_MAX);
  size_t length = at.start;
  bool fullSoFar = true;
  for (vcore_datanode* node = at.node; node != nullptr; node = step(node)) {
    if (fullSoFar) remember(base, base->tail, node, length);
    length += usedOf(node);
    fullSoFar = fullSoFar && isFull(node);
  }
  return length;
}

// Reads the content forward from a place, node after node.
class Walker {
 public:
  // Settling at construction moves past a starting offset that lies at or beyond the end of its
  // node.
  explicit Walker(Place place) : node_(place.node), offset_(place.offset) { settle(); }
  bool atEnd() const { return node_ == nullptr; }
  // The bytes left in the current node.
  std::basic_string_view<unsigned char> run() const {
    return {node_->data + offset_, usedOf(node_) - offset_};
  }
  unsigned char byte() const { return node_->data[offset_]; }
  void advance(size_t n) {
    offset_ += n;
    settle();
  }

 private:
  // Carries the surplus offset into the following nodes and skips empty ones; offset 8193 in a
  // full node becomes offset 1 in the next.
  void settle() {
    while (node_ != nullptr && offset_ >= usedOf(node_)) {
      offset_ -= usedOf(node_);
      node_ = step(node_);
    }
  }
  vcore_datanode* node_;
  size_t offset_;
};

// Copies one run at a time, capped by the count still wanted, and returns fewer than count when
// the content ends first.
size_t copyOut(Walker walker, unsigned char* out, size_t count) {
  size_t copied = 0;
  while (copied < count && !walker.atEnd()) {
    const auto run = walker.run();
    const size_t k = run.size() < count - copied ? run.size() : count - copied;
    std::memcpy(out + copied, run.data(), k);
    copied += k;
    walker.advance(k);
  }
  return copied;
}

// Knuth-Morris-Pratt: a hostile request cannot make the search revisit bytes. Returns the
// position of the first match at or after start, or -1.
int search(vcore_datanode* base, size_t start, const unsigned char* pattern, size_t count) {
  // border[i] is the length of the longest proper prefix of the pattern that is also a suffix of
  // pattern[0..i]; for "abab" it is 0, 0, 1, 2.
  std::vector<size_t> border(count, 0);
  for (size_t i = 1, k = 0; i < count; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  Walker walker(locate(base, start));
  size_t pos = start;
  size_t matched = 0;
  while (!walker.atEnd()) {
    if (matched == 0) {  // skip to the next candidate first byte within this node
      const auto run = walker.run();
      // memchr jumps over bytes that cannot begin a match, but only while nothing is matched,
      // since a partial match must see every byte.
      const void* hit = std::memchr(run.data(), pattern[0], run.size());
      const size_t skip = hit == nullptr ? run.size() : static_cast<size_t>(static_cast<const unsigned char*>(hit) - run.data());
      walker.advance(skip);
      pos += skip;
      if (walker.atEnd()) break;
    }
    // On a mismatch the match falls back through the border table instead of restarting, so each
    // content byte is examined once.
    const unsigned char b = walker.byte();
    while (matched > 0 && b != pattern[matched]) matched = border[matched - 1];
    if (b == pattern[matched]) ++matched;
    walker.advance(1);
    ++pos;
    // pos is one past the last matched byte, so the match began count bytes earlier; append keeps
    // the content under INT_MAX, so the cast fits.
    if (matched == count) return static_cast<int>(pos - count);
  }
  return -1;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

namespace vcore {
uint64_t datanodeStepCount() { return tNodeSteps; }
}  // namespace vcore

vcore_datanode* vcore_datanode_new() { return newNode(nullptr); }

// Frees node and every node after it. For a node inside a chain, its predecessor is found from the
// head and cut off, and cursors are retired because they may lie in the freed part; freeing the
// head frees the whole chain.
void vcore_datanode_free(vcore_datanode* node) {
  if (node == nullptr) return;
  if (node != node->first) {
    retireCursors(node);
    for (vcore_datanode* before = node->first; before != nullptr; before = step(before))
      if (before->next == node) {
        before->next = nullptr;  // the rest of the chain must not point into freed nodes
        break;
      }
  }
  while (node != nullptr) {
    vcore_datanode* next = node->next;
    vcore_free(node->data);
    vcore_free(node);
    node = next;
  }
}

// Zeroes and empties node and every node after it while keeping their blocks; nodes before node
// are untouched.
void vcore_datanode_clear(vcore_datanode* node) {
  if (node == nullptr) return;
  retireCursors(node);
  for (; node != nullptr; node = step(node)) {
    std::memset(node->data, 0, static_cast<size_t>(node->capacity));
    node->free = node->capacity;
  }
}

// Frees every node after node and empties node itself, returning it for reuse.
vcore_datanode* vcore_datanode_reset(vcore_datanode* node) {
  if (node == nullptr) return nullptr;
  if (node->next != nullptr) {
    vcore_datanode* rest = node->next;
    node->next = nullptr;
    while (rest != nullptr) {
      vcore_datanode* next = rest->next;
      vcore_free(rest->data);
      vcore_free(rest);
      rest = next;
    }
  }
  vcore_datanode_clear(node);
  return node;
}

// Returns len on success, a negative len unchanged, and 0 for null input, zero length or content
// that would pass INT_MAX. Example: 8190 bytes in a one-node chain plus 5 more puts 2 into that
// node and 3 into a new one.
int vcore_datanode_append(vcore_datanode* node, const void* bytes, int len) {
  if (node == nullptr || bytes == nullptr || len == 0) return 0;
  if (len < 0) return len;
  // Comparing against INT_MAX - len avoids overflowing the sum, and the walk also leaves the tail
  // cursor used below.
  if (contentLength(node) > static_cast<size_t>(INT_MAX - len)) {
    VCORE_LOG("%s content would pass INT_MAX bytes", __func__);
    return 0;
  }
  // contentLength left the tail cursor on the first node that may have free bytes.
  vcore_datanode* current = resumeAt(node, node->tail, SIZE_MAX).node;
  const auto* source = static_cast<const unsigned char*>(bytes);
  size_t remaining = static_cast<size_t>(len);
  while (remaining > 0) {
    // A node with no free bytes is passed, and a new node is linked at the end only when the chain
    // runs out.
    while (isFull(current)) {
      if (current->next == nullptr) current->next = newNode(current->first);
      current = step(current);
    }
    const size_t k = remaining < static_cast<size_t>(current->free) ? remaining : static_cast<size_t>(current->free);
    std::memcpy(current->data + usedOf(current), source, k);
    current->free -= static_cast<int>(k);
    source += k;
    remaining -= k;
  }
  return len;
}

int vcore_datanode_appendString(vcore_datanode* node, const char* text) {
  if (node == nullptr || text == nullptr) return 0;
  const size_t len = std::strlen(text);
  if (len > INT_MAX) return 0;
  return vcore_datanode_append(node, text, static_cast<int>(len));
}

int vcore_datanode_appendInt(vcore_datanode* node, int value) {
  if (node == nullptr) return 0;
  char text[16];
  // snprintf returns the length without the terminator; a 32-bit int needs at most 11 characters.
  const int len = std::snprintf(text, sizeof text, "%d", value);
  return vcore_datanode_append(node, text, len);
}

void vcore_datanode_setByte(vcore_datanode* node, int position) {
  if (node == nullptr || position < 0) return;
  const Place place = locate(node, static_cast<size_t>(position));
  // Positions past the content are ignored; otherwise the byte there becomes '}'.
  if (place.node != nullptr) place.node->data[place.offset] = '}';
}

int vcore_datanode_length(vcore_datanode* node) {
  return node != nullptr ? static_cast<int>(contentLength(node)) : 0;
}

unsigned char vcore_datanode_getByte(vcore_datanode* node, int position) {
  if (node == nullptr || position < 0) return 0;
  const Place place = locate(node, static_cast<size_t>(position));
  // A result of 0 is the same for a stored zero byte and for a position past the content.
  return place.node != nullptr ? place.node->data[place.offset] : 0;
}

int vcore_datanode_getData(vcore_datanode* node, void* out, int len) {
  if (!vcore::checkArgs(__func__).notNull(node, "node").notNull(out, "out").positive(len, "len")) return VCORE_ERR_ARG;
  // Copies from the start of the content, up to len bytes, and returns how many were copied.
  return static_cast<int>(copyOut(Walker({node, 0}), static_cast<unsigned char*>(out), static_cast<size_t>(len)));
}

int vcore_datanode_getSubData(vcore_datanode* node, int start, void* out, int len) {
  if (!vcore::checkArgs(__func__)
           .notNull(node, "node")
           .notNull(out, "out")
           .notNegative(start, "start")
           .notNegative(len, "len"))
    return VCORE_ERR_ARG;
  const Place place = locate(node, static_cast<size_t>(start));
  // A start at or past the length is not found; a len of 0 copies nothing and returns 0.
  if (place.node == nullptr) return VCORE_ERR_NOT_FOUND;
  return static_cast<int>(copyOut(Walker(place), static_cast<unsigned char*>(out), static_cast<size_t>(len)));
}

int vcore_datanode_find(vcore_datanode* node, int start, const void* bytes, int count) {
  if (!vcore::checkArgs(__func__)
           .notNull(node, "node")
           .notNull(bytes, "bytes")
           .positive(count, "count")
           .notNegative(start, "start"))
    return VCORE_ERR_ARG;
  const size_t length = contentLength(node);
  // Refuses a start past the end or too few bytes left to hold the pattern, so search always finds
  // start inside the content.
  if (static_cast<size_t>(start) > length || length - static_cast<size_t>(start) < static_cast<size_t>(count))
    return -1;
  return search(node, static_cast<size_t>(start), static_cast<const unsigned char*>(bytes), static_cast<size_t>(count));
}

int vcore_datanode_findString(vcore_datanode* node, int start, const char* text) {
  // Only the text is checked here; the node and start are checked by vcore_datanode_find.
  if (!vcore::checkArgs(__func__).notEmpty(text, "text")) return VCORE_ERR_ARG;
  const size_t len = std::strlen(text);
  if (len > INT_MAX) return -1;
  return vcore_datanode_find(node, start, text, static_cast<int>(len));
}

int vcore_datanode_startsWith(vcore_datanode* node, const void* bytes, int len) {
  if (node == nullptr || bytes == nullptr || len <= 0) return 0;
  // Leading spaces, tabs and line ends are skipped before comparing, so content "  ab" starts with
  // "ab"; content shorter than len gives 0.
  Walker walker({node, 0});
  while (!walker.atEnd() && isBlank(walker.byte())) walker.advance(1);
  const auto* expected = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < len; ++i, walker.advance(1))
    if (walker.atEnd() || walker.byte() != expected[i]) return 0;
  return 1;
}
