// Inflate over arbitrary input; the first byte's low bit selects Deflate64. Every input is
// decoded twice: to a sink, and in place into exactly the room that output took (or, when
// the first byte's second bit is set, one byte less), which must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plugins/xzip/decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  using xzip::DecodeStatus;
  const bool d64 = data[0] & 1;
  // A limit, as the extraction budget would set one.
  plugin::VectorSink sink(1u << 20);
  const xzip::DecodeResult r = xzip::Inflate(data + 1, size - 1, sink, d64);

  const bool less = (data[0] & 2) && !sink.data.empty();
  const size_t room = sink.data.size() - (less ? 1 : 0);
  std::unique_ptr<uint8_t[]> place(new uint8_t[room + xzip::kInflateSlack]);
  xzip::SpanSource src(data + 1, size - 1);
  const xzip::DecodeResult q = xzip::InflateInPlace(src, place.get(), room, d64);
  if (q.produced > room) std::abort();
  if (q.produced && std::memcmp(place.get(), sink.data.data(), size_t(q.produced)) != 0) std::abort();
  if (r.status == DecodeStatus::kOk) {
    if (less ? q.status != DecodeStatus::kStopped : (q.status != DecodeStatus::kOk || q.produced != r.produced))
      std::abort();
  } else if (r.status == DecodeStatus::kStopped) {
    if (q.status != DecodeStatus::kStopped) std::abort();  // more than the room either way
  } else if (!less && q.status != r.status && q.status != DecodeStatus::kStopped) {
    std::abort();  // a broken stream breaks the same way, or first claims more than the room
  }
  return 0;
}
