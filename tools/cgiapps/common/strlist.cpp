// The growable pointer list and the tokenizer built on it. Growth adds a
// step of slots that doubles each time up to 8192, so long lists resize
// rarely; lookups are linear scans in insertion order, which is all the
// callers (object offsets of the PDF writer, command tokens) need.
#include "strlist.h"

#include <cstdlib>
#include <cstring>

namespace {

// Each growth adds step slots and then doubles the step, so capacities run 16, 48, 112, 240, …
// until the step stays at kMaxStep.
constexpr int32_t kFirstStep = 16;
constexpr int32_t kMaxStep = 8192;

int AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool TextsEqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (AsciiLower(static_cast<unsigned char>(*a)) != AsciiLower(static_cast<unsigned char>(*b)))
      return false;
    if (*a == 0) return true;
  }
}

// Only an owning list compares texts; any other kind compares the pointer values themselves, so
// StrListNoCase has no effect there.
bool ItemsEqual(const StrList* list, const char* held, const char* item) {
  if (list->kind != StrListOwn) return held == item;
  if (held == nullptr) return false;
  if (list->flags & StrListNoCase) return TextsEqualNoCase(held, item);
  return std::strcmp(held, item) == 0;
}

char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// Adds the first length characters of text (the tokenizer's tokens are not
// NUL-terminated where they stand).
void AddToken(StrList* list, const char* text, size_t length) {
  char* token = CopyText(text, length);
  if (token == nullptr) return;
  StrListAdd(list, token);
  std::free(token);
}

bool IsDelimiter(char c, const char* delimiters) {
  // A NULL or empty delimiter set splits nothing, so a plain token then runs to the end of the
  // text; the NUL test keeps strchr from matching the set's own terminator.
  return delimiters != nullptr && *delimiters != 0 && c != 0 && std::strchr(delimiters, c) != nullptr;
}

}  // namespace

void StrListInit(StrList* list, int kind, int flags) {
  if (list == nullptr) return;
  list->kind = kind;
  list->flags = flags;
  list->count = 0;
  list->capacity = 0;
  list->step = kFirstStep;
  list->items = nullptr;
}

void StrListClear(StrList* list) {
  if (list == nullptr) return;
  if (list->kind == StrListOwn) {
    for (int32_t i = 0; i < list->count; ++i) std::free(list->items[i]);
  }
  std::free(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
  list->step = kFirstStep;
}

int StrListAdd(StrList* list, const char* item) {
  if (list == nullptr || item == nullptr) return 0;
  // The duplicate scan runs before any copy is made, so a refused item costs no allocation.
  if (list->flags & StrListUnique) {
    for (int32_t i = 0; i < list->count; ++i) {
      if (ItemsEqual(list, list->items[i], item)) return 0;
    }
  }
  char* value;
  if (list->kind == StrListOwn) {
    value = CopyText(item, std::strlen(item));
    if (value == nullptr) return 0;
  } else {
    value = const_cast<char*>(item);
  }
  // Example: with capacity 16 and step 32, the 17th item reallocates to 48 slots and the step
  // becomes 64.
  if (list->count + 1 > list->capacity) {
    // The capacity itself is a 32-bit count; a list that would pass it is
    // refused like one that cannot get the memory.
    int64_t newCapacity = int64_t{list->capacity} + list->step;
    char** grown = nullptr;
    if (newCapacity <= INT32_MAX) {
      grown = static_cast<char**>(
          std::realloc(list->items, static_cast<size_t>(newCapacity) * sizeof(char*)));
    }
    // The copy made above is freed again, so a failed growth leaves count, capacity, step and
    // items as they were.
    if (grown == nullptr) {
      if (list->kind == StrListOwn) std::free(value);
      return 0;
    }
    list->items = grown;
    list->capacity = static_cast<int32_t>(newCapacity);
    list->step = list->step * 2 < kMaxStep ? list->step * 2 : kMaxStep;
  }
  list->items[list->count++] = value;
  return 1;
}

int StrListCount(const StrList* list) { return list == nullptr ? 0 : list->count; }

int StrListGetKind(const StrList* list) { return list == nullptr ? -1 : list->kind; }

char* StrListGet(const StrList* list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) return nullptr;
  return list->items[index];
}

int StrListContains(const StrList* list, const char* item) {
  if (list == nullptr || item == nullptr) return 0;
  // Kinds other than 0 and 1 never match any item.
  if (list->kind != StrListBorrow && list->kind != StrListOwn) return 0;
  for (int32_t i = 0; i < list->count; ++i) {
    if (ItemsEqual(list, list->items[i], item)) return 1;
  }
  return 0;
}

int StrTokenize(StrList* list, const char* text, const char* delimiters) {
  if (list == nullptr) return 0;
  StrListInit(list, StrListOwn, 0);
  if (text == nullptr || *text == 0) return 0;

  // Between skips delimiters; a quote opens Quoted, which ends only at the same quote character,
  // so delimiters inside are kept and the quotes themselves are dropped. Plain ends at the next
  // delimiter, so a quote inside a plain token stays part of it.
  enum { Between, Quoted, Plain } state = Between;
  const char* start = nullptr;
  char quote = 0;
  for (const char* p = text; *p != 0; ++p) {
    switch (state) {
      case Between:
        if (IsDelimiter(*p, delimiters)) break;
        if (*p == '"' || *p == '\'') {
          quote = *p;
          start = p + 1;
          state = Quoted;
        } else {
          start = p;
          state = Plain;
        }
        break;
      case Quoted:
        if (*p == quote) {
          // Two adjacent quotes add an empty token.
          AddToken(list, start, static_cast<size_t>(p - start));
          state = Between;
        }
        break;
      case Plain:
        if (IsDelimiter(*p, delimiters)) {
          AddToken(list, start, static_cast<size_t>(p - start));
          state = Between;
        }
        break;
    }
  }
  // A token still open at the end runs to the end of the text. For example, "a 'b c" with
  // delimiter " " gives "a" and "b c".
  if (state != Between) AddToken(list, start, std::strlen(start));
  // AddToken drops a token it cannot copy, so the count can be lower than the number of tokens
  // found.
  return list->count;
}
