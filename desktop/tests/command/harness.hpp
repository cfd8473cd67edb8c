// Shared pieces of the bridge tests: dispatching through the invocation
// interface with the recording implementation, and valid argument values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command/bodies.hpp"
#include "command/invocation.hpp"
#include "command/testing.hpp"
#include "support/temp_dir.hpp"

namespace pellam::command::test {

using json = nlohmann::json;
using testing::RecordingApp;
using testing::RecordingReply;

// Gives tests a project argument that the commands accept; only the id varies, and the lists stay
// empty.
inline json project_json(std::string id = "p1") {
  return json{{"id", id},          {"state", 2},          {"patient_first_name", "Ann"},
              {"patient_last_name", "Lee"}, {"case_number", "7"}, {"case_name", "Crown"},
              {"case_type", 0},    {"creator_id", "c1"},  {"files", json::array()},
              {"notes", ""},       {"teeth", json::array()}, {"bridges", json::array()},
              {"created_at", "1700000000000"}, {"actions", json::array()}, {"pickup_date", ""},
              {"delivery_date", ""}, {"transfers", json::array()}, {"scanner_data_source", ""}};
}

inline json auth_msg_json(std::string id = "p1") { return json{{"project", project_json(id)}, {"token", "tok"}}; }

// The reply is empty both when the name was not dispatched and when the wait ran out, so
// dispatched is what tells the two apart.
struct Call {
  bool dispatched = false;
  std::optional<RecordingReply::Reply> reply;
};

// Dispatches one invocation and waits (bounded) for its reply.
inline Call call(const std::shared_ptr<RecordingApp>& app, std::string name, InvokeBody body,
                 std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  auto reply = std::make_shared<RecordingReply>();
  Call c;
  c.dispatched = dispatch_command(Invocation{std::move(name), std::move(body), reply, app});
  // A call that was not dispatched gets no reply, so waiting for one would only use up the whole
  // timeout.
  if (c.dispatched) c.reply = reply->wait(wait);
  return c;
}

// Parses the rejection, so a plain text error compares equal to json("text"). With no reply, or a
// successful one, it returns a marker string, so the caller's comparison fails with a readable
// value and no empty optional is dereferenced.
inline json error_of(const Call& c) {
  if (!c.reply || c.reply->ok) return json("<no error reply>");
  return json::parse(c.reply->text);
}

// A private folder of the bridge tests.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("pellam-command") {}
};

}  // namespace pellam::command::test
