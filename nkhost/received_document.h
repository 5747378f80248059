// A document the module sent, as the host keeps it.
#ifndef NKHOST_RECEIVED_DOCUMENT_H
#define NKHOST_RECEIVED_DOCUMENT_H

#include <cstdint>
#include <string>

namespace nk {
namespace nkhost {

enum class DocumentForm {
  kModuleInformation,  // "Zorv" with "Modules"
  kFullStatus,         // "Zorv" with "NetworkStorage", sent as a document
  kOperationStatus,    // "Zorv" with "NetworkStorage" and one "Disk" or "Volume"
  kOther,              // anything else, or not XML
};

// One per-operation status: a disk (volume 0) or a volume, and the value the
// module reported (positive: work in progress; negative: final failure).
struct OperationStatus {
  int32_t slot = 0;
  int32_t volume = 0;
  int32_t status = 0;
};

struct ReceivedDocument {
  uint64_t sequence = 0;  // 1, 2, ... in arrival order
  uint32_t kind = 0;      // the request kind it came with
  std::string text;
  // Sent while the host delivered a request, on the host's thread: the
  // module's immediate answer (preview) to that request.
  bool preview = false;
  DocumentForm form = DocumentForm::kOther;
  OperationStatus operation;  // for kOperationStatus
};

// Sets form and operation from kind and text.
void ClassifyDocument(ReceivedDocument& document);

}  // namespace nkhost
}  // namespace nk

#endif
