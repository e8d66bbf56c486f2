// A prepared SQLite statement for the embedded backend's files, and the
// helpers its queries share.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace chunkup::service::store {

struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return st != nullptr; }
  void Bind(int i, const std::string& text) { sqlite3_bind_text(st, i, text.data(), int(text.size()), SQLITE_TRANSIENT); }
  void Bind(int i, int64_t value) { sqlite3_bind_int64(st, i, value); }
  void BindNull(int i) { sqlite3_bind_null(st, i); }
  int Step() { return sqlite3_step(st); }
  void Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(st, col); }
  bool Null(int col) const { return sqlite3_column_type(st, col) == SQLITE_NULL; }
  std::string Text(int col) const {
    const unsigned char* text = sqlite3_column_text(st, col);
    return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(st, col)))
                : std::string();
  }
};

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// Key lists as older databases kept them: 28-character keys joined by commas.
std::string JoinKeys(const std::vector<std::string>& keys);
std::vector<std::string> SplitKeys(const std::string& text);

}  // namespace chunkup::service::store
