// Growable arrays of pointers (optionally owning their elements), arrays of owned text
// copies, and the small name/value map of request fields.
#pragma once

using vcore_free_fn = void (*)(void*);

struct vcore_array {
  void** items;         // capacity slots; 0..count-1 in use, the rest zero
  int count;
  int capacity;         // 256 at creation, doubled when an append finds it full
  vcore_free_fn freeFn; // set: the array owns its elements
};

struct vcore_strarray {
  char** items;  // owned zero-terminated copies
  int count;
  int capacity;
};

// Creation never fails. append and remove: 0, or -10002 for a missing array, block or
// element (a null element is never stored); remove finds the element by identity, releases
// it through freeFn when set, and gives 0 with nothing changed when it is absent. clear
// releases the elements (when owned) and keeps the block; free clears, then releases the
// block and the record (0; a missing array is ignored).
vcore_array* vcore_array_new(vcore_free_fn freeFn);
int vcore_array_append(vcore_array* array, void* element);
int vcore_array_remove(vcore_array* array, void* element);
void vcore_array_clear(vcore_array* array);
int vcore_array_free(vcore_array* array);
// 0 for a missing array; get gives null for a missing array or an index outside 0..count-1.
int vcore_array_count(const vcore_array* array);
void* vcore_array_get(const vcore_array* array, int index);
// count and get serve string arrays too.
int vcore_array_count(const vcore_strarray* array);
char* vcore_array_get(const vcore_strarray* array, int index);

vcore_strarray* vcore_strarray_new();
int vcore_strarray_append(vcore_strarray* array, const char* text);
void vcore_strarray_clear(vcore_strarray* array);
int vcore_strarray_free(vcore_strarray* array);
// Splits at "," into a new array; overwrites each comma it reaches in text with a zero.
vcore_strarray* vcore_strarray_splitComma(char* text);
// Splits a copy of text at every separator, appending to *array (created when null);
// empty pieces are kept, an empty separator gives the whole text. Returns the pieces
// appended; -10002 for a missing or empty text, a missing separator or a missing array
// pointer.
int vcore_strarray_split(const char* text, const char* separator, vcore_strarray** array);

struct vcore_mapentry {
  char name[64];  // cut to 63 characters
  int hash;       // of the whole name as given
  char* value;    // the map's own copy, or null
};

// A vcore_array of vcore_mapentry records, kept in put order. The entries and the value
// copies are the map's own: vcore_map_clear releases both whatever freeFn holds (a map
// made without one used to leak its values). valueFreeFn is kept in freeFn for the
// record's layout only. A map is never handed to vcore_array_clear or vcore_array_free.
using vcore_map = vcore_array;

vcore_map* vcore_map_new(vcore_free_fn valueFreeFn);
// h = h * 31 + byte over the bytes, 32-bit wrap-around; 0 for none.
int vcore_map_hash(const unsigned char* bytes, int len);
// 0; -10002 for a missing map or a missing or empty name; -110011, with nothing changed,
// when the first entry with the name's hash holds a value. value may be null.
int vcore_map_put(vcore_map* map, const char* name, const char* value);
// The value of the first entry whose stored (cut) name equals name exactly; owned by the
// map until it is cleared.
const char* vcore_map_get(const vcore_map* map, const char* name);
// The value of the first entry with this hash (null when that entry holds none).
const char* vcore_map_getByHash(const vcore_map* map, int hash);
void vcore_map_clear(vcore_map* map);
// vcore_map_clear, then the block and the record.
void vcore_map_free(vcore_map* map);
