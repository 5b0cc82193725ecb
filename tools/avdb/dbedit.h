// The database folder as avdb edits it: record lines per slot, the name tables and
// the stamp files that tell a running engine to reload.
#pragma once

#include <string>
#include <vector>

#include "engine/database.h"

namespace avdb {

enum class Part { kSignatures = 0, kDiff = 1, kWhite = 2 };

// One slot file: its record lines as text (each ending with "\n").
struct SlotText {
  std::string body;
  bool present = false;  // the file exists
  bool dirty = false;
};

class Database {
 public:
  explicit Database(std::string folder) : folder_(std::move(folder)) {}
  const std::string& folder() const { return folder_; }

  // Takes the folder's lock and reads every table. False (with a message) when a folder
  // holds ".db" files whose names avdb does not write, since they would shift the slots.
  bool Open(std::string& error);

  // The engine's reading of the current name tables.
  const avcore::NameDatabase& names() const { return names_; }
  const std::vector<std::string>& nameEntries(int which) const { return nameEntries_[which]; }

  // Turns a name as an administrator writes it ("Virus.Win32.Foo" or the detection-name
  // form "Virus.Win32/Foo") into a record's name source; categories and platforms that
  // the tables lack are added to them (and reported in `note`).
  bool NameSource(const std::string& given, std::string& source, std::string& note,
                  std::string& error);
  // The detection name the engine gives a record with this name source.
  std::string DetectionNameOf(const std::string& source) const;

  // Appends one record line (without line end) to a slot.
  void AddLine(Part part, int slot, const std::string& line);
  const SlotText& slot(Part part, int i) const { return tables_[int(part)][i]; }

  // Writes every changed table (creating the missing slot files), then the stamp file
  // of each changed part, so that a running engine reloads once everything is in place.
  // A new database gets every slot file and the default name tables.
  bool Save(std::string& error);

 private:
  bool ReadSlots(Part part, std::string& error);
  bool ReadNames(std::string& error);
  void RebuildNames();
  bool WriteSlots(Part part, std::string& error);
  bool WriteNames(std::string& error);

  std::string folder_;
  int lockFd_ = -1;
  SlotText tables_[3][avcore::kSlotCount];
  std::vector<std::string> nameEntries_[2];
  std::string nameFiles_[2];
  bool namesDirty_ = false;
  struct PendingStamp {
    std::string path, name;
    long records;
    std::string md5;
  };
  std::vector<PendingStamp> pendingStamps_;
  avcore::NameDatabase names_;
};

// Folder of each part, and its stamp file.
std::string PartFolder(const std::string& database, Part part);
std::string PartStamp(const std::string& database, Part part);
std::string NamesFolder(const std::string& database);

// A record line: the seven columns and the TAB that closes the name.
std::string RecordLine(int sections, int size, int offset, int length, const std::string& md5Hex,
                       const std::string& nameSource);

// Parses a decimal int32 (the whole text); false otherwise.
bool ParseInt(const std::string& text, int& out);
// True for exactly 32 hexadecimal digits.
bool IsDigestHex(const std::string& text);

// Writes a stamp file whose date-time is later than the one it replaces.
bool WriteStamp(const std::string& path, const std::string& name, long records,
                const std::string& md5Hex, std::string& error);

}  // namespace avdb
