// Local file helpers of the transfers: digests, whole-file reads, listings
// and the list filters of the batch upload and the file-service download.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "log/log.hpp"
#include "platform/regular_file.hpp"
#include "runtime/runtime.hpp"
#include "transfer/block_read.hpp"
#include "transfer/transfer.hpp"
#include "util/text.hpp"

namespace pellam::transfer {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashParallelism = 4;

// A whole-file read: blocks of one huge page, a few read at once (on a
// cached file the copies, and the first touch of fresh memory, are spread
// over several cores while the caller hashes what has arrived).
constexpr std::size_t kReadBlock = 2u << 20;
constexpr std::size_t kReadParallelism = 4;

// A streamed digest: one job reads ahead into a ring of a few blocks while
// the caller hashes, so the copy out of the page cache costs the hashing
// nothing; the ring gives the reader some slack on a busy machine.
constexpr std::size_t kHashBlock = 1u << 20;
constexpr std::size_t kHashRing = 8;

constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kHugeFrom = 4 * kHugePage;

std::string hex_of(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

}  // namespace

namespace detail {

// Large buffers start on a huge-page boundary and ask for huge pages: a
// buffer of hundreds of megabytes otherwise costs one page fault per 4 KiB
// when it is first written, which on a busy machine takes longer than
// reading the file. Only advice: without it the buffer works the same.
void* allocate_file_bytes(std::size_t n) {
  if (n < kHugeFrom) return ::operator new(n);
  void* p = ::operator new(n, std::align_val_t(kHugePage));
  (void)::madvise(p, n & ~(kHugePage - 1), MADV_HUGEPAGE);
  return p;
}

void free_file_bytes(void* p, std::size_t n) noexcept {
  if (n < kHugeFrom) {
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t(kHugePage));
  }
}

}  // namespace detail

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return hex_of(md, n);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex_of(md, n);
}

std::string too_large_to_upload(std::uint64_t size) {
  return "File too large to upload: " + std::to_string(size) + " bytes (at most " + std::to_string(kMaxUploadSize) + ")";
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) { return sha256_file_hex(path, {}); }

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path, const HashedFn& hashed) {
  return sha256_file_hex(path, hashed, UINT64_MAX);
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path, const HashedFn& hashed,
                                                        std::uint64_t max_size) {
  return sha256_file_hex(path, hashed, max_size, {});
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path, const HashedFn& hashed,
                                                        std::uint64_t max_size, const runtime::Bound& bound) {
  // Only a regular file, and only as far as its size at the open: a FIFO or
  // a device swapped in for a listed name would wait for a writer, and a
  // link to a file that never ends would be hashed for ever. An unbounded
  // open runs here; a bounded one on a thread it may leave behind.
  std::shared_ptr<const platform::RegularFile> file;
  if (bound.unbounded()) {
    auto f = platform::RegularFile::open(path);
    if (!f) return std::unexpected(f.error().os_text());
    file = std::make_shared<const platform::RegularFile>(std::move(*f));
  } else {
    auto opened = detail::open_regular_file(path, bound);
    if (!opened) return std::unexpected(std::string(runtime::given_up_text(opened.error())));
    if (!*opened) return std::unexpected(opened->error().os_text());
    file = std::move(**opened);
  }
  if (file->size() > max_size) return std::unexpected(std::string(kFileTooLarge));
  return detail::sha256_of(file, hashed, bound);
}

namespace detail {

std::expected<OpenedFile, runtime::GivenUp> open_regular_file(const fs::path& path, const runtime::Bound& bound) {
  // The file holds one of its file system's places for open files as long
  // as it is open, a call that goes on after it was given up included.
  const auto b = bound.at(path).resolved();
  auto place = runtime::hold_file_place(b);
  if (!place) return std::unexpected(place.error());
  return runtime::run_bounded(b, [path, place = std::move(*place)]() -> OpenedFile {
    auto f = platform::RegularFile::open(path);
    if (!f) return std::unexpected(f.error());
    struct Held {
      platform::RegularFile file;
      std::shared_ptr<void> place;
    };
    auto held = std::make_shared<const Held>(Held{std::move(*f), place});
    return std::shared_ptr<const platform::RegularFile>(held, &held->file);
  });
}

std::expected<std::string, std::string> sha256_of(const std::shared_ptr<const platform::RegularFile>& file,
                                                  const HashedFn& hashed, const runtime::Bound& bound) {
  const auto heard = [&](std::size_t n) { return !hashed || hashed(n); };
  const std::uint64_t size = file->size();
  Sha256 h;
  // A small file is read here in pieces, unless the wait is bounded: a read
  // here could hold the caller for as long as the disk stalls.
  if (size >= 4 * kHashBlock || !bound.unbounded()) {
    detail::BlockReader r(file, {kHashBlock, 1, kHashRing}, bound);
    for (;;) {
      auto b = r.next();
      if (!b) return std::unexpected(b.error());
      if (b->empty()) break;
      h.update(*b);
      if (!heard(b->size())) return std::unexpected(std::string(kHashingStopped));
    }
    return h.hex();
  }
  FileBytes piece(65536);
  for (std::uint64_t at = 0;;) {
    auto n = file->read_at(at, piece);
    if (!n) return std::unexpected(n.error().os_text());
    if (*n == 0) break;
    at += *n;
    h.update(std::span<const std::uint8_t>(piece.data(), *n));
    if (!heard(*n)) return std::unexpected(std::string(kHashingStopped));
  }
  return h.hex();
}

}  // namespace detail

std::expected<FileBytes, std::string> read_file_bytes(const fs::path& path) { return read_file_bytes(path, {}); }

std::expected<FileBytes, std::string> read_file_bytes(const fs::path& path, const PieceFn& piece) {
  // Opened without waiting (a FIFO in the file's place would hold a thread
  // for ever) and read only up to its size at the open; neither the open
  // nor a block holds the caller past the read idle limit.
  const auto bound = runtime::Bound::reading();
  auto opened = detail::open_regular_file(path, bound);
  if (!opened) return std::unexpected("Failed to open file: " + std::string(runtime::given_up_text(opened.error())));
  if (!*opened) return std::unexpected("Failed to open file: " + opened->error().text());
  const auto file = std::move(**opened);

  // Sized from the file up front; a file that grows meanwhile reads as it
  // was at the open, one that shrinks is an error.
  std::optional<detail::BlockReader> r;
  try {
    r.emplace(file, detail::BlockReader::Options{kReadBlock, kReadParallelism, 0}, bound);
  } catch (const std::exception&) {  // bad_alloc, or a size past what a vector holds
    return std::unexpected("Failed to read file: " + std::to_string(file->size()) + " bytes do not fit in memory");
  }
  for (;;) {
    auto b = r->next();
    if (!b) return std::unexpected("Failed to read file: " + b.error());
    if (b->empty()) break;
    if (piece) piece(*b);
  }
  return r->take();
}

std::optional<fs::path> visible_file_name(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().native();
  if (!util::is_valid_utf8(name)) return std::nullopt;
  if (name.starts_with(".")) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(entry.path(), ec) || ec) return std::nullopt;  // follows links
  return entry.path();
}

std::vector<fs::path> list_dir_files(const fs::path& folder) {
  std::vector<fs::path> out;
  runtime::OffCpu off;  // a project folder may be on a share that stalls
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto p = visible_file_name(*it)) out.push_back(std::move(*p));
  }
  return out;
}

namespace {
std::mutex g_listed_mu;
std::function<void(const std::vector<fs::path>&)> g_listed_hook;
std::atomic<long long> g_hash_time_limit_ms{std::chrono::milliseconds(kHashTimeLimit).count()};

// The files worth hashing, smallest first, so that within the time bound
// as many as can be are. One that states more than the bound is left out;
// one whose size cannot be read goes last, for its open to judge.
std::vector<fs::path> hashing_order(std::vector<fs::path> files) {
  std::vector<std::pair<std::uint64_t, fs::path>> sized;
  {
    runtime::OffCpu off;  // one stat per file, on whatever disk holds them
    for (auto& p : files) {
      std::error_code ec;
      const std::uint64_t n = fs::file_size(p, ec);
      if (!ec && n > kMaxUploadSize) continue;
      sized.emplace_back(ec ? UINT64_MAX : n, std::move(p));
    }
  }
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  files.clear();
  for (auto& [n, p] : sized) files.push_back(std::move(p));
  return files;
}
}  // namespace

namespace detail {
void set_after_listing_for_tests(std::function<void(const std::vector<fs::path>&)> hook) {
  std::lock_guard lk(g_listed_mu);
  g_listed_hook = std::move(hook);
}
void set_hash_time_limit_for_tests(std::chrono::milliseconds limit) { g_hash_time_limit_ms.store(limit.count()); }
}  // namespace detail

// Files are hashed as streams, a few at a time on the bulk pool, so a folder
// of large scans never has to fit in memory nor crowd out the window.
std::unordered_set<std::string> hash_local_files(const fs::path& folder) { return hash_local_files(folder, nullptr, nullptr); }

std::unordered_set<std::string> hash_local_files(const fs::path& folder, const runtime::CancellationToken* cancel,
                                                 DownloadProgress* progress) {
  std::unordered_set<std::string> out;
  const auto limit = std::chrono::milliseconds(g_hash_time_limit_ms.load());
  // The listing and the sizes are looked up within the time bound too (on a
  // share that never answers, opendir and stat never return); the hashing
  // has the bound again from there.
  const auto looked_up = runtime::Bound{runtime::Clock::now() + limit, cancel, nullptr}.at(folder);
  const auto listing_stopped = [&](runtime::GivenUp why) {
    if (why != runtime::GivenUp::Cancelled)
      log::warn(kLogTarget, "Hashing the local files of {} stopped after {} ms: the folder was not listed: {}",
                debug_path(folder), limit.count(), runtime::given_up_text(why));
    return out;
  };
  auto listed = runtime::run_bounded(looked_up, [folder] { return list_dir_files(folder); });
  if (!listed) return listing_stopped(listed.error());
  std::vector<fs::path> files = std::move(*listed);
  if (files.empty()) return out;
  {
    std::lock_guard lk(g_listed_mu);
    if (g_listed_hook) g_listed_hook(files);
  }
  auto ordered = runtime::run_bounded(looked_up, [files = std::move(files)]() mutable { return hashing_order(std::move(files)); });
  if (!ordered) return listing_stopped(ordered.error());
  files = std::move(*ordered);
  const auto deadline = runtime::Clock::now() + limit;

  // A job may outlive the call: one stuck in a read of a share that stalls
  // is left behind once the download is given up. So the jobs own what they
  // use, and reach the caller's progress only while the caller still waits.
  // The bulk pool may have no worker for them (its threads held, the thread
  // budget spent): what no worker has taken after a look, the caller hashes.
  struct Shared {
    std::vector<fs::path> files;
    std::optional<runtime::CancellationToken> cancel;
    runtime::Clock::time_point deadline;
    std::mutex mu;
    DownloadProgress* progress = nullptr;  // null once the caller has gone
    std::unordered_set<std::string> digests;
    std::atomic<bool> out_of_time{false};
    bool stopped() {
      if (cancel && cancel->is_cancelled()) return true;
      if (out_of_time.load(std::memory_order_relaxed)) return true;
      if (runtime::Clock::now() < deadline) return false;
      out_of_time.store(true, std::memory_order_relaxed);
      return true;
    }
    void headway(std::size_t n) {
      std::lock_guard lk(mu);
      if (progress) progress->add(n);
    }
    void hash(std::size_t i) {
      if (stopped()) return;
      const HashedFn hashed = [this](std::size_t n) {
        headway(n);
        return !stopped();
      };
      // Neither the open nor a read holds this thread past the bound: one
      // that stalls is left to end on its own, and the file is left out.
      const runtime::Bound bound{deadline, cancel ? &*cancel : nullptr, nullptr};
      if (auto d = sha256_file_hex(files[i], hashed, kMaxUploadSize, bound)) {
        std::lock_guard lk(mu);
        digests.insert(std::move(*d));
      } else {
        (void)stopped();  // notes the time bound, if that is what ended it
      }
      // An empty file is headway too.
      headway(0);
    }
  };
  auto sh = std::make_shared<Shared>();
  sh->files = std::move(files);
  if (cancel) sh->cancel = *cancel;
  sh->deadline = deadline;
  sh->progress = progress;
  runtime::ClaimableJobs jobs(sh->files.size(), [sh](std::size_t i) { sh->hash(i); });
  jobs.start(runtime::bulk_pool(), std::min(kHashParallelism, sh->files.size()));
  // A free worker takes a job at once; a held pool takes none. Hashing on
  // the caller at once would put one file on it, at normal weight rather
  // than the bulk pool's, in almost every download.
  constexpr auto kTakenWithin = std::chrono::milliseconds(200);
  const bool done = jobs.finish(kTakenWithin, sh->cancel ? &*sh->cancel : nullptr);
  std::lock_guard lk(sh->mu);
  sh->progress = nullptr;
  if (sh->out_of_time.load())
    log::warn(kLogTarget, "Hashing the local files of {} stopped after {} ms: {} digests of {} files",
              debug_path(folder), g_hash_time_limit_ms.load(), sh->digests.size(), sh->files.size());
  return done ? std::move(sh->digests) : sh->digests;
}

std::vector<std::string> file_names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (auto& p : paths) {
    if (!p.has_filename()) continue;
    std::string n = p.filename().native();
    if (!util::is_valid_utf8(n)) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::uint64_t total_file_size(const std::vector<fs::path>& paths) { return total_file_size(paths, runtime::Bound::reading()); }

std::uint64_t total_file_size(const std::vector<fs::path>& paths, const runtime::Bound& bound) {
  // One bounded stat per file, each on its own file system. A file system
  // whose stat was given up is not asked again in this batch: the rest of
  // it would wait out the bound one after another.
  std::uint64_t sum = 0;
  std::vector<std::uint64_t> silent;
  for (auto& p : paths) {
    const auto device = runtime::file_system_of(p);
    if (std::find(silent.begin(), silent.end(), device) != silent.end()) continue;
    auto st = runtime::stat_within(p, bound.on_device(device));
    if (!st) {
      silent.push_back(device);
      continue;
    }
    // A file above the bound is refused unread: it would hold the batch's
    // percentage near 0 while the others go up.
    if (st->regular && st->size <= kMaxUploadSize) sum += st->size;
  }
  return sum;
}

std::vector<fs::path> exclude_duplicates(const std::vector<fs::path>& paths, const std::vector<std::string>& existing) {
  std::vector<fs::path> out;
  for (auto& p : paths) {
    if (!p.has_filename()) continue;
    const std::string n = p.filename().native();
    if (!util::is_valid_utf8(n)) continue;
    bool dup = false;
    for (auto& e : existing)
      if (e == n) dup = true;
    if (!dup) out.push_back(p);
  }
  return out;
}

void retain_cad_result_files(std::vector<DownloadTarget>& targets) {
  std::erase_if(targets, [](const DownloadTarget& t) {
    const std::string s = to_valid_utf8(t.path.native());
    return !(s.ends_with("_cad.stl") || s.ends_with(".constructionInfo"));
  });
}

}  // namespace pellam::transfer
