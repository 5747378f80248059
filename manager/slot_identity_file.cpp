// networkstorage-disks.xml: the identity of the disk each slot held when the
// module last saw it, so that a disk put in a slot while the module was not
// running is told from the one it replaces. Written as networkstorage.xml is
// (a whole new file swapped in, the previous one kept as .bak meanwhile):
//
//   <Slots>
//       <Slot ID="3" Serial="QM00003">
//           <Volume ID="1" UUID="55b05614-fc7a-4e2f-8349-776805a3bccb"/>
//           <Volume ID="2" UUID="" Raw="1"/>
//       </Slot>
//   </Slots>
//
// A volume with Raw="1" was an iSCSI LUN: its UUID is the initiator's and
// tells nothing. Written="1" on a slot: the module was writing to the disk
// (its reading had not settled since), so that what a start-up finds after
// a stop in the middle of a write is taken as the module's own change.
#include <sys/stat.h>

#include <string>

#include <tinyxml2.h>

#include "host/log.h"
#include "manager/slot_states.h"
#include "manager/storage_manager.h"

namespace nk {
namespace {

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool ReadSlot(const tinyxml2::XMLElement* element, int32_t& slot, DiskIdentity& identity,
              bool& writing) {
  int id = 0;
  if (element->QueryIntAttribute("ID", &id) != tinyxml2::XML_SUCCESS) return false;
  slot = id;
  const char* serial = element->Attribute("Serial");
  identity.serial = serial != nullptr ? serial : "";
  writing = element->BoolAttribute("Written", false);
  for (const tinyxml2::XMLElement* volume = element->FirstChildElement("Volume"); volume != nullptr;
       volume = volume->NextSiblingElement("Volume")) {
    int number = 0;
    if (volume->QueryIntAttribute("ID", &number) != tinyxml2::XML_SUCCESS) return false;
    const char* uuid = volume->Attribute("UUID");
    identity.filesystems[number] = uuid != nullptr ? uuid : "";
    if (volume->BoolAttribute("Raw", false)) identity.raw.insert(number);
  }
  return true;
}

}  // namespace

void CSlotStates::Load(const std::string& path) {
  path_ = path;
  for (auto& item : states_) {
    item.second.hasIdentity = false;
    item.second.identity = DiskIdentity();
    item.second.writing = false;
  }
  changed_ = false;
  const bool present = FileExists(path) || FileExists(path + ".bak");
  tinyxml2::XMLDocument document;
  if (!StorageManager::LoadXmlWithBackup(document, path)) {
    if (present) {
      Log(kLogSerious,
          "Cannot read %s: the disk in each slot is taken as the slot's disk, and a disk put in "
          "a slot while the module was not running is not told from the one it replaced",
          path.c_str());
    } else {
      Log(kLogProgress,
          "No disk identities are kept yet (%s): the disk in each slot is taken "
          "as the slot's disk",
          path.c_str());
    }
    return;
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  for (const tinyxml2::XMLElement* element = root ? root->FirstChildElement("Slot") : nullptr;
       element != nullptr; element = element->NextSiblingElement("Slot")) {
    int32_t slot = 0;
    DiskIdentity identity;
    bool writing = false;
    if (!ReadSlot(element, slot, identity, writing)) {
      Log(kLogFailure, "Ignoring an entry of %s without slot or volume number", path.c_str());
      continue;
    }
    State& state = states_[slot];
    state.identity = identity;
    state.hasIdentity = true;
    state.writing = writing;
  }
}

void CSlotStates::SaveIfChanged(const std::string& path) {
  if (!changed_) return;
  tinyxml2::XMLDocument document;
  document.InsertEndChild(document.NewDeclaration());
  tinyxml2::XMLElement* root = document.NewElement("Slots");
  for (const auto& item : states_) {
    const State& state = item.second;
    if (!state.hasIdentity) continue;
    tinyxml2::XMLElement* element = root->InsertNewChildElement("Slot");
    element->SetAttribute("ID", item.first);
    element->SetAttribute("Serial", state.identity.serial.c_str());
    if (state.writing) element->SetAttribute("Written", 1);
    for (const auto& volume : state.identity.filesystems) {
      tinyxml2::XMLElement* child = element->InsertNewChildElement("Volume");
      child->SetAttribute("ID", volume.first);
      child->SetAttribute("UUID", volume.second.c_str());
      if (state.identity.raw.count(volume.first) != 0) child->SetAttribute("Raw", 1);
    }
  }
  document.InsertEndChild(root);
  std::string error;
  if (StorageManager::SaveXmlSafely(document, path, &error)) {
    changed_ = false;
    saveFailed_ = false;
    return;
  }
  // Kept as changed: the next refresh tries again, without saying so again.
  if (!saveFailed_) {
    Log(kLogFailure, "Cannot save the disk identities to %s: %s", path.c_str(), error.c_str());
  }
  saveFailed_ = true;
}

}  // namespace nk
