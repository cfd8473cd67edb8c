/*
 * Holds answer bytes in a map under one lock, keyed by random ids. keep() puts an entry in, take()
 * removes it before handing it out, and drop_ended() sweeps out entries whose load is over. Each
 * entry owns one reference to its bytes, which passes to the caller of take() or is released here.
 */
#include "shell/reply_bodies.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace pellam::shell {
namespace {

// 128 bits from the kernel's generator, as hex.
std::optional<std::string> draw_id() {
  std::array<std::uint8_t, 16> raw;
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled.
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (auto b : raw) {
    // High half first: the byte 0xa7 becomes "a7".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace

ReplyBodies::~ReplyBodies() {
  for (auto& [id, e] : bodies_) g_bytes_unref(e.bytes);
}

std::optional<std::string> ReplyBodies::keep(command::PageLoadPtr load, GBytes* bytes, std::string content_type) {
  auto id = draw_id();
  {
    // Checked under the lock drop_ended() takes: a load that ends meanwhile
    // either refuses the body here or finds it there.
    std::lock_guard lk(mu_);
    if (id && load && !load->ended() && bodies_.find(*id) == bodies_.end()) {
      bodies_.emplace(*id, Entry{std::move(load), bytes, std::move(content_type)});
      return id;
    }
  }
  g_bytes_unref(bytes);
  return std::nullopt;
}

std::optional<ReplyBodies::Body> ReplyBodies::take(std::string_view id) {
  std::unique_lock lk(mu_);
  auto it = bodies_.find(id);
  if (it == bodies_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  bodies_.erase(it);
  lk.unlock();
  if (e.load->ended()) {
    g_bytes_unref(e.bytes);
    return std::nullopt;
  }
  return Body{e.bytes, std::move(e.content_type)};
}

void ReplyBodies::drop_ended() {
  // Collected here and released after the lock, so freeing large bodies does not hold up keep() or
  // take().
  std::vector<GBytes*> spent;
  {
    std::lock_guard lk(mu_);
    for (auto it = bodies_.begin(); it != bodies_.end();) {
      if (!it->second.load->ended()) {
        ++it;
        continue;
      }
      spent.push_back(it->second.bytes);
      it = bodies_.erase(it);
    }
  }
  for (GBytes* b : spent) g_bytes_unref(b);
}

std::size_t ReplyBodies::size() const {
  std::lock_guard lk(mu_);
  return bodies_.size();
}

ReplyBodies& reply_bodies() {
  static auto* store = new ReplyBodies;
  return *store;
}

}  // namespace pellam::shell
