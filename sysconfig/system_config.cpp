// Construction of the model with its Samba and tgt defaults.
#include "sysconfig/system_config.h"

#include <sys/utsname.h>

#include <cstring>

namespace nk {

CSystemConfig::CSystemConfig() {
  // The % codes are Samba's own variables, such as %m for the client's machine name, and are
  // stored unexpanded. In the chat text "\\s" becomes \s, which Samba reads as a space.
  sambaDefaults = {
      {"dns proxy", "no"},
      {"encrypt passwords", "true"},
      {"log file", "/var/log/samba/log.%m"},
      {"map to guest", "bad user"},
      {"max log size", "1000"},
      {"name resolve order", "lmhosts host bcast"},
      {"pam password change", "yes"},
      {"panic action", "/usr/share/samba/panic-action %d"},
      {"passwd chat",
       "*Enter\\snew\\s*\\spassword:* %n\\n *Retype\\snew\\s*\\spassword:* %n\\n "
       "*password\\supdated\\ssuccessfully* ."},
      {"passwd program", "/usr/bin/passwd %u"},
      {"security", "user"},
      {"server string", "norvik archive storage on %L"},
      {"syslog", "0"},
      {"unix password sync", "yes"},
      {"usershare allow guests", "yes"},
      {"usershare max shares", "100"},
      {"workgroup", "WORKGROUP"},
  };
  // Keys compare by case, so lookups must use these exact spellings. iSCSI requires
  // FirstBurstLength not to exceed MaxBurstLength; here 65536 is well below 16776192.
  tgtDefaults = {
      {"DataDigest", "None"},
      {"FirstBurstLength", "65536"},
      {"ImmediateData", "Yes"},
      {"InitialR2T", "No"},
      {"MaxBurstLength", "16776192"},
      {"Maxxmitdatasegment", "262144"},
      {"Wthreads", "8"},
      {"headerDigest", "None"},
      {"maxRecvDataSegmentLen", "262144"},
      {"maxoutstandingr2t", "8"},
  };
  struct utsname system;
  // The order of the tests matters: system is filled only when uname returns 0. After a failure
  // is64Bit keeps its initial false.
  if (uname(&system) == 0 && std::strstr(system.machine, "x86_64") != nullptr) is64Bit = true;
}

}  // namespace nk
