/*
 * Keeps the newest documents in a bounded queue under one mutex. Callers note LastSequence,
 * trigger some work and then ask Since for what arrived after it, receiving copies that stay valid
 * when the queue drops entries.
 */
#include "nkhost/document_store.h"

namespace nk {
namespace nkhost {

ReceivedDocument CDocumentStore::Add(uint32_t kind, const char* text, size_t length, bool preview) {
  ReceivedDocument document;
  document.kind = kind;
  if (text != nullptr) document.text.assign(text, length);
  // Some senders count a terminating zero byte in the length.
  while (!document.text.empty() && document.text.back() == '\0') document.text.pop_back();
  document.preview = preview;
  ClassifyDocument(document);
  std::lock_guard<std::mutex> lock(mutex_);
  // The number is given and the document queued under one lock, so queue order and sequence order
  // agree. Dropping old entries does not renumber: after 10001 documents, Since(0) starts at
  // number 2.
  document.sequence = ++last_;
  documents_.push_back(document);
  if (documents_.size() > kCapacity) documents_.pop_front();
  return document;
}

uint64_t CDocumentStore::LastSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

std::vector<ReceivedDocument> CDocumentStore::Since(uint64_t sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedDocument> out;
  for (const ReceivedDocument& document : documents_) {
    if (document.sequence > sequence) out.push_back(document);
  }
  return out;
}

}  // namespace nkhost
}  // namespace nk
