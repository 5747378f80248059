// Whether the module runs as root (getuid), with a test override.
#ifndef NK_OPERATIONS_MODULE_USER_H
#define NK_OPERATIONS_MODULE_USER_H

namespace nk {

bool ModuleRunsAsRoot();

// Tests only: 1 root, 0 another user, -1 asks getuid again.
void SetModuleRunsAsRootForTests(int root);

}  // namespace nk

#endif
