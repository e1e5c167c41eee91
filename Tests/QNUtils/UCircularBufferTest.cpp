#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "QNUtils/UCircularBuffer.h"

using QNUtils::ECircularBuffer;
using QNUtils::TCircularBuffer;

namespace {

int At(const TCircularBuffer& Ring, int Index) { return *static_cast<const int*>(Ring.Get(Index)); }

void ExpectMessage(const std::function<void()>& Call, const char* Message) {
  try {
    Call();
    ADD_FAILURE() << "no exception, expected " << Message;
  } catch (const ECircularBuffer& e) {
    EXPECT_STREQ(e.what(), Message);
  }
}

}  // namespace

TEST(UCircularBufferTest, CapacityIsAtLeastSixteen) {
  TCircularBuffer ring(4, 40);
  EXPECT_EQ(ring.Capacity(), 16);
  EXPECT_EQ(ring.Count(), 0);
  EXPECT_EQ(TCircularBuffer(100, 4).Capacity(), 100);
}

TEST(UCircularBufferTest, FullRingRefusesBothEnds) {
  TCircularBuffer ring(16, sizeof(int));
  for (int i = 0; i < 16; ++i) ring.AddTail(&i);
  const int x = 99;
  ExpectMessage([&] { ring.AddTail(&x); }, "Ciruclar buffer full.");
  ExpectMessage([&] { ring.AddHead(&x); }, "Round buffer full.");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(At(ring, i), i);
}

TEST(UCircularBufferTest, HeadAndTailOnAnEmptyRing) {
  TCircularBuffer ring(16, sizeof(int));
  const int a = 1, b = 2;
  ring.AddHead(&a);
  ring.AddTail(&b);
  EXPECT_EQ(At(ring, 0), a);
  EXPECT_EQ(At(ring, 1), b);
  int out = 0;
  ring.ConsumeTail(&out);
  EXPECT_EQ(out, b);
  ring.ConsumeHead(&out);
  EXPECT_EQ(out, a);
  ExpectMessage([&] { ring.ConsumeHead(&out); }, "Out of bounds.");
  ExpectMessage([&] { ring.ConsumeTail(&out); }, "Out of bounds.");
}

// Only held elements can be addressed: a slot past the count holds no element.
TEST(UCircularBufferTest, GetIsBoundedByTheCount) {
  TCircularBuffer ring(16, sizeof(int));
  const int a = 7;
  ring.AddTail(&a);
  EXPECT_EQ(At(ring, 0), 7);
  ExpectMessage([&] { ring.Get(1); }, "Out of bounds.");
  ExpectMessage([&] { ring.Get(15); }, "Out of bounds.");
  ExpectMessage([&] { ring.Get(-1); }, "Out of bounds.");
}

TEST(UCircularBufferTest, GrowingAWrappedRingKeepsTheOrder) {
  TCircularBuffer ring(16, sizeof(int));
  for (int i = 0; i < 12; ++i) ring.AddTail(&i);
  int out;
  for (int i = 0; i < 8; ++i) ring.ConsumeHead(&out);  // head at slot 8
  for (int i = 12; i < 20; ++i) ring.AddTail(&i);      // wraps around slot 15
  ASSERT_EQ(ring.Count(), 12);
  ring.SetCapacity(40);
  EXPECT_EQ(ring.Capacity(), 40);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(At(ring, i), 8 + i);
  const int tail = 20;
  ring.AddTail(&tail);
  EXPECT_EQ(At(ring, 12), 20);
  ExpectMessage([&] { ring.SetCapacity(13); }, "Insuffisant capacity.");
  ring.SetCapacity(14);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(At(ring, i), 8 + i);
}

TEST(UCircularBufferTest, ClearAndResizeAnEmptyRing) {
  TCircularBuffer ring(16, sizeof(int));
  const int a = 3;
  ring.AddTail(&a);
  ring.Clear();
  EXPECT_EQ(ring.Count(), 0);
  ring.SetCapacity(20);
  ring.AddHead(&a);  // an empty ring's tail is one slot before its head
  int out = 0;
  ring.ConsumeTail(&out);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(ring.Count(), 0);
}
