// Record log: beside the text log, a program can keep a binary file of
// self-delimiting, time-stamped records, "<program>.binlog" in the all-users
// log folder. A caller hands a record over; it is stamped with the local
// time, a copy is queued and the call returns at once. A writer thread of
// idle priority appends what is queued every 100 ms; BinLogFlush writes it
// at once, and LogFlush (log.h) flushes the text log and the record log
// together.
//
// File format, little-endian, records one after another with nothing in
// between: 6 bytes of time stamp (milliseconds since 1970-01-01 00:00 counted
// in local time, low 48 bits), a uint16 total length of the record with its
// 8-byte header, and the payload. Readers walk the file by the lengths and
// tell the library's two layouts apart by theirs: 12 bytes (value record:
// int32 at 8) and 534 bytes (entry record: three int32 at 8, 12 and 16, then
// a BinLogText at 20).
#pragma once

#include <cstdint>

#include "wintypes.h"

#define BINLOG_HEADER_SIZE 8
#define BINLOG_TEXT_AREA 512
#define BINLOG_ENTRY_TEXTS 5

#pragma pack(push, 1)

// The header every record begins with; a record is at least its header.
struct BinLogRecord {
  uint8_t stamp[6];  // set by BinLogWrite
  uint16_t length;   // whole record, header included; set by the record's builder
};

// A text area: the count of bytes used, then the texts one after another,
// each ending in its NUL. Bytes behind the used count carry no meaning.
struct BinLogText {
  uint16_t used;
  char area[BINLOG_TEXT_AREA];
};

struct BinLogValueRecord {
  BinLogRecord header;
  int32_t value;
};

struct BinLogEntryRecord {
  BinLogRecord header;
  int32_t values[3];
  BinLogText text;
};

#pragma pack(pop)

static_assert(sizeof(BinLogRecord) == BINLOG_HEADER_SIZE, "record header is 8 bytes");
static_assert(sizeof(BinLogValueRecord) == 12, "value record is 12 bytes");
static_assert(sizeof(BinLogEntryRecord) == 534, "entry record is 534 bytes");

// ---------------------------------------------------------------------------
// Writing records
// ---------------------------------------------------------------------------

// Stamps bytes 0 to 5 of the caller's record with the local time and queues
// a copy of its length bytes. The first call fixes the file's path and
// starts the writer thread. A record shorter than its header, or one whose
// copy cannot be allocated, is dropped.
void BinLogWrite(BinLogRecord* record);

// A 12-byte value record.
void BinLogWriteValue(int32_t value);

// A 534-byte entry record with three values and five texts (texts may be
// NULL, and so may each text: written as an empty text). Texts that together
// do not fit the 512-byte area are cut, the later ones first losing room,
// so that every text keeps its NUL and the record stays readable.
void BinLogWriteEntry(int32_t value1, int32_t value2, int32_t value3, const char* const* texts);

// Appends text and its NUL (NULL or empty: one NUL) to a text area and adds
// the bytes to its used count; a text that does not fit is cut so that its
// NUL still does, and nothing is added to a full area.
void BinLogTextAdd(BinLogText* text, const char* value);

// Appends one NUL.
void BinLogTextAddEmpty(BinLogText* text);

// Writes every queued record now. Records stay queued while the file cannot
// be opened, or while another opener holds it without sharing.
void BinLogFlush();

// ---------------------------------------------------------------------------
// Where the file is, and its writer
// ---------------------------------------------------------------------------

// The record-log folder: the all-users data folder's "log/" when it exists
// or can be made, else "log/" in the program's folder (made when missing);
// ending in '/'. Copied into folder when folder and size are given.
void BinLogGetFolder(char* folder, int size);

// The folder followed by fileName, or for NULL by the program's file name
// with the extension ".binlog". Empty when no folder can be had: there is no
// record-log file then.
void BinLogGetFilePath(char* path, int size, const char* fileName);

// The writer thread: one writing pass every 100 ms until the process ends.
DWORD BinLogWriterThread(void* argument);

// The 48-bit time stamp of a local time: its milliseconds since 1970-01-01
// 00:00 as though the local time were UTC.
uint64_t BinLogTimeStamp(const SYSTEMTIME* localTime);
