// The outputs of a delivered fax. Two readers (this thread and another,
// each with a handle of its own on the fax, taking every other page) read
// the pages into fax lines and hand them to the writers through a short
// queue; four threads, one an output, take the pages in order and write
// them to their unnamed files, the PDF's with a helper that compresses
// every other page's image. The queue holds a page until the last writer
// that wants it is done with it and lets the readers run at most a few
// pages ahead, so the memory held does not grow with the page count.
//
// The SFF is written from the pages as they are read, every line cut or
// padded to 1728 pixels. The PDF, the TIFF and the preview get the pages as
// the round trip through that SFF used to give them: a page's height is the
// lines the SFF counts (white lines at its bottom only in whole records of
// 37), clamped to the 2292 .. 2452 rows of an A4 page at fine resolution,
// its lines past its own end white.
#include "faxoutputs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
// The queue between the readers and the writers
// ---------------------------------------------------------------------------

// One that takes pages from the queue: a writer, or the second compressor
// of the PDF. It takes the pages first, first + stride, ... below end, in
// that order.
struct Taker {
  int first, stride, end;
  // Guarded by the queue's lock:
  int next = 0;  // the page it takes next
  bool quit = false;
};

// The pages read and not yet written by every taker that wants them. Pages
// may arrive out of order (each reader reads every few pages); they are
// released in order, so at most kPagesAhead of them are ever held.
class PageQueue {
 public:
  explicit PageQueue(int pages) : slots_(static_cast<size_t>(pages)), held_(static_cast<size_t>(pages)) {}
  ~PageQueue() {
    for (FaxLines& page : slots_) FaxLinesRelease(&page);
  }

  // Adds a taker; all are added before the first page is put.
  void Add(Taker* taker) {
    taker->next = taker->first;
    takers_.push_back(taker);
  }

  // Hands page i over, once the writers have left room for it. false (the
  // page released) when the reading failed meanwhile.
  bool Put(int i, FaxLines page) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return failed_ || i < first_ + static_cast<int>(kPagesAhead); });
    if (failed_) {
      FaxLinesRelease(&page);
      return false;
    }
    slots_[static_cast<size_t>(i)] = page;
    held_[static_cast<size_t>(i)] = true;
    ReleaseDone();
    ready_.notify_all();
    return true;
  }

  // The reading failed: the takers take no more pages, the readers put none.
  void Fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

  // The taker's next page, once it is read; NULL when the reading failed.
  const FaxLines* Take(Taker& taker) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t i = static_cast<size_t>(taker.next);
    ready_.wait(lock, [&] { return failed_ || held_[i]; });
    return failed_ ? nullptr : &slots_[i];
  }

  // The taker is done with the page it took.
  void Done(Taker& taker) {
    std::lock_guard<std::mutex> lock(mutex_);
    taker.next += taker.stride;
    ReleaseDone();
  }

  // The taker takes no more pages.
  void Quit(Taker& taker) {
    std::lock_guard<std::mutex> lock(mutex_);
    taker.quit = true;
    ReleaseDone();
  }

 private:
  bool Wanted(int page) const {
    for (const Taker* t : takers_)
      if (!t->quit && t->next <= page && page < t->end && (page - t->first) % t->stride == 0) return true;
    return false;
  }

  // Frees the oldest pages no taker still wants. Called with the lock held.
  void ReleaseDone() {
    bool freed = false;
    while (first_ < static_cast<int>(slots_.size()) && held_[static_cast<size_t>(first_)] && !Wanted(first_)) {
      FaxLinesRelease(&slots_[static_cast<size_t>(first_)]);
      ++first_;
      freed = true;
    }
    if (freed) room_.notify_all();
  }

  std::vector<FaxLines> slots_;
  std::vector<bool> held_;  // page put (and, below first_, released again)
  std::vector<Taker*> takers_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  int first_ = 0;  // the oldest page not yet released
  bool failed_ = false;
};

// Reads every `readers`-th page from page `first` on into the queue, with
// a reader of its own, and skips the others; 0, or the code of the failure
// (the queue is failed then).
int ReadPages(const char* path, int first, int readers, int pages, const Bmp* overlay,
              PageQueue& queue) {
  TIFFRowReader* reader = TIFFRowReaderOpen(path);
  int failure = TIFFRowReaderPageCount(reader) == pages ? 0 : TIFFReadFailed;
  for (int i = 0; i < pages && failure == 0; ++i) {
    if (i % readers != first) {
      const int rc = TIFFRowReaderSkipPage(reader);
      if (rc != 1) failure = rc;
      continue;
    }
    FaxLines page;
    const int rc = ReadPage(reader, overlay, i, &page);
    if (rc != 1)
      failure = rc;
    else if (!queue.Put(i, page))
      break;  // another reader failed
  }
  TIFFRowReaderClose(reader);
  if (failure != 0) queue.Fail();
  return failure;
}

// ---------------------------------------------------------------------------
// The writers
// ---------------------------------------------------------------------------

struct Writer {
  int bit;                // FAX_OUTPUT_*
  const char* extension;
  Taker taker;
  char name[MAX_PATH];
  PlatformOutput* output;
  bool whole;             // its output whole and on disk
};

// How a writer's pages went.
enum class Written { kAll, kFailed, kNotRead };

// Writes the pages the writer takes through its stream; `page` writes one,
// `end` ends the stream (also after a failure, to free it).
template <typename Stream, typename Page, typename End>
Written WritePages(PageQueue& queue, Taker& taker, Stream* stream, Page page, End end) {
  Written result = stream != nullptr ? Written::kAll : Written::kFailed;
  for (int i = taker.first; result == Written::kAll && i < taker.end; i += taker.stride) {
    const FaxLines* lines = queue.Take(taker);
    if (lines == nullptr)
      result = Written::kNotRead;
    else if (page(stream, lines) != 1)
      result = Written::kFailed;
    queue.Done(taker);
  }
  queue.Quit(taker);
  if (stream != nullptr && end(stream) != 1 && result == Written::kAll) result = Written::kFailed;
  return result;
}

// The PDF's images take the most work of all the writers, so they are
// compressed two at a time: the writer compresses the even pages, this
// helper the odd ones, and the writer writes them all in order.
class PdfHelper {
 public:
  PdfHelper(PageQueue& queue, int pages) : queue_(queue), taker_{1, 2, pages} { queue.Add(&taker_); }
  PdfHelper(const PdfHelper&) = delete;
  PdfHelper& operator=(const PdfHelper&) = delete;
  ~PdfHelper() {
    for (Image& image : images_) std::free(image.data);
  }

  // Compresses the odd pages, in order, until they are done, the reading
  // failed or the writer gave up.
  void Run() {
    for (int i = taker_.first; i < taker_.end && !stop_; i += taker_.stride) {
      const FaxLines* lines = queue_.Take(taker_);
      Image image{0, nullptr, 0, lines != nullptr};
      if (lines != nullptr) {
        image.height = lines->height;
        image.length = PDFCompressLines(lines, &image.data);
        queue_.Done(taker_);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      images_.push_back(image);
      made_.notify_all();
      if (lines == nullptr) break;
    }
    queue_.Quit(taker_);
  }

  // Writes the next odd page's image, once it is made.
  Written WriteNext(PDFStream* pdf) {
    Image image;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      made_.wait(lock, [&] { return written_ < images_.size(); });
      image = images_[written_];
      images_[written_++].data = nullptr;
    }
    const Written result = !image.read ? Written::kNotRead
                           : PDFStreamImage(pdf, image.height, image.data, image.length) == 1 ? Written::kAll
                                                                                              : Written::kFailed;
    std::free(image.data);
    return result;
  }

  // The writer needs no more images.
  void Stop() { stop_ = true; }

  // There is no helper: it takes no pages.
  void Quit() { queue_.Quit(taker_); }

 private:
  struct Image {
    int height;
    uint8_t* data;
    int length;  // 0: memory was short
    bool read;   // false: the page could not be had
  };
  PageQueue& queue_;
  Taker taker_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable made_;
  std::vector<Image> images_;  // the odd pages' images, in order
  size_t written_ = 0;
};

// The PDF: even pages compressed here, odd ones taken from the helper.
Written WritePdf(PageQueue& queue, Taker& taker, PDFStream* pdf, PdfHelper& helper) {
  Written result = pdf != nullptr ? Written::kAll : Written::kFailed;
  for (int i = 0; result == Written::kAll && i < taker.end; ++i) {
    if (i % 2 == 1) {
      result = helper.WriteNext(pdf);
      continue;
    }
    const FaxLines* lines = queue.Take(taker);
    if (lines == nullptr)
      result = Written::kNotRead;
    else if (PDFStreamPage(pdf, lines) != 1)
      result = Written::kFailed;
    queue.Done(taker);
  }
  helper.Stop();
  queue.Quit(taker);
  if (pdf != nullptr && PDFStreamEnd(pdf) != 1 && result == Written::kAll) result = Written::kFailed;
  return result;
}

// One writer's thread: its output's content, whole and on disk, or not.
void RunWriter(PageQueue& queue, Writer& writer, int pageCount, PdfHelper* helper) {
  Written written = Written::kFailed;
  Taker& taker = writer.taker;
  FILE* file = writer.bit == FAX_OUTPUT_TIFF ? nullptr : PlatformOutputStream(writer.output);
  switch (writer.bit) {
    case FAX_OUTPUT_SFF:
      written = WritePages(queue, taker, file ? SFFStreamBegin(file, pageCount) : nullptr, SFFStreamPage,
                           SFFStreamEnd);
      break;
    case FAX_OUTPUT_PDF:
      written = WritePdf(queue, taker, file ? PDFStreamBegin(file, pageCount, writer.name) : nullptr, *helper);
      break;
    case FAX_OUTPUT_TIFF:
      written = WritePages(queue, taker,
                           TIFFStreamBegin(PlatformOutputDescriptor(writer.output), writer.name, pageCount),
                           TIFFStreamPage, TIFFStreamEnd);
      break;
    case FAX_OUTPUT_PNG:
      written = WritePages(
          queue, taker, file,
          [](FILE* f, const FaxLines* first) { return PNGWriteLines(f, first, kFaxPreviewWidth, kFaxPreviewHeight); },
          [](FILE*) { return 1; });
      break;
  }
  // A full disk may show only now, as the last bytes reach it.
  if (written == Written::kAll && !PlatformOutputFinish(writer.output)) written = Written::kFailed;
  // A fax that could not be read is reported by its reader.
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
  TIFFRowReader* counter = faxPath != nullptr ? TIFFRowReaderOpen(faxPath) : nullptr;
  const int pages = TIFFRowReaderPageCount(counter);
  TIFFRowReaderClose(counter);
  if (pages <= 0) return -1;
  Bmp* overlay = FaxOverlayLoad();

  // In the order in which they are named once all are whole.
  Writer writers[] = {
      {FAX_OUTPUT_PDF, ".pdf", {0, 2, pages}, "", nullptr, false},
      {FAX_OUTPUT_TIFF, ".tif", {0, 1, pages}, "", nullptr, false},
      {FAX_OUTPUT_PNG, ".png", {0, 1, 1}, "", nullptr, false},
      {FAX_OUTPUT_SFF, ".sff", {0, 1, pages}, "", nullptr, false},
  };
  constexpr int kWriters = sizeof writers / sizeof writers[0];
  PageQueue queue(pages);
  for (Writer& w : writers) {
    if (!FaxOutputName(destPath, w.extension, w.name)) continue;
    w.output = PlatformOutputBegin(w.name, 0);
    if (w.output == nullptr)
      LogPrintf("file write error: can't open <%s>", w.name);
    else
      queue.Add(&w.taker);
  }
  std::unique_ptr<PdfHelper> helper;
  if (writers[0].output != nullptr) helper = std::make_unique<PdfHelper>(queue, pages);

  // A thread for each writer and for the PDF's helper, and a second reader
  // beside this thread for a fax of several pages. A thread that cannot be
  // started leaves its work undone: its taker quits, or (a reader) the
  // reading fails.
  std::vector<std::thread> threads;
  auto start = [&](auto&& run, Taker* taker) {
    try {
      threads.emplace_back(std::forward<decltype(run)>(run));
      return true;
    } catch (const std::system_error&) {
      LogPrintf("fax error: can't start a thread for <%s>", destPath);
      if (taker != nullptr) queue.Quit(*taker);
      return false;
    }
  };
  // The helper first: without it the PDF writer would wait for it.
  if (helper && !start([&helper] { helper->Run(); }, nullptr)) {
    helper->Quit();
    queue.Quit(writers[0].taker);
    PlatformOutputAbandon(writers[0].output);
    writers[0].output = nullptr;
  }
  for (Writer& w : writers) {
    if (w.output == nullptr) continue;
    if (!start([&queue, &w, pages, &helper] { RunWriter(queue, w, pages, helper.get()); }, &w.taker) &&
        w.bit == FAX_OUTPUT_PDF)
      helper->Stop();
  }
  const int readers = pages > 1 ? 2 : 1;
  std::atomic<int> otherFailure{0};
  if (readers == 2 &&
      !start([&] { otherFailure = ReadPages(faxPath, 1, readers, pages, overlay, queue); }, nullptr))
    queue.Fail();
  const int failure = ReadPages(faxPath, 0, readers, pages, overlay, queue);
  for (std::thread& t : threads) t.join();
  BmpDelete(overlay);

  if (failure != 0 || otherFailure != 0) {
    LogPrintf("fax error: can't read the fax <%s> (%d)", faxPath, failure != 0 ? failure : otherFailure.load());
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
