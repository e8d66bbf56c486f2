// The web site's reports, by upload page.
#include "service/store/embedded/sqlite_metadata.h"
#include "service/store/embedded/sqlite_statement.h"

namespace chunkup::service::store {

// Trims within one transaction before inserting: the page first, then the whole table, each to one
// below its cap, so the new report fits.
Status SqliteMetadata::AddReport(const std::string& page, const ReportRecord& r) {
  std::lock_guard<std::mutex> lock(m_lock);
  return InTransaction([&] {
    // A page keeps its newest reports and the service its newest pages: a
    // flood of reports pushes out old ones instead of refusing the uploader's.
    {
      Statement count(*m_statements, "SELECT COUNT(*) FROM reports WHERE uuid = ?");
      if (!count) return Status::kFailed;
      count.Bind(1, page);
      if (count.Step() != SQLITE_ROW) return Status::kFailed;
      // With a cap of 100 and a page holding 100 reports, over is 1 and one report goes. OFFSET 1
      // skips the page's oldest, so the one after it is deleted.
      const int64_t over = count.Int(0) - kMaxReportsPerPage + 1;
      if (over > 0) {
        // The first report stays: it fixes the page's name and size.
        Statement drop(*m_statements,
                       "DELETE FROM reports WHERE id IN"
                       " (SELECT id FROM reports WHERE uuid = ? ORDER BY id LIMIT ? OFFSET 1)");
        if (!drop) return Status::kFailed;
        drop.Bind(1, page);
        drop.Bind(2, over);
        if (Status s = StatusOf(drop.Step()); s != Status::kOk) return s;
      }
    }
    {
      Statement count(*m_statements, "SELECT COUNT(*) FROM reports");
      if (!count || count.Step() != SQLITE_ROW) return Status::kFailed;
      const int64_t over = count.Int(0) - kMaxReports + 1;
      if (over > 0) {
        // Whole pages go, oldest first, so that no page outlives its first report.
        Statement drop(*m_statements,
                       "DELETE FROM reports WHERE uuid IN (SELECT uuid FROM reports GROUP BY uuid HAVING MIN(id) <="
                       " (SELECT id FROM reports ORDER BY id LIMIT 1 OFFSET ?))");
        if (!drop) return Status::kFailed;
        // OFFSET over - 1 picks the id of the over-th oldest report, and every page whose first
        // report is at or before it is deleted whole. With over = 3 this removes at least the
        // three oldest rows, possibly more.
        drop.Bind(1, over - 1);
        if (Status s = StatusOf(drop.Step()); s != Status::kOk) return s;
      }
    }
    Statement st(*m_statements,
                 "INSERT INTO reports(uuid, received_ms, query, filesize, uploaded, speed, name, url)"
                 " VALUES(?,?,?,?,?,?,?,?)");
    if (!st) return Status::kFailed;
    st.Bind(1, page);
    // A zero receivedMs is stamped with the current time.
    st.Bind(2, r.receivedMs ? r.receivedMs : NowMs());
    st.Bind(3, r.query);
    st.Bind(4, r.filesize);
    st.Bind(5, r.uploaded);
    st.Bind(6, r.speed);
    st.Bind(7, r.name);
    // A report without a url stores NULL.
    if (r.url) st.Bind(8, *r.url); else st.BindNull(8);
    return StatusOf(st.Step());
  });
}

// Reports come back in insertion order. A NULL url leaves r.url unset.
Status SqliteMetadata::Reports(const std::string& page, std::vector<ReportRecord>* reports) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_db) return Status::kFailed;
  Statement st(*m_statements,
               "SELECT received_ms, query, filesize, uploaded, speed, name, url FROM reports"
               " WHERE uuid = ? ORDER BY id");
  if (!st) return Status::kFailed;
  st.Bind(1, page);
  reports->clear();
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    ReportRecord r;
    r.receivedMs = st.Int(0);
    r.query = st.Text(1);
    r.filesize = st.Text(2);
    r.uploaded = st.Text(3);
    r.speed = st.Text(4);
    r.name = st.Text(5);
    if (!st.Null(6)) r.url = st.Text(6);
    reports->push_back(std::move(r));
  }
  return rc == SQLITE_DONE ? Status::kOk : StatusOf(rc);
}

}  // namespace chunkup::service::store
