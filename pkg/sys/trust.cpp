/*
 * Decides, one path component at a time, whether a run may take or make what it meets, and words
 * each refusal as log text. A `Trust` holds the directory the walk stands in and the first
 * directory entered whose owner is neither root nor the run's user. Callers pass a component's
 * stat to `Refuses`, then `Enter` a directory that was taken, so the next component is judged
 * against it. `Enter` only records and checks nothing, so that order matters.
 */
#include "pkg/sys/trust.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace valmond::sys {
namespace {

std::string Uid(uid_t uid) { return "uid " + std::to_string(uid); }

// Whether users other than its owner may add, rename or remove names in
// `dir`. With an ACL, the group bits are its mask: any named user or group
// that may write shows there.
bool OthersMayWrite(const struct stat& dir) { return dir.st_mode & (S_IWGRP | S_IWOTH); }

bool Sticky(const struct stat& dir) { return dir.st_mode & S_ISVTX; }

// Who besides its owner may write into `dir`, as a record says it.
std::string OtherWriters(const struct stat& dir) {
  return (dir.st_mode & S_IWOTH) ? "world-writable" : "writable by its group or an ACL";
}

// One thing to do about a refused component. A lock is no operator's
// choice: what stands at its name is simply in the way.
std::string Advice(Component kind, std::string_view otherwise) {
  // `otherwise` is ignored for a lock.
  return kind == Component::kLock ? "; remove it" : "; " + std::string(otherwise);
}

std::string RunAs(uid_t owner) { return "run as " + Uid(owner) + ", or choose a path root owns"; }

constexpr std::string_view kOwnDirectory =
    "choose a directory only root and this run's user can write";

std::string OpenToOthers(std::string_view dir_text, const struct stat& dir) {
  std::string shown = ShownDirectory(dir_text);
  return shown + ", which belongs to " + Uid(dir.st_uid) + " with mode " + ModeText(dir.st_mode) +
         ", is " + OtherWriters(dir);
}

}  // namespace

// `run_` must be set before `Enter`, which reads it through `Trusted`.
Trust::Trust(const struct stat& dir, std::string_view text, uid_t run) : run_(run) {
  Enter(dir, text);
}

bool Trust::OnlyTrustedWrite() const {
  return !tree_owner_ && Trusted(dir_.st_uid) && !OthersMayWrite(dir_);
}

std::optional<std::string> Trust::Refuses(const struct stat& st, std::string_view text,
                                          Component kind) const {
  std::string name(text);
  // Tested first because it holds whatever the current directory's mode is. Once a directory of
  // uid 1234 is entered, even a component of root's is refused (0 != 1234).
  if (tree_owner_ && st.st_uid != *tree_owner_) {
    return name + " belongs to " + Uid(st.st_uid) + ", but is reached through " +
           ShownDirectory(tree_text_) + ", which belongs to " + Uid(*tree_owner_) +
           Advice(kind, RunAs(*tree_owner_));
  }
  if (OthersMayWrite(dir_) && !Sticky(dir_)) {
    return name + " is in " + OpenToOthers(dir_text_, dir_) +
           Advice(kind, "make it writable only by its owner, or choose another directory");
  }
  // The directory is sticky here, since the test above returned otherwise. In root's 1777
  // directory, a run of uid 1000 takes entries of uids 0 and 1000, but not of 1234.
  if (OthersMayWrite(dir_) && !Trusted(st.st_uid) && st.st_uid != dir_.st_uid) {
    std::string trusted = run_ == 0 ? "root" : "root, this run's user";
    return name + " belongs to " + Uid(st.st_uid) + ", neither " + trusted + " nor the owner of " +
           ShownDirectory(dir_text_) + ", which is sticky and " + OtherWriters(dir_) +
           Advice(kind, RunAs(st.st_uid));
  }
  // Directories are left out because their link count commonly exceeds 1 through their
  // subdirectories.
  bool linkable = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
  bool only_trusted_write = Trusted(dir_.st_uid) && !OthersMayWrite(dir_);
  if (linkable && st.st_nlink > 1 && !only_trusted_write) {
    return name + " has " + std::to_string(st.st_nlink) + " hard links, and users other than " +
           "root and this run's may write into " + ShownDirectory(dir_text_) +
           Advice(kind, kOwnDirectory);
  }
  // Stricter than the test above: a lock with two links is refused even where only trusted users
  // write.
  if (kind == Component::kLock && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    return name + " is not a regular file with a single link" + Advice(kind, "");
  }
  return std::nullopt;
}

std::optional<std::string> Trust::RefusesToMake(std::string_view text) const {
  std::string name(text);
  if (tree_owner_) {
    return "will not make " + name + " below " + ShownDirectory(tree_text_) +
           ", which belongs to " + Uid(*tree_owner_) + "; " + RunAs(*tree_owner_);
  }
  if (OthersMayWrite(dir_) && !Sticky(dir_)) {
    return "will not make " + name + " in " + OpenToOthers(dir_text_, dir_) +
           "; make it writable only by its owner, or choose another directory";
  }
  return std::nullopt;
}

std::optional<std::string> Trust::RefusesToWriteIn(const struct stat& dir, std::string_view text,
                                                   std::string_view file) const {
  bool only_root_writes = S_ISDIR(dir.st_mode) && dir.st_uid == 0 && !OthersMayWrite(dir);
  // Returns before `Refuses` could compare owners: root's 0755 directory inside uid 100's 0755 one
  // passes here, though 0 != 100 there.
  if (only_root_writes && !OthersMayWrite(dir_)) return std::nullopt;  // rule 7
  if (auto refusal = Refuses(dir, text, Component::kDirectory)) return refusal;
  // Works on a copy, so this walk stays in the parent directory.
  Trust inside = *this;
  inside.Enter(dir, text);
  return inside.RefusesToMake(std::string(text) + "/" + std::string(file));
}

// Any other owner inside a tree would fail the first test of `Refuses` on the next run.
uid_t Trust::OwnerForNew() const { return tree_owner_.value_or(run_); }

void Trust::Enter(const struct stat& dir, std::string_view text) {
  dir_ = dir;
  dir_text_ = text;
  // Set once and never cleared, so a link leading back to "/" does not lift the restriction.
  if (!tree_owner_ && !Trusted(dir.st_uid)) {
    tree_owner_ = dir.st_uid;
    tree_text_ = text;
  }
}

bool MayMakeIn(const struct stat& dir, uid_t user) {
  // Group membership is not looked up: mode 0775 gives true for any user.
  return user == 0 || (dir.st_uid == user && (dir.st_mode & S_IWUSR)) || OthersMayWrite(dir);
}

std::string ShownDirectory(std::string_view text) {
  return text.empty() ? "the working directory" : std::string(text);
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type, so 040755 prints as "0755", and at most four digits and the
  // terminator are written.
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

}  // namespace valmond::sys
