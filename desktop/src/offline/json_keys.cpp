/*
 * Rewrites the keys of JSON trees between two naming styles and offers a few checked readers for
 * single JSON values. Each conversion builds a new tree by recursion, and the key functions share
 * one walk over UTF-8 code points, so ill-formed bytes in a key survive unchanged. In the
 * conversion towards snake_case, an object that carries a oneof discriminator is collapsed to its
 * chosen member. No state is kept between calls.
 */
#include "offline/json_keys.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

#include "model/json_reader.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;

// Walks the code points of a UTF-8 text; an invalid byte comes out as
// U+FFFD but its bytes are copied through unchanged by the callers.
struct CodePoint {
  // Negative for an ill-formed sequence, as U8_NEXT reports it; the callers' `cp >= 0` tests rest
  // on this.
  UChar32 cp;
  // Points into the walked text, so it is valid only as long as that text.
  std::string_view bytes;
};

template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    f(CodePoint{c, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))});
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, err);
  // A value UTF-8 cannot encode, such as a lone surrogate, adds nothing.
  if (!err) out.append(buf, static_cast<std::size_t>(n));
}

// Full case mapping of one code point, as UTF-16.
std::u16string case_map(UChar32 c, bool upper) {
  UChar src[2];
  int32_t srclen = 0;
  UBool err = false;
  U16_APPEND(src, srclen, 2, c, err);
  if (err) return {};  // not a code point
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = upper ? u_strToUpper(dst, 8, src, srclen, "", &status) : u_strToLower(dst, 8, src, srclen, "", &status);
  // Falling back to the character itself keeps the result non-empty for every valid code point,
  // which first_of needs.
  if (U_FAILURE(status) || n <= 0) return std::u16string(src, src + srclen);
  return std::u16string(dst, dst + n);
}

// Keeps one code point of a mapping that may hold more: "ß" in upper case is "SS", of which "S" is
// returned. `s` must not be empty.
UChar32 first_of(const std::u16string& s) {
  UChar32 c;
  int32_t i = 0;
  U16_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c;
}

void append_utf16(std::string& out, const std::u16string& s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    UChar32 c;
    U16_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    append_utf8(out, c);
  }
}

bool is_upper(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 0x80 && u_isUUppercase(c)); }

}  // namespace

// Underscores are dropped and the next character raised: "project__id" gives "projectId", "_id"
// gives "Id" and "a_" gives "a". Different keys can therefore become equal.
std::string camel_case_key(std::string_view key) {
  std::string out;
  bool capitalize_next = false;
  for_each_code_point(key, [&](const CodePoint& c) {
    if (c.cp == '_') {
      capitalize_next = true;
      return;
    }
    if (capitalize_next) {
      capitalize_next = false;
      if (c.cp >= 0) {
        append_utf8(out, first_of(case_map(c.cp, true)));
        return;
      }
    }
    out.append(c.bytes);
  });
  return out;
}

// Each capital gets its own underscore, except at the start: "userID" gives "user_i_d" and "Id"
// gives "id". Underscores already there stay, so "a_B" gives "a__b".
std::string snake_case_key(std::string_view key) {
  std::string out;
  bool first = true;
  for_each_code_point(key, [&](const CodePoint& c) {
    if (c.cp >= 0 && is_upper(c.cp)) {
      if (!first) out += '_';
      append_utf8(out, first_of(case_map(c.cp, false)));
    } else {
      out.append(c.bytes);
    }
    first = false;
  });
  return out;
}

namespace {

// Both walks recurse once per level; below kJsonDepthLimit levels they stop
// with null (callers refuse such values first, so this only guards the stack).
json camel_walk(const json& value, std::size_t depth) {
  // Only arrays and objects are cut off; a scalar at this depth is still copied.
  if (value.is_structured() && depth >= model::kJsonDepthLimit) return nullptr;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(camel_walk(e, depth + 1));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Members come in ascending key order; a later key that converts to an
    // existing one replaces it.
    for (auto it = value.begin(); it != value.end(); ++it) out[camel_case_key(it.key())] = camel_walk(it.value(), depth + 1);
    return out;
  }
  return value;
}

}  // namespace

json to_camel_case_keys(const json& value) { return camel_walk(value, 0); }

namespace {

// A oneof such as {"oneofKind": "textBlock", "textBlock": {"fontSize": 1}} becomes {"TextBlock":
// {"font_size": 1}}.
json grpc_walk(const json& value, std::size_t depth) {
  if (value.is_structured() && depth >= model::kJsonDepthLimit) return nullptr;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(grpc_walk(e, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;

  auto kind = value.find("oneofKind");
  if (kind == value.end()) kind = value.find("oneof_kind");
  if (kind != value.end()) {
    // A discriminator that is not a string, or names no member, turns the whole object into null.
    if (!kind->is_string()) return nullptr;
    const std::string& k = kind->get_ref<const std::string&>();
    // Looked up by the key as received, before any renaming.
    auto member = value.find(k);
    if (member == value.end()) return nullptr;
    std::string variant;
    bool first = true;
    for_each_code_point(k, [&](const CodePoint& c) {
      if (first && c.cp >= 0)
        append_utf16(variant, case_map(c.cp, true));
      else
        variant.append(c.bytes);
      first = false;
    });
    // Only the chosen member is carried over; the discriminator and any sibling members are
    // dropped.
    json out = json::object();
    out[variant] = grpc_walk(*member, depth + 1);
    return out;
  }

  // Keys that convert alike collide here too: "aB" sorts before "a_b", so the value of "a_b" is
  // kept.
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it)
    out[snake_case_key(it.key())] = grpc_walk(it.value(), depth + 1);
  return out;
}

}  // namespace

json convert_payload_for_grpc(const json& value) { return grpc_walk(value, 0); }

std::string compact_json(const json& value) {
  try {
    // dump() throws on a string that is not valid UTF-8, and the key walks let such bytes through.
    return value.dump();
  } catch (const std::exception&) {
    return {};
  }
}

bool is_json_i64(const json& v) {
  // Unsigned values are tested first because is_number_integer() is true for them as well:
  // 9223372036854775807 passes, 9223372036854775808 does not.
  if (v.is_number_unsigned())
    return v.get_ref<const json::number_unsigned_t&>() <=
           static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

std::int64_t json_i64(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get_ref<const json::number_unsigned_t&>());
  return v.get_ref<const json::number_integer_t&>();
}

// The pointer refers into `obj` and must not outlive it. A member holding JSON null still gives a
// non-null pointer.
const json* json_member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> json_string_member(const json& obj, const char* key) {
  const json* v = json_member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

}  // namespace pellam::offline
