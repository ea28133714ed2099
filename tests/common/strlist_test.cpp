// The growable list: growth steps, duplicate refusal by pointer and by text,
// bounds of the accessors, and the tokenizer's quoting rules.
#include "strlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Turns a counter into a distinct pointer value, so the growth test can check every slot by
// identity without making any texts.
const char* AsItem(uintptr_t n) { return reinterpret_cast<const char*>(n); }

// Tokenizes into a fresh list and copies the tokens out. It also checks that the returned count
// matches the list and that the tokenizer made an owning list, then clears the list to free its
// copies.
std::vector<std::string> Tokens(const char* text, const char* delimiters) {
  StrList list;
  int n = StrTokenize(&list, text, delimiters);
  std::vector<std::string> out;
  for (int i = 0; i < StrListCount(&list); ++i) out.emplace_back(StrListGet(&list, i));
  EXPECT_EQ(n, static_cast<int>(out.size()));
  EXPECT_EQ(StrListGetKind(&list), StrListOwn);
  StrListClear(&list);
  return out;
}

// Each growth adds the current step, and the step doubles until it reaches 8192: 16, +32=48,
// +64=112, and so on up to 8176. After that, 8176+8192=16368, then 24560, then 32752.
TEST(StrList, GrowthFollowsTheDoublingStepAndStopsDoublingAt8192) {
  StrList list;
  StrListInit(&list, StrListBorrow, 0);
  std::vector<int32_t> capacities;
  // 24561 is one item past the capacity of 24560, so the last add forces the third growth by the
  // fixed 8192 step.
  for (uintptr_t i = 1; i <= 24561; ++i) {
    int32_t before = list.capacity;
    ASSERT_EQ(StrListAdd(&list, AsItem(i)), 1);
    if (list.capacity != before) capacities.push_back(list.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<int32_t>{16, 48, 112, 240, 496, 1008, 2032, 4080, 8176,
                                               16368, 24560, 32752}));
  EXPECT_EQ(list.step, 8192);
  // Every item kept its place through the resizes.
  for (int i = 0; i < StrListCount(&list); ++i)
    ASSERT_EQ(StrListGet(&list, i), AsItem(static_cast<uintptr_t>(i) + 1));
  // Clearing frees the item array and puts the step back to 16, so the next list grows as a new
  // one would.
  StrListClear(&list);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.step, 16);
  ASSERT_EQ(StrListAdd(&list, AsItem(7)), 1);
  EXPECT_EQ(list.capacity, 16);  // after clearing, growth starts again at 16
  StrListClear(&list);
}

// The first add allocates 16 slots, and the 17th add grows by the doubled step of 32, which gives
// 48.
TEST(StrList, SeventeenItemsResizeTwice) {
  StrList list;
  StrListInit(&list, StrListOwn, 0);
  int resizes = 0;
  for (int i = 0; i < 17; ++i) {
    int32_t before = list.capacity;
    // The temporary string dies right after the call, which is only fine because an owning list
    // keeps its own copy.
    ASSERT_EQ(StrListAdd(&list, std::to_string(i).c_str()), 1);
    resizes += list.capacity != before;
  }
  EXPECT_EQ(resizes, 2);
  EXPECT_EQ(list.capacity, 48);
  EXPECT_STREQ(StrListGet(&list, 16), "16");
  StrListClear(&list);
  EXPECT_EQ(list.kind, StrListOwn);  // kind and flags survive clearing
}

// A borrowing list stores the caller's pointer, so both uniqueness and lookup compare addresses.
TEST(StrList, BorrowingListComparesPointersNotTexts) {
  char a[] = "same";
  char b[] = "same";
  StrList list;
  StrListInit(&list, StrListBorrow, StrListUnique);
  EXPECT_EQ(StrListAdd(&list, a), 1);
  EXPECT_EQ(StrListAdd(&list, a), 0);  // the same pointer again
  EXPECT_EQ(StrListAdd(&list, b), 1);  // an equal text elsewhere
  EXPECT_EQ(StrListCount(&list), 2);
  EXPECT_EQ(StrListGet(&list, 0), a);  // the caller's pointer itself
  EXPECT_EQ(StrListContains(&list, b), 1);
  char c[] = "same";
  EXPECT_EQ(StrListContains(&list, c), 0);
  StrListClear(&list);
}

// Adding "ABC" after "abc" is refused only when the list is both unique and caseless. Lookup
// depends on the caseless flag alone.
TEST(StrList, OwningListComparesTextsWithOrWithoutCase) {
  struct Case {
    int flags;
    int acceptsUpper;
    int containsUpper;
  } cases[] = {
      {StrListUnique | StrListNoCase, 0, 1},
      {StrListUnique, 1, 0},
      {StrListNoCase, 1, 1},  // contains does not depend on the unique bit
      {0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    StrList list;
    StrListInit(&list, StrListOwn, c.flags);
    char text[] = "abc";
    ASSERT_EQ(StrListAdd(&list, text), 1);
    EXPECT_NE(StrListGet(&list, 0), text);  // its own copy
    text[0] = 'x';
    EXPECT_STREQ(StrListGet(&list, 0), "abc");
    EXPECT_EQ(StrListContains(&list, "ABC"), c.containsUpper);
    EXPECT_EQ(StrListAdd(&list, "ABC"), c.acceptsUpper);
    // Adding the exact text again is refused exactly when the unique flag is set.
    EXPECT_EQ(StrListAdd(&list, "abc"), (c.flags & StrListUnique) ? 0 : 1);
    StrListClear(&list);
  }
}

TEST(StrList, NullArgumentsAndOutOfRangeIndexes) {
  StrList list;
  StrListInit(&list, StrListOwn, 0);
  EXPECT_EQ(StrListAdd(&list, nullptr), 0);
  EXPECT_EQ(StrListAdd(nullptr, "x"), 0);
  ASSERT_EQ(StrListAdd(&list, "x"), 1);
  EXPECT_EQ(StrListGet(&list, -1), nullptr);
  EXPECT_EQ(StrListGet(&list, 1), nullptr);
  EXPECT_EQ(StrListGet(nullptr, 0), nullptr);
  EXPECT_EQ(StrListCount(nullptr), 0);
  EXPECT_EQ(StrListGetKind(nullptr), -1);
  EXPECT_EQ(StrListContains(nullptr, "x"), 0);
  EXPECT_EQ(StrListContains(&list, nullptr), 0);
  // The kind is restored before clearing, so clearing sees the kind the list was made with.
  list.kind = 5;  // a kind the list does not know holds nothing it can find
  EXPECT_EQ(StrListContains(&list, "x"), 0);
  list.kind = StrListOwn;
  StrListClear(&list);
  // A null list must be accepted by init and clear without crashing.
  StrListInit(nullptr, 0, 0);
  StrListClear(nullptr);
  EXPECT_EQ(StrTokenize(nullptr, "a b", " "), 0);
}

// A quote opens only at the start of a token ("a''b" stays whole) and closes only on its own kind.
// It ends its token and may leave an empty one. An unclosed quote runs to the end of the text, and
// null or empty delimiters keep the whole text as one token.
TEST(StrList, TokenizerSplitsAndQuotes) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a b  c", " ", {"a", "b", "c"}},
      {"run 'C:\\my dir\\x.txt' now", " ", {"run", "C:\\my dir\\x.txt", "now"}},
      {"run \"C:\\my dir\\x.txt\" now", " ", {"run", "C:\\my dir\\x.txt", "now"}},
      {"'a''b'", " ", {"a", "b"}},
      {"\"a\"\"b\"", " ", {"a", "b"}},
      {"x 'open end", " ", {"x", "open end"}},
      {"a''b", " ", {"a''b"}},
      {"''", " ", {""}},
      {"\"\"", " ", {""}},
      {"   ", " ", {}},
      {"", " ", {}},
      {"a b", nullptr, {"a b"}},
      {"a b", "", {"a b"}},
      {"'it\"s' x", " ", {"it\"s", "x"}},      // the other quote does not close
      {"\"don't stop\"", " ", {"don't stop"}},
      {"'a b'c", " ", {"a b", "c"}},         // a closing quote ends the token
      {"x,y;;z", ",;", {"x", "y", "z"}},
      {"dup dup", " ", {"dup", "dup"}},      // duplicates are kept, in order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokens(c.text, c.delimiters), c.tokens);
  }
  // The list is left uninitialized here; even null text leaves it set up as an empty owning list.
  StrList list;
  EXPECT_EQ(StrTokenize(&list, nullptr, " "), 0);
  EXPECT_EQ(list.kind, StrListOwn);
  EXPECT_EQ(list.count, 0);
}

}  // namespace
