#include "platform/mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/paths.h"

namespace platform {

NamedMutex::~NamedMutex() { Release(); }

NamedMutex::Result NamedMutex::Create(const std::string& folder, const std::string& name) {
  Release();
  if (!MakeFolderTree(folder, 0750)) return Result::kFailed;
  std::string path = JoinPath(folder, name + ".lock");
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd_ < 0) return Result::kFailed;
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return Result::kOwned;
  int err = errno;
  close(fd_);
  fd_ = -1;
  return err == EWOULDBLOCK ? Result::kAlreadyExists : Result::kFailed;
}

void NamedMutex::Release() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace platform
