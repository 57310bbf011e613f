/*
 * Tests a buffer meant for secrets. cleanse zeroes the bytes in place and keeps both the size and
 * the block. wipe gives the bytes up and leaves the buffer empty. A move hands the bytes over and
 * empties the source.
 */
#include "base/secure_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

using base::SecureBuffer;

namespace {

bool allZero(const SecureBuffer& b) {
  return std::all_of(b.data(), b.data() + b.size(), [](uint8_t v) { return v == 0; });
}

}  // namespace

TEST(SecureBuffer, CleanseZeroesInPlaceAndKeepsTheSize) {
  const uint8_t secret[] = {1, 2, 3, 4};
  SecureBuffer b(secret, sizeof secret);
  const uint8_t* at = b.data();
  b.cleanse();
  EXPECT_EQ(sizeof secret, b.size());
  EXPECT_EQ(at, b.data()) << "the same block is used again";
  EXPECT_TRUE(allZero(b));
}

TEST(SecureBuffer, WipeGivesTheBytesUp) {
  SecureBuffer b(8);
  b.data()[0] = 0x5A;
  b.wipe();
  EXPECT_TRUE(b.empty());
  b.cleanse();  // nothing left to overwrite
  EXPECT_TRUE(b.empty());
}

TEST(SecureBuffer, MoveHandsTheBytesOver) {
  const uint8_t secret[] = {9, 8, 7};
  SecureBuffer from(secret, sizeof secret);
  SecureBuffer to(2);
  // Move assignment replaces the target's own two bytes with the source's three.
  to = std::move(from);
  ASSERT_EQ(sizeof secret, to.size());
  EXPECT_EQ(9, to.data()[0]);
  EXPECT_TRUE(from.empty());  // a moved-from buffer holds nothing
}
