// Local groups: the system's group database and its tools, in place of the network
// management calls that list and create groups.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Names of this machine's groups, sorted as NameLess sorts.
std::vector<std::string> LocalGroups();
bool LocalGroupExists(const std::string& name);
// A name groupadd takes as a name and nothing else: letters, digits, ".", "_", "-",
// not starting with "-", at most 32 bytes.
bool IsPlainGroupName(const std::string& name);

enum class GroupResult { kCreated, kExists, kFailed };
// Creates the group with groupadd (no shell; the name is one argument). A name that is
// not plain is refused without running anything.
GroupResult CreateLocalGroup(const std::string& name, std::string* error);

}  // namespace platform
