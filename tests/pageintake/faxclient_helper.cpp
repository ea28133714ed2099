// A fax service client in a process of its own, beside a render worker of
// its own: it connects, says so by creating a file, waits for the go-ahead
// file, then sends one document and prints how that went. A test can so
// change what lies at the worker's name between the connection, which
// judges the worker, and the job, which runs it.
//
//   faxclient_helper <document> <recipient> <connected-file> <go-file>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "winerror.h"
#include "winfax.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  HANDLE server = nullptr;
  if (!FaxConnectFaxServerA(nullptr, &server)) {
    printf("connect failed %u\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  if (FILE* f = fopen(argv[3], "w")) fclose(f);
  bool go = false;
  for (int i = 0; i < 6000 && !go; ++i) {
    go = std::filesystem::exists(argv[4]);
    if (!go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!go) return 3;
  PFAX_JOB_PARAMA job = nullptr;
  PFAX_COVERPAGE_INFOA cover = nullptr;
  if (!FaxCompleteJobParamsA(&job, &cover)) return 4;
  job->RecipientNumber = argv[2];
  DWORD id = 0;
  if (FaxSendDocumentA(server, argv[1], job, nullptr, &id))
    printf("sent\n");
  else
    printf("send failed %u\n", static_cast<unsigned>(GetLastError()));
  FaxFreeBuffer(job);
  FaxFreeBuffer(cover);
  FaxClose(server);
  return 0;
}
