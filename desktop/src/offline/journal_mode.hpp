// The store's journal: a write-ahead log where its folder's file system can
// hold one, else the rollback journal. Internal to the offline library.
#pragma once

#include <filesystem>

namespace pellam::offline {

// Readers then read their snapshot while a writer commits, so a page's read
// waits for none of the sync worker's commits. The mode is kept in the file,
// for every connection. Where it cannot be had the store goes on with the
// rollback journal, as it always did (a WARN says why): SQLite keeps the old
// mode where the file takes no write now, and a file system that cannot map
// the WAL's index has the file taken back.
void use_write_ahead_log(const std::filesystem::path& file);

}  // namespace pellam::offline
