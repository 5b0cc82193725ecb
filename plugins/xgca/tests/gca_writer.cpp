#include "plugins/xgca/tests/gca_writer.h"

#include <cstring>

#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/xgca/gca_cipher.h"

namespace gcatest {
namespace {

void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void Put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void Append(std::vector<uint8_t>& v, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  v.insert(v.end(), b, b + n);
}

bool IsFolder(const WriterEntry& e) { return e.attributes & gca::kAttributeFolder; }

void Encrypt(const std::string& key, uint8_t* data, size_t size) {
  gca::GcaCipher cipher;
  cipher.SetKey(key);
  cipher.Apply(data, size);
}

}  // namespace

std::vector<uint8_t> WriteGca(const std::vector<WriterEntry>& entries, const WriterOptions& o) {
  const bool v3 = o.version == Version::k3;
  const bool solid = o.version == Version::k1 || (v3 && o.solid);
  const bool wrapped = o.wrapped || v3;

  // Entry data, in the order the reader consumes it.
  LzpEncoder lzp(o.carryLzp);
  std::vector<uint8_t> data;
  std::vector<uint64_t> stored(entries.size(), 0);
  if (solid) {
    std::string all;
    size_t firstFile = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (IsFolder(entries[i])) continue;
      all += entries[i].data;
      if (firstFile == entries.size()) firstFile = i;
    }
    BlockOptions block = o.block;
    if (!o.blockCoded) block.kind = BlockKind::kStored;
    data = EncodeBlocks(reinterpret_cast<const uint8_t*>(all.data()), all.size(), block, lzp,
                        o.blockSize);
    if (o.dataEncrypted) Encrypt(o.password, data.data(), data.size());
    if (firstFile < entries.size()) stored[firstFile] = data.size();
  } else {
    for (size_t i = 0; i < entries.size(); ++i) {
      const WriterEntry& e = entries[i];
      if (IsFolder(e)) continue;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(e.data.data());
      std::vector<uint8_t> payload =
          o.blockCoded ? EncodeBlocks(p, e.data.size(), o.block, lzp, o.blockSize)
                       : std::vector<uint8_t>(p, p + e.data.size());
      if (o.dataEncrypted) Encrypt(o.password + e.name, payload.data(), payload.size());
      stored[i] = payload.size();
      data.insert(data.end(), payload.begin(), payload.end());
    }
  }

  // Records and names.
  size_t lastFile = entries.size();
  for (size_t i = 0; i < entries.size(); ++i)
    if (!IsFolder(entries[i])) lastFile = i;
  std::vector<uint8_t> body, names;
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriterEntry& e = entries[i];
    uint32_t crc = e.crc ? *e.crc : plugin::Crc32(0, e.data.data(), e.data.size());
    uint64_t unpacked = IsFolder(e) ? 0 : e.data.size();
    if (v3) {
      Put32(body, crc);
      Put32(body, e.attributes);
      Put64(body, e.time);
      Put64(body, unpacked);
      Put64(body, stored[i]);
      Put16(names, uint16_t(e.name.size()));
    } else {
      uint32_t flags = 0;
      if (!IsFolder(e) && (!o.flagsOnLastEntryOnly || i == lastFile))
        flags = (o.blockCoded ? 1 : 0) | (o.dataCrc ? 2 : 0) | (o.dataEncrypted ? 4 : 0);
      Put32(body, flags);
      Put32(body, crc);
      Put32(body, 0);
      Put32(body, uint32_t(stored[i]));
      Put32(body, uint32_t(unpacked));
      Put32(body, e.attributes);
      Put64(body, e.time);
      bool wide = e.longName || e.name.size() > 255 ||
                  (!e.name.empty() && uint8_t(e.name[0]) < 0x20) || e.name.size() == 0;
      if (wide) Put16(names, uint16_t(e.name.size()));
      else names.push_back(uint8_t(e.name.size()));
    }
    Append(names, e.name.data(), e.name.size());
  }
  Append(body, names.data(), names.size());
  const int64_t count = o.countOverride ? *o.countOverride : int64_t(entries.size());

  std::vector<uint8_t> directory;
  if (v3) {
    std::vector<uint8_t> table;
    if (o.tableCompressed) {
      LzpEncoder own;
      std::vector<uint8_t> blocks = EncodeBlocks(body.data(), body.size(), o.block, own, o.blockSize);
      Put32(table, uint32_t(body.size()));
      Put32(table, 0);
      Append(table, blocks.data(), blocks.size());
    } else {
      table = body;
    }
    uint32_t flags = (o.tableCompressed ? 1 : 0) | (o.tableEncrypted ? 2 : 0) |
                     (o.blockCoded ? 0x10 : 0) | (o.dataEncrypted ? 0x20 : 0) | (solid ? 0x100 : 0);
    const char* sig = o.signature.empty() ? "GCA3" : o.signature.c_str();
    Append(directory, sig, 4);
    Put32(directory, flags);
    Put64(directory, o.directorySizeOverride ? *o.directorySizeOverride : 32 + table.size());
    Put32(directory, o.checkWord);
    Put32(directory, 0);
    Put32(directory, uint32_t(count));
    Put32(directory, 0);
    Append(directory, table.data(), table.size());
    uint32_t crc = plugin::Crc32(0, directory.data(), directory.size());
    plugin::Store32le(directory.data() + 20, o.badDirectoryCrc ? ~crc : crc);
    if (o.tableEncrypted)
      Encrypt(o.directoryPassword + gca::kGcaDirectorySuffix, directory.data() + 16,
              directory.size() - 16);
  } else {
    std::vector<uint8_t> table;
    if (o.tableCompressed) {
      LzpEncoder own;
      Put32(table, uint32_t(body.size()));
      std::vector<uint8_t> blocks = EncodeBlocks(body.data(), body.size(), o.block, own, o.blockSize);
      Append(table, blocks.data(), blocks.size());
    } else {
      table = body;
    }
    if (o.tableEncrypted) {
      Put32(table, o.checkWord);
      Put32(table, 0);  // CRC slot
    } else if (o.tableCrc) {
      Put32(table, 0);
    }
    uint32_t flags = (o.tableCompressed ? 1 : 0) | (o.tableCrc ? 2 : 0) | (o.tableEncrypted ? 4 : 0);
    const char* sig = !o.signature.empty() ? o.signature.c_str() : solid ? "GCA1" : "GCA0";
    Append(directory, sig, 4);
    Put32(directory, flags);
    Put32(directory, uint32_t(count));
    Put32(directory, o.headerSizeOverride ? *o.headerSizeOverride : uint32_t(16 + table.size()));
    if (o.tableCrc) {
      uint32_t crc = plugin::Crc32(plugin::Crc32(0, directory.data(), 16), table.data(), table.size() - 4);
      plugin::Store32le(table.data() + table.size() - 4, o.badDirectoryCrc ? ~crc : crc);
    }
    if (o.tableEncrypted)
      Encrypt(o.directoryPassword + gca::kGcaDirectorySuffix, table.data(), table.size());
    Append(directory, table.data(), table.size());
  }

  std::vector<uint8_t> out;
  if (wrapped) {
    Append(out, "GCAX", 4);
    Put32(out, o.wrapperField);
    Put64(out, 16 + data.size());
    Append(out, data.data(), data.size());
    Append(out, directory.data(), directory.size());
  } else {
    Append(out, directory.data(), directory.size());
    Append(out, data.data(), data.size());
  }
  return out;
}

}  // namespace gcatest
