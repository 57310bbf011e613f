/*
 * Tests the pointer array and the string array and map that vcore_array_count and vcore_array_get
 * also accept: growth from a 256-slot block by doubling, order, removal by pointer identity, and
 * release of elements through the function given at creation. String tests cover owned copies and
 * two splitters, one that writes into the caller's text and one that only reads it. Map tests
 * cover the name hash, the first-entry-wins rule under equal hashes, cutting of long names, and
 * clearing. gReleased is shared by the tests that pass recordRelease, so each such test clears it
 * first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"

namespace {

// Collects every element a release call receives, in order; it persists across tests until a test
// clears it.
std::vector<void*> gReleased;
void recordRelease(void* element) { gReleased.push_back(element); }

// Reads through the generic accessors, assuming each element is a zero-terminated string.
std::vector<std::string> piecesOf(const vcore_strarray* array) {
  std::vector<std::string> pieces;
  for (int i = 0; i < vcore_array_count(array); ++i) pieces.emplace_back(vcore_array_get(array, i));
  return pieces;
}

TEST(Array, GrowsByDoublingAndKeepsOrder) {
  vcore_array* array = vcore_array_new(nullptr);
  std::vector<int> values(600);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(0, vcore_array_append(array, &values[i]));
  // Growth goes 256 to 512 on the 257th append, then to 1024 on the 513th; 600 elements stay at
  // 1024.
  EXPECT_EQ(256, array->capacity) << "the first 256 appends fit the initial block";
  ASSERT_EQ(0, vcore_array_append(array, &values[256]));
  EXPECT_EQ(512, array->capacity);
  for (int i = 257; i < 600; ++i) ASSERT_EQ(0, vcore_array_append(array, &values[i]));
  EXPECT_EQ(1024, array->capacity);
  ASSERT_EQ(600, vcore_array_count(array));
  for (int i = 0; i < 600; ++i) ASSERT_EQ(&values[i], vcore_array_get(array, i));
  // Slot 600 is inside the 1024-slot block, so reading it directly shows that unused slots are
  // zero.
  EXPECT_EQ(nullptr, array->items[600]) << "unused slots stay zero";

  // A null element is refused and the count stays at 600; out-of-range indexes and a null array
  // give null or 0.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_array_append(array, nullptr));
  EXPECT_EQ(600, vcore_array_count(array));
  EXPECT_EQ(nullptr, vcore_array_get(array, -1));
  EXPECT_EQ(nullptr, vcore_array_get(array, 600));
  EXPECT_EQ(nullptr, vcore_array_get(static_cast<vcore_array*>(nullptr), 0));
  EXPECT_EQ(0, vcore_array_count(static_cast<vcore_array*>(nullptr)));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_array_append(nullptr, &values[0]));
  EXPECT_EQ(0, vcore_array_free(array));
}

TEST(Array, RemoveFindsByIdentityAndReleasesOwnedElements) {
  gReleased.clear();
  vcore_array* array = vcore_array_new(recordRelease);
  int a = 1, b = 1, c = 1, absent = 1;  // equal contents: identity is what counts
  ASSERT_EQ(0, vcore_array_append(array, &a));
  ASSERT_EQ(0, vcore_array_append(array, &b));
  ASSERT_EQ(0, vcore_array_append(array, &c));

  // Removing an element that is not there returns 0 and releases nothing.
  EXPECT_EQ(0, vcore_array_remove(array, &absent));
  EXPECT_EQ(3, vcore_array_count(array));
  EXPECT_TRUE(gReleased.empty());

  // Removal shifts the later elements left, keeps their order, and releases the removed one
  // exactly once.
  EXPECT_EQ(0, vcore_array_remove(array, &b));
  ASSERT_EQ(2, vcore_array_count(array));
  EXPECT_EQ(&a, vcore_array_get(array, 0));
  EXPECT_EQ(&c, vcore_array_get(array, 1));
  EXPECT_EQ(nullptr, array->items[2]) << "the freed slot is zeroed";
  EXPECT_EQ(std::vector<void*>{&b}, gReleased);

  EXPECT_EQ(VCORE_ERR_ARG, vcore_array_remove(array, nullptr));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_array_remove(nullptr, &a));

  vcore_array_clear(array);
  EXPECT_EQ(0, vcore_array_count(array));
  EXPECT_EQ(256, array->capacity) << "clear keeps the block";
  // clear releases the remaining elements in slot order, after the b released earlier, giving b,
  // a, c.
  EXPECT_EQ((std::vector<void*>{&b, &a, &c}), gReleased);
  ASSERT_EQ(0, vcore_array_append(array, &a)) << "a cleared array takes new elements";
  gReleased.clear();
  EXPECT_EQ(0, vcore_array_free(array));
  // free releases whatever is still held; only a remains after the record was cleared.
  EXPECT_EQ(std::vector<void*>{&a}, gReleased);
  EXPECT_EQ(0, vcore_array_free(nullptr));
}

TEST(Array, NonOwningArrayReleasesNothing) {
  vcore_array* array = vcore_array_new(nullptr);
  int a = 0;
  ASSERT_EQ(0, vcore_array_append(array, &a));
  EXPECT_EQ(0, vcore_array_remove(array, &a));  // a stack object: a release would crash
  ASSERT_EQ(0, vcore_array_append(array, &a));
  EXPECT_EQ(0, vcore_array_free(array));
}

TEST(Array, OwningArrayWithVcoreFreeReleasesBlocks) {
  vcore_array* array = vcore_array_new(vcore_free);
  // 300 heap blocks cross the 256-slot boundary; removal and free must release every block through
  // vcore_free.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(0, vcore_array_append(array, vcore_malloc(16)));
  EXPECT_EQ(0, vcore_array_remove(array, vcore_array_get(array, 7)));
  EXPECT_EQ(0, vcore_array_free(array));  // the leak check sees the rest released
}

TEST(StringArray, AppendsOwnedCopies) {
  vcore_strarray* array = vcore_strarray_new();
  EXPECT_EQ(256, array->capacity);
  char text[] = "abc";
  ASSERT_EQ(0, vcore_strarray_append(array, text));
  // Changing the source after the append shows that the array stored its own copy.
  text[0] = 'x';
  ASSERT_EQ(0, vcore_strarray_append(array, ""));
  EXPECT_EQ((std::vector<std::string>{"abc", ""}), piecesOf(array));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_strarray_append(array, nullptr));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_strarray_append(nullptr, "a"));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(0, vcore_strarray_append(array, std::to_string(i).c_str()));
  EXPECT_EQ(512, array->capacity);
  // Two earlier pieces plus 300 numbers make 302 elements, so index 301 holds "299" and 302 is
  // past the end.
  EXPECT_STREQ("299", vcore_array_get(array, 301));
  EXPECT_EQ(nullptr, vcore_array_get(array, 302));
  vcore_strarray_clear(array);
  EXPECT_EQ(0, vcore_array_count(array));
  // A cleared string array takes new strings again.
  ASSERT_EQ(0, vcore_strarray_append(array, "again"));
  EXPECT_EQ(0, vcore_strarray_free(array));
  EXPECT_EQ(0, vcore_strarray_free(nullptr));
}

TEST(StringArray, SplitCommaOverwritesTheCommasItReaches) {
  struct Case { const char* why; const char* text; std::vector<std::string> pieces; const char* textAfter; };
  const Case cases[] = {
      {"adjacent commas give an empty piece", "a,,b", {"a", "", "b"}, "a"},
      {"no empty piece after a trailing comma", "a,b,", {"a", "b"}, "a"},
      {"a lone comma is one empty piece", ",", {""}, ""},
      {"leading comma gives an empty piece", ",a", {"", "a"}, ""},
      {"no comma is one piece", "abc", {"abc"}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text = c.text;
    // The text is written into: each comma reached becomes a terminator, so "a,,b" reads "a"
    // afterwards; a trailing comma gives no empty piece.
    vcore_strarray* array = vcore_strarray_splitComma(text.data());
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(c.pieces, piecesOf(array));
    EXPECT_STREQ(c.textAfter, text.c_str());
    vcore_strarray_free(array);
  }
  char empty[] = "";
  // An empty or null text gives null rather than an empty array.
  EXPECT_EQ(nullptr, vcore_strarray_splitComma(empty));
  EXPECT_EQ(nullptr, vcore_strarray_splitComma(nullptr));
}

TEST(StringArray, SplitAtStringKeepsEmptyPieces) {
  struct Case { const char* why; const char* text; const char* separator; std::vector<std::string> pieces; };
  const Case cases[] = {
      {"trailing separator gives an empty last piece", "a:b:", ":", {"a", "b", ""}},
      {"one trailing separator", "a:", ":", {"a", ""}},
      {"no separator in the text", "abc", ":", {"abc"}},
      {"empty separator", "abc", "", {"abc"}},
      {"leading and doubled separators", ":a::b", ":", {"", "a", "", "b"}},
      {"separator of several characters", "a::b::", "::", {"a", "b", ""}},
      {"only separators", "::", ":", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = c.text;
    vcore_strarray* array = nullptr;
    // Unlike splitComma, this keeps a trailing empty piece, treats an empty separator as no split,
    // and returns the number of pieces.
    EXPECT_EQ(static_cast<int>(c.pieces.size()), vcore_strarray_split(text.c_str(), c.separator, &array));
    EXPECT_EQ(c.pieces, piecesOf(array));
    EXPECT_EQ(c.text, text) << "the caller's text is not changed";
    vcore_strarray_free(array);
  }
}

TEST(StringArray, SplitAppendsToAnExistingArrayAndChecksArguments) {
  vcore_strarray* array = vcore_strarray_new();
  ASSERT_EQ(0, vcore_strarray_append(array, "first"));
  // The pieces are appended after "first", and the return value counts only the two new ones.
  EXPECT_EQ(2, vcore_strarray_split("p:q", ":", &array));
  EXPECT_EQ((std::vector<std::string>{"first", "p", "q"}), piecesOf(array));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_strarray_split("", ":", &array));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_strarray_split(nullptr, ":", &array));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_strarray_split("a", nullptr, &array));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_strarray_split("a", ":", nullptr));
  // None of the rejected calls changed the array.
  EXPECT_EQ(3, vcore_array_count(array));
  vcore_strarray_free(array);
}

int hashOf(const std::string& text) {
  return vcore_map_hash(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Worked case: "Aa" is 65*31+97 and "BB" is 66*31+66, both 2112; "\xFF\x80" is 255*31+128, which
// is 8033.
TEST(Map, HashIsJavaStringHashOverUnsignedBytes) {
  // The same recurrence as java.lang.String.hashCode for ASCII text.
  EXPECT_EQ(99162322, hashOf("hello"));
  EXPECT_EQ(1794106052, hashOf("hello world"));
  EXPECT_EQ(-609428141, hashOf("The quick brown fox jumps over the lazy dog")) << "wraps around";
  EXPECT_EQ(8033, hashOf("\xFF\x80")) << "bytes are taken unsigned";
  EXPECT_EQ(hashOf("Aa"), hashOf("BB"));
  // A null buffer hashes to 0 whatever length is given.
  EXPECT_EQ(0, vcore_map_hash(nullptr, 3));
}

TEST(Strndup, CopiesExactlyTheGivenBytesAndEndsThem) {
  struct Case {
    std::string source;
    size_t len;
    std::string copy;
    const char* why;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc", "the source goes on past the copy, so the end must be written"},
      {"abc", 0, "", "an empty copy is still a text"},
      {std::string("a\0c", 3), 3, std::string("a\0c", 3), "a zero byte inside is copied like any other"},
  };
  for (const Case& c : cases) {
    char* copy = vcore_strndup(c.source.data(), c.len);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(c.copy, std::string(copy, c.len)) << c.why;
    // The terminator is written at copy[len] even when the source has zero bytes inside.
    EXPECT_EQ('\0', copy[c.len]) << c.why;
    vcore_free(copy);
  }
}

TEST(Map, FirstValueUnderAHashWins) {
  vcore_map* map = vcore_map_new(vcore_free);
  EXPECT_EQ(0, vcore_map_put(map, "a", "1"));
  // A second put under the same name is refused, and the first value stays.
  EXPECT_EQ(VCORE_ERR_MAP_DUPLICATE, vcore_map_put(map, "a", "2"));
  EXPECT_STREQ("1", vcore_map_get(map, "a"));
  EXPECT_EQ(1, vcore_array_count(map));

  EXPECT_EQ(0, vcore_map_put(map, "Aa", "x"));
  // The duplicate test is by hash, so "BB" is refused; looking it up by name fails because the
  // entry is named "Aa".
  EXPECT_EQ(VCORE_ERR_MAP_DUPLICATE, vcore_map_put(map, "BB", "y")) << "same hash 2112";
  EXPECT_EQ(nullptr, vcore_map_get(map, "BB"));
  EXPECT_STREQ("x", vcore_map_getByHash(map, 2112));

  EXPECT_EQ(0, vcore_map_put(map, "n", nullptr));
  // The second put of "n" returns 0, yet lookups still reach the first entry and its null value.
  EXPECT_EQ(0, vcore_map_put(map, "n", "2")) << "the first entry holds no value";
  EXPECT_EQ(nullptr, vcore_map_get(map, "n")) << "the first entry answers";
  EXPECT_EQ(nullptr, vcore_map_getByHash(map, hashOf("n")));
  EXPECT_EQ(nullptr, vcore_map_getByHash(map, 12345));
  vcore_map_free(map);
}

TEST(Map, LongNameIsCutButHashedWhole) {
  vcore_map* map = vcore_map_new(vcore_free);
  const std::string name(70, 'k');
  ASSERT_EQ(0, vcore_map_put(map, name.c_str(), "v"));
  const auto* entry = static_cast<const vcore_mapentry*>(vcore_array_get(map, 0));
  EXPECT_EQ(std::string(63, 'k'), entry->name);
  EXPECT_EQ(hashOf(name), entry->hash);
  // Lookup by name compares against the stored 63 characters: the full 70-character name misses,
  // the prefix hits although its own hash differs, and the hash of the whole name still finds it.
  EXPECT_EQ(nullptr, vcore_map_get(map, name.c_str()));
  EXPECT_STREQ("v", vcore_map_get(map, name.substr(0, 63).c_str()));
  EXPECT_STREQ("v", vcore_map_getByHash(map, hashOf(name)));
  vcore_map_free(map);
}

TEST(Map, ArgumentsAndEmptyMap) {
  vcore_map* map = vcore_map_new(vcore_free);
  EXPECT_EQ(nullptr, vcore_map_get(map, "a"));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_map_put(nullptr, "a", "1"));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_map_put(map, nullptr, "1"));
  // An empty name is refused like a null one, and lookups of empty or null names return null.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_map_put(map, "", "1"));
  EXPECT_EQ(0, vcore_array_count(map));
  ASSERT_EQ(0, vcore_map_put(map, "a", "1"));
  EXPECT_EQ(nullptr, vcore_map_get(map, ""));
  EXPECT_EQ(nullptr, vcore_map_get(map, nullptr));
  EXPECT_EQ(nullptr, vcore_map_get(nullptr, "a"));
  EXPECT_EQ(nullptr, vcore_map_get(map, "A")) << "names compare case-sensitively";
  vcore_map_free(map);
  vcore_map_free(nullptr);
}

TEST(Map, ClearReleasesTheCopiesWhateverTheFreeFunction) {
  // A map made without a free function used to keep its value copies forever; the leak
  // check of this run proves they go now.
  for (vcore_free_fn freeFn : {static_cast<vcore_free_fn>(nullptr), static_cast<vcore_free_fn>(vcore_free)}) {
    vcore_map* map = vcore_map_new(freeFn);
    char value[] = "value";
    ASSERT_EQ(0, vcore_map_put(map, "a", value));
    // Changing the caller's buffer after the put proves the value was copied.
    value[0] = 'X';
    EXPECT_STREQ("value", vcore_map_get(map, "a")) << "the map keeps its own copy";
    // 300 more entries push the map past its first 256-slot block before the clear.
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(0, vcore_map_put(map, ("k" + std::to_string(i)).c_str(), "v"));
    vcore_map_clear(map);
    EXPECT_EQ(0, vcore_array_count(map));
    EXPECT_EQ(nullptr, vcore_map_get(map, "a"));
    ASSERT_EQ(0, vcore_map_put(map, "a", "new")) << "a cleared map takes new puts";
    EXPECT_STREQ("new", vcore_map_get(map, "a"));
    vcore_map_free(map);
  }
}

}  // namespace
