// The engine's request channel: a Unix domain socket of type SOCK_SEQPACKET, which keeps
// message boundaries as a message-mode named pipe does. The socket for pipe NAME is
// <PipeDirectory()>/NAME.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class PipeServer {
 public:
  PipeServer() = default;
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the folder (0750) and the socket (0660). An old socket file left by an
  // earlier run is replaced; the caller holds the single-instance lock, so nobody else
  // serves it. False with a reason in `error` on failure.
  bool Create(const std::string& name, std::string* error);
  int listenFd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Waits for the next client; -1 on failure. The client's identity is filled in.
  int Accept(PeerIdentity* peer);
  // The access rule: the peer runs as our own user, as root, or as a member of the
  // socket's group.
  bool PeerAllowed(const PeerIdentity& peer) const;
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  gid_t group_ = 0;
};

// Reads one message into buf (at most size bytes; the rest of a longer message is
// dropped). Returns the length read, 0 for a closed peer or no message before the
// timeout, -1 on error.
ssize_t ReadMessage(int fd, void* buf, size_t size, int timeoutMs);
// Writes one message; false on failure.
bool WriteMessage(int fd, const void* buf, size_t size);
void CloseConnection(int fd);

enum class ConnectResult { kOk, kNotRunning, kTimeout, kError };
// Connects to pipe NAME, waiting while the engine is busy up to timeoutMs.
ConnectResult ConnectPipe(const std::string& name, int timeoutMs, int* fd, std::string* error);
// Waits for one reply message; -1 on error or timeout (timeoutMs < 0: no limit).
ssize_t ReadReply(int fd, void* buf, size_t size, int timeoutMs);

}  // namespace platform
