/*
 * Growable arrays of pointers, comma and separator string splitting, and a small name-to-value map
 * built on the same pointer array. Each array holds a heap block of slots that starts at 256 and
 * doubles through makeRoom when full. The clear functions release the items and keep the block;
 * the free functions clear, then release the block and the record. A map is a plain pointer array
 * whose items are vcore_mapentry records, and lookups scan them in insertion order, by exact name
 * or by the first matching hash.
 */
#include "morv/vcore_array.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vcore/arg_check.h"

namespace {

constexpr int kInitialCapacity = 256;
// The longest name an entry keeps: one byte of the name field is left for the terminator.
constexpr size_t kMapNameLimit = sizeof(vcore_mapentry::name) - 1;
constexpr int kOutOfMemoryExitCode = 111;

template <class Slot>
Slot* newSlots(int capacity) {
  return static_cast<Slot*>(vcore_malloc(static_cast<size_t>(capacity) * sizeof(Slot)));
}

// Doubles the block when it is full. An int count that cannot double any further ends the
// process as exhausted memory does: the block would be gigabytes by then.
template <class Slot>
void makeRoom(Slot*& items, int count, int& capacity) {
  // Only a full block grows: 256 slots become 512, then 1024; the first count slots are copied and
  // the old block released, so earlier pointers into items become invalid.
  if (count < capacity) return;
  if (capacity > INT_MAX / 2) std::_Exit(kOutOfMemoryExitCode);
  const int grown = capacity * 2;
  Slot* block = newSlots<Slot>(grown);
  std::memcpy(block, items, static_cast<size_t>(count) * sizeof(Slot));
  vcore_free(items);
  items = block;
  capacity = grown;
}

template <class Array>
bool hasItems(const Array* array) {
  return array != nullptr && array->items != nullptr;
}

template <class Array>
auto itemAt(const Array* array, int index) -> std::remove_reference_t<decltype(array->items[0])> {
  if (array == nullptr || array->items == nullptr || index < 0 || index >= array->count) return nullptr;
  return array->items[index];
}

// Releases every non-null item and empties the array; its block stays for reuse.
template <class Array, class Release>
void clearSlots(Array* array, Release release) {
  if (array == nullptr || array->items == nullptr) return;
  for (int i = 0; i < array->count; ++i) {
    // The slot is nulled whether or not it held an item; capacity is untouched, so a cleared array
    // refills without growing.
    if (array->items[i] != nullptr) release(array->items[i]);
    array->items[i] = nullptr;
  }
  array->count = 0;
}

// clear, then the block and the record.
template <class Array>
void freeArray(Array* array, void (*clear)(Array*)) {
  if (array == nullptr) return;
  // The items go first, while the block holding their pointers still exists.
  clear(array);
  vcore_free(array->items);
  vcore_free(array);
}

// The argument checks of append and remove, logged with the operation's name.
[[nodiscard]] int checkArrayAndElement(const char* name, const vcore_array* array, const void* element) {
  // Returns 0 only when both checks pass; an array whose block is missing counts as null.
  if (vcore::checkArgs(name).require(hasItems(array), vcore::ArgFault::kNull, "array").notNull(element, "element"))
    return 0;
  return VCORE_ERR_ARG;
}

int hashBytes(const unsigned char* bytes, size_t len) {
  uint32_t h = 0;
  // Wraps modulo 2^32 before the cast, so the result may be negative; for "ab" it is 97 * 31 + 98
  // = 3105.
  for (size_t i = 0; i < len; ++i) h = h * 31 + bytes[i];
  return static_cast<int>(h);
}

int hashOfName(const char* name) {
  return hashBytes(reinterpret_cast<const unsigned char*>(name), std::strlen(name));
}

vcore_mapentry* entryAt(const vcore_map* map, int index) {
  return static_cast<vcore_mapentry*>(map->items[index]);
}

vcore_mapentry* firstWithHash(const vcore_map* map, int hash) {
  if (map == nullptr || map->items == nullptr) return nullptr;
  for (int i = 0; i < map->count; ++i)
    if (entryAt(map, i)->hash == hash) return entryAt(map, i);
  return nullptr;
}

}  // namespace

vcore_array* vcore_array_new(vcore_free_fn freeFn) {
  auto* array = static_cast<vcore_array*>(vcore_malloc(sizeof(vcore_array)));
  array->items = newSlots<void*>(kInitialCapacity);
  array->capacity = kInitialCapacity;
  array->freeFn = freeFn;
  return array;
}

int vcore_array_append(vcore_array* array, void* element) {
  if (const int rc = checkArrayAndElement(__func__, array, element)) return rc;
  makeRoom(array->items, array->count, array->capacity);
  array->items[array->count++] = element;
  return 0;
}

int vcore_array_remove(vcore_array* array, void* element) {
  if (const int rc = checkArrayAndElement(__func__, array, element)) return rc;
  int at = 0;
  while (at < array->count && array->items[at] != element) ++at;
  // An element not in the array is not an error.
  if (at == array->count) return 0;
  // The element is handed to freeFn before its slot closes up; for items a, b, c, removing b moves
  // c into slot 1 and nulls slot 2.
  if (array->freeFn != nullptr) array->freeFn(element);
  std::memmove(array->items + at, array->items + at + 1,
               static_cast<size_t>(array->count - at - 1) * sizeof(void*));
  // Because that last slot is nulled, every slot from count onwards stays null.
  array->items[--array->count] = nullptr;
  return 0;
}

void vcore_array_clear(vcore_array* array) {
  clearSlots(array, [array](void* item) {
    if (array->freeFn != nullptr) array->freeFn(item);
  });
}

int vcore_array_free(vcore_array* array) {
  freeArray(array, vcore_array_clear);
  return 0;
}

int vcore_array_count(const vcore_array* array) { return array != nullptr ? array->count : 0; }
int vcore_array_count(const vcore_strarray* array) { return array != nullptr ? array->count : 0; }
void* vcore_array_get(const vcore_array* array, int index) { return itemAt(array, index); }
char* vcore_array_get(const vcore_strarray* array, int index) { return itemAt(array, index); }

vcore_strarray* vcore_strarray_new() {
  auto* array = static_cast<vcore_strarray*>(vcore_malloc(sizeof(vcore_strarray)));
  array->items = newSlots<char*>(kInitialCapacity);
  array->capacity = kInitialCapacity;
  return array;
}

namespace {

void appendPiece(vcore_strarray* array, const char* text, size_t len) {
  makeRoom(array->items, array->count, array->capacity);
  // The array owns the copy; vcore_strarray_clear releases it with vcore_free.
  array->items[array->count++] = vcore_strndup(text, len);
}

}  // namespace

int vcore_strarray_append(vcore_strarray* array, const char* text) {
  if (!vcore::checkArgs(__func__).require(hasItems(array), vcore::ArgFault::kNull, "array").notNull(text, "text"))
    return VCORE_ERR_ARG;
  appendPiece(array, text, std::strlen(text));
  return 0;
}

void vcore_strarray_clear(vcore_strarray* array) { clearSlots(array, vcore_free); }

int vcore_strarray_free(vcore_strarray* array) {
  freeArray(array, vcore_strarray_clear);
  return 0;
}

vcore_strarray* vcore_strarray_splitComma(char* text) {
  // Null or empty text gives no array at all rather than an empty one.
  if (text == nullptr || *text == '\0') return nullptr;
  vcore_strarray* array = vcore_strarray_new();
  const size_t total = std::strlen(text);
  size_t consumed = 0;
  char* piece = text;
  // A trailing comma adds no empty last piece: "a," ends after "a" once consumed reaches the
  // total, while "a,,b" gives "a", "", "b".
  while (consumed < total) {
    char* comma = std::strchr(piece, ',');
    if (comma == nullptr) {
      appendPiece(array, piece, std::strlen(piece));
      break;
    }
    *comma = '\0';  // callers rely on their text reading as its first piece afterwards
    const size_t len = static_cast<size_t>(comma - piece);
    appendPiece(array, piece, len);
    consumed += len + 1;
    piece = comma + 1;
  }
  return array;
}

int vcore_strarray_split(const char* text, const char* separator, vcore_strarray** array) {
  if (!vcore::checkArgs(__func__).notEmpty(text, "text").notNull(separator, "separator").notNull(array, "array"))
    return VCORE_ERR_ARG;
  // An existing array is appended to, not replaced.
  if (*array == nullptr) *array = vcore_strarray_new();
  const size_t separatorLength = std::strlen(separator);
  if (separatorLength == 0) {
    appendPiece(*array, text, std::strlen(text));
    // An empty separator cannot be searched for, so the whole text is the one piece.
    return 1;
  }
  // The caller's text is never written: pieces are copied straight from it.
  int pieces = 0;
  const char* at = text;
  for (;;) {
    const char* found = std::strstr(at, separator);
    // Adjacent separators give empty pieces and a trailing one gives an empty last piece: "a,,b,"
    // split on "," appends "a", "", "b", "" and returns 4.
    const size_t len = found != nullptr ? static_cast<size_t>(found - at) : std::strlen(at);
    appendPiece(*array, at, len);
    ++pieces;
    if (found == nullptr) return pieces;
    at = found + separatorLength;
  }
}

// The value release function becomes the array's freeFn, which vcore_map_clear does not call.
vcore_map* vcore_map_new(vcore_free_fn valueFreeFn) { return vcore_array_new(valueFreeFn); }

int vcore_map_hash(const unsigned char* bytes, int len) {
  // Null bytes or a length of zero or less hash to 0.
  if (bytes == nullptr || len <= 0) return 0;
  return hashBytes(bytes, static_cast<size_t>(len));
}

int vcore_map_put(vcore_map* map, const char* name, const char* value) {
  if (!vcore::checkArgs(__func__).require(hasItems(map), vcore::ArgFault::kNull, "map").notEmpty(name, "name"))
    return VCORE_ERR_ARG;
  const int hash = hashOfName(name);
  // The first value put under a name, or under any name of the same hash, wins.
  if (const vcore_mapentry* first = firstWithHash(map, hash); first != nullptr && first->value != nullptr)
    return VCORE_ERR_MAP_DUPLICATE;
  auto* entry = static_cast<vcore_mapentry*>(vcore_malloc(sizeof(vcore_mapentry)));
  // Names longer than kMapNameLimit are cut to that many bytes, so lookups by the full name then
  // miss.
  std::memcpy(entry->name, name, strnlen(name, kMapNameLimit));
  entry->hash = hash;
  // A null value keeps no copy, and such an entry does not block a later put under the same hash.
  if (value != nullptr) entry->value = vcore_strndup(value, std::strlen(value));
  makeRoom(map->items, map->count, map->capacity);
  map->items[map->count++] = entry;
  return 0;
}

const char* vcore_map_get(const vcore_map* map, const char* name) {
  if (map == nullptr || map->items == nullptr || name == nullptr || *name == '\0') return nullptr;
  for (int i = 0; i < map->count; ++i)
    if (std::strcmp(entryAt(map, i)->name, name) == 0) return entryAt(map, i)->value;
  return nullptr;
}

const char* vcore_map_getByHash(const vcore_map* map, int hash) {
  const vcore_mapentry* entry = firstWithHash(map, hash);
  // Two names with one hash give the value of the one put first.
  return entry != nullptr ? entry->value : nullptr;
}

void vcore_map_clear(vcore_map* map) {
  clearSlots(map, [](void* item) {
    auto* entry = static_cast<vcore_mapentry*>(item);
    vcore_free(entry->value);  // the map's own copy, released whatever freeFn holds
    vcore_free(entry);
  });
}

void vcore_map_free(vcore_map* map) { freeArray(map, vcore_map_clear); }
