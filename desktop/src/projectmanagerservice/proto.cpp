/*
 * Converts the service's messages to and from the protobuf wire format and prints them for logs.
 * Encoding starts at the Event overload of write and descends through nested messages; decoding
 * starts at decode and descends through the read functions in the same way. The field numbers
 * stand once in the write overloads and once in the readers, so the two sides must be changed
 * together.
 */
#include "projectmanagerservice/proto.hpp"

#include <fmt/format.h>

#include "model/json_reader.hpp"

namespace pellam::projectmanagerservice::proto {

namespace {

using namespace wire;

// The writer is a template parameter so that one field list serves both for measuring the length
// and for producing the bytes.
template <class W>
void write(W& w, const Project& m) {
  plain_string(w, 1, m.id);
  plain_string(w, 2, m.name);
  plain_string(w, 3, m.color);
}
template <class W>
void write(W& w, const Request& m) {
  plain_int32(w, 1, m.action);
  // An absent project writes no field at all, which keeps it distinct from a present project with
  // empty strings.
  if (m.project) nested(w, 2, [&](auto& sub) { write(sub, *m.project); });
}
template <class W>
void write(W& w, const Color& m) {
  plain_string(w, 1, m.name);
  plain_string(w, 2, m.hex);
  plain_bool(w, 3, m.used);
}
template <class W>
void write(W& w, const ColorsEvent& m) {
  // One field 1 per color, in list order, as protobuf encodes a repeated message.
  for (const auto& c : m.colors) nested(w, 1, [&](auto& sub) { write(sub, c); });
}
template <class W>
void write(W& w, const Event& m) {
  // The variant holds one alternative at a time, so at most one of these two lines writes. An
  // event that holds neither member writes nothing.
  if (const auto* r = std::get_if<Request>(&m.event)) nested(w, 1, [&](auto& sub) { write(sub, *r); });
  if (const auto* c = std::get_if<ColorsEvent>(&m.event)) nested(w, 2, [&](auto& sub) { write(sub, *c); });
}

#define FIELD PELLAM_WIRE_FIELD
#define TRY_ASSIGN PELLAM_WIRE_TRY_ASSIGN

// Each decoder reads into a value it is given, so a repeated occurrence of a
// message field merges into what is already held.
std::expected<void, DecodeError> read_project(std::string_view b, int depth, Project& m) {
  // The callback returns true once it has read a field, and false, with nothing read, for a number
  // this message does not have. Fields that do not occur keep the value m came with.
  return decode_fields(b, depth, "Project",
                       [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                         switch (k.field) {
                           case 1: FIELD("id"); TRY_ASSIGN(m.id, read_string(rd, k)); return true;
                           case 2: FIELD("name"); TRY_ASSIGN(m.name, read_string(rd, k)); return true;
                           case 3: FIELD("color"); TRY_ASSIGN(m.color, read_string(rd, k)); return true;
                         }
                         return false;
                       });
}

std::expected<void, DecodeError> read_color(std::string_view b, int depth, Color& m) {
  return decode_fields(b, depth, "Color",
                       [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                         switch (k.field) {
                           case 1: FIELD("name"); TRY_ASSIGN(m.name, read_string(rd, k)); return true;
                           case 2: FIELD("hex"); TRY_ASSIGN(m.hex, read_string(rd, k)); return true;
                           case 3: FIELD("used"); TRY_ASSIGN(m.used, read_bool(rd, k)); return true;
                         }
                         return false;
                       });
}

std::expected<void, DecodeError> read_request(std::string_view b, int depth, Request& m) {
  return decode_fields(b, depth, "Request",
                       [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                         switch (k.field) {
                           case 1: FIELD("action"); TRY_ASSIGN(m.action, read_int32(rd, k)); return true;
                           case 2:
                             FIELD("project");
                             return read_message(rd, k, [&](std::string_view s, int d) {
                               // Created only at the first occurrence, so a later one adds to it:
                               // a project with just an id followed by one with just a name ends
                               // up holding both.
                               if (!m.project) m.project.emplace();
                               return read_project(s, d, *m.project);
                             });
                         }
                         return false;
                       });
}

std::expected<void, DecodeError> read_colors(std::string_view b, int depth, ColorsEvent& m) {
  return decode_fields(b, depth, "ColorsEvent",
                       [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                         if (k.field != 1) return false;
                         FIELD("colors");
                         return read_message(rd, k, [&](std::string_view s, int d) -> std::expected<void, DecodeError> {
                           // Each occurrence is a new list element, so it starts from a fresh
                           // Color instead of merging. It is appended only after it has decoded in
                           // full, and a bad element ends the read with its error.
                           Color c;
                           if (auto r = read_color(s, d, c); !r) return r;
                           m.colors.push_back(std::move(c));
                           return {};
                         });
                       });
}

// The oneof member already held merges; the other member replaces it.
template <class M, class ReadFn>
std::expected<bool, DecodeError> oneof_member(Reader& rd, Reader::Key k, Event& m, ReadFn&& read) {
  return read_message(rd, k, [&](std::string_view s, int d) {
    if (!std::holds_alternative<M>(m.event)) m.event = M{};
    return read(s, d, std::get<M>(m.event));
  });
}

std::string q(std::string_view s) { return model::quote_text(s); }

}  // namespace

// Gives nothing outside 0 to 5, which guards the array index. A new action needs its name here in
// value order, along with a wider limit here and in action_from.
std::optional<std::string_view> action_name(std::int32_t value) {
  static constexpr std::string_view names[] = {"NotSpecified", "Add", "Reset", "Remove", "LoadProject", "NewCase"};
  if (value < 0 || value > 5) return std::nullopt;
  return names[value];
}
// Dereferences without a test, so the value must lie within 0 to 5. action_from ensures that for
// numbers that come from a page call.
std::string_view action_name(Action a) { return *action_name(static_cast<std::int32_t>(a)); }

// The length and both encoders run the same write overloads, so a field added there reaches all
// three.
std::size_t encoded_len(const Event& e) {
  return measured([&](auto& w) { write(w, e); });
}
void encode_to(const Event& e, std::string& out) {
  encode_append([&](auto& w) { write(w, e); }, out);
}
std::string encode(const Event& e) {
  return encoded([&](auto& w) { write(w, e); });
}

// Both field numbers belong to one oneof, so they fill the same variant and share the field name
// "event". When both occur in the input, the later one wins.
std::expected<Event, DecodeError> decode(std::string_view bytes) {
  return decode_message<Event>(
      bytes, kRecursionLimit, "Event",
      [](Event& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        switch (k.field) {
          case 1: FIELD("event"); return oneof_member<Request>(rd, k, m, read_request);
          case 2: FIELD("event"); return oneof_member<ColorsEvent>(rd, k, m, read_colors);
        }
        return false;
      });
}

// Doubled braces in the format string print as single ones.
std::string debug(const Project& p) {
  return fmt::format("Project {{ id: {}, name: {}, color: {} }}", q(p.id), q(p.name), q(p.color));
}
std::string debug(const Request& r) {
  const auto name = action_name(r.action);
  // An action without a name is printed as its number, so an unexpected value such as 7 still
  // shows in the log.
  return fmt::format("Request {{ action: {}, project: {} }}", name ? std::string(*name) : std::to_string(r.action),
                     r.project ? "Some(" + debug(*r.project) + ")" : std::string("None"));
}
std::string debug(const Color& c) {
  return fmt::format("Color {{ name: {}, hex: {}, used: {} }}", q(c.name), q(c.hex), c.used);
}
std::string debug(const ColorsEvent& c) {
  std::string out = "ColorsEvent { colors: [";
  for (std::size_t i = 0; i < c.colors.size(); ++i) {
    if (i) out += ", ";
    out += debug(c.colors[i]);
  }
  return out + "] }";
}
std::string debug(const Event& e) {
  if (const auto* r = std::get_if<Request>(&e.event)) return "Event { event: Some(Request(" + debug(*r) + ")) }";
  // The label is the oneof member's name, Colors, while the text inside carries the type name
  // ColorsEvent.
  if (const auto* c = std::get_if<ColorsEvent>(&e.event)) return "Event { event: Some(Colors(" + debug(*c) + ")) }";
  return "Event { event: None }";
}

}  // namespace pellam::projectmanagerservice::proto
