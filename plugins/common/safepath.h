// Mapping of stored member names to paths inside a plug-in's output folder.
#pragma once

#include <string>
#include <string_view>

namespace plugin {

// Turns a member name as an archive stores it ("/" or "\\" separators, perhaps a drive
// prefix such as "C:", perhaps "." or ".." components) into a path below `folder`.
// Drive prefixes, empty, "." and ".." components are dropped and every component is
// cut to 255 bytes, so the result can never name anything outside `folder`. With
// keepFolders false only the last component is kept. Returns "" when no component is
// left (the caller then picks a name of its own).
std::string SafeMemberPath(std::string_view folder, std::string_view stored, bool keepFolders = true);

// The stored name reduced to its safe components joined with "/" (no folder in front);
// "" when nothing is left.
std::string SafeRelativeName(std::string_view stored, bool keepFolders = true);

// Creates every folder between `folder` (which must exist) and the parent of `path`
// (mode 0755). A component that exists as anything but a real folder (a file or a
// symbolic link) makes it fail, so output can never be redirected through a link.
bool MakeParentFolders(std::string_view folder, std::string_view path);

// Creates `path` itself as a folder below `folder`, with its parents, under the same rules.
bool MakeFolders(std::string_view folder, std::string_view path);

}  // namespace plugin
