// The registry hive over SQLite. Every open key holds a connection of its
// own, so keys can be used from several threads and processes at once; SQLite's
// file locks serialise the writers. Every statement is prepared with bound
// parameters: names and data never become part of the SQL text.
#include "platform/registry.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace platform {

struct RegistryKeyState {
  sqlite3* db = nullptr;
  int64_t id = 0;
  ~RegistryKeyState() {
    if (db != nullptr) sqlite3_close(db);
  }
};

namespace {

// Roots are rows 1..4 that are their own parents; their fold is empty, which
// no sub-key name can be, so they never show up as anyone's sub-key.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
    " (1, 1, 'HKEY_CLASSES_ROOT', ''), (2, 2, 'HKEY_CURRENT_USER', ''),"
    " (3, 3, 'HKEY_LOCAL_MACHINE', ''), (4, 4, 'HKEY_USERS', '');";

std::string Fold(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// One prepared statement, finalized on every path out of its scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, int64_t value) {
    if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& BindText(int index, const std::string& text) {
    if (stmt_ != nullptr)
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, const std::string& bytes) {
    // A zero-length blob must still be a blob, not NULL.
    if (stmt_ != nullptr)
      sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(),
                        static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Bytes(int column) {
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool MakeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0700) != 0) {
        struct stat st;
        if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
      }
    }
  }
  return true;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// Only a write makes a hive file: reading a missing one finds no key.
sqlite3* OpenHive(bool create) {
  std::string path = RegistryHivePath();
  if (path.empty()) return nullptr;
  struct stat st;
  if (!create && stat(path.c_str(), &st) != 0) return nullptr;
  if (std::getenv("UPDATER_REGISTRY") == nullptr) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash)))
      return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  if (!Exec(db, "PRAGMA foreign_keys = ON;") || !Exec(db, kSchema)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Splits a sub-key path at "\"; false when a name is empty or too long. One
// trailing "\" is allowed.
bool SplitKeyPath(const std::string& subKey, std::vector<std::string>* names) {
  names->clear();
  if (subKey.empty()) return true;
  std::string path = subKey;
  if (path.back() == '\\') path.pop_back();
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string name = path.substr(start, end == std::string::npos ? end : end - start);
    if (name.empty() || name.size() > kMaxRegistryKeyName) return false;
    names->push_back(name);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Id of the direct sub-key `name` of `parent`, or 0.
int64_t FindChild(sqlite3* db, int64_t parent, const std::string& name) {
  Statement find(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2 AND id <> parent");
  find.Bind(1, parent).BindText(2, Fold(name));
  return find.Step() == SQLITE_ROW ? find.Int(0) : 0;
}

}  // namespace

std::string RegistryHivePath() {
  const char* forced = std::getenv("UPDATER_REGISTRY");
  if (forced != nullptr) return forced;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    std::string home = HomeDirectory();
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/updater/registry.sqlite";
}

RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::RegistryKey(std::unique_ptr<RegistryKeyState> state) : state_(std::move(state)) {}

RegistryKey RegistryKey::Open(RegistryRoot root, const std::string& subKey, bool create) {
  std::vector<std::string> names;
  if (!SplitKeyPath(subKey, &names)) return {};
  auto state = std::make_unique<RegistryKeyState>();
  state->db = OpenHive(create);
  if (state->db == nullptr) return {};
  sqlite3* db = state->db;

  // The walk and its inserts are one transaction, so a concurrent delete
  // cannot leave a half-made path behind.
  if (!Exec(db, create ? "BEGIN IMMEDIATE;" : "BEGIN;")) return {};
  int64_t id = static_cast<int64_t>(root) + 1;
  for (const std::string& name : names) {
    int64_t child = FindChild(db, id, name);
    if (child == 0 && create) {
      Statement insert(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      insert.Bind(1, id).BindText(2, name).BindText(3, Fold(name));
      if (insert.Step() == SQLITE_DONE) child = sqlite3_last_insert_rowid(db);
    }
    if (child == 0) {
      Exec(db, "ROLLBACK;");
      return {};
    }
    id = child;
  }
  if (!Exec(db, "COMMIT;")) {
    Exec(db, "ROLLBACK;");
    return {};
  }
  state->id = id;
  return RegistryKey(std::move(state));
}

bool RegistryKey::SubkeyAt(uint32_t index, std::string* name) const {
  if (!state_) return false;
  Statement list(state_->db,
                 "SELECT name FROM keys WHERE parent = ?1 AND id <> parent"
                 " ORDER BY fold, id LIMIT 1 OFFSET ?2");
  list.Bind(1, state_->id).Bind(2, index);
  if (list.Step() != SQLITE_ROW) return false;
  *name = list.Bytes(0);
  return true;
}

bool RegistryKey::ValueAt(uint32_t index, std::string* name, std::string* data,
                          uint32_t* type) const {
  if (!state_) return false;
  Statement list(state_->db,
                 "SELECT name, data, type FROM vals WHERE key = ?1 ORDER BY seq LIMIT 1 OFFSET ?2");
  list.Bind(1, state_->id).Bind(2, index);
  if (list.Step() != SQLITE_ROW) return false;
  *name = list.Bytes(0);
  *data = list.Bytes(1);
  *type = static_cast<uint32_t>(list.Int(2));
  return true;
}

bool RegistryKey::Query(const std::string& name, std::string* data, uint32_t* type) const {
  if (!state_) return false;
  Statement query(state_->db, "SELECT data, type FROM vals WHERE key = ?1 AND fold = ?2");
  query.Bind(1, state_->id).BindText(2, Fold(name));
  if (query.Step() != SQLITE_ROW) return false;
  *data = query.Bytes(0);
  *type = static_cast<uint32_t>(query.Int(1));
  return true;
}

bool RegistryKey::Set(const std::string& name, const std::string& data, uint32_t type) const {
  if (!state_) return false;
  // A key deleted meanwhile fails the foreign key, so no value is orphaned.
  Statement set(state_->db,
                "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  set.Bind(1, state_->id).BindText(2, name).BindText(3, Fold(name)).Bind(4, type).BindBlob(5, data);
  return set.Step() == SQLITE_DONE;
}

bool RegistryKey::DeleteValue(const std::string& name) const {
  if (!state_) return false;
  Statement erase(state_->db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
  erase.Bind(1, state_->id).BindText(2, Fold(name));
  return erase.Step() == SQLITE_DONE && sqlite3_changes(state_->db) > 0;
}

bool RegistryKey::DeleteSubkey(const std::string& name) const {
  if (!state_ || name.empty() || name.find('\\') != std::string::npos) return false;
  sqlite3* db = state_->db;
  if (!Exec(db, "BEGIN IMMEDIATE;")) return false;
  bool deleted = false;
  int64_t child = FindChild(db, state_->id, name);
  if (child != 0) {
    Statement children(db, "SELECT 1 FROM keys WHERE parent = ?1 AND id <> parent LIMIT 1");
    children.Bind(1, child);
    if (children.Step() == SQLITE_DONE) {
      Statement erase(db, "DELETE FROM keys WHERE id = ?1");
      erase.Bind(1, child);
      deleted = erase.Step() == SQLITE_DONE && sqlite3_changes(db) > 0;
    }
  }
  if (!deleted || !Exec(db, "COMMIT;")) {
    Exec(db, "ROLLBACK;");
    return false;
  }
  return true;
}

bool RegistryKey::Flush() const {
  if (!state_) return false;
  // Each change was committed, and so synced, when it was made; what is left
  // is to tell whether the key still exists.
  Statement exists(state_->db, "SELECT 1 FROM keys WHERE id = ?1");
  exists.Bind(1, state_->id);
  return exists.Step() == SQLITE_ROW;
}

}  // namespace platform
