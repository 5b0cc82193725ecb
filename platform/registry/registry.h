// The machine registry on POSIX systems: a hive of keys and typed values kept in one
// SQLite database. Key paths are relative to HKEY_LOCAL_MACHINE, components separated by
// backslashes; key and value names are case-insensitive (ASCII) and case-preserving;
// sub-keys and values enumerate in name order with letter case ignored. Values keep
// their type number and their exact bytes.
//
// Several processes may use one hive at once (the mail services read while the console
// writes): the database runs in WAL mode, every change is one transaction, and a
// process killed in the middle of a change leaves the old or the new state.
//
// One Hive object belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::registry {

// Value types, numbered as the registry numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;

// Limits of the registry itself.
inline constexpr size_t kMaxKeyNameLength = 255;     // one key path component
inline constexpr size_t kMaxKeyDepth = 512;          // components of a key path
inline constexpr size_t kMaxValueNameLength = 16383;

// Where the classes root ("HKEY_CLASSES_ROOT\\...") lives inside the machine hive.
inline constexpr std::string_view kClassesRoot = "SOFTWARE\\Classes";

struct Value {
  std::string name;  // as first written
  uint32_t type = kRegNone;
  std::string data;  // the exact bytes
};

enum class Status {
  kOk,
  kNotFound,     // the key or value does not exist
  kInvalidPath,  // a key path or value name the registry cannot hold
  kBusy,         // another process held the hive for longer than the busy timeout
  kCorrupt,      // the file is damaged or is not a hive; it is left untouched
  kError,        // any other failure (disk full, read-only file, value too large...)
};

// $MAILCONSOLE_REGISTRY; else /var/lib/mailconsole/registry.db for root, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/mailconsole/registry.db.
std::string DefaultHivePath();

// Checks a key path and brings it to the form the hive stores: leading and trailing
// backslashes dropped, a "HKEY_CLASSES_ROOT\\" prefix replaced by kClassesRoot. An empty
// result is the root. False (with a reason in `why`) for an empty component, "." or
// "..", a NUL byte, a component longer than kMaxKeyNameLength or more than kMaxKeyDepth
// components.
bool NormalizeKeyPath(std::string_view path, std::string& out, std::string* why = nullptr);

// The registry's case folding: ASCII letters upper-cased, every other byte kept.
std::string FoldName(std::string_view name);

// 32-bit little-endian DWORD bytes and back (false unless exactly four bytes).
std::string DwordBytes(uint32_t value);
bool DwordFromBytes(std::string_view bytes, uint32_t& value);

class Hive {
 public:
  Hive();
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  // Opens the hive, creating the file (mode 0600) and its folder (0700) on first use.
  // An existing file that is not a hive is refused with kCorrupt and left as it is.
  Status Open(const std::string& path);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  const std::string& Path() const { return path_; }
  // What the last failing call did wrong, on which hive; never holds value data.
  const std::string& LastError() const { return error_; }
  // How long a write waits for another process's transaction (default 5000 ms).
  void SetBusyTimeoutMs(int ms);

  Status KeyExists(std::string_view key);
  // The key as stored (each component spelled as when it was created).
  Status KeyPath(std::string_view key, std::string& stored);
  // Creates the key and every missing parent; kOk when it exists afterwards.
  Status CreateKey(std::string_view key);
  // Deletes the key with its values and every sub-key below it.
  Status DeleteKey(std::string_view key);
  // Names of the direct sub-keys, in name order.
  Status EnumSubkeys(std::string_view key, std::vector<std::string>& names);
  // Every value of the key, in name order.
  Status EnumValues(std::string_view key, std::vector<Value>& values);

  Status GetValue(std::string_view key, std::string_view name, Value& value);
  // Sets a value of an existing key (kNotFound when the key is missing). A value that
  // exists keeps the spelling of its name.
  Status SetValue(std::string_view key, std::string_view name, uint32_t type,
                  std::string_view data);
  Status DeleteValue(std::string_view key, std::string_view name);

  // Groups changes into one atomic step: other processes see all of them or none.
  // Changes made while a Transaction is open join it; destroying it without Commit()
  // undoes them.
  class Transaction {
   public:
    explicit Transaction(Hive& hive);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Status status() const { return status_; }
    Status Commit();

   private:
    Hive& hive_;
    Status status_;
    bool open_ = false;
  };

 private:
  struct Statements;
  Status Fail(Status status, std::string message);
  Status SqlFail(const char* what);
  Status Prepare(int id, sqlite3_stmt*& stmt);
  Status Begin();
  Status End(Status status);
  Status Exec(const char* sql, const char* what);
  Status CheckSchema();
  Status PathArgument(std::string_view key, std::string& folded, std::string& normal);
  Status NameArgument(std::string_view name);
  Status FindKey(const std::string& folded, std::string* stored);
  // A key that must exist: its folded path, and its stored spelling when asked.
  Status ExistingKey(std::string_view key, std::string& folded, std::string* stored);
  // Runs listing statement `id` on an existing key and calls `row` for each row; `what`
  // names the listing in the error.
  Status ListRows(std::string_view key, int id, const char* what,
                  const std::function<void(sqlite3_stmt*)>& row);

  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> stmts_;
  std::string path_;
  std::string error_;
  int busyTimeoutMs_ = 5000;
  bool inTransaction_ = false;
};

}  // namespace platform::registry
