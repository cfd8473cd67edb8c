#pragma once
// Table-driven readers for the JSON forms of the model's records.
//
// A record reader is declared once as a table of its members in declaration
// order; the table gives both the object form and the array form:
//
//   struct File { std::string id; std::string name; };
//   inline constexpr auto file_table = record<File>("File",
//       field("id", &File::id, text),
//       field("name", &File::name, text));
//
//   std::expected<File, JsonReadError> r = file_table(value);        // kept
//   std::expected<File, JsonReadError> r = file_table(owned_value);  // consumed
//
// A member kind is any callable taking a `const json&` (the caller keeps the
// value: texts are copied) or a `json&` (the reader consumes it: texts and
// arrays are moved out) and returning `ReadResult<T>`. Members whose kind is
// `optional(k)` may be left out of the object form; all others are required.
//
// Object members are visited in the map's order, which is the byte order of
// the keys; a bad value is reported before any missing member.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellam::model {

using json = nlohmann::json;

// The failure of reading a record: one message text, no position or path.
struct JsonReadError {
  std::string message;
  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, JsonReadError>;

// ---- Descriptions and messages ---------------------------------------------

// How quote_text writes the characters that differ between its users.
struct QuoteStyle {
  // Decode UTF-8: non-printable code points become \u{hex} and malformed
  // bytes U+FFFD. Off: bytes from 0x80 up are copied as they are.
  bool unicode = true;
  // NUL as \0; off: \u{0}.
  bool short_nul = true;
  // The single quote as \'.
  bool escape_single_quote = false;
};

// The text of a string between double quotes, with \" \\ \0 \t \r \n and
// \u{hex} for other control or non-printable characters.
std::string quote_text(std::string_view text, QuoteStyle style = {});

// How a value met is named in messages: "null", "boolean `true`",
// "integer `42`", "floating point `5.0`", "string \"a\"", "sequence", "map".
std::string describe_value(const json& value);

// The shortest decimal form that reads back as the same double; integral
// values get ".0".
std::string format_float(double value);

// Nesting bound of JSON from outside (page arguments, queued payloads): the
// program's recursive walks and writers stay far from the stack's end.
inline constexpr std::size_t kJsonDepthLimit = 128;
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
// True when arrays and objects nest deeper than `limit` levels (a scalar has
// depth 0, [] depth 1). Walks without recursion, so any depth is safe.
bool json_deeper_than(const json& value, std::size_t limit = kJsonDepthLimit);

// "invalid type: <found>, expected <expected>"
JsonReadError invalid_type(const json& found, std::string_view expected);
// "invalid type: <found>, expected <expected>" with a ready description
JsonReadError invalid_type_text(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
JsonReadError invalid_value(const json& found, std::string_view expected);
JsonReadError invalid_value_text(std::string_view found, std::string_view expected);
// "invalid length <n>, expected struct <name> with <m> elements" (1 element)
JsonReadError invalid_length_struct(std::size_t n, std::string_view name, std::size_t m);
// "invalid length <n>, expected fewer elements in array"
JsonReadError invalid_length_fewer(std::size_t n);
// "missing field `<key>`"
JsonReadError missing_field(std::string_view key);
// "duplicate field `<key>`"
JsonReadError duplicate_field(std::string_view key);

// ---- Member kinds ------------------------------------------------------------

namespace detail {
template <class J>
constexpr bool is_consumed = !std::is_const_v<std::remove_reference_t<J>>;

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Integer kinds share one check: integers of either sign are range-checked,
// floating point and other values are of the wrong type.
template <class T>
ReadResult<T> read_integer(const json& v, std::string_view word) {
  if (const auto* u = v.get_ptr<const json::number_unsigned_t*>()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(v, word));
    return static_cast<T>(*u);
  }
  if (const auto* i = v.get_ptr<const json::number_integer_t*>()) {
    if (*i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (*i > 0 && static_cast<std::uint64_t>(*i) >
                       static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected(invalid_value(v, word));
    return static_cast<T>(*i);
  }
  return std::unexpected(invalid_type(v, word));
}
}  // namespace detail

struct TextKind {
  template <class J>
  ReadResult<std::string> operator()(J& v) const {
    if constexpr (detail::is_consumed<J>) {
      if (auto* s = v.template get_ptr<json::string_t*>()) return std::move(*s);
    } else {
      if (const auto* s = v.template get_ptr<const json::string_t*>()) return *s;
    }
    return std::unexpected(invalid_type(v, "a string"));
  }
};

struct I32Kind {
  ReadResult<std::int32_t> operator()(const json& v) const {
    return detail::read_integer<std::int32_t>(v, "i32");
  }
};
struct I64Kind {
  ReadResult<std::int64_t> operator()(const json& v) const {
    return detail::read_integer<std::int64_t>(v, "i64");
  }
};
struct U32Kind {
  ReadResult<std::uint32_t> operator()(const json& v) const {
    return detail::read_integer<std::uint32_t>(v, "u32");
  }
};
struct BoolKind {
  ReadResult<bool> operator()(const json& v) const {
    if (const auto* b = v.get_ptr<const json::boolean_t*>()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
  }
};

inline constexpr TextKind text{};
inline constexpr I32Kind i32{};
inline constexpr I64Kind i64{};
inline constexpr U32Kind u32{};
inline constexpr BoolKind boolean{};

// A list read from an array, element by element; the first failing element's
// own failure is the failure.
template <class K>
struct ListKind {
  K element;
  template <class J>
  auto operator()(J& v) const {
    using Elem = typename std::invoke_result_t<const K&, J&>::value_type;
    using Out = ReadResult<std::vector<Elem>>;
    using Arr = std::conditional_t<detail::is_consumed<J>, json::array_t, const json::array_t>;
    Arr* arr = v.template get_ptr<Arr*>();
    if (arr == nullptr) return Out(std::unexpected(invalid_type(v, "a sequence")));
    std::vector<Elem> out;
    out.reserve(arr->size());
    for (auto& e : *arr) {
      auto r = element(e);
      if (!r) return Out(std::unexpected(std::move(r.error())));
      out.push_back(std::move(*r));
    }
    if constexpr (detail::is_consumed<J>) {
      // Release the taken-over storage now rather than with the whole value.
      json::array_t().swap(*arr);
    }
    return Out(std::move(out));
  }
};
template <class K>
constexpr ListKind<K> list(K element) { return {element}; }

// Null (or, in the object form, a key not given) is absent.
template <class K>
struct OptionalKind {
  K inner;
  template <class J>
  auto operator()(J& v) const {
    using T = typename std::invoke_result_t<const K&, J&>::value_type;
    using Out = ReadResult<std::optional<T>>;
    if (v.is_null()) return Out(std::optional<T>{});
    auto r = inner(v);
    if (!r) return Out(std::unexpected(std::move(r.error())));
    return Out(std::optional<T>(std::move(*r)));
  }
};
template <class K>
constexpr OptionalKind<K> optional(K inner) { return {inner}; }

namespace detail {
template <class K>
struct is_optional_kind : std::false_type {};
template <class K>
struct is_optional_kind<OptionalKind<K>> : std::true_type {};
}  // namespace detail

// ---- Records -------------------------------------------------------------

template <class R, class M, class K>
struct Field {
  std::string_view key;
  M R::*member;
  K kind;
  static constexpr bool required = !detail::is_optional_kind<K>::value;

  template <class J>
  std::optional<JsonReadError> read_into(R& record, J& v) const {
    auto r = kind(v);
    if (!r) return std::move(r.error());
    record.*member = std::move(*r);
    return std::nullopt;
  }
};

template <class R, class M, class K>
constexpr Field<R, M, K> field(std::string_view key, M R::*member, K kind) {
  return {key, member, kind};
}

// A record of members in declaration order; reads the object and array
// forms and is itself a member kind ("struct <Name>").
template <class R, class... F>
struct RecordKind {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t count = sizeof...(F);

  template <class J>
  ReadResult<R> operator()(J& v) const {
    using Obj = std::conditional_t<detail::is_consumed<J>, json::object_t, const json::object_t>;
    using Arr = std::conditional_t<detail::is_consumed<J>, json::array_t, const json::array_t>;
    if (Obj* obj = v.template get_ptr<Obj*>()) return read_object(*obj);
    if (Arr* arr = v.template get_ptr<Arr*>()) return read_array(*arr);
    return std::unexpected(invalid_type(v, expected()));
  }

  std::string expected() const { return "struct " + std::string(name); }

 private:
  template <class Obj>
  ReadResult<R> read_object(Obj& obj) const {
    R record{};
    bool given[count > 0 ? count : 1] = {};
    for (auto it = obj.begin(); it != obj.end();) {
      std::optional<JsonReadError> err;
      visit_key(it->first, [&](auto& f, std::size_t idx) {
        if (given[idx]) {
          err = duplicate_field(f.key);
          return;
        }
        given[idx] = true;
        err = f.read_into(record, it->second);
      });
      if (err) return std::unexpected(std::move(*err));
      if constexpr (std::is_const_v<Obj>) {
        ++it;
      } else {
        // A consumed object shrinks as the record grows.
        it = obj.erase(it);
      }
    }
    std::optional<JsonReadError> missing;
    for_each_field([&](auto& f, std::size_t idx) {
      if (!missing && f.required && !given[idx]) missing = missing_field(f.key);
    });
    if (missing) return std::unexpected(std::move(*missing));
    return record;
  }

  template <class Arr>
  ReadResult<R> read_array(Arr& arr) const {
    R record{};
    std::optional<JsonReadError> err;
    for_each_field([&](auto& f, std::size_t idx) {
      if (err) return;
      if (idx >= arr.size()) {
        err = invalid_length_struct(arr.size(), name, count);
        return;
      }
      err = f.read_into(record, arr[idx]);
    });
    if (err) return std::unexpected(std::move(*err));
    if (arr.size() > count) return std::unexpected(invalid_length_fewer(arr.size()));
    return record;
  }

  template <class Fn>
  void for_each_field(Fn&& fn) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn(std::get<I>(fields), I), ...);
    }(std::index_sequence_for<F...>{});
  }

  template <class Fn>
  void visit_key(std::string_view key, Fn&& fn) const {
    bool done = false;
    for_each_field([&](auto& f, std::size_t idx) {
      if (!done && f.key == key) {
        done = true;
        fn(f, idx);
      }
    });
  }
};

template <class R, class... F>
constexpr RecordKind<R, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

}  // namespace pellam::model
