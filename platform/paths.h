// Folders and path helpers of the engine on POSIX systems.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr char kSeparator = '/';

// Joins two path parts with one separator.
std::string JoinPath(std::string_view a, std::string_view b);
// True when the text holds a path separator (the test for "a path, not a bare name").
bool HasSeparator(std::string_view path);
// Folder part of a path (without the last separator); "" for a bare name.
std::string FolderOf(std::string_view path);
// The last component of a path.
std::string_view BaseName(std::string_view path);
// An absolute form of the path (relative paths are taken from the current directory);
// "." and ".." components are resolved textually, symbolic links are not followed.
std::string AbsolutePath(std::string_view path);
std::string CurrentDirectory();

// Where the engine's socket and lock file live: $AVCORE_PIPE_DIR, else /run/daviduv for
// root, else ${XDG_RUNTIME_DIR:-/tmp}/daviduv-<uid>.
std::string PipeDirectory();
// The value that takes the place of ALLUSERSPROFILE: the variable itself, else
// /var/lib/daviduv for root, else ${XDG_STATE_HOME:-$HOME/.local/state}/daviduv.
std::string AllUsersProfile();
// Environment variable, "" when unset.
std::string GetEnv(const char* name);

}  // namespace platform
