// Publishing volumes as raw block devices through the tgt iSCSI daemon: one
// target per volume, backed by the volume's partition link.
#ifndef NK_OPERATIONS_ISCSI_TARGETS_H
#define NK_OPERATIONS_ISCSI_TARGETS_H

#include <cstdint>
#include <string>

#include "operations/disk.h"
#include "sysconfig/system_config.h"

namespace nk {

// "iqn.vozizoduvivod:disk" slot ".vol" volume "." serial ("er" without one).
std::string BuildIqn(const Disk& disk, const CSystemConfig& config, int32_t volume);

// address: the initiator allowed to log in (the target's ACL). A volume that
// already has a target gets that target modified instead.
bool AddIscsiTarget(Disk& disk, CSystemConfig& config, const char* address, int32_t volume);

bool ModifyIscsiTarget(Disk& disk, CSystemConfig& config, const char* address, int32_t volume);

bool DeleteIscsiTarget(Disk& disk, CSystemConfig& config, int32_t volume);

}  // namespace nk

#endif
