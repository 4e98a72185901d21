#include "pkg/sys/trust.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace valmond::sys {
namespace {

std::string Uid(uid_t uid) { return "uid " + std::to_string(uid); }

bool StickyAndWorldWritable(const struct stat& dir) {
  return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
}

// Whether anyone but root and this run's user may add names to `dir`.
bool OthersMayWrite(const struct stat& dir) {
  bool owner_trusted = dir.st_uid == 0 || dir.st_uid == ::geteuid();
  // With an ACL, the group bits are its mask: any named user or group that
  // may write shows there.
  return !owner_trusted || (dir.st_mode & (S_IWGRP | S_IWOTH));
}

std::string WhatToDoInstead(uid_t tree_owner) {
  return "; run as " + Uid(tree_owner) + ", or choose a path root owns";
}

// A lock is no operator's choice: its refusal gives no advice.
std::string WhatToDoInstead(uid_t tree_owner, Component kind) {
  return kind == Component::kLock ? "" : WhatToDoInstead(tree_owner);
}

}  // namespace

Trust::Trust(const struct stat& dir, std::string_view text) { Enter(dir, text); }

std::optional<std::string> Trust::Refuses(const struct stat& st, std::string_view text,
                                          Component kind) const {
  std::string name(text);
  if (tree_owner_ && st.st_uid != *tree_owner_) {
    return name + " belongs to " + Uid(st.st_uid) + ", but is reached through " +
           ShownDirectory(tree_text_) + ", which belongs to " + Uid(*tree_owner_) +
           WhatToDoInstead(*tree_owner_, kind);
  }
  bool taken_from_shared = kind != Component::kDirectory && StickyAndWorldWritable(dir_);
  if (taken_from_shared && st.st_uid != ::geteuid() && st.st_uid != dir_.st_uid) {
    return name + " belongs to " + Uid(st.st_uid) + ", neither this run's user nor the owner of " +
           ShownDirectory(dir_text_) + ", which is sticky and world-writable" +
           WhatToDoInstead(st.st_uid, kind);
  }
  if (kind == Component::kLock && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    return name + " is not a regular file with a single link";
  }
  if (kind == Component::kFile && S_ISREG(st.st_mode) && st.st_nlink > 1 && OthersMayWrite(dir_)) {
    return name + " has " + std::to_string(st.st_nlink) + " hard links, and users other than " +
           "root and this run's may write into " + ShownDirectory(dir_text_) +
           "; choose a directory only they can write";
  }
  return std::nullopt;
}

std::optional<std::string> Trust::RefusesToMake(std::string_view text) const {
  uid_t owner = OwnerForNew();
  if (owner == ::geteuid()) return std::nullopt;
  return "will not make " + std::string(text) + " below " + ShownDirectory(tree_text_) +
         ", which belongs to " + Uid(owner) + WhatToDoInstead(owner);
}

uid_t Trust::OwnerForNew() const { return tree_owner_.value_or(::geteuid()); }

void Trust::Enter(const struct stat& dir, std::string_view text) {
  dir_ = dir;
  dir_text_ = text;
  if (!tree_owner_ && dir.st_uid != 0) {
    tree_owner_ = dir.st_uid;
    tree_text_ = text;
  }
}

std::string ShownDirectory(std::string_view text) {
  return text.empty() ? "the working directory" : std::string(text);
}

}  // namespace valmond::sys
