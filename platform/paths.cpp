#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != kSeparator) out += kSeparator;
  while (!b.empty() && b.front() == kSeparator && !out.empty()) b.remove_prefix(1);
  out += b;
  return out;
}

bool HasSeparator(std::string_view path) { return path.find(kSeparator) != std::string_view::npos; }

std::string FolderOf(std::string_view path) {
  size_t pos = path.rfind(kSeparator);
  if (pos == std::string_view::npos) return {};
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string_view BaseName(std::string_view path) {
  size_t pos = path.rfind(kSeparator);
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return buf.data();
    if (buf.size() > (1u << 20)) return ".";
    buf.resize(buf.size() * 2);
  }
}

std::string AbsolutePath(std::string_view path) {
  std::string full = (!path.empty() && path.front() == kSeparator) ? std::string(path)
                                                                    : JoinPath(CurrentDirectory(), path);
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    size_t pos = rest.find(kSeparator);
    std::string_view part = rest.substr(0, pos);
    rest = pos == std::string_view::npos ? std::string_view() : rest.substr(pos + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += kSeparator;
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string PipeDirectory() {
  std::string dir = GetEnv("AVCORE_PIPE_DIR");
  if (!dir.empty()) return dir;
  if (geteuid() == 0) return "/run/daviduv";
  std::string base = GetEnv("XDG_RUNTIME_DIR");
  if (base.empty()) base = "/tmp";
  return JoinPath(base, "daviduv-" + std::to_string(geteuid()));
}

std::string AllUsersProfile() {
  std::string dir = GetEnv("ALLUSERSPROFILE");
  if (!dir.empty()) return dir;
  if (geteuid() == 0) return "/var/lib/daviduv";
  std::string base = GetEnv("XDG_STATE_HOME");
  if (base.empty()) base = JoinPath(GetEnv("HOME"), ".local/state");
  return JoinPath(base, "daviduv");
}

}  // namespace platform
