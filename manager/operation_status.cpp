#include "manager/operation_status.h"

#include <tinyxml2.h>

#include "host/host_link.h"

namespace nk {

void BuildOperationStatus(tinyxml2::XMLDocument& document, int32_t slot, int32_t code, bool final,
                          int32_t volume) {
  // Code 7 is reported as 7 when final and as -7 before that.
  int32_t reported = final ? code : -code;
  AddDeclaration(document);
  tinyxml2::XMLElement* root = document.NewElement("Zorv");
  tinyxml2::XMLElement* storage = document.NewElement("NetworkStorage");
  storage->SetAttribute("ID", kModuleId);
  tinyxml2::XMLElement* item;
  if (volume < 1) {
    item = document.NewElement("Disk");
    item->SetAttribute("ID", slot);
    item->SetAttribute("Status", reported);
  } else {
    item = document.NewElement("Volume");
    item->SetAttribute("ID", volume);
    item->SetAttribute("Status", reported);
    item->SetAttribute("Disk", slot);
  }
  storage->InsertEndChild(item);
  root->InsertEndChild(storage);
  document.InsertEndChild(root);
}

namespace {

class CHostStatusReporter : public CStatusReporter {
 public:
  void Report(const Disk& disk, int32_t code, bool final, int32_t volume) override {
    tinyxml2::XMLDocument document;
    BuildOperationStatus(document, disk.slot, code, final, volume);
    SendDocument(document, NK_KIND_OPERATION_STATUS);
  }
};

}  // namespace

CStatusReporter& HostStatusReporter() {
  static CHostStatusReporter reporter;
  return reporter;
}

}  // namespace nk
