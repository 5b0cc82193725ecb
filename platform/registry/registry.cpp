#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/fs.h"
#include "platform/paths.h"

namespace platform::registry {

namespace {

// Marks the database as a hive, so another program's database is never taken for one.
constexpr int kApplicationId = 0x4D435247;  // "MCRG"
constexpr int kSchemaVersion = 1;

// Keys and values are addressed by their folded path (upper-cased), which makes the
// unique indexes case-insensitive; the spelling of first creation is kept beside it.
// All texts are BLOBs, so they keep every byte and compare byte-wise.
constexpr const char* kSchema =
    "CREATE TABLE keys("
    "  fold BLOB PRIMARY KEY,"
    "  path BLOB NOT NULL,"
    "  parent BLOB NOT NULL);"
    "CREATE INDEX keys_by_parent ON keys(parent, fold);"
    "CREATE TABLE vals("
    "  key BLOB NOT NULL,"
    "  fold BLOB NOT NULL,"
    "  name BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, fold));";

enum StmtId {
  kFindKey,
  kInsertKey,
  kListSubkeys,
  kListValues,
  kGetValue,
  kUpsertValue,
  kDeleteValue,
  kDeleteKeys,
  kDeleteKeyValues,
  kStmtCount
};

constexpr const char* kSql[kStmtCount] = {
    "SELECT path FROM keys WHERE fold=?1",
    "INSERT INTO keys(fold, path, parent) VALUES(?1, ?2, ?3)",
    "SELECT path FROM keys WHERE parent=?1 ORDER BY fold",
    "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY fold",
    "SELECT name, type, data FROM vals WHERE key=?1 AND fold=?2",
    ("INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
     "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data"),
    "DELETE FROM vals WHERE key=?1 AND fold=?2",
    // A key and everything below it: its folded path, and every path that starts with
    // it and a backslash (']' is the byte after '\\').
    "DELETE FROM keys WHERE fold=?1 OR (fold>=?2 AND fold<?3)",
    "DELETE FROM vals WHERE key=?1 OR (key>=?2 AND key<?3)",
};

void BindBytes(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  // A null pointer would bind SQL NULL; an empty value must stay a zero-length blob.
  sqlite3_bind_blob64(stmt, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                      SQLITE_TRANSIENT);
}

std::string ColumnBytes(sqlite3_stmt* stmt, int column) {
  const void* p = sqlite3_column_blob(stmt, column);
  int n = sqlite3_column_bytes(stmt, column);
  return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}

// Resets a statement when the call that used it returns.
struct StmtUse {
  sqlite3_stmt* stmt;
  ~StmtUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

std::string LastComponent(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

struct Hive::Statements {
  sqlite3_stmt* stmt[kStmtCount] = {};
  ~Statements() {
    for (sqlite3_stmt* s : stmt) sqlite3_finalize(s);
  }
};

std::string DefaultHivePath() {
  std::string path = GetEnv("MAILCONSOLE_REGISTRY");
  if (!path.empty()) return path;
  if (geteuid() == 0) return "/var/lib/mailconsole/registry.db";
  std::string base = GetEnv("XDG_STATE_HOME");
  if (base.empty()) base = JoinPath(GetEnv("HOME"), ".local/state");
  return JoinPath(JoinPath(base, "mailconsole"), "registry.db");
}

std::string FoldName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string DwordBytes(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char((value >> (8 * i)) & 0xFF);
  return out;
}

bool DwordFromBytes(std::string_view bytes, uint32_t& value) {
  if (bytes.size() != 4) return false;
  value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(bytes[size_t(i)]);
  return true;
}

bool NormalizeKeyPath(std::string_view path, std::string& out, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  out.clear();
  constexpr std::string_view kClassesPrefix = "HKEY_CLASSES_ROOT";
  // A leading separator changes nothing: \HKEY_CLASSES_ROOT is HKEY_CLASSES_ROOT.
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  if (path.size() >= kClassesPrefix.size() &&
      FoldName(path.substr(0, kClassesPrefix.size())) == kClassesPrefix &&
      (path.size() == kClassesPrefix.size() || path[kClassesPrefix.size()] == '\\')) {
    out = kClassesRoot;
    path.remove_prefix(kClassesPrefix.size());
  }
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.find('\0') != std::string_view::npos) return fail("a key name holds a NUL byte");
  size_t depth = out.empty() ? 0 : 2;
  while (!path.empty()) {
    size_t cut = path.find('\\');
    std::string_view part = path.substr(0, cut);
    if (part.empty()) return fail("the key path has an empty component");
    if (part == "." || part == "..") return fail("the key path has a \".\" or \"..\" component");
    if (part.size() > kMaxKeyNameLength) return fail("a key name is longer than 255 bytes");
    if (++depth > kMaxKeyDepth) return fail("the key path is deeper than 512 levels");
    if (!out.empty()) out += '\\';
    out += part;
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
  }
  return true;
}

Hive::Hive() = default;
Hive::~Hive() { Close(); }

void Hive::Close() {
  stmts_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  inTransaction_ = false;
}

Status Hive::Fail(Status status, std::string message) {
  error_ = "registry hive " + path_ + ": " + message;
  return status;
}

Status Hive::SqlFail(const char* what) {
  int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_ERROR;
  std::string detail = db_ ? sqlite3_errmsg(db_) : "not open";
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Fail(Status::kBusy, std::string(what) + ": locked by another process (waited " +
                                     std::to_string(busyTimeoutMs_) + " ms)");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Fail(Status::kCorrupt, std::string(what) + ": the file is damaged or not a database (" +
                                        detail + "); it is left unchanged");
    case SQLITE_TOOBIG:
      return Fail(Status::kError, std::string(what) + ": the value is too large");
    default:
      return Fail(Status::kError, std::string(what) + ": " + detail);
  }
}

Status Hive::Exec(const char* sql, const char* what) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SqlFail(what);
  return Status::kOk;
}

void Hive::SetBusyTimeoutMs(int ms) {
  busyTimeoutMs_ = ms;
  if (db_) sqlite3_busy_timeout(db_, ms);
}

Status Hive::Open(const std::string& path) {
  Close();
  error_.clear();
  path_ = path;
  if (path.empty()) return Fail(Status::kError, "no path given");
  // The hive holds the services' passwords: only its owner may read it.
  std::string folder = FolderOf(path);
  if (!folder.empty() && !IsFolder(folder) && !MakeFolderTree(folder, 0700))
    return Fail(Status::kError, "cannot create its folder: " + std::string(strerror(errno)));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
  else if (errno != EEXIST)
    return Fail(Status::kError, "cannot create it: " + std::string(strerror(errno)));

  // Read-write where the file allows it, else read-only (SQLite decides).
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    Status st = SqlFail("cannot open it");
    Close();
    return st;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
  Status st = CheckSchema();
  if (st != Status::kOk) {
    Close();  // keeps error_
    return st;
  }
  stmts_ = std::make_unique<Statements>();
  return Status::kOk;
}

Status Hive::CheckSchema() {
  auto queryInt = [&](const char* sql, int& value) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    int rc = sqlite3_step(stmt);
    value = rc == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW;
  };
  int appId = 0, tables = 0, version = 0;
  if (!queryInt("PRAGMA application_id", appId) ||
      !queryInt("SELECT count(*) FROM sqlite_schema", tables))
    return SqlFail("cannot read it");
  if (appId == 0 && tables == 0 && !sqlite3_db_readonly(db_, "main")) {
    if (Status st = Exec("BEGIN IMMEDIATE", "cannot set it up"); st != Status::kOk) return st;
    // Another process may have set it up while this one waited.
    if (!queryInt("PRAGMA application_id", appId)) {
      Exec("ROLLBACK", "cannot set it up");
      return SqlFail("cannot read it");
    }
    if (appId == 0) {
      std::string sql = std::string(kSchema) + "PRAGMA application_id=" +
                        std::to_string(kApplicationId) +
                        ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        Status st = SqlFail("cannot set it up");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return st;
      }
    }
    if (Status st = Exec("COMMIT", "cannot set it up"); st != Status::kOk) return st;
    if (!queryInt("PRAGMA application_id", appId)) return SqlFail("cannot read it");
  }
  if (appId != kApplicationId)
    return Fail(Status::kCorrupt, "the file is a database but not a registry hive; it is left unchanged");
  if (!queryInt("PRAGMA user_version", version)) return SqlFail("cannot read it");
  if (version > kSchemaVersion)
    return Fail(Status::kError, "it was written by a newer version of this program");
  if (!sqlite3_db_readonly(db_, "main")) {
    // WAL lets the services read while the console writes; NORMAL still keeps every
    // commit whole when a process dies (only a power loss may lose the last ones).
    if (Status st = Exec("PRAGMA journal_mode=WAL", "cannot switch to WAL mode"); st != Status::kOk)
      return st;
    if (Status st = Exec("PRAGMA synchronous=NORMAL", "cannot set it up"); st != Status::kOk)
      return st;
  }
  return Status::kOk;
}

Status Hive::Prepare(int id, sqlite3_stmt*& stmt) {
  if (!db_) return Fail(Status::kError, "not open");
  stmt = stmts_->stmt[id];
  if (stmt) return Status::kOk;
  if (sqlite3_prepare_v3(db_, kSql[id], -1, SQLITE_PREPARE_PERSISTENT, &stmts_->stmt[id],
                         nullptr) != SQLITE_OK)
    return SqlFail("cannot prepare a query");
  stmt = stmts_->stmt[id];
  return Status::kOk;
}

Status Hive::Begin() {
  if (inTransaction_) return Status::kOk;
  if (!db_) return Fail(Status::kError, "not open");
  return Exec("BEGIN IMMEDIATE", "cannot start a change");
}

Status Hive::End(Status status) {
  if (inTransaction_) return status;
  if (status == Status::kOk) {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return Status::kOk;
    status = SqlFail("cannot commit a change");
  }
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

Status Hive::PathArgument(std::string_view key, std::string& folded, std::string& normal) {
  std::string why;
  if (!NormalizeKeyPath(key, normal, &why)) return Fail(Status::kInvalidPath, why);
  folded = FoldName(normal);
  return Status::kOk;
}

Status Hive::NameArgument(std::string_view name) {
  if (name.size() > kMaxValueNameLength)
    return Fail(Status::kInvalidPath, "a value name is longer than 16383 bytes");
  return Status::kOk;
}

Status Hive::FindKey(const std::string& folded, std::string* stored) {
  if (folded.empty()) {
    if (stored) stored->clear();
    return Status::kOk;
  }
  sqlite3_stmt* stmt;
  if (Status st = Prepare(kFindKey, stmt); st != Status::kOk) return st;
  StmtUse use{stmt};
  BindBytes(stmt, 1, folded);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    if (stored) *stored = ColumnBytes(stmt, 0);
    return Status::kOk;
  }
  if (rc == SQLITE_DONE) return Status::kNotFound;
  return SqlFail("cannot read a key");
}

Status Hive::ExistingKey(std::string_view key, std::string& folded, std::string* stored) {
  std::string normal;
  if (Status st = PathArgument(key, folded, normal); st != Status::kOk) return st;
  Status st = FindKey(folded, stored);
  if (st == Status::kNotFound) Fail(st, "no key " + normal);
  return st;
}

Status Hive::KeyExists(std::string_view key) {
  std::string folded;
  return ExistingKey(key, folded, nullptr);
}

Status Hive::KeyPath(std::string_view key, std::string& stored) {
  std::string folded;
  return ExistingKey(key, folded, &stored);
}

Status Hive::CreateKey(std::string_view key) {
  std::string folded, normal;
  if (Status st = PathArgument(key, folded, normal); st != Status::kOk) return st;
  if (folded.empty()) return Status::kOk;
  if (FindKey(folded, nullptr) == Status::kOk) return Status::kOk;
  if (Status st = Begin(); st != Status::kOk) return st;
  Status st = Status::kOk;
  // Walk down from the top; existing keys lend their spelling to the new ones below.
  std::string storedPath, foldedPath;
  size_t pos = 0;
  while (st == Status::kOk && pos <= normal.size()) {
    size_t cut = normal.find('\\', pos);
    if (cut == std::string::npos) cut = normal.size();
    std::string part = normal.substr(pos, cut - pos);
    std::string parentFold = foldedPath;
    foldedPath = folded.substr(0, cut);
    std::string existing;
    st = FindKey(foldedPath, &existing);
    if (st == Status::kOk) {
      storedPath = existing;
    } else if (st == Status::kNotFound) {
      storedPath = storedPath.empty() ? part : storedPath + "\\" + part;
      sqlite3_stmt* stmt;
      st = Prepare(kInsertKey, stmt);
      if (st == Status::kOk) {
        StmtUse use{stmt};
        BindBytes(stmt, 1, foldedPath);
        BindBytes(stmt, 2, storedPath);
        BindBytes(stmt, 3, parentFold);
        if (sqlite3_step(stmt) != SQLITE_DONE) st = SqlFail("cannot create a key");
      }
    }
    pos = cut + 1;
  }
  return End(st);
}

Status Hive::DeleteKey(std::string_view key) {
  std::string folded, normal;
  if (Status st = PathArgument(key, folded, normal); st != Status::kOk) return st;
  if (folded.empty()) return Fail(Status::kInvalidPath, "the root key cannot be deleted");
  if (Status st = Begin(); st != Status::kOk) return st;
  Status st = FindKey(folded, nullptr);
  if (st == Status::kNotFound) Fail(st, "no key " + normal);
  for (int id : {kDeleteKeyValues, kDeleteKeys}) {
    if (st != Status::kOk) break;
    sqlite3_stmt* stmt;
    st = Prepare(id, stmt);
    if (st != Status::kOk) break;
    StmtUse use{stmt};
    BindBytes(stmt, 1, folded);
    BindBytes(stmt, 2, folded + "\\");
    BindBytes(stmt, 3, folded + "]");
    if (sqlite3_step(stmt) != SQLITE_DONE) st = SqlFail("cannot delete a key");
  }
  return End(st);
}

Status Hive::ListRows(std::string_view key, int id, const char* what,
                      const std::function<void(sqlite3_stmt*)>& row) {
  std::string folded;
  if (Status st = ExistingKey(key, folded, nullptr); st != Status::kOk) return st;
  sqlite3_stmt* stmt;
  if (Status st = Prepare(id, stmt); st != Status::kOk) return st;
  StmtUse use{stmt};
  BindBytes(stmt, 1, folded);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  return rc == SQLITE_DONE ? Status::kOk : SqlFail(what);
}

Status Hive::EnumSubkeys(std::string_view key, std::vector<std::string>& names) {
  names.clear();
  Status st = ListRows(key, kListSubkeys, "cannot list sub-keys", [&](sqlite3_stmt* stmt) {
    names.push_back(LastComponent(ColumnBytes(stmt, 0)));
  });
  if (st != Status::kOk) names.clear();
  return st;
}

Status Hive::EnumValues(std::string_view key, std::vector<Value>& values) {
  values.clear();
  Status st = ListRows(key, kListValues, "cannot list values", [&](sqlite3_stmt* stmt) {
    values.push_back({ColumnBytes(stmt, 0), uint32_t(sqlite3_column_int64(stmt, 1)), ColumnBytes(stmt, 2)});
  });
  if (st != Status::kOk) values.clear();
  return st;
}

Status Hive::GetValue(std::string_view key, std::string_view name, Value& value) {
  std::string folded, normal;
  if (Status st = PathArgument(key, folded, normal); st != Status::kOk) return st;
  if (Status st = NameArgument(name); st != Status::kOk) return st;
  sqlite3_stmt* stmt;
  if (Status st = Prepare(kGetValue, stmt); st != Status::kOk) return st;
  StmtUse use{stmt};
  BindBytes(stmt, 1, folded);
  BindBytes(stmt, 2, FoldName(name));
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    value = {ColumnBytes(stmt, 0), uint32_t(sqlite3_column_int64(stmt, 1)), ColumnBytes(stmt, 2)};
    return Status::kOk;
  }
  if (rc == SQLITE_DONE) return Fail(Status::kNotFound, "no value " + std::string(name) + " in " + normal);
  return SqlFail("cannot read a value");
}

Status Hive::SetValue(std::string_view key, std::string_view name, uint32_t type,
                      std::string_view data) {
  std::string folded, normal;
  if (Status st = PathArgument(key, folded, normal); st != Status::kOk) return st;
  if (Status st = NameArgument(name); st != Status::kOk) return st;
  if (folded.empty()) return Fail(Status::kInvalidPath, "the root key holds no values");
  if (Status st = Begin(); st != Status::kOk) return st;
  Status st = FindKey(folded, nullptr);
  if (st == Status::kNotFound) Fail(st, "no key " + normal);
  sqlite3_stmt* stmt;
  if (st == Status::kOk) st = Prepare(kUpsertValue, stmt);
  if (st == Status::kOk) {
    StmtUse use{stmt};
    BindBytes(stmt, 1, folded);
    BindBytes(stmt, 2, FoldName(name));
    BindBytes(stmt, 3, name);
    sqlite3_bind_int64(stmt, 4, type);
    BindBytes(stmt, 5, data);
    if (sqlite3_step(stmt) != SQLITE_DONE) st = SqlFail("cannot write a value");
  }
  return End(st);
}

Status Hive::DeleteValue(std::string_view key, std::string_view name) {
  std::string folded, normal;
  if (Status st = PathArgument(key, folded, normal); st != Status::kOk) return st;
  if (Status st = NameArgument(name); st != Status::kOk) return st;
  sqlite3_stmt* stmt;
  if (Status st = Prepare(kDeleteValue, stmt); st != Status::kOk) return st;
  if (Status st = Begin(); st != Status::kOk) return st;
  Status st = Status::kOk;
  {
    StmtUse use{stmt};
    BindBytes(stmt, 1, folded);
    BindBytes(stmt, 2, FoldName(name));
    if (sqlite3_step(stmt) != SQLITE_DONE)
      st = SqlFail("cannot delete a value");
    else if (sqlite3_changes(db_) == 0)
      st = Fail(Status::kNotFound, "no value " + std::string(name) + " in " + normal);
  }
  return End(st);
}

Hive::Transaction::Transaction(Hive& hive) : hive_(hive) {
  status_ = hive_.inTransaction_ ? hive_.Fail(Status::kError, "a change is already open")
                                 : hive_.Begin();
  open_ = status_ == Status::kOk;
  if (open_) hive_.inTransaction_ = true;
}

Hive::Transaction::~Transaction() {
  if (!open_) return;
  hive_.inTransaction_ = false;
  hive_.End(Status::kError);
}

Status Hive::Transaction::Commit() {
  if (!open_) return status_ == Status::kOk ? Status::kError : status_;
  open_ = false;
  hive_.inTransaction_ = false;
  status_ = hive_.End(Status::kOk);
  return status_;
}

}  // namespace platform::registry
