// A named, process-wide mutex: an exclusive, non-blocking flock on <folder>/NAME.lock,
// held for the life of the object (or the process).
#pragma once

#include <string>

namespace platform {

class NamedMutex {
 public:
  enum class Result { kOwned, kAlreadyExists, kFailed };

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the folder when needed (0750) and takes the lock.
  Result Create(const std::string& folder, const std::string& name);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace platform
