// The outputs of a delivered fax. The main thread reads the fax page by
// page into fax lines and hands each page to the writers through a short
// queue; four threads, one an output, take the pages in order and write
// them to their unnamed files. The queue holds a page until the last
// writer that wants it is done with it and lets the reader run at most a
// few pages ahead, so the memory held does not grow with the page count.
//
// The SFF is written from the pages as they are read, every line cut or
// padded to 1728 pixels. The PDF, the TIFF and the preview get the pages as
// the round trip through that SFF used to give them: a page's height is the
// lines the SFF counts (white lines at its bottom only in whole records of
// 37), clamped to the 2292 .. 2452 rows of an A4 page at fine resolution,
// its lines past its own end white.
#include "faxoutputs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "faxlines.h"
#include "log.h"
#include "pdf.h"
#include "png.h"
#include "sff.h"
#include "strutil.h"
#include "tiffio.h"
#include "winfile.h"
#include "winoutput.h"

namespace {

// The rows of an SFF page of 1728-pixel lines as its reader makes them: at
// least an A4 page at fine resolution, at most 7 % more.
constexpr int kSFFPageMinRows = 2292;
constexpr int kSFFPageMaxRows = kSFFPageMinRows * 107 / 100;  // 2452
// White lines that one SFF record counts; fewer at a page's end are dropped.
constexpr int kSFFEmptyLinesRecord = 37;
// How far the reader may run ahead of the slowest writer.
constexpr size_t kPagesAhead = 4;

// ---------------------------------------------------------------------------
// Reading the fax
// ---------------------------------------------------------------------------

// Reads the next page into fax lines: 1, or a negative code of TIFFReadEx.
// The overlay picture is laid on each page's top rows and every row is
// dithered, as FaxLoadTIFFFile does to whole pages; a bilevel row that no
// picture covers is black and white already and comes as a line directly.
int ReadPage(TIFFRowReader* reader, const Bmp* overlay, int index, FaxLines* page) {
  uint32_t width = 0, height = 0;
  const int rc = TIFFRowReaderNextPage(reader, &width, &height);
  if (rc != 1) return rc;
  if (!FaxLinesInit(page, static_cast<int>(height))) {
    LogPrintf("fax error: out of memory for page %d", index + 1);
    return TIFFReadNoMemory;
  }
  std::vector<uint32_t> pixels;
  int64_t lastInk = -1;
  for (uint32_t y = 0; y < height; ++y) {
    uint64_t* line = FaxLinesRowToFill(page, static_cast<int>(y));
    const bool overlaid = overlay != nullptr && static_cast<int64_t>(y) < overlay->height;
    int got;
    if (!overlaid && TIFFRowReaderIsBilevel(reader)) {
      got = TIFFRowReaderLine(reader, line);
    } else {
      if (pixels.empty()) pixels.resize(width);
      got = TIFFRowReaderPixels(reader, pixels.data());
      if (got == 0) {
        if (overlaid) FaxOverlayRow(overlay, static_cast<int>(y), pixels.data(), static_cast<int>(width));
        BmpDitherRow(pixels.data(), static_cast<int>(width));
        FaxLineFromPixels(pixels.data(), static_cast<int>(width), line);
      }
    }
    if (got != 0) {
      FaxLinesRelease(page);
      return got;
    }
    if (FaxLineHasInk(line)) lastInk = y;
  }
  const int64_t trailingWhite = int64_t{height} - 1 - lastInk;
  const int64_t lines = int64_t{height} - trailingWhite % kSFFEmptyLinesRecord;
  page->height = static_cast<int32_t>(std::clamp<int64_t>(lines, kSFFPageMinRows, kSFFPageMaxRows));
  return 1;
}

// ---------------------------------------------------------------------------
// The writers and the queue between them and the reader
// ---------------------------------------------------------------------------

struct Writer {
  int bit;                // FAX_OUTPUT_*
  const char* extension;
  int pagesWanted;        // the pages it writes, from the first
  char name[MAX_PATH];
  PlatformOutput* output;
  bool started;           // its output begun and its thread running
  bool whole;             // its output whole and on disk
  // Guarded by the queue's lock:
  int next;               // the page it takes next
  bool quit;              // takes no more pages
};

class PageQueue {
 public:
  PageQueue(Writer* writers, int count) : writers_(writers), count_(count) {}
  ~PageQueue() {
    for (FaxLines& page : held_) FaxLinesRelease(&page);
  }

  // Hands the next page over, once the writers have left room for it.
  void Put(FaxLines page) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return held_.size() < kPagesAhead; });
    held_.push_back(page);
    ReleaseDone();
    ready_.notify_all();
  }

  // The reading failed: the writers take no more pages.
  void Fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    ready_.notify_all();
  }

  // Page i for the writer, once it is read; NULL when the reading failed.
  const FaxLines* Take(Writer& writer, int i) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return failed_ || first_ + static_cast<int>(held_.size()) > i; });
    if (failed_) return nullptr;
    writer.next = i;
    return &held_[static_cast<size_t>(i - first_)];
  }

  // The writer is done with the page it took.
  void Done(Writer& writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writer.next += 1;
    ReleaseDone();
  }

  // The writer takes no more pages.
  void Quit(Writer& writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writer.quit = true;
    ReleaseDone();
  }

 private:
  bool Wanted(int page) const {
    for (int i = 0; i < count_; ++i) {
      const Writer& w = writers_[i];
      if (w.started && !w.quit && w.next <= page && page < w.pagesWanted) return true;
    }
    return false;
  }

  // Frees the oldest pages no writer still wants. Called with the lock held.
  void ReleaseDone() {
    bool freed = false;
    while (!held_.empty() && !Wanted(first_)) {
      FaxLinesRelease(&held_.front());
      held_.pop_front();
      ++first_;
      freed = true;
    }
    if (freed) room_.notify_all();
  }

  Writer* writers_;
  int count_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<FaxLines> held_;  // pages first_, first_ + 1, ...
  int first_ = 0;
  bool failed_ = false;
};

// How a writer's pages went.
enum class Written { kAll, kFailed, kNotRead };

// Writes the pages the writer wants through its stream; `page` writes one,
// `end` ends the stream (also after a failure, to free it).
template <typename Stream, typename Page, typename End>
Written WritePages(PageQueue& queue, Writer& writer, Stream* stream, Page page, End end) {
  Written result = stream != nullptr ? Written::kAll : Written::kFailed;
  for (int i = 0; result == Written::kAll && i < writer.pagesWanted; ++i) {
    const FaxLines* lines = queue.Take(writer, i);
    if (lines == nullptr)
      result = Written::kNotRead;
    else if (page(stream, lines) != 1)
      result = Written::kFailed;
    queue.Done(writer);
  }
  queue.Quit(writer);
  if (stream != nullptr && end(stream) != 1 && result == Written::kAll) result = Written::kFailed;
  return result;
}

// One writer's thread: its output's content, whole and on disk, or not.
void RunWriter(PageQueue& queue, Writer& writer, int pageCount) {
  Written written = Written::kFailed;
  FILE* file = writer.bit == FAX_OUTPUT_TIFF ? nullptr : PlatformOutputStream(writer.output);
  switch (writer.bit) {
    case FAX_OUTPUT_SFF:
      written = WritePages(queue, writer, file ? SFFStreamBegin(file, pageCount) : nullptr, SFFStreamPage,
                           SFFStreamEnd);
      break;
    case FAX_OUTPUT_PDF:
      written = WritePages(queue, writer, file ? PDFStreamBegin(file, pageCount, writer.name) : nullptr,
                           PDFStreamPage, PDFStreamEnd);
      break;
    case FAX_OUTPUT_TIFF:
      written = WritePages(queue, writer,
                           TIFFStreamBegin(PlatformOutputDescriptor(writer.output), writer.name, pageCount),
                           TIFFStreamPage, TIFFStreamEnd);
      break;
    case FAX_OUTPUT_PNG: {
      const FaxLines* first = file ? queue.Take(writer, 0) : nullptr;
      written = file == nullptr ? Written::kFailed
                : first == nullptr ? Written::kNotRead
                : PNGWriteLines(file, first, kFaxPreviewWidth, kFaxPreviewHeight) == 1 ? Written::kAll
                                                                                     : Written::kFailed;
      queue.Quit(writer);
      break;
    }
  }
  // A full disk may show only now, as the last bytes reach it.
  if (written == Written::kAll && !PlatformOutputFinish(writer.output)) written = Written::kFailed;
  // A fax that could not be read is reported by the reader.
  if (written == Written::kFailed) LogPrintf("file write error: can't write <%s>", writer.name);
  writer.whole = written == Written::kAll;
}

void AbandonAll(Writer* writers, int count) {
  for (int i = 0; i < count; ++i) {
    PlatformOutputAbandon(writers[i].output);
    writers[i].output = nullptr;
  }
}

void SetCount(int* pageCount, int value) {
  if (pageCount) *pageCount = value;
}

}  // namespace

int FaxOutputName(const char* destPath, const char* extension, char* name) {
  if (!destPath || !*destPath) return 0;
  if (StrCopy(name, destPath, MAX_PATH) >= MAX_PATH) return 0;
  return StrSetExtension(name, MAX_PATH, extension) < MAX_PATH;
}

void FaxRemoveOutputs(const char* destPath) {
  for (const char* extension : {".sff", ".pdf", ".png", ".tif"}) {
    char name[MAX_PATH];
    if (!FaxOutputName(destPath, extension, name)) continue;
    // A dest that is the TIFF's own name holds the new fax.
    if (strcmp(name, destPath) == 0) continue;
    DeleteFileA(name);
  }
}

int FaxWriteOutputs(const char* faxPath, const char* destPath, int* pageCount) {
  SetCount(pageCount, 0);
  TIFFRowReader* reader = faxPath != nullptr ? TIFFRowReaderOpen(faxPath) : nullptr;
  const int pages = TIFFRowReaderPageCount(reader);
  if (pages <= 0) {
    TIFFRowReaderClose(reader);
    return -1;
  }
  Bmp* overlay = FaxOverlayLoad();

  // In the order in which they are named once all are whole.
  Writer writers[] = {
      {FAX_OUTPUT_PDF, ".pdf", pages, "", nullptr, false, false, 0, false},
      {FAX_OUTPUT_TIFF, ".tif", pages, "", nullptr, false, false, 0, false},
      {FAX_OUTPUT_PNG, ".png", 1, "", nullptr, false, false, 0, false},
      {FAX_OUTPUT_SFF, ".sff", pages, "", nullptr, false, false, 0, false},
  };
  constexpr int kWriters = sizeof writers / sizeof writers[0];
  PageQueue queue(writers, kWriters);
  std::vector<std::thread> threads;
  for (Writer& w : writers) {
    if (!FaxOutputName(destPath, w.extension, w.name)) continue;
    w.output = PlatformOutputBegin(w.name, 0);
    if (w.output == nullptr) {
      LogPrintf("file write error: can't open <%s>", w.name);
      continue;
    }
    w.started = true;
    try {
      threads.emplace_back(RunWriter, std::ref(queue), std::ref(w), pages);
    } catch (const std::system_error&) {
      LogPrintf("fax error: can't start the writer of <%s>", w.name);
      queue.Quit(w);
    }
  }

  int failure = 0;
  for (int i = 0; i < pages && failure == 0; ++i) {
    FaxLines page;
    const int rc = ReadPage(reader, overlay, i, &page);
    if (rc != 1) {
      failure = rc;
      queue.Fail();
    } else {
      queue.Put(page);
    }
  }
  for (std::thread& t : threads) t.join();
  TIFFRowReaderClose(reader);
  BmpDelete(overlay);

  if (failure != 0) {
    LogPrintf("fax error: can't read the fax <%s> (%d)", faxPath, failure);
    AbandonAll(writers, kWriters);
    return -1;
  }
  SetCount(pageCount, pages);
  int whole = 0;
  for (const Writer& w : writers)
    if (w.whole) whole |= w.bit;
  if (whole != FAX_OUTPUT_ALL) {
    AbandonAll(writers, kWriters);
    return whole;
  }
  int named = 0;
  for (Writer& w : writers) {
    if (PlatformOutputCommit(w.output))
      named |= w.bit;
    else
      LogPrintf("file write error: can't write <%s>", w.name);
    w.output = nullptr;
  }
  return named;
}
