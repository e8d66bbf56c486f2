/*
 * Keeps idle prepared statements per SQL text behind one mutex. Take pops one, or prepares a new
 * persistent statement outside the lock. Give resets the statement and clears its bindings, then
 * keeps at most kIdlePerText per text and finalizes any beyond that.
 */
#include "service/store/embedded/sqlite_statement.h"

namespace chunkup::service::store {

StatementCache::~StatementCache() {
  for (auto& [sql, idle] : m_idle)
    for (sqlite3_stmt* st : idle) sqlite3_finalize(st);
}

sqlite3_stmt* StatementCache::Take(const std::string& sql) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_idle.find(sql);
    if (found != m_idle.end() && !found->second.empty()) {
      sqlite3_stmt* st = found->second.back();
      found->second.pop_back();
      return st;
    }
  }
  sqlite3_stmt* st = nullptr;
  // On a compile error st stays null. Two threads missing at once each prepare their own copy.
  sqlite3_prepare_v3(m_db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  return st;
}

void StatementCache::Give(const std::string& sql, sqlite3_stmt* st) {
  if (!st) return;
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto& idle = m_idle[sql];
    if (idle.size() < kIdlePerText) {
      idle.push_back(st);
      return;
    }
  }
  sqlite3_finalize(st);
}

}  // namespace chunkup::service::store
