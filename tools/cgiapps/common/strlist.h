// The one growable list of the system: an array of pointers that either
// borrows the caller's pointers (kind 0, any non-NULL pointer-sized value,
// such as a file offset) or owns heap copies of strings (kind 1), with
// optional refusal of duplicates and optional comparison without case. The
// record lives wherever the caller puts it; the list owns its slot array.
#pragma once

#include <cstdint>

// kind: 0 = borrowed pointers, 1 = owned string copies.
// flags: StrListUnique refuses an item already held; StrListNoCase compares
// the texts of a kind-1 list without case (ASCII letters).
struct StrList {
  int32_t kind;
  int32_t flags;
  int32_t count;     // items 0 .. count-1 are valid
  int32_t capacity;  // slots in items; items is NULL exactly when it is 0
  int32_t step;      // slots the next growth adds: 16, doubling up to 8192
  char** items;
};

enum { StrListBorrow = 0, StrListOwn = 1 };   // kind
enum { StrListUnique = 1, StrListNoCase = 2 };  // flags

// Empties the record and sets kind and flags; releases nothing it held.
void StrListInit(StrList* list, int kind, int flags);

// Frees the copies (kind 1) and the slot array; kind and flags stay.
void StrListClear(StrList* list);

// Adds item at the end (kind 1: a copy of its text). 0 for a NULL list or
// item, a refused duplicate, or no memory (the list is then unchanged).
int StrListAdd(StrList* list, const char* item);

// count; 0 for NULL.
int StrListCount(const StrList* list);

// kind; -1 for NULL.
int StrListGetKind(const StrList* list);

// The item at index; NULL outside 0 .. count-1.
char* StrListGet(const StrList* list, int index);

// 1 when the list holds item: pointer values for kind 0, texts for kind 1.
int StrListContains(const StrList* list, const char* item);

// Splits text into an owning list of tokens at the characters of delimiters;
// a token opened by a double quote or an apostrophe runs to the same quote.
// Initialises the list (pass an empty or cleared one). Returns the count.
int StrTokenize(StrList* list, const char* text, const char* delimiters);
