// Large call answers kept for the page to fetch through the program's URI
// scheme instead of travelling inside a script: the main loop then never
// copies them into script text, and WebKit streams them to the page from
// memory. Each body is bound to the page load of its call, served once, and
// dropped unserved when that load ends. No GTK: tested headless.
#pragma once

#include <glib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "command/invocation.hpp"

namespace pellam::shell {

// The path under the page's origin a kept body is fetched from, its id after.
inline constexpr std::string_view kReplyBodyPath = "/.pellam-reply/";
// Answers from this size on go through the store.
inline constexpr std::size_t kReplyBodyThreshold = 256 * 1024;

class ReplyBodies {
 public:
  struct Body {
    GBytes* bytes = nullptr;  // owned by the holder
    std::string content_type;
  };
  ReplyBodies() = default;
  ReplyBodies(const ReplyBodies&) = delete;
  ReplyBodies& operator=(const ReplyBodies&) = delete;
  ~ReplyBodies();

  // Any thread: keeps `bytes` (ownership taken) for one fetch by `load`; its
  // unguessable id, or nullopt (and the bytes dropped) when the load has
  // ended or no id could be drawn.
  std::optional<std::string> keep(command::PageLoadPtr load, GBytes* bytes, std::string content_type);
  // The body once; nullopt for an id never given, already served or of an
  // ended load.
  std::optional<Body> take(std::string_view id);
  // Drops the bodies of loads that have ended.
  void drop_ended();
  std::size_t size() const;

 private:
  struct Entry {
    command::PageLoadPtr load;
    GBytes* bytes;
    std::string content_type;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> bodies_;
};

// The program's store. Never destroyed: answering threads may still keep
// bodies while the process exits.
ReplyBodies& reply_bodies();

}  // namespace pellam::shell
