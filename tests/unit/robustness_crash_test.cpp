// Crash consistency of every file the module replaces: networkstorage.xml
// through its own save, and the system files through the helper scripts. A
// process doing the replacement is killed with SIGKILL at many points (at the
// entry of its system calls); afterwards the file must hold its complete old
// or new content, both as the crash left it and after a power cut that loses
// every write not yet flushed, and the next replacement must succeed and
// leave nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tinyxml2.h>
#include <boost/filesystem.hpp>

#include "manager/storage_manager.h"
#include "tests/unit/manager_fixture.h"
#include "tests/unit/robustness_tracer.h"

namespace nk {
namespace {

using testing::CCrashTracer;
using testing::ReadText;
using testing::ScratchDirectory;
using testing::WriteText;

// A status document with n volumes.
void StatusDocument(tinyxml2::XMLDocument& document, int volumes, const char* workgroup) {
  document.Clear();
  document.InsertEndChild(document.NewDeclaration(""));
  tinyxml2::XMLElement* root = document.NewElement("Zorv");
  document.InsertEndChild(root);
  tinyxml2::XMLElement* storage = document.NewElement("NetworkStorage");
  storage->SetAttribute("ID", 4456448);
  storage->SetAttribute("RestoreDefault", 0);
  storage->SetAttribute("UpdateGlobal", 1);
  root->InsertEndChild(storage);
  for (int v = 1; v <= volumes; ++v) {
    tinyxml2::XMLElement* volume = document.NewElement("Volume");
    volume->SetAttribute("ID", v);
    volume->SetAttribute("Disk", 3);
    volume->SetAttribute("Type", 1);
    volume->SetAttribute("Location", ("disk3." + std::to_string(v)).c_str());
    storage->InsertEndChild(volume);
  }
  tinyxml2::XMLElement* global = document.NewElement("Global");
  tinyxml2::XMLElement* samba = document.NewElement("Samba");
  tinyxml2::XMLElement* set = document.NewElement("Set");
  set->SetAttribute("Name", "workgroup");
  set->SetAttribute("Value", workgroup);
  samba->InsertEndChild(set);
  global->InsertEndChild(samba);
  storage->InsertEndChild(global);
}

// The text LoadXmlWithBackup hands to start-up, printed; empty when nothing
// loads.
std::string LoadedText(const std::string& path) {
  tinyxml2::XMLDocument document;
  if (!StorageManager::LoadXmlWithBackup(document, path)) return std::string();
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return printer.CStr();
}

std::string Printed(const tinyxml2::XMLDocument& document) {
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return printer.CStr();
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (boost::filesystem::directory_iterator it(directory), end; it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RobustnessCrash, SaveOfNetworkstorageXmlSurvivesAKillAtEveryCall) {
  if (!CCrashTracer::Available()) GTEST_SKIP() << "no system-call tracer here";
  ScratchDirectory directory;
  const std::string path = directory / "networkstorage.xml";
  tinyxml2::XMLDocument before, after;
  StatusDocument(before, 2, "OLD");
  StatusDocument(after, 40, "NEW");
  const std::string oldText = Printed(before);
  const std::string newText = Printed(after);
  auto save = [&] { return StorageManager::SaveXmlSafely(after, path) ? 0 : 1; };

  CCrashTracer tracer;
  ASSERT_TRUE(StorageManager::SaveXmlSafely(before, path));
  const CCrashTracer::Outcome reference = tracer.Run(save, 0);
  ASSERT_EQ(reference.exitCode, 0);
  ASSERT_EQ(ReadText(path), newText);
  ASSERT_FALSE(reference.calls.empty());

  size_t sawOld = 0, sawNew = 0;
  for (size_t k = 1; k <= reference.calls.size(); ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k));
    boost::filesystem::remove_all(directory.path());
    boost::filesystem::create_directories(directory.path());
    ASSERT_TRUE(StorageManager::SaveXmlSafely(before, path));
    tracer.Reset();
    CCrashTracer::Outcome outcome = tracer.Run(save, k);
    if (!outcome.killed) continue;  // the run made fewer calls this time

    // As the crash left it, and after a power cut.
    for (int cut = 0; cut < 2; ++cut) {
      SCOPED_TRACE(cut ? "after a power cut" : "after the kill");
      if (cut) tracer.LoseUnflushedData(directory.path());
      std::string text = ReadText(path);
      EXPECT_TRUE(text == oldText || text == newText) << "networkstorage.xml holds:\n" << text;
      std::string loaded = LoadedText(path);
      EXPECT_TRUE(loaded == oldText || loaded == newText) << "start-up reads:\n" << loaded;
      if (cut) (loaded == newText ? sawNew : sawOld)++;
    }

    // The next save works whatever the crash left behind.
    std::string error;
    EXPECT_TRUE(StorageManager::SaveXmlSafely(after, path, &error)) << error;
    EXPECT_EQ(ReadText(path), newText);
    EXPECT_EQ(Names(directory.path()), std::vector<std::string>{"networkstorage.xml"});
  }
  // Both outcomes occur: the kill points span the whole save.
  EXPECT_GT(sawOld, 0u);
  EXPECT_GT(sawNew, 0u);
}

// ---- the helper scripts ----

// Programs the scripts use to check a new file before installing it. They
// accept every file here: what is tested is the replacement, not the checks.
class Validators {
 public:
  Validators() {
    for (const char* name : {"findmnt", "testparm", "tgt-admin"}) {
      std::string file = directory_ / name;
      WriteText(file, "#!/bin/sh\nexit 0\n");
      chmod(file.c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    path_ = directory_.path() + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  }
  const std::string& path() const { return path_; }

 private:
  ScratchDirectory directory_;
  std::string path_;
};

struct ScriptScenario {
  const char* name;
  std::map<std::string, std::string> files;     // under the root: path -> content
  std::vector<std::vector<std::string>> steps;  // script (in scripts/) and arguments
  std::string target;                           // the file the steps replace
  std::string backup;  // the copy of its old content the steps keep, if any
};

std::vector<ScriptScenario> Scenarios() {
  const std::string fstab =
      "# /etc/fstab: static file system information.\n"
      "UUID=5e1c /               ext4    errors=remount-ro 0       1\n"
      "LABEL=/mnt/zorv/3.2 /mnt/zorv/3.2 ext4 relatime,errors=remount-ro,nofail 0 0\n";
  const std::string mounts = "/dev/vdc / ext4 rw 0 0\n/dev/vda2 /mnt/zorv/3.2 ext4 rw 0 0\n";
  const std::string smb =
      "# Samba configuration\n[global]\n   workgroup = WORKGROUP\n   server role = standalone "
      "server\n[disk3.2]\n   path = /mnt/zorv/3.2\n   valid users = admin\n";
  const std::string exports = "/srv/other 10.0.0.2(ro)\n/nfs3.2 10.0.0.3(rw,no_subtree_check)\n";
  const std::string targets = "default-driver iscsi\nMaxRecvDataSegmentLength=262144\n";
  const char* fstabScript = "networkstorage_nkfstab.sh";
  return {
      {"fstab",
       {{"/etc/fstab", fstab}, {"/proc/mounts", mounts}},
       {{fstabScript, "read"},
        {fstabScript, "create"},
        {fstabScript, "addentry", "/etc/fstab.nk", "LABEL=/mnt/zorv/3.1", "/mnt/zorv/3.1", "ext4",
         "relatime,errors=remount-ro,nofail", "0", "0"},
        {fstabScript, "addentry", "/etc/fstab.nk", "LABEL=/mnt/zorv/3.2", "/mnt/zorv/3.2", "ext4",
         "relatime,errors=remount-ro,nofail", "0", "0"},
        {fstabScript, "rename", "/etc/fstab.nk", "/etc/fstab"}},
       "/etc/fstab",
       ""},
      {"smb.conf",
       {{"/etc/samba/smb.conf", smb}},
       {{"nksmb.sh", "create"},
        {"nksmb.sh", "addsection", "global"},
        {"nksmb.sh", "addentry", "workgroup", "ARCHIVE"},
        {"nksmb.sh", "addentry", "server role", "standalone server"},
        {"nksmb.sh", "addsection", "disk3.1"},
        {"nksmb.sh", "addentry", "path", "/mnt/zorv/3.1"},
        {"nksmb.sh", "addentry", "valid users", "admin"},
        {"nksmb.sh", "rename", "/etc/samba/smb.conf", "/etc/samba/smb.conf.bak"},
        {"nksmb.sh", "rename", "/etc/samba/smb.conf.nk", "/etc/samba/smb.conf"}},
       "/etc/samba/smb.conf",
       "/etc/samba/smb.conf.bak"},
      {"exports",
       {{"/etc/exports", exports}, {"/var/lib/nfs/etab", ""}},
       {{"nkexports.sh", "create"},
        {"nkexports.sh", "addentry", "/nfs3.1 10.0.0.1(rw,sync,no_subtree_check)"},
        {"nkexports.sh", "addentry", "/nfs3.2 10.0.0.3(rw,no_subtree_check)"},
        {"nkexports.sh", "rename", "/etc/exports", "/etc/exports.bak"},
        {"nkexports.sh", "rename", "/etc/exports.nk", "/etc/exports"}},
       "/etc/exports",
       "/etc/exports.bak"},
      {"targets.conf",
       {{"/etc/tgt/targets.conf", targets}},
       {{"targetsconfigurator.sh", "-c"},
        {"targetsconfigurator.sh", "-p", "MaxRecvDataSegmentLength", "65536"},
        {"targetsconfigurator.sh", "-t", "iqn.vozizoduvivod:disk3.vol1.abc",
         "/dev/disk/by-slot/3-part1", "10.0.0.7"},
        {"targetsconfigurator.sh", "-m"}},
       "/etc/tgt/targets.conf",
       ""},
  };
}

// One step of a scenario, in a child process with the root and PATH set, the
// script run as the host runs it (by the shell its first line names); returns
// the script's exit code.
int RunStep(const std::vector<std::string>& step, const std::string& root,
            const std::string& path) {
  std::string script = std::string(NK_SOURCE_DIR) + "/scripts/" + step[0];
  std::vector<std::string> args = {script};
  args.insert(args.end(), step.begin() + 1, step.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::string rootVariable = "NK_SYSTEM_ROOT=" + root;
  std::string pathVariable = "PATH=" + path;
  char* environment[] = {&rootVariable[0], &pathVariable[0], const_cast<char*>("LC_ALL=C"),
                         nullptr};
  int null = open("/dev/null", O_RDWR);
  dup2(null, 1);
  dup2(null, 2);
  execve(argv[0], argv.data(), environment);
  return 127;
}

// A copy of a directory tree with its files' modes (the scripts pass the
// owner and mode of a file on to the one that replaces it).
void CopyTree(const std::string& from, const std::string& to) {
  boost::filesystem::create_directories(to);
  for (boost::filesystem::recursive_directory_iterator it(from), end; it != end; ++it) {
    std::string target = to + it->path().string().substr(from.size());
    if (boost::filesystem::is_symlink(it->symlink_status())) {
      boost::filesystem::copy_symlink(it->path(), target);
    } else if (boost::filesystem::is_directory(it->status())) {
      boost::filesystem::create_directories(target);
    } else {
      boost::filesystem::copy_file(it->path(), target);
    }
  }
}

void Populate(const ScriptScenario& scenario, const std::string& root) {
  boost::filesystem::remove_all(root);
  for (const auto& file : scenario.files) {
    boost::filesystem::create_directories(boost::filesystem::path(root + file.first).parent_path());
    WriteText(root + file.first, file.second);
  }
}

// Runs every step from the first, untraced; false at the first that fails.
bool RunAll(const ScriptScenario& scenario, const std::string& root, const std::string& path) {
  for (const auto& step : scenario.steps) {
    pid_t child = fork();
    if (child == 0) _exit(RunStep(step, root, path));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return false;
    }
  }
  return true;
}

// The calls worth killing at: just before and just after every rename and
// flush, then calls that write, spread evenly, up to limit points.
std::vector<size_t> KillPoints(const std::vector<testing::CallKind>& calls, size_t limit) {
  std::set<size_t> chosen, writes;
  for (size_t i = 0; i < calls.size(); ++i) {
    std::set<size_t>& into =
        calls[i] == testing::kCallRename || calls[i] == testing::kCallFlush ? chosen : writes;
    if (calls[i] == testing::kCallOther) continue;
    into.insert(i + 1);
    if (i + 2 <= calls.size()) into.insert(i + 2);
  }
  std::vector<size_t> rest;
  for (size_t k : writes) {
    if (chosen.count(k) == 0) rest.push_back(k);
  }
  const size_t room = limit > chosen.size() ? limit - chosen.size() : 0;
  for (size_t i = 0; i < room && i < rest.size(); ++i) {
    chosen.insert(rest[i * rest.size() / std::min(room, rest.size())]);
  }
  return std::vector<size_t>(chosen.begin(), chosen.end());
}

// Any file left by a step that the next rewrite must not be disturbed by.
std::vector<std::string> Leftovers(const std::string& root) {
  std::vector<std::string> found;
  for (boost::filesystem::recursive_directory_iterator it(root), end; it != end; ++it) {
    std::string name = it->path().filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".nk") == 0) {
      found.push_back(it->path().string());
    }
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".pending") == 0) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

TEST(RobustnessCrash, HelperScriptsReplaceTheirFilesWholeDespiteAKill) {
  if (!CCrashTracer::Available()) GTEST_SKIP() << "no system-call tracer here";
  Validators validators;
  ScratchDirectory scratch;
  const std::string root = scratch / "root";
  CCrashTracer tracer;
  for (const ScriptScenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    // The old and the new content of the file, from a run without a kill.
    Populate(scenario, root);
    const std::string oldText = ReadText(root + scenario.target);
    ASSERT_TRUE(RunAll(scenario, root, validators.path()));
    const std::string newText = ReadText(root + scenario.target);
    ASSERT_NE(oldText, newText);

    size_t kills = 0;
    const std::string before = scratch / "before";
    for (size_t s = 0; s < scenario.steps.size(); ++s) {
      const auto& step = scenario.steps[s];
      auto work = [&] { return RunStep(step, root, validators.path()); };
      // The steps before this one, done once and kept (with what of them is
      // not flushed yet) for every kill point.
      Populate(scenario, root);
      tracer.Reset();
      for (size_t i = 0; i < s; ++i) {
        tracer.Run([&] { return RunStep(scenario.steps[i], root, validators.path()); }, 0);
      }
      std::vector<std::string> unflushed;
      for (const std::string& file : tracer.UnflushedFiles(root)) {
        unflushed.push_back(file.substr(root.size()));
      }
      boost::filesystem::remove_all(before);
      CopyTree(root, before);
      const CCrashTracer::Outcome reference = tracer.Run(work, 0);
      ASSERT_EQ(reference.exitCode, 0) << "step " << s;
      // The renames replace files: many points there, a few elsewhere.
      const bool replaces = step[1] == "rename" || step[1] == "-m";
      for (size_t k : KillPoints(reference.calls, replaces ? 12 : 1)) {
        SCOPED_TRACE("step " + std::to_string(s) + " killed at call " + std::to_string(k) + " of " +
                     std::to_string(reference.calls.size()));
        boost::filesystem::remove_all(root);
        CopyTree(before, root);
        tracer.Reset();
        for (const std::string& file : unflushed) tracer.MarkUnflushed(root + file);
        if (!tracer.Run(work, k).killed) continue;
        ++kills;
        for (int cut = 0; cut < 2; ++cut) {
          SCOPED_TRACE(cut ? "after a power cut" : "after the kill");
          if (cut) tracer.LoseUnflushedData(root);
          std::string text = ReadText(root + scenario.target);
          EXPECT_TRUE(text == oldText || text == newText) << scenario.target << " holds:\n" << text;
          // A backup, once there, is the whole old file (it may be put back).
          if (!scenario.backup.empty() && testing::Exists(root + scenario.backup)) {
            EXPECT_EQ(ReadText(root + scenario.backup), oldText) << scenario.backup;
          }
        }
        // The next rewrite starts from whatever the crash left.
        EXPECT_TRUE(RunAll(scenario, root, validators.path()));
        EXPECT_EQ(ReadText(root + scenario.target), newText);
        EXPECT_EQ(Leftovers(root), std::vector<std::string>());
      }
    }
    EXPECT_GE(kills, 10u);
  }
}

}  // namespace
}  // namespace nk
