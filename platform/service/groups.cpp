#include "platform/service/groups.h"

#include <grp.h>

#include <algorithm>
#include <mutex>

#include "platform/fs.h"
#include "platform/service/process.h"

namespace platform {

std::vector<std::string> LocalGroups() {
  // getgrent keeps one cursor per process.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::string> names;
  setgrent();
  while (struct group* g = getgrent()) names.emplace_back(g->gr_name);
  endgrent();
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return NameLess(a, b); });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool LocalGroupExists(const std::string& name) {
  struct group g, *found = nullptr;
  char buf[16384];
  return getgrnam_r(name.c_str(), &g, buf, sizeof buf, &found) == 0 && found != nullptr;
}

bool IsPlainGroupName(const std::string& name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

GroupResult CreateLocalGroup(const std::string& name, std::string* error) {
  if (!IsPlainGroupName(name)) {
    if (error) *error = "'" + name + "' is not a group name this system accepts";
    return GroupResult::kFailed;
  }
  if (LocalGroupExists(name)) return GroupResult::kExists;
  std::string output, why;
  int rc = RunAndWait({"groupadd", "--", name}, 15000, &output, &why);
  if (rc == 0) return GroupResult::kCreated;
  if (rc == 9) return GroupResult::kExists;  // groupadd: the name is taken
  if (error) *error = why.empty() ? "groupadd " + name + ": " + output : why;
  return GroupResult::kFailed;
}

}  // namespace platform
