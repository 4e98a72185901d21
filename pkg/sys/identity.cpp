/*
 * Answers from the effective capabilities and the process's groups, asking the kernel anew at each
 * call and counting a failed query as no.
 */
#include "pkg/sys/identity.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace valmond::sys {

bool HasCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Each element holds 32 capabilities: number 40 is bit 8 of data[1], so `cap` must lie between 0
  // and 63.
  return (data[cap / 32].effective >> (cap % 32)) & 1;
}

bool MayGiveGroup(gid_t gid) {
  if (gid == ::getegid() || HasCapability(CAP_CHOWN)) return true;
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = ::getgroups(count, groups.data());
  for (int i = 0; i < count; i++) {
    if (groups[size_t(i)] == gid) return true;
  }
  return false;
}

bool MayGiveOwner(uid_t uid, uid_t run) { return uid == run || HasCapability(CAP_CHOWN); }

}  // namespace valmond::sys
