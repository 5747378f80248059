// Every document the module sent, in arrival order, for the commands that
// wait for an outcome and for whoever prints them.
#ifndef NKHOST_DOCUMENT_STORE_H
#define NKHOST_DOCUMENT_STORE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "nkhost/received_document.h"

namespace nk {
namespace nkhost {

class CDocumentStore {
 public:
  // A long-lived host keeps this many documents; older ones are dropped.
  static constexpr size_t kCapacity = 10000;

  // Copies and classifies one document; returns it as stored.
  ReceivedDocument Add(uint32_t kind, const char* text, size_t length, bool preview);

  // Sequence number of the last document (0 before the first).
  uint64_t LastSequence();

  // Copies of the documents after the given sequence number.
  std::vector<ReceivedDocument> Since(uint64_t sequence);

 private:
  std::mutex mutex_;
  std::deque<ReceivedDocument> documents_;
  uint64_t last_ = 0;
};

}  // namespace nkhost
}  // namespace nk

#endif
