// The files the module reads back: networkstorage.xml (with its ".bak"
// fallback) at start-up, and tavrin.xml for the server's serial number. The
// input holds the main file, a zero byte, the backup, a zero byte and
// tavrin.xml.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <tinyxml2.h>

#include "fuzz/fuzz_support.h"
#include "manager/storage_manager.h"
#include "tests/support/test_host.h"

namespace {

nk::testing::TestHost* gHost = nullptr;

void Put(const std::string& name, const std::string& content, bool present) {
  if (present) {
    nk::fuzz::WriteFile(name, content);
  } else {
    std::remove(name.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string directory = nk::fuzz::ScratchDirectory("config-files");
  if (chdir(directory.c_str()) != 0) return 1;
  gHost = new nk::testing::TestHost();
  gHost->SetThreshold(1000);
  gHost->RefuseUnexpectedQuietly();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nk::fuzz::Bytes bytes(data, size);
  const uint8_t which = bytes.Byte();
  const std::string main = bytes.Until('\0');
  const std::string backup = bytes.Until('\0');
  const std::string serial = bytes.Rest();
  Put("networkstorage.xml", main, (which & 1) == 0);
  Put("networkstorage.xml.bak", backup, (which & 2) != 0);
  Put("tavrin.xml", serial, (which & 4) == 0);

  nk::StorageManager manager;
  manager.LoadConfig();
  if (manager.restoreDefaultsPending &&
      (!manager.config.tgtCustomGlobals.empty() || !manager.config.sambaCustomGlobals.empty())) {
    __builtin_trap();
  }
  // A file that loaded is the main file afterwards, and no backup is left.
  if (access("networkstorage.xml.bak", F_OK) == 0) {
    tinyxml2::XMLDocument check;
    if (check.LoadFile("networkstorage.xml") == tinyxml2::XML_SUCCESS) __builtin_trap();
  }

  const std::string before = manager.config.serialNumber;
  manager.ProcessMessage("<Zorv Delta=\"0\"><Servers/></Zorv>");
  for (char c : manager.config.serialNumber) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  }

  // What the module writes, it reads back.
  tinyxml2::XMLDocument written;
  written.Parse(
      "<Zorv><NetworkStorage ID=\"4456448\" RestoreDefault=\"0\" UpdateGlobal=\"1\">"
      "<Global><tgt/><Samba/></Global></NetworkStorage></Zorv>");
  tinyxml2::XMLElement* samba = written.RootElement()
                                    ->FirstChildElement("NetworkStorage")
                                    ->FirstChildElement("Global")
                                    ->FirstChildElement("Samba");
  tinyxml2::XMLElement* set = written.NewElement("Set");
  set->SetAttribute("Name", "workgroup");
  set->SetAttribute("Value", serial.c_str());
  samba->InsertEndChild(set);
  if (!nk::StorageManager::SaveXmlSafely(written, "networkstorage.xml")) __builtin_trap();
  nk::StorageManager reread;
  reread.LoadConfig();
  if (!reread.updateGlobalPending) __builtin_trap();
  gHost->ClearRecords();
  return 0;
}
