// Byte streams the GCA reader works on: the archive file, in-memory ranges (compressed
// directories), and a decrypting view over either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace gca {

class GcaCipher;

// The reader's one error type. Code 5: the archive ended early or a block is corrupt;
// code 6: an output file could not be written.
class GflException : public std::exception {
 public:
  explicit GflException(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override;

 private:
  int code_;
};

inline constexpr int kGflCorrupt = 5;
inline constexpr int kGflWrite = 6;

class GcaStream {
 public:
  virtual ~GcaStream() = default;
  // Reads up to `size` bytes; returns how many were read (fewer only at the end).
  virtual size_t Read(uint8_t* dst, size_t size) = 0;
  virtual bool Seek(uint64_t offset) = 0;
  virtual uint64_t Size() const = 0;

  // Reads exactly `size` bytes or throws code 5.
  void ReadExact(uint8_t* dst, size_t size) {
    if (Read(dst, size) != size) throw GflException(kGflCorrupt);
  }
};

class GcaMemoryStream : public GcaStream {
 public:
  GcaMemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(uint8_t* dst, size_t size) override;
  bool Seek(uint64_t offset) override;
  uint64_t Size() const override { return size_; }
  // Where the next read starts: the bytes used so far when nothing seeks.
  size_t Position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The archive file, opened read-only.
class GcaFileStream : public GcaStream {
 public:
  GcaFileStream() = default;
  ~GcaFileStream() override;
  GcaFileStream(const GcaFileStream&) = delete;
  GcaFileStream& operator=(const GcaFileStream&) = delete;

  bool Open(const std::string& path);
  void Close();
  bool isOpen() const { return fd_ >= 0; }
  size_t Read(uint8_t* dst, size_t size) override;
  bool Seek(uint64_t offset) override;
  uint64_t Size() const override { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Passes reads through, XORing them with the cipher's keystream when one is set.
class GcaCipherStream : public GcaStream {
 public:
  explicit GcaCipherStream(GcaStream& inner, GcaCipher* cipher = nullptr)
      : inner_(inner), cipher_(cipher) {}
  void SetCipher(GcaCipher* cipher) { cipher_ = cipher; }
  size_t Read(uint8_t* dst, size_t size) override;
  bool Seek(uint64_t offset) override { return inner_.Seek(offset); }
  uint64_t Size() const override { return inner_.Size(); }

 private:
  GcaStream& inner_;
  GcaCipher* cipher_;
};

}  // namespace gca
