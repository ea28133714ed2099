// The conversion slots: taking and freeing under the slot lock (also from
// many threads at once), finding the start of a document in a stream,
// growing the buffer in steps, refusing what is not a taken slot, and
// converting what a slot holds.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fax.h"
#include "formats_fixtures.h"
#include "sff.h"

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int Append(int slot, const std::string& piece) {
  return FaxSlotAppend(static_cast<unsigned>(slot), Bytes(piece), static_cast<int>(piece.size()));
}

std::string Held(int slot) {
  const FaxSlot& s = FaxSlots[slot];
  return s.data ? std::string(reinterpret_cast<const char*>(s.data), static_cast<size_t>(s.size)) : "";
}

// An SFF document of two pages with a black block each.
std::string SffDocument() {
  fx::PageSet pages;
  for (int i = 0; i < 2; ++i)
    pages.Add(fx::MakePage(1728, 1000, [i](int x, int y) {
      return x / 100 == 3 + i && y / 100 == 2 ? 0xFF000000u : 0xFFFFFFFFu;
    }));
  int size = 0;
  uint8_t* data = SFFBuild(pages.pages, pages.count, &size);
  std::string doc(reinterpret_cast<char*>(data), static_cast<size_t>(size));
  free(data);
  return doc;
}

class FaxSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { FaxInit(); }
  void TearDown() override {
    for (unsigned i = 0; i < FAX_SLOT_COUNT; ++i) FaxSlotFree(i);
  }
};

TEST_F(FaxSlotTest, TheTableHoldsTwoHundredFiftySixDocuments) {
  for (int i = 0; i < FAX_SLOT_COUNT; ++i) ASSERT_EQ(FaxSlotAlloc(), i);
  const size_t before = fx::LogText().size();
  EXPECT_EQ(FaxSlotAlloc(), -1);
  EXPECT_NE(fx::LogText().substr(before).find("fax error: no resources available"), std::string::npos);
  FaxSlotFree(0);
  EXPECT_EQ(FaxSlotAlloc(), 0);
  FaxSlotFree(200);
  EXPECT_EQ(FaxSlotAlloc(), 200);
}

TEST_F(FaxSlotTest, ADocumentStartsAtItsIdentifierEvenInsideAPiece) {
  const int slot = FaxSlotAlloc();
  ASSERT_EQ(Append(slot, "abcSfff-first"), 1);
  EXPECT_EQ(Held(slot), "Sfff-first");
  // Once bytes are held every piece is taken whole, identifier or not.
  ASSERT_EQ(Append(slot, "xyz"), 1);
  ASSERT_EQ(Append(slot, "Sfff again"), 1);
  EXPECT_EQ(Held(slot), "Sfff-firstxyzSfff again");

  // A first piece without the identifier is dropped: the slot stays empty
  // and has nothing to convert.
  const int other = FaxSlotAlloc();
  ASSERT_EQ(Append(other, "no identifier here"), 1);
  EXPECT_EQ(FaxSlots[other].size, 0);
  int pages = 77;
  EXPECT_EQ(FaxSlotConvert(other, (kivotest::FreshDir() + "/fax").c_str(), FAX_OUTPUT_ALL, &pages), 0);
  EXPECT_EQ(pages, 77);
  // An identifier split between two pieces is not seen.
  ASSERT_EQ(Append(other, "xxSf"), 1);
  ASSERT_EQ(Append(other, "ff"), 1);
  EXPECT_EQ(FaxSlots[other].size, 0);
}

TEST_F(FaxSlotTest, TheBufferGrowsInSteps) {
  const struct {
    std::vector<int> pieces;  // lengths, each beginning with the identifier
    int capacity;
    int size;
  } cases[] = {{{100}, 16384, 100},
               {{16384}, 16384, 16384},
               {{20000}, 32768, 20000},
               {{100, 16284}, 16384, 16384},
               {{100, 16285}, 32768, 16385},
               {{0}, 0, 0}};
  for (const auto& c : cases) {
    const int slot = FaxSlotAlloc();
    for (int length : c.pieces) {
      std::string piece(static_cast<size_t>(length), 'x');
      if (length >= 4) piece.replace(0, 4, "Sfff");
      ASSERT_EQ(Append(slot, piece), 1);
    }
    EXPECT_EQ(FaxSlots[slot].capacity, c.capacity) << c.pieces[0];
    EXPECT_EQ(FaxSlots[slot].size, c.size) << c.pieces[0];
    FaxSlotFree(slot);
  }
}

TEST_F(FaxSlotTest, APieceThatCannotBeHeldLeavesTheBytesAsTheyWere) {
  const int slot = FaxSlotAlloc();
  ASSERT_EQ(Append(slot, "Sfff1234"), 1);
  // Beyond what a slot can count: refused before a byte of it is read.
  const uint8_t tiny[1] = {0};
  EXPECT_EQ(FaxSlotAppend(slot, tiny, INT_MAX - 4), 0);
  EXPECT_EQ(FaxSlotAppend(slot, tiny, -1), 0);
  EXPECT_EQ(FaxSlotAppend(slot, nullptr, 5), 0);
  EXPECT_EQ(Held(slot), "Sfff1234");
  EXPECT_EQ(FaxSlots[slot].capacity, kFaxSlotGrowth);
}

TEST_F(FaxSlotTest, OnlyTakenSlotsAreServed) {
  int pages = 5;
  FaxSlotFree(256);
  FaxSlotFree(3);  // free already
  EXPECT_EQ(Append(300, "Sfff"), 0);
  EXPECT_EQ(Append(256, "Sfff"), 0);
  EXPECT_EQ(Append(3, "Sfff"), 0);
  EXPECT_EQ(FaxSlotConvert(256, "/nonexistent/x", FAX_OUTPUT_ALL, &pages), 0);
  EXPECT_EQ(FaxSlotPrint(256, "printer", "doc"), 0);
  EXPECT_EQ(pages, 5);

  // Freeing clears only the taken mark; taking clears the rest.
  const int slot = FaxSlotAlloc();
  ASSERT_EQ(Append(slot, "Sfff-data"), 1);
  FaxSlotFree(slot);
  EXPECT_EQ(FaxSlots[slot].used, 0);
  EXPECT_EQ(FaxSlots[slot].size, 9);
  EXPECT_EQ(FaxSlots[slot].capacity, kFaxSlotGrowth);
  EXPECT_EQ(Append(slot, "Sfff"), 0);
  ASSERT_EQ(FaxSlotAlloc(), slot);
  EXPECT_EQ(FaxSlots[slot].size, 0);
  EXPECT_EQ(FaxSlots[slot].capacity, 0);
  EXPECT_EQ(FaxSlots[slot].data, nullptr);
}

TEST_F(FaxSlotTest, ASlotConvertsWhatItHolds) {
  const std::string sff = SffDocument();
  const int slot = FaxSlotAlloc();
  ASSERT_EQ(Append(slot, "HTTP noise before the document "), 1);
  ASSERT_EQ(Append(slot, sff.substr(0, 1000)), 1);
  ASSERT_EQ(Append(slot, sff.substr(1000)), 1);
  const std::string dir = kivotest::FreshDir();
  int pages = 0;
  EXPECT_EQ(FaxSlotConvert(slot, (dir + "/fax.tif").c_str(), FAX_OUTPUT_ALL, &pages), FAX_OUTPUT_ALL);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(kivotest::ReadFile(dir + "/fax.sff"), sff);
  // Converting again gives the same.
  EXPECT_EQ(FaxSlotConvert(slot, (dir + "/again.tif").c_str(), FAX_OUTPUT_SFF, nullptr), FAX_OUTPUT_SFF);
  EXPECT_EQ(kivotest::ReadFile(dir + "/again.sff"), sff);
}

TEST_F(FaxSlotTest, ThreadsNeverShareASlot) {
  std::atomic<int> owners[FAX_SLOT_COUNT];
  for (auto& o : owners) o = 0;
  std::atomic<int> clashes{0}, fulls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const int slot = FaxSlotAlloc();
        if (slot < 0) {
          ++fulls;
          continue;
        }
        if (owners[slot].fetch_add(1) != 0) ++clashes;
        if (Append(slot, "Sfff") != 1) ++clashes;
        owners[slot].fetch_sub(1);
        FaxSlotFree(static_cast<unsigned>(slot));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(fulls.load(), 0);
  for (int i = 0; i < FAX_SLOT_COUNT; ++i) EXPECT_EQ(FaxSlots[i].used, 0) << i;
}

}  // namespace
