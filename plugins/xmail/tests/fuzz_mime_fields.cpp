// Fuzzes the header field readers and the MIME walk from memory: the first line is read
// as a field value, the whole input as a message.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/xmail/fields.h"
#include "plugins/xmail/mime.h"
#include "plugins/xmail/names.h"

namespace {

class Check : public mime::PartHandler {
 public:
  Check(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool OnPart(const mime::Part& p) override {
    // Every part lies inside the input.
    if (p.data < data_ || p.data + p.size > data_ + size_) __builtin_trap();
    if (mailcodec::CleanFileName(p.name).size() > mailcodec::kMaxNameBytes) __builtin_trap();
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view first = text.substr(0, text.find('\n'));
  mime::FieldValue field = mime::ParseFieldValue(first);
  std::string value;
  mime::GetParam(field, "filename", value);
  mime::GetParam(field, "name", value);
  mime::DecodeWords(first);
  Check check(data, size);
  mime::Walk(data, size, check);
  return 0;
}
