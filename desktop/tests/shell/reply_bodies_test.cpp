/*
 * Tests a store that holds a reply body for a page load under a random-looking id. keep() returns
 * the id, and take() trades it for the body once. Ending a load voids its ids at once, while
 * drop_ended() clears out what is still stored for it.
 */
#include "shell/reply_bodies.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pellam::shell {
namespace {

// g_bytes_new copies the data, so the temporary string may die first.
GBytes* text(const std::string& s) { return g_bytes_new(s.data(), s.size()); }

std::string contents(GBytes* b) {
  gsize n = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
  return std::string(p, n);
}

TEST(ReplyBodiesTest, ABodyIsServedOnceToItsLiveLoadOnly) {
  ReplyBodies store;
  auto load = std::make_shared<command::PageLoad>(1);
  auto id = store.keep(load, text("[1,2,3]"), "application/json");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);

  // The last case is the real id without its first digit, 31 of 32; these misses must not use up
  // the body taken next.
  for (std::string_view unknown : {std::string_view(""), std::string_view("0"), std::string_view(*id).substr(1)})
    EXPECT_FALSE(store.take(unknown)) << unknown;
  auto body = store.take(*id);
  ASSERT_TRUE(body);
  EXPECT_EQ(contents(body->bytes), "[1,2,3]");
  EXPECT_EQ(body->content_type, "application/json");
  // take() passes a reference to the caller, who must release it.
  g_bytes_unref(body->bytes);
  EXPECT_FALSE(store.take(*id));
}

TEST(ReplyBodiesTest, AnEndedLoadKeepsNothingAndLosesWhatItHad) {
  ReplyBodies store;
  auto old_load = std::make_shared<command::PageLoad>(1);
  auto live = std::make_shared<command::PageLoad>(2);
  auto a = store.keep(old_load, text("a"), "text/plain");
  auto b = store.keep(old_load, text("b"), "text/plain");
  auto c = store.keep(live, text("c"), "text/plain");
  ASSERT_TRUE(a && b && c);
  old_load->end();
  // Between the end and the sweep, the body is still refused.
  EXPECT_FALSE(store.take(*a));
  store.drop_ended();
  // Only c, of the live load, remains.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.take(*b));
  EXPECT_FALSE(store.keep(old_load, text("late"), "text/plain"));
  EXPECT_FALSE(store.keep(nullptr, text("none"), "text/plain"));
  auto body = store.take(*c);
  ASSERT_TRUE(body);
  g_bytes_unref(body->bytes);
}

TEST(ReplyBodiesTest, IdsDoNotRepeat) {
  ReplyBodies store;
  auto load = std::make_shared<command::PageLoad>(1);
  std::set<std::string> ids;
  // The set merges duplicates, so one repeated id would leave 999.
  for (int i = 0; i < 1000; ++i) ids.insert(*store.keep(load, text("x"), "text/plain"));
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace pellam::shell
