#include "nkhost/document_printer.h"

#include "nkhost/full_status.h"
#include "nkhost/status_view.h"

namespace nk {
namespace nkhost {

// Passwords are masked before raw text is printed, and the text is made to end in a newline so the
// next output starts on its own line.
std::string CDocumentPrinter::RawText(const std::string& text) const {
  std::string out = MaskPasswords(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

void CDocumentPrinter::OnDocument(const ReceivedDocument& document) {
  switch (document.form) {
    case DocumentForm::kModuleInformation:
      Emit(raw_ ? RawText(document.text) : FormatModuleInformation(document.text) + "\n");
      break;
    case DocumentForm::kOperationStatus:
      Emit(raw_ ? RawText(document.text) : FormatOperationStatus(document.operation) + "\n");
      break;
    case DocumentForm::kFullStatus:
      if (everyFullStatus_.load()) {
        {
          // The module sends the same full status twice after a refresh.
          std::lock_guard<std::mutex> lock(mutex_);
          if (document.text == lastFullStatus_) return;
          lastFullStatus_ = document.text;
          ++fullStatusesPrinted_;
        }
        PrintFullStatus(document.text);
      }
      break;
    case DocumentForm::kOther:
      Emit("Document of kind " + std::to_string(document.kind) + ":\n" + RawText(document.text));
      break;
  }
}

void CDocumentPrinter::PrintFullStatus(const std::string& text) {
  if (raw_) {
    Emit(RawText(text));
    return;
  }
  FullStatus status;
  if (!ParseFullStatus(text, status)) {
    Emit("Full status (unreadable):\n" + RawText(text));
    return;
  }
  Emit(FormatFullStatus(status));
}

size_t CDocumentPrinter::FullStatusesPrinted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fullStatusesPrinted_;
}

void CDocumentPrinter::PrintLine(const std::string& line) {
  Emit(line + "\n");
}

void CDocumentPrinter::Emit(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace nkhost
}  // namespace nk
