/*
 * Parses a document's text as XML and sets its form from the elements found under the root; for
 * operation statuses it also fills in the numbers.
 */
#include "nkhost/received_document.h"

#include <tinyxml2.h>

#include "host/host_interface.h"

namespace nk {
namespace nkhost {

// The form starts as kOther, which remains for text that does not parse or match.
void ClassifyDocument(ReceivedDocument& document) {
  document.form = DocumentForm::kOther;
  tinyxml2::XMLDocument xml;
  if (xml.Parse(document.text.data(), document.text.size()) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = xml.FirstChildElement("Zorv");
  if (root == nullptr) return;
  if (root->FirstChildElement("Modules") != nullptr) {
    document.form = DocumentForm::kModuleInformation;
    return;
  }
  const tinyxml2::XMLElement* storage = root->FirstChildElement("NetworkStorage");
  if (storage == nullptr) return;
  if (document.kind != NK_KIND_OPERATION_STATUS) {
    document.form = DocumentForm::kFullStatus;
    return;
  }
  const tinyxml2::XMLElement* disk = storage->FirstChildElement("Disk");
  const tinyxml2::XMLElement* volume = storage->FirstChildElement("Volume");
  OperationStatus status;
  // Volume is tried before Disk and needs all three attributes. Its slot comes from "Disk",
  // whereas a Disk element gives its slot in "ID".
  if (volume != nullptr &&
      volume->QueryIntAttribute("ID", &status.volume) == tinyxml2::XML_SUCCESS &&
      volume->QueryIntAttribute("Disk", &status.slot) == tinyxml2::XML_SUCCESS &&
      volume->QueryIntAttribute("Status", &status.status) == tinyxml2::XML_SUCCESS) {
    document.form = DocumentForm::kOperationStatus;
    document.operation = status;
    return;
  }
  // A Volume with an ID but no Status has already written its number, so the values are reset
  // before Disk is tried.
  status = OperationStatus();
  if (disk != nullptr && disk->QueryIntAttribute("ID", &status.slot) == tinyxml2::XML_SUCCESS &&
      disk->QueryIntAttribute("Status", &status.status) == tinyxml2::XML_SUCCESS) {
    document.form = DocumentForm::kOperationStatus;
    document.operation = status;
  }
}

}  // namespace nkhost
}  // namespace nk
