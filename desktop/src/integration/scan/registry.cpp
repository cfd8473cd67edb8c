/*
 * Keeps the process-wide scan state in three tables, each behind its own mutex: running scans,
 * their cancel flags and the number of scans waiting per folder. A scan adds its entries as it
 * starts and its end steps take them out, while cancel_scan can reach it from another call through
 * the shared flag. No function holds two of the locks at once.
 */
#include <map>
#include <mutex>
#include <unordered_map>

#include "integration/scan/scan.hpp"
#include "log/log.hpp"

namespace pellam::integration::scan {
namespace {

struct RunningScans {
  std::mutex mu;
  std::unordered_map<std::string, std::string> map;  // project id -> device type
};
RunningScans& running_scans() {
  static RunningScans r;
  return r;
}

struct CancelFlags {
  std::mutex mu;
  std::unordered_map<std::string, CancelFlag> map;
};
CancelFlags& cancel_flags() {
  static CancelFlags r;
  return r;
}

struct FolderWaits {
  std::mutex mu;
  std::map<std::filesystem::path, int> count;
};
FolderWaits& folder_waits() {
  static FolderWaits r;
  return r;
}

}  // namespace

bool try_register_running_scan(const std::string& id, const std::string& device_type) {
  auto& r = running_scans();
  std::lock_guard lk(r.mu);
  // emplace leaves an existing entry as it is and returns false, which refuses the second scan.
  return r.map.emplace(id, device_type).second;
}

void remove_running_scan(const std::string& id) {
  auto& r = running_scans();
  std::lock_guard lk(r.mu);
  if (r.map.erase(id) > 0) log::debug(kLogTarget, "Removed {} from RUNNING_SCANS", id);
}

bool is_scan_running(const std::string& id) {
  auto& r = running_scans();
  std::lock_guard lk(r.mu);
  return r.map.contains(id);
}

void insert_scan_cancel_flag(const std::string& id, CancelFlag flag) {
  auto& r = cancel_flags();
  std::lock_guard lk(r.mu);
  r.map[id] = std::move(flag);
}

void remove_scan_cancel_flag(const std::string& id) {
  auto& r = cancel_flags();
  std::lock_guard lk(r.mu);
  r.map.erase(id);
}

void cancel_scan(const std::string& id) {
  auto& r = cancel_flags();
  std::lock_guard lk(r.mu);
  auto it = r.map.find(id);
  if (it == r.map.end()) return;
  it->second->store(true);
  log::info(kLogTarget, "Cancel signal sent for project: {}", id);
}

bool begin_folder_wait(const std::filesystem::path& folder) {
  auto& r = folder_waits();
  std::lock_guard lk(r.mu);
  // A new entry starts at 0, so the first scan gets true and a second one false; run_scan clears
  // old completion files only on true.
  return r.count[folder]++ == 0;
}

void end_folder_wait(const std::filesystem::path& folder) {
  auto& r = folder_waits();
  std::lock_guard lk(r.mu);
  // Going from 2 to 1 keeps the entry; from 1 to 0 erases it, so the next scan counts as first
  // again.
  if (auto it = r.count.find(folder); it != r.count.end() && --it->second <= 0) r.count.erase(it);
}

}  // namespace pellam::integration::scan
