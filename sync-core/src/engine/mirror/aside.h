// Setting aside's insides: how items leaving this computer are told about, and the notices of
// what is kept in "Not in Drive".
#pragma once

#include <string>
#include <string_view>

namespace sync_core::mirror {

// Reasons put into the notices of items set aside.
inline constexpr std::string_view kFolderDeletedThere = "its folder was deleted there";
inline constexpr std::string_view kNoAccessToFolder = "you no longer have access to its folder";
inline constexpr std::string_view kNoAccess = "you no longer have access to it";
inline constexpr std::string_view kItemDeleted = "it was deleted there";

// How items leaving this computer are told about (the reasons in the notices of what is kept
// aside) and how a local copy that cannot be removed is taken.
struct Leaving {
  std::string_view changed;  // a copy with local changes, kept whole
  std::string_view inside;   // what is kept from inside a folder, or from a folder, that goes
  std::string_view file;     // a file that goes and cannot be vouched for
  bool stop_on_failure;      // a removal that fails ends the call; else it is a problem line
};
inline constexpr Leaving kDeletedInDrive{kFolderDeletedThere, kFolderDeletedThere, kItemDeleted,
                                         false};
inline constexpr Leaving kLostAccess{kNoAccess, kNoAccessToFolder, kNoAccessToFolder, true};
// "<name> isn’t in Drive: <reason>. It’s in the Not in Drive folder as <new name>."
std::string aside_notice(std::string_view name, std::string_view reason, std::string_view kept);
// "Your changes to <name> aren’t in Drive: <reason>. Yours is in the Not in Drive folder as
// <new name>."
std::string changes_notice(std::string_view name, std::string_view reason, std::string_view kept);

}  // namespace sync_core::mirror
