// Data the engine tests build their inputs from: name tables, gzip streams and the
// industry's harmless test file with the name the sample database gives it.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/database.h"

namespace testing_support {

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const std::string kEicarName = "VIRUS.DOS/EICAR-TEST-FILE";

// A name table holding `texts` in order (without its terminator).
inline std::vector<avcore::NameEntry> NameTable(const std::vector<const char*>& texts) {
  std::vector<avcore::NameEntry> entries;
  for (const char* t : texts) {
    avcore::NameEntry e;
    e.present = 1;
    std::snprintf(e.text, sizeof(e.text), "%s", t);
    entries.push_back(e);
  }
  return entries;
}

// `data` as one gzip member (tests that use it link zlib).
inline std::string Gzip(const std::string& data) {
  z_stream z = {};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace testing_support
