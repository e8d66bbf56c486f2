// The web site's reports, by upload page.
#include "service/store/postgres/pg_metadata.h"

namespace chunkup::service::store {

Status PgMetadata::AddReport(const std::string& page, const ReportRecord& r) {
  return InTransaction(*m_pool, "recording a report", [&](PgConnection& conn) {
    // The page's lock: two instances adding to one page trim it once.
    PgResult locked = conn.Exec("SELECT pg_advisory_xact_lock(5, hashtext($1))", PgParams().Add(page));
    if (Status s = StatusOf(locked, conn, "locking a page"); s != Status::kOk) return s;
    // A page keeps its newest reports (and its first, which fixes its name
    // and size) and the service its newest pages: a flood of reports pushes
    // out old ones instead of refusing the uploader's.
    PgResult count = conn.Exec("SELECT COUNT(*) FROM reports WHERE page = $1", PgParams().Add(page));
    if (Status s = StatusOf(count, conn, "counting a page's reports"); s != Status::kOk) return s;
    if (const int64_t over = count.Int(0, 0) - kMaxReportsPerPage + 1; over > 0) {
      PgResult drop = conn.Exec("DELETE FROM reports WHERE id IN"
                                " (SELECT id FROM reports WHERE page = $1 ORDER BY id LIMIT $2 OFFSET 1)",
                                PgParams().Add(page).Add(over));
      if (Status s = StatusOf(drop, conn, "trimming a page"); s != Status::kOk) return s;
    }
    PgResult all = conn.Exec("SELECT COUNT(*) FROM reports");
    if (Status s = StatusOf(all, conn, "counting reports"); s != Status::kOk) return s;
    if (const int64_t over = all.Int(0, 0) - kMaxReports + 1; over > 0) {
      // Whole pages go, oldest first, so that no page outlives its first report.
      PgResult drop = conn.Exec(
          "DELETE FROM reports WHERE page IN (SELECT page FROM reports GROUP BY page HAVING MIN(id) <="
          " (SELECT id FROM reports ORDER BY id LIMIT 1 OFFSET $1))",
          PgParams().Add(over - 1));
      if (Status s = StatusOf(drop, conn, "dropping old pages"); s != Status::kOk) return s;
    }
    PgParams params;
    params.Add(page).Add(r.receivedMs ? r.receivedMs : PgNowMs()).Add(r.query).Add(r.filesize).Add(r.uploaded)
        .Add(r.speed).Add(r.name);
    if (r.url) params.Add(*r.url);
    else params.AddNull();
    return StatusOf(conn.Exec("INSERT INTO reports(page, received_ms, query, filesize, uploaded, speed, name, url)"
                              " VALUES($1, $2, $3, $4, $5, $6, $7, $8)",
                              params),
                    conn, "recording a report");
  });
}

Status PgMetadata::Reports(const std::string& page, std::vector<ReportRecord>* reports) {
  return Run(*m_pool, "reading reports", [&](PgConnection& conn) {
    PgResult rows = conn.Exec("SELECT received_ms, query, filesize, uploaded, speed, name, url FROM reports"
                              " WHERE page = $1 ORDER BY id",
                              PgParams().Add(page));
    if (Status s = StatusOf(rows, conn, "reading reports"); s != Status::kOk) return s;
    reports->clear();
    for (int i = 0; i < rows.Rows(); ++i) {
      ReportRecord r;
      r.receivedMs = rows.Int(i, 0);
      r.query = rows.Text(i, 1);
      r.filesize = rows.Text(i, 2);
      r.uploaded = rows.Text(i, 3);
      r.speed = rows.Text(i, 4);
      r.name = rows.Text(i, 5);
      if (!rows.Null(i, 6)) r.url = rows.Text(i, 6);
      reports->push_back(std::move(r));
    }
    return Status::kOk;
  });
}

}  // namespace chunkup::service::store
