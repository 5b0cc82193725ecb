#include "platform/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"

namespace platform {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string Errno(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool UserInGroup(uid_t uid, gid_t primary, gid_t group) {
  if (primary == group) return true;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(count);
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(count);
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[i] == group) return true;
  return false;
}

}  // namespace

PipeServer::~PipeServer() { Close(); }

bool PipeServer::Create(const std::string& name, std::string* error) {
  std::string dir = PipeDirectory();
  if (!MakeFolderTree(dir, 0750)) {
    if (error) *error = Errno("cannot create folder", dir);
    return false;
  }
  path_ = JoinPath(dir, name);
  sockaddr_un addr;
  if (!FillAddress(path_, addr)) {
    if (error) *error = "socket path too long: " + path_;
    return false;
  }
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    if (error) *error = Errno("cannot create socket", path_);
    return false;
  }
  // Bound under a temporary name and renamed once it listens, so a client never finds
  // a socket that refuses connections. Created with 0660 from the start (no window in
  // which others could connect); the mode is set again in case the umask was stricter.
  std::string temp = path_ + ".new";
  unlink(temp.c_str());
  if (!FillAddress(temp, addr)) {
    if (error) *error = "socket path too long: " + temp;
    close(fd_);
    fd_ = -1;
    return false;
  }
  mode_t old = umask(0117);
  int rc = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old);
  if (rc != 0 || chmod(temp.c_str(), 0660) != 0 || listen(fd_, 0) != 0 ||
      rename(temp.c_str(), path_.c_str()) != 0) {
    if (error) *error = Errno("cannot serve socket", path_);
    unlink(temp.c_str());
    close(fd_);
    fd_ = -1;
    return false;
  }
  struct stat st;
  group_ = stat(path_.c_str(), &st) == 0 ? st.st_gid : getegid();
  return true;
}

int PipeServer::Accept(PeerIdentity* peer) {
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    if (peer) {
      struct ucred cred;
      socklen_t len = sizeof(cred);
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peer->pid = cred.pid;
        peer->uid = cred.uid;
        peer->gid = cred.gid;
      } else {
        // Without credentials the peer cannot pass the access check.
        peer->pid = 0;
        peer->uid = uid_t(-1);
        peer->gid = gid_t(-1);
      }
    }
    return c;
  }
}

bool PipeServer::PeerAllowed(const PeerIdentity& peer) const {
  if (peer.uid == uid_t(-1)) return false;
  if (peer.uid == 0 || peer.uid == geteuid()) return true;
  return UserInGroup(peer.uid, peer.gid, group_);
}

void PipeServer::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }
}

ssize_t ReadMessage(int fd, void* buf, size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? 0 : -1;
    break;
  }
  for (;;) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool WriteMessage(int fd, const void* buf, size_t size) {
  for (;;) {
    ssize_t n = send(fd, buf, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == ssize_t(size);
  }
}

void CloseConnection(int fd) {
  if (fd >= 0) close(fd);
}

ConnectResult ConnectPipe(const std::string& name, int timeoutMs, int* fdOut, std::string* error) {
  std::string path = JoinPath(PipeDirectory(), name);
  sockaddr_un addr;
  if (!FillAddress(path, addr)) {
    if (error) *error = "socket path too long: " + path;
    return ConnectResult::kError;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (error) *error = Errno("cannot create socket for", path);
      return ConnectResult::kError;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      *fdOut = fd;
      return ConnectResult::kOk;
    }
    int err = errno;
    close(fd);
    if (err == ENOENT || err == ECONNREFUSED) {
      if (error) *error = "the engine is not running (no socket at " + path + ")";
      return ConnectResult::kNotRunning;
    }
    if (err != EAGAIN && err != EINTR) {
      errno = err;
      if (error) *error = Errno("cannot connect to", path);
      return ConnectResult::kError;
    }
    // The engine is busy and its queue is full: wait as a pipe client waits for a
    // free instance.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = "the engine stayed busy for " + std::to_string(timeoutMs) + " ms";
      return ConnectResult::kTimeout;
    }
    SleepMs(5);
  }
}

ssize_t ReadReply(int fd, void* buf, size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    break;
  }
  for (;;) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace platform
