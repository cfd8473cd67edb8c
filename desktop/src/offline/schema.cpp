/*
 * Brings a store's schema up to what the offline code expects by running one ordered list of SQL
 * statements inside one transaction. The list serves new and existing stores alike: the CREATE
 * statements skip what is already there, and one ALTER adds a column to a project table made
 * without it. The runner knows that ALTER by its position alone, so the list and the loop have to
 * be changed together.
 */
#include "offline/schema.hpp"

namespace pellam::offline {

// The list is built on the first call and then handed out by reference, so callers share one
// constant copy. Order counts: each index comes after its table, and the ALTER after the CREATE of
// project.
const std::vector<std::string>& offline_schema_statements() {
  // IF NOT EXISTS compares only the name and leaves an existing table's columns as they are. A new
  // column therefore needs an ALTER of its own besides its place in the CREATE, as
  // scanner_data_source has. Counting from zero, that ALTER is entry 3, the number the loop below
  // tests; an entry put in front of it would shift it, and stores that have the column would then
  // fail to open.
  static const std::vector<std::string> statements = {
      R"(CREATE TABLE IF NOT EXISTS user_profile (
            id TEXT PRIMARY KEY,
            email TEXT NOT NULL,
            role INTEGER NOT NULL,
            surname TEXT NOT NULL,
            firstname TEXT NOT NULL,
            companyId TEXT,
            companyIsPractice INTEGER NOT NULL,
            companyIsLaboratory INTEGER NOT NULL,
            companyIsManufacturer INTEGER NOT NULL,
            createdAt DATETIME DEFAULT CURRENT_TIMESTAMP
        ))",
      R"(CREATE TABLE IF NOT EXISTS company (
            id TEXT PRIMARY KEY,
            name TEXT UNIQUE NOT NULL,
            is_manufacturer INTEGER NOT NULL DEFAULT 0,
            is_laboratory INTEGER NOT NULL DEFAULT 0,
            is_practice INTEGER NOT NULL DEFAULT 0,
            created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME,
            street TEXT NOT NULL DEFAULT '',
            streetnumber TEXT NOT NULL DEFAULT '',
            postal_code TEXT NOT NULL DEFAULT '',
            country TEXT NOT NULL DEFAULT '',
            vat_reg TEXT NOT NULL DEFAULT '',
            debtor_no TEXT NOT NULL DEFAULT '',
            city TEXT NOT NULL DEFAULT '',
            shipping_company_name TEXT NOT NULL DEFAULT '',
            shipping_street TEXT NOT NULL DEFAULT '',
            shipping_streetnumber TEXT NOT NULL DEFAULT '',
            shipping_postal_code TEXT NOT NULL DEFAULT '',
            shipping_city TEXT NOT NULL DEFAULT '',
            shipping_country TEXT NOT NULL DEFAULT '',
            billing_company_name TEXT NOT NULL DEFAULT '',
            billing_street TEXT NOT NULL DEFAULT '',
            billing_streetnumber TEXT NOT NULL DEFAULT '',
            billing_postal_code TEXT NOT NULL DEFAULT '',
            billing_city TEXT NOT NULL DEFAULT '',
            billing_country TEXT NOT NULL DEFAULT '',
            assignable_for_pickup INTEGER NOT NULL DEFAULT 1
        ))",
      R"(CREATE TABLE IF NOT EXISTS project (
            project_id TEXT PRIMARY KEY,
            case_number TEXT NOT NULL,
            creator_id TEXT,
            notes TEXT NOT NULL,
            teeth TEXT NOT NULL DEFAULT '[]',
            bridges TEXT NOT NULL DEFAULT '[]',
            created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
            updated_at DATETIME,
            project_type TEXT NOT NULL DEFAULT '{}',
            case_name TEXT NOT NULL DEFAULT '',
            case_type INTEGER NOT NULL DEFAULT 0,
            state INTEGER NOT NULL DEFAULT 0,
            pickup_date DATETIME,
            delivery_date DATETIME,
            patient_first_name TEXT NOT NULL,
            patient_last_name TEXT NOT NULL,
            is_complete INTEGER NOT NULL DEFAULT 0,
            scanner_data_source TEXT NOT NULL DEFAULT ''
        ))",
      "ALTER TABLE project ADD COLUMN scanner_data_source TEXT NOT NULL DEFAULT ''",
      R"(CREATE TABLE IF NOT EXISTS sync_queue (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            project_id TEXT NOT NULL,
            action TEXT NOT NULL,          -- 'create_project' | 'upload_scan_files'
            payload TEXT NOT NULL,         -- JSON: project data or file paths
            status TEXT NOT NULL DEFAULT 'pending',  -- 'pending' | 'in_progress' | 'failed' | 'synced'
            retry_count INTEGER NOT NULL DEFAULT 0,
            max_retries INTEGER NOT NULL DEFAULT 5,
            error_message TEXT,
            created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
            synced_at DATETIME,
            UNIQUE(project_id, action)    -- prevent duplicate queue entries
        ))",
      "CREATE INDEX IF NOT EXISTS idx_profile_id ON user_profile(id)",
      "CREATE INDEX IF NOT EXISTS idx_company_name ON company(name)",
      "CREATE INDEX IF NOT EXISTS idx_project_creator ON project(creator_id)",
      "CREATE INDEX IF NOT EXISTS idx_project_created_at ON project(created_at)",
      "CREATE INDEX IF NOT EXISTS idx_sync_queue_status ON sync_queue(status)",
  };
  return statements;
}

// The first callable does the work on the transaction's connection; the second turns a DbError
// into the caller's error type, which here is DbError itself. Running it again on a complete store
// changes nothing.
std::expected<void, DbError> create_offline_schema(const DbPool& pool) {
  // All of it or none: a first start killed half-way must not leave some of
  // the tables, which the next open takes for a damaged store.
  return pool.transaction(
      [](Connection& c) -> std::expected<void, DbError> {
        const auto& statements = offline_schema_statements();
        // The index is kept, rather than a range-for, because the one tolerated failure is tied to
        // a position.
        for (std::size_t i = 0; i < statements.size(); ++i) {
          // On a new store, entry 2 creates project with scanner_data_source, so entry 3 fails
          // with "duplicate column name: scanner_data_source" and the loop goes on to sync_queue.
          // On a project table without the column, entry 3 succeeds and existing rows read as ''.
          auto r = c.execute(statements[i]);
          if (r) continue;
          // The migration fails on every store that already has the column;
          // any other failure of it is real.
          if (i == 3 && r.error().message.starts_with("duplicate column name")) continue;
          // The first real failure ends the loop, so later statements are not tried, and the error
          // reaches the caller unchanged.
          return std::unexpected(r.error());
        }
        return {};
      },
      [](DbError e) { return e; });
}

}  // namespace pellam::offline
