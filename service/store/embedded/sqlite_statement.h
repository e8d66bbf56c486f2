// A prepared SQLite statement for the embedded backend's files, and the
// helpers its queries share.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace chunkup::service::store {

// Prepared statements kept for the next call with the same text: preparing
// costs more than running most of the backend's queries (a small download
// runs three). A few idle copies a text; any thread.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : m_db(db) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // An idle statement of this text, or a newly prepared one (null when the
  // text does not compile).
  sqlite3_stmt* Take(const std::string& sql);
  // Back from Take: reset, its bindings cleared, and kept or finalized.
  void Give(const std::string& sql, sqlite3_stmt* st);

 private:
  static constexpr size_t kIdlePerText = 2;
  sqlite3* const m_db;
  std::mutex m_lock;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> m_idle;
};

struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement(StatementCache& cache, std::string sql) : st(cache.Take(sql)), m_cache(cache), m_sql(std::move(sql)) {}
  ~Statement() { m_cache.Give(m_sql, st); }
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

 private:
  StatementCache& m_cache;
  const std::string m_sql;
};

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

// Key lists as older databases kept them: 28-character keys joined by commas.
std::string JoinKeys(const std::vector<std::string>& keys);
std::vector<std::string> SplitKeys(const std::string& text);

}  // namespace chunkup::service::store
