// Local file helpers of the transfers: digests, whole-file reads, listings
// and the list filters of the batch upload and the file-service download.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "sync/transfer.hpp"
#include "util/text.hpp"

namespace pellam::sync {

namespace {

namespace fs = std::filesystem;

// Upper limit on the files hashed at once by one hash_local_files call.
constexpr std::size_t kHashParallelism = 4;
// 1 MiB per read. Each running hash has a buffer of this size, so four at once hold about 4 MiB
// whatever the file sizes.
constexpr std::size_t kHashReadStep = 1 << 20;

// Two lower-case digits per byte, high half first: 0xAB becomes "ab", and a 32-byte SHA-256 digest
// becomes 64 characters. Digests are compared as strings, so the letter case matters.
std::string hex_of(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

// Owns the digest context, so that the early return on a read error in sha256_file_hex frees it
// too.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex_of(md, n);
}

// Digest of a file's content, read in steps so that memory use does not grow with the file. The
// error is the system's text for the failed open or read.
std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  MdCtx c;
  EVP_DigestInit_ex(c.ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(kHashReadStep);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(c.ctx, buf.data(), n);
    // fread comes back short only at the end or on an error, and ferror tells which. A file of
    // exactly 2 MiB takes a third read that returns 0.
    if (n < buf.size()) {
      if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(c.ctx, md, &n);
  return hex_of(md, n);
}

namespace {

// A buffer of hundreds of megabytes costs one page fault per 4 KiB when it
// is first written, which on a busy machine takes longer than reading the
// file; transparent huge pages (where the system offers them on request)
// cut that by 512. Only advice: without it the buffer works the same.
void back_with_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  // Buffers under 8 MiB are left alone.
  if (n < 4 * kHuge) return;
  // The start is rounded up and the end down to 2 MiB, so that only whole huge pages inside the
  // buffer are advised and no neighbouring memory. A buffer of 8 MiB starting at 3 MiB ends at 11
  // MiB, and the range from 4 to 10 MiB is advised.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

// Opens and reads in two separate pool jobs, so that the error text can say which step failed.
std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const fs::path& path) {
  auto opened = rt::spawn_blocking([path]() -> std::expected<std::shared_ptr<std::FILE>, std::string> {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    // A directory opens but cannot be read; report it at the open like other systems do.
    if (fs::is_directory(path)) {
      std::fclose(f);
      return std::unexpected(std::string(std::strerror(EISDIR)));
    }
    // Shared because the second job captures the handle as well; the file closes when the last
    // holder lets go.
    return std::shared_ptr<std::FILE>(f, [](std::FILE* p) { std::fclose(p); });
  });
  if (!opened) return std::unexpected("Failed to open file: " + opened.error().message);
  if (!*opened) return std::unexpected("Failed to open file: " + opened->error());
  auto file = std::move(**opened);
  auto read = rt::spawn_blocking([file]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    // Sized from the file up front; a file that grows meanwhile still reads to its end.
    std::vector<std::uint8_t> out;
    struct stat st {};
    // The extra byte lets one read reach the end: for 100 bytes the buffer is 101, fread returns
    // 100 and sets the end mark, and no growth is needed. An empty file, or one that reports no
    // size, starts with 64 KiB.
    std::size_t cap = ::fstat(::fileno(file.get()), &st) == 0 && st.st_size > 0 ? st.st_size + 1 : 65536;
    out.reserve(cap);
    // Has to come between reserve and resize: resize writes zeros to the whole buffer, and the
    // advice helps only for pages not yet touched. The resize fits the reserved space, so the
    // buffer does not move.
    back_with_huge_pages(out.data(), out.capacity());
    out.resize(cap);
    std::size_t len = 0;
    for (;;) {
      // Reached only when the file turned out longer than its reported size, or filled the 64 KiB
      // start.
      if (len == out.size()) out.resize(out.size() * 2);
      const std::size_t n = std::fread(out.data() + len, 1, out.size() - len, file.get());
      len += n;
      if (n == 0 || len < out.size()) {
        if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
        if (std::feof(file.get())) break;
      }
    }
    // Drops the spare room, so the size equals the bytes read.
    out.resize(len);
    return out;
  });
  if (!read) return std::unexpected("Failed to read file: " + read.error().message);
  if (!*read) return std::unexpected("Failed to read file: " + read->error());
  return std::move(**read);
}

// Returns the entry's whole path, not just its name, or nothing for names that are hidden or not
// valid UTF-8 and for anything but a regular file. The name tests come first and spare the file
// system query.
std::optional<fs::path> visible_file_name(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().native();
  if (!util::is_valid_utf8(name)) return std::nullopt;
  if (name.starts_with(".")) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(entry.path(), ec) || ec) return std::nullopt;  // follows links
  return entry.path();
}

// Not recursive, and in no particular order. A folder that can't be opened looks the same as an
// empty one, and an error midway keeps the entries found so far.
std::vector<fs::path> list_dir_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto p = visible_file_name(*it)) out.push_back(std::move(*p));
  }
  return out;
}

// Files are hashed as streams, a few at a time on the blocking pool, so a
// folder of large scans never has to fit in memory.
std::unordered_set<std::string> hash_local_files(const fs::path& folder) {
  std::unordered_set<std::string> out;
  std::vector<fs::path> files = list_dir_files(folder);
  if (files.empty()) return out;

  // Held by a shared_ptr in each job, because a worker still has to release the mutex after the
  // waiting caller may have been woken.
  struct Shared {
    std::vector<fs::path> files;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    std::unordered_set<std::string> digests;
    void work() {
      for (;;) {
        // Hands each index to exactly one worker, so a worker that gets small files simply takes
        // more of them.
        const std::size_t i = next.fetch_add(1);
        if (i >= files.size()) break;
        // Hashing runs outside the lock, which covers just the insert. A file that can't be read
        // is left out of the set without an error.
        if (auto d = sha256_file_hex(files[i])) {
          std::lock_guard lk(mu);
          digests.insert(std::move(*d));
        }
      }
      std::lock_guard lk(mu);
      --running;
      cv.notify_all();
    }
  };
  auto sh = std::make_shared<Shared>();
  sh->files = std::move(files);
  // No more jobs than files: two files start two jobs, ten start four.
  const std::size_t jobs = std::min(kHashParallelism, sh->files.size());
  for (std::size_t j = 0; j < jobs; ++j) {
    {
      // Counted before the spawn, since a fast job could otherwise decrement running before it was
      // raised.
      std::lock_guard lk(sh->mu);
      ++sh->running;
    }
    if (!rt::blocking_pool().spawn([sh] { sh->work(); })) {
      // Running it on the caller also lowers the count raised above, so the wait below still ends.
      sh->work();  // pool gone: hash here
    }
  }
  std::unique_lock lk(sh->mu);
  sh->cv.wait(lk, [&] { return sh->running == 0; });
  // Moving out without a copy works because running is 0 under the lock, so no worker will insert
  // again.
  return std::move(sh->digests);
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

// Adds up what can be measured: missing paths, folders and files whose size can't be read count as
// nothing. Links count with the size of their target.
std::uint64_t total_file_size(const std::vector<fs::path>& paths) {
  std::uint64_t total = 0;
  for (auto& p : paths) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    const auto n = fs::file_size(p, ec);
    if (!ec) total += n;
  }
  return total;
}

// Keeps the order of paths and compares names byte for byte, so "A.stl" and "a.stl" differ. Only
// names in existing are dropped; two paths with the same name in different folders both stay.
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

// Filters in place by the end of the path, case-sensitively: "x_cad.stl" and "x.constructionInfo"
// stay, "x.stl" goes.
void retain_cad_result_files(std::vector<DownloadTarget>& targets) {
  std::erase_if(targets, [](const DownloadTarget& t) {
    const std::string s = to_valid_utf8(t.path.native());
    return !(s.ends_with("_cad.stl") || s.ends_with(".constructionInfo"));
  });
}

}  // namespace pellam::sync
