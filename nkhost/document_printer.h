// Prints the module's documents on standard output as they arrive: module
// information and per-operation statuses always, full status documents when
// asked to (a command prints the one that shows its outcome itself).
#ifndef NKHOST_DOCUMENT_PRINTER_H
#define NKHOST_DOCUMENT_PRINTER_H

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "nkhost/received_document.h"

namespace nk {
namespace nkhost {

class CDocumentPrinter {
 public:
  CDocumentPrinter(bool raw, bool everyFullStatus, FILE* out = stdout)
      : raw_(raw), everyFullStatus_(everyFullStatus), out_(out) {}

  void SetEveryFullStatus(bool every) { everyFullStatus_.store(every); }
  bool EveryFullStatus() const { return everyFullStatus_.load(); }

  // Called for every document, on the thread that delivered it.
  void OnDocument(const ReceivedDocument& document);

  // Prints a full status document (as a table, or as XML when raw).
  void PrintFullStatus(const std::string& text);

  // How many full status documents were printed as they arrived (a repeat
  // of the last one is not printed again).
  size_t FullStatusesPrinted();

  // Prints one line of the host.
  void PrintLine(const std::string& line);

 private:
  void Emit(const std::string& text);
  std::string RawText(const std::string& text) const;

  const bool raw_;
  std::atomic<bool> everyFullStatus_;
  FILE* out_;
  std::mutex mutex_;
  std::string lastFullStatus_;
  size_t fullStatusesPrinted_ = 0;
};

}  // namespace nkhost
}  // namespace nk

#endif
