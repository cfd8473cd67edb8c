// Deletion of project files, reading one file's content, and the commands.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <atomic>

#include "cloud/calls.hpp"
#include "command/bodies.hpp"
#include "log/log.hpp"
#include "transfer/http.hpp"
#include "transfer/transfer.hpp"

namespace pellam::transfer {

namespace {

// Process-wide and atomic, so it can be replaced while reads on other threads are checking against
// it.
std::atomic<std::uint64_t> g_content_limit{kMaxFileContent};

// Refuses a content of `n` bytes above the bound.
std::expected<void, std::string> within_content_limit(std::uint64_t n) {
  // The bound is inclusive: a content of exactly the limit passes, one byte more is refused.
  if (n > g_content_limit.load()) return std::unexpected("File too large to read: " + std::to_string(n) + " bytes");
  return {};
}

// Lowercases by Unicode rules, so names outside ASCII fold too. The root locale keeps the result
// independent of the user's language; under Turkish rules, for instance, "I" would not become "i".
std::string lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Reads the file by its id over a streaming call and gathers the pieces in memory. Whatever fails,
// the pieces gathered so far are dropped and only the error text is returned.
std::expected<std::vector<std::uint8_t>, std::string> content_local(const std::string& token, const model::File& file) {
  log::debug(kLogTarget, "Call get_file_content local function");
  auto ch = cloud::create_channel();
  if (!ch) return std::unexpected(ch.error().display());
  auto bearer = cloud::bearer_metadata(token);
  if (!bearer) return std::unexpected(bearer.error().display());
  cloud::Metadata md;
  cloud::AuthInterceptor(*bearer).apply(md);
  auto stream = cloud::file_service_download(*ch, md, cloud::DownloadRequest{file.id});
  if (!stream) return std::unexpected(stream.error().display());
  std::vector<std::uint8_t> out;
  // An error before the first message is the service refusing the call.
  for (bool first = true;; first = false) {
    auto m = stream->next();
    if (!m) return std::unexpected((first ? "" : "Stream error: ") + m.error().display());
    // A result without a message is the regular end of the stream, as opposed to the error handled
    // above. A stream that ends at once yields an empty content, not an error.
    if (!*m) break;
    // The stream declares no size: stop as soon as the bound is passed.
    if (auto ok = within_content_limit(out.size() + (*m)->bytes.size()); !ok) return std::unexpected(ok.error());
    out.insert(out.end(), (*m)->bytes.begin(), (*m)->bytes.end());
  }
  return out;
}

// Finds the file by name in the folder's listing, then fetches its URL into memory. The file's id
// plays no part here.
std::expected<std::vector<std::uint8_t>, std::string> content_s3(const std::string& token,
                                                                 const std::string& folder_path,
                                                                 const model::File& file) {
  log::debug(kLogTarget, "Call get_file_content s3 function");
  auto list = cloud::get_download_urls(token, folder_path);
  if (!list) return std::unexpected("Can't get download urls " + list.error().display());
  const std::string wanted = lower(file.name);
  // Points into *list, so the listing has to stay alive until the get below has used the URL.
  const cloud::DownloadObject* hit = nullptr;
  for (const auto& o : *list) {
    // Case is ignored on both sides, so "Scan.STL" matches "scan.stl". If several objects match,
    // the first one listed wins. A URL that yields no file name is compared as empty text.
    if (lower(filename_from_url(o.url).value_or("")) == wanted) {
      hit = &o;
      break;
    }
  }
  if (!hit) return std::unexpected("There is not such a file: " + file.name);
  auto client = HttpClient::build();
  if (!client) return std::unexpected(client.error());
  std::vector<std::uint8_t> out;
  // Keeps the refusal's own text apart from the get's error, so the caller is told about the size
  // in the same words as on the file service road.
  std::optional<std::string> too_large;
  auto refuse = [&](std::uint64_t n) -> std::expected<void, std::string> {
    auto ok = within_content_limit(n);
    if (!ok) too_large = ok.error();
    return ok;
  };
  // The first callback takes body chunks, the second the declared length. Both go through refuse,
  // so the bound holds whether or not a length was declared.
  auto got = client->get(
      hit->url,
      [&](std::span<const std::uint8_t> c) -> std::expected<void, std::string> {
        // A body longer than it declared is bounded as it arrives.
        if (auto ok = refuse(out.size() + c.size()); !ok) return ok;
        out.insert(out.end(), c.begin(), c.end());
        return {};
      },
      [&](std::optional<std::uint64_t> declared) -> std::expected<void, std::string> {
        if (!declared) return {};
        if (auto ok = refuse(*declared); !ok) return ok;
        // Reserved only after the bound check, so an oversized declared length cannot cause a huge
        // allocation.
        out.reserve(*declared);
        return {};
      });
  // The sinks above fail only on the size bound.
  if (too_large) return std::unexpected(*too_large);
  if (!got) return std::unexpected(get_error_text(got.error()));
  return out;
}

}  // namespace

// Works in two passes over the names, one that only checks and one that deletes, and then
// unregisters the whole list in a single call. The first failed deletion returns at once: if the
// second of three names fails, the first object is already gone, the third is untouched and
// nothing is unregistered.
std::expected<void, std::string> delete_project_files(const std::string& token,
                                                      const std::vector<std::string>& filenames,
                                                      const model::Project& project) {
  // An empty list is an error rather than a successful no-op.
  if (filenames.empty()) return std::unexpected(std::string("Can not delete empty filename list"));
  const std::string project_id = project.id;
  // A name with a separator would address another object than the project's
  // file: refuse the list before anything is deleted.
  for (const auto& name : filenames)
    if (!is_plain_file_name(name)) return std::unexpected("FILE_DELETE_FAILED:" + name);
  for (const auto& name : filenames) {
    const std::string key = object_key_prefix(project, name);
    if (!cloud::delete_storage_object(token, key)) return std::unexpected("FILE_DELETE_FAILED:" + name);
    log::debug(kLogTarget, "object {} is deleted.", key);
  }
  // States outside 0 to 13 are sent as 0: 13 stays 13, while 14 and -1 both become 0.
  const std::int32_t state = project.state >= 0 && project.state <= 13 ? project.state : 0;
  // Runs last, so files are unregistered only after every storage deletion has succeeded.
  if (auto r = cloud::unregister_project_files(token, project_id, state, filenames); !r)
    return std::unexpected("Can't delete project files " + r.error().display());
  return {};
}

// The app mode is read on each call. folder_path matters only on the storage road, since the file
// service finds the file by id alone.
std::expected<std::vector<std::uint8_t>, std::string> get_file_content(const std::string& token,
                                                                       const std::string& folder_path,
                                                                       const model::File& file) {
  if (uses_file_service(read_app_mode())) return content_local(token, file);
  return content_s3(token, folder_path, file);
}

namespace detail {
// Stays in force for the whole process until it is set again, so a test that lowers it has to put
// the old value back.
void set_file_content_limit_for_tests(std::uint64_t limit) { g_content_limit.store(limit); }
}  // namespace detail

// Both bodies ignore the app handle and capture nothing; results and error texts go back to the
// command layer unchanged.
void register_transfer_commands(command::CommandBodies& bodies) {
  bodies.get_file_content = [](AppHandlePtr, std::string token, std::string folder_path, model::File file) {
    return get_file_content(token, folder_path, file);
  };
  bodies.delete_project_files = [](AppHandlePtr, std::string token, std::vector<std::string> filenames,
                                   model::Project project) { return delete_project_files(token, filenames, project); };
}

}  // namespace pellam::transfer
