// Output files of the mail and base64 plug-ins: created on the first byte, so a part that
// decodes to nothing leaves no file, and named through the folder's UniqueNames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/xmail/names.h"

namespace mailcodec {

class PartFile : public plugin::ByteSink {
 public:
  PartFile(const std::string& folder, UniqueNames& names, std::string name)
      : folder_(folder), names_(names), name_(std::move(name)) {}
  bool Put(const uint8_t* data, size_t size) override;
  // Closes the file; true when one was written.
  bool Close();

 private:
  const std::string& folder_;
  UniqueNames& names_;
  std::string name_;
  plugin::OutFile file_;
  bool created_ = false, failed_ = false;
};

// A whole input file in memory (left uninitialised before the read: no time spent
// clearing what is overwritten at once).
struct InputText {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Reads a whole input file; false when it cannot be read.
bool ReadInput(const char* path, InputText& out);

// The start of an entry called as (program, input file, output folder): checks the
// arguments and reads the input, printing "cannot open <input>" when it cannot be read.
// False when there is nothing to do.
bool StartEntry(int32_t argc, char** argv, InputText& text);

}  // namespace mailcodec
