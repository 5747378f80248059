// The real tools' judgement of the files the module leaves: findmnt --verify
// for fstab, testparm for smb.conf, tgt-admin's dry run for the targets
// configuration and exportfs (in a chroot of its own) for exports. A tool
// that cannot run here is skipped with a message printed once, never
// silently.
#ifndef NK_TESTS_MODEL_VALIDATORS_H
#define NK_TESTS_MODEL_VALIDATORS_H

#include <string>
#include <vector>

namespace nk {
namespace testing {

struct Verdict {
  bool ran = false;      // the tool judged the file
  bool accepted = true;  // and accepted it (true when it did not run)
  std::string message;   // its complaint, or why it did not run
  std::string listing;   // exportfs -v after the file was applied
};

Verdict CheckFstab(const std::string& file);
Verdict CheckSmbConf(const std::string& file);
Verdict CheckTargets(const std::string& file);
// hosts: the host names the file may use (resolved inside the chroot).
Verdict CheckExports(const std::string& file, const std::vector<std::string>& hosts);

}  // namespace testing
}  // namespace nk

#endif
