// Who this process is, for deciding what it may do to a file before trying.
#ifndef VALMOND_PKG_SYS_IDENTITY_H_
#define VALMOND_PKG_SYS_IDENTITY_H_

#include <sys/types.h>

namespace valmond::sys {

// Whether capability `cap` (CAP_CHOWN, ...) is in the effective set.
bool HasCapability(int cap);

// Whether a file this process owns may be given group `gid`: the effective
// group, a supplementary group, or any group with CAP_CHOWN.
bool MayGiveGroup(gid_t gid);

// Whether a new file may be given owner `uid` by a run of user `run` (the
// effective one): its own, or any with CAP_CHOWN.
bool MayGiveOwner(uid_t uid, uid_t run);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_IDENTITY_H_
