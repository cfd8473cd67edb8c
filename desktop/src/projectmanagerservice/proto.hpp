// The project-manager protocol: the Event messages of the Subscribe stream,
// their wire form and their debug forms (the log lines print them).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/wire.hpp"

namespace pellam::projectmanagerservice::proto {

inline constexpr const char* kServiceName = "Yevo.Quillon.ProjectManager.Proto.ProjectManagerService";
inline constexpr const char* kSubscribePath = "/Yevo.Quillon.ProjectManager.Proto.ProjectManagerService/Subscribe";

enum class Action : std::int32_t { NotSpecified = 0, Add = 1, Reset = 2, Remove = 3, LoadProject = 4, NewCase = 5 };

// The name of 0 to 5; none for other numbers.
std::optional<std::string_view> action_name(std::int32_t value);
std::string_view action_name(Action a);

struct Project {
  std::string id;
  std::string name;
  std::string color;
  friend bool operator==(const Project&, const Project&) = default;
};

struct Request {
  std::int32_t action = 0;  // any number, named or not
  std::optional<Project> project;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Color {
  std::string name;
  std::string hex;
  bool used = false;
  friend bool operator==(const Color&, const Color&) = default;
};

struct ColorsEvent {
  std::vector<Color> colors;
  friend bool operator==(const ColorsEvent&, const ColorsEvent&) = default;
};

struct Event {
  // monostate: no oneof value.
  std::variant<std::monostate, Request, ColorsEvent> event;
  friend bool operator==(const Event&, const Event&) = default;
};

using DecodeError = wire::DecodeError;

std::size_t encoded_len(const Event& e);
// Appends the encoding to out.
void encode_to(const Event& e, std::string& out);
std::string encode(const Event& e);
std::expected<Event, DecodeError> decode(std::string_view bytes);

// Debug forms: Event { event: Some(Request(Request { action: Add, project: Some(Project { ... }) })) }
std::string debug(const Project& p);
std::string debug(const Request& r);
std::string debug(const Color& c);
std::string debug(const ColorsEvent& c);
std::string debug(const Event& e);

}  // namespace pellam::projectmanagerservice::proto
