// The programs several parts of the module run: the mount and stat scripts,
// fuser and tgt-admin, with their fixed argument vectors and messages.
#ifndef NK_IPC_COMMANDS_H
#define NK_IPC_COMMANDS_H

#include <cstdint>
#include <string>

namespace nk {

enum MountScriptOp : int {
  kMountQuery = 0,
  kMountCreate = 1,
  kMountMount = 2,
  kMountUmount = 3,
  kMountRemove = 4,
  kMountChangeOwner = 5,
};

enum TgtAdminOp : int {
  kTgtReady = 0,
  kTgtShow = 1,
  kTgtExecute = 2,
  kTgtUpdate = 3,
  kTgtOffline = 4,
  kTgtDelete = 5,
};

const char* MountScriptWord(int op);
const char* TgtAdminWord(int op);

// Converted exit status of the mount script, or the client's value when it
// could not be started. output = error output followed by standard output.
int32_t RunMountScript(int op, const std::string& path, const std::string& user,
                       std::string& output);

bool CreateMountDirectory(const std::string& path);

// Unmounts through the mount script, retrying once a second; with killUsers
// first kills the processes that use the path.
bool Unmount(const std::string& path, int attempts, bool killUsers);

bool PathExists(const std::string& path);

// Owner and permission bits of a path, as the stat script reads them.
struct PathStatus {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the permission bits (chmod's octal number)
};

// The stat script's line for an existing path, "PATH: TYPE, owner
// USER:GROUP (UID:GID), mode MODE, size SIZE"; false when it is not one.
bool ParseStatLine(const std::string& line, PathStatus& status);

// Runs the stat script and reads its line; false when the path does not
// exist or the line does not tell.
bool StatPath(const std::string& path, PathStatus& status);

bool ChangeOwner(const std::string& path, const std::string& user);

// True when tgt-admin ran; status is its converted exit status.
bool RunTgtAdmin(int op, const std::string& target, int32_t& status, std::string& output);

// The first directory of PATH that holds an executable of that name; empty
// when none does.
std::string FindProgram(const std::string& name);

}  // namespace nk

#endif
