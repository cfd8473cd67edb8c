// Generic, table-driven record reader. Every record type declares
//   static constexpr std::string_view kName;          // for "struct X"
//   static constexpr auto fields();                   // tuple of Field{}
// Member types decide the value kind: std::string, bool, float, int32_t,
// uint32_t,
// a record, std::vector<record or string>; std::optional<...> makes the field
// optional, anything else is required. The field named "$value" is the
// record's content. A type with `using Helper = H; static T build(H&&)` is
// read as H and then built.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "exocad_config/value_parse.hpp"
#include "exocad_config/xml_reader.hpp"

namespace pellam::exocad_config {

// Turns a stream of XML events into C++ structs, driven at compile time by the tuple of Field
// entries that a struct returns from fields(). read_record takes the start tag, fills members from
// attributes through take_attribute, then from children through take_child, which leads back into
// read_record for nested records. The reader's cursor is the state they share: after a successful
// read of an element it stands just past the end tag, and an element that a list does not want
// stays unread for the caller. The first error ends the whole read and travels up as a ReadError.
template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  std::string_view alias = {};
};
// Lets a table entry be written Field{"Name", &R::Name}: R and M come from the member pointer, so
// M keeps any std::optional wrapper, which later decides whether the field is required.
template <class R, class M>
Field(std::string_view, M R::*) -> Field<R, M>;
template <class R, class M>
Field(std::string_view, M R::*, std::string_view) -> Field<R, M>;

// An XML name cannot contain a dollar sign, so this key does not collide with a real element or
// attribute name.
inline constexpr std::string_view kContent = "$value";

namespace detail {

template <class T> struct optional_of { using type = T; static constexpr bool value = false; };
template <class T> struct optional_of<std::optional<T>> { using type = T; static constexpr bool value = true; };
// The primary template has no type member, so vector_of<T>::type may be used only where value is
// known to be true.
template <class T> struct vector_of { static constexpr bool value = false; };
template <class T> struct vector_of<std::vector<T>> { using type = T; static constexpr bool value = true; };

template <class T>
concept Record = requires { T::fields(); T::kName; };
template <class T>
concept Built = requires { typename T::Helper; };
template <class T>
concept Readable = Record<T> || Built<T>;
// The match is on exact types. A member of another type, such as double, falls through to
// read_scalar_element and fails to compile there, so a new scalar needs an entry here and a branch
// in convert.
template <class T>
concept Scalar = std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, float> ||
                 std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>;

inline ReadError duplicate(std::string_view name) {
  return {ErrorKind::DuplicateField, "custom: duplicate field `" + std::string(name) + "`"};
}
inline ReadError missing(std::string_view name) {
  return {ErrorKind::MissingField, "custom: missing field `" + std::string(name) + "`"};
}
inline ReadError unexpected(std::string_view expected, const Event& found) {
  return {ErrorKind::UnexpectedEvent, "unexpected event: expected " + std::string(expected) + ", found " + describe(found)};
}

// Converts a present text to a scalar (attribute value or element text).
template <Scalar T>
std::expected<T, ReadError> convert(std::string&& text) {
  if constexpr (std::is_same_v<T, std::string>) return std::move(text);
  else if constexpr (std::is_same_v<T, bool>) return parse_bool(text);
  else if constexpr (std::is_same_v<T, float>) return parse_f32(text);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return parse_u32(text);
  else return parse_i32(text);
}

// Reads a scalar from a child element: start tag, optional text, end tag.
template <Scalar T>
std::expected<T, ReadError> read_scalar_element(XmlPullReader& rd) {
  auto start = rd.next();
  if (!start) return std::unexpected(std::move(start.error()));
  if ((*start)->kind != EventKind::Start) return std::unexpected(unexpected("a start tag", **start));
  std::string name = (*start)->name;
  auto pk = rd.peek();
  if (!pk) return std::unexpected(std::move(pk.error()));
  std::optional<std::string> text;
  if ((*pk)->kind == EventKind::Text) {
    auto t = rd.next();
    text = std::move((*t)->text);
  } else if ((*pk)->kind != EventKind::End) {
    return std::unexpected(unexpected("text", **pk));
  }
  std::optional<std::expected<T, ReadError>> value;
  // No text event came before the end tag. A string becomes "", a bool becomes false, and a number
  // fails with UnexpectedEvent because there are no digits to convert.
  if (!text) {
    // An empty element: the empty text, false, or no number at all.
    if constexpr (std::is_same_v<T, std::string>) value = std::string();
    else if constexpr (std::is_same_v<T, bool>) value = false;
    else return std::unexpected(unexpected("text", **pk));
  } else {
    value = convert<T>(std::move(*text));
  }
  if (!*value) return std::unexpected(std::move(value->error()));
  auto end = rd.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if ((*end)->kind != EventKind::End) return std::unexpected(unexpected("the end tag `" + name + "`", **end));
  return std::move(**value);
}

}  // namespace detail

// Declared ahead because read_item calls read_record, and read_record reaches read_item again
// through take_child.
template <class T>
std::expected<T, ReadError> read_record(XmlPullReader& rd);

namespace detail {

template <class T>
std::expected<T, ReadError> read_item(XmlPullReader& rd) {
  // Built is tested first: such a type need not have fields() or kName itself, since its Helper
  // supplies both.
  if constexpr (Built<T>) {
    auto h = read_record<typename T::Helper>(rd);
    if (!h) return std::unexpected(std::move(h.error()));
    return T::build(std::move(*h));
  } else if constexpr (Record<T>) {
    return read_record<T>(rd);
  } else {
    return read_scalar_element<T>(rd);
  }
}

// A run of sibling elements named `name` (rule: lists end at another name).
template <class T>
std::expected<std::vector<T>, ReadError> read_named_list(XmlPullReader& rd, const std::string& name) {
  std::vector<T> out;
  for (;;) {
    auto pk = rd.peek();
    if (!pk) return std::unexpected(std::move(pk.error()));
    const Event& ev = **pk;
    // Text between the items is dropped, so it does not end the run.
    if (ev.kind == EventKind::Text) {
      rd.next();
      continue;
    }
    // The event was only peeked, so the element that ends the run is still there for read_record
    // to match against its other fields.
    if (ev.kind != EventKind::Start || ev.name != name) break;
    auto item = read_item<T>(rd);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Every child up to the parent's end tag, whatever its name.
template <class T>
std::expected<std::vector<T>, ReadError> read_any_list(XmlPullReader& rd) {
  std::vector<T> out;
  for (;;) {
    auto pk = rd.peek();
    if (!pk) return std::unexpected(std::move(pk.error()));
    // Unlike read_named_list, text is not skipped here. For a record item it reaches read_record,
    // which fails because it wants a start tag.
    if ((*pk)->kind == EventKind::End || (*pk)->kind == EventKind::Eof) break;
    auto item = read_item<T>(rd);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
constexpr std::string_view attribute_expectation() {
  if constexpr (vector_of<T>::value) return "a sequence";
  else if constexpr (Built<T>) return T::Helper::kName;
  else return T::kName;
}

// Only scalars fit in an attribute. For a vector field, an attribute with the value "3" gives:
// custom: invalid type: string "3", expected a sequence. A record field gives "expected struct"
// followed by its kName, or its Helper's kName when it is a built type.
template <class R, class M>
std::expected<void, ReadError> take_attribute(R& rec, const Field<R, M>& f, Attribute& attr) {
  using V = typename optional_of<M>::type;
  if constexpr (Scalar<V>) {
    auto v = convert<V>(std::move(attr.value));
    if (!v) return std::unexpected(std::move(v.error()));
    rec.*f.member = std::move(*v);
    return {};
  } else {
    std::string expected = vector_of<V>::value ? std::string("a sequence")
                                               : "struct " + std::string(attribute_expectation<V>());
    return std::unexpected(ReadError{ErrorKind::InvalidType, "custom: invalid type: string \"" + attr.value +
                                                                 "\", expected " + expected});
  }
}

// Reads the field's value from the child element or text at the cursor.
template <class R, class M>
std::expected<void, ReadError> take_child(R& rec, const Field<R, M>& f, XmlPullReader& rd, const Event& ev) {
  using V = typename optional_of<M>::type;
  const bool content = f.name == kContent;
  // An optional vector is handled like a plain one, as V is already unwrapped. A list is entered
  // on an event that is present, so a successful read stores at least one item.
  if constexpr (vector_of<V>::value) {
    using E = typename vector_of<V>::type;
    // The cursor's event goes away once the first item is taken; keep its name.
    std::string list_name = ev.name;
    std::expected<std::vector<E>, ReadError> list =
        content ? read_any_list<E>(rd) : read_named_list<E>(rd, list_name);
    if (!list) return std::unexpected(std::move(list.error()));
    rec.*f.member = std::move(*list);
    return {};
  } else if constexpr (Scalar<V>) {
    // Text at the cursor is looked up under "$value", so this branch serves a scalar content
    // field. It takes just the text and leaves the parent's end tag for read_record.
    if (ev.kind == EventKind::Text) {
      auto t = rd.next();
      auto v = convert<V>(std::move((*t)->text));
      if (!v) return std::unexpected(std::move(v.error()));
      rec.*f.member = std::move(*v);
      return {};
    }
    auto v = read_scalar_element<V>(rd);
    if (!v) return std::unexpected(std::move(v.error()));
    rec.*f.member = std::move(*v);
    return {};
  } else {
    auto v = read_item<V>(rd);
    if (!v) return std::unexpected(std::move(v.error()));
    rec.*f.member = std::move(*v);
    return {};
  }
}

// Runs fn on the first field whose name or non-empty alias equals key, and returns whether there
// was one. The comparison is exact, including upper and lower case.
template <class Tuple, class Fn, std::size_t... I>
bool find_field(const Tuple& fs, std::string_view key, Fn&& fn, std::index_sequence<I...>) {
  // hit is set before fn runs, which stops further comparisons. That order matters because key may
  // view the name of an event that fn consumes.
  bool hit = false;
  ((!hit && (std::get<I>(fs).name == key || (!std::get<I>(fs).alias.empty() && std::get<I>(fs).alias == key))
        ? (hit = true, fn(std::get<I>(fs), I), 0)
        : 0),
   ...);
  return hit;
}

template <class Tuple, std::size_t... I>
constexpr bool has_content(const Tuple& fs, std::index_sequence<I...>) {
  return ((std::get<I>(fs).name == kContent) || ...);
}

// The std::optional wrapper alone decides this. A default initializer such as "bool X = false"
// does not make a field optional.
template <class M>
constexpr bool is_required() {
  return !optional_of<M>::value;
}

template <class F>
struct member_type_of;
template <class R, class M>
struct member_type_of<Field<R, M>> {
  using type = M;
};

// Walks the table in order and keeps the first required field not filled, so the order of fields()
// decides which name is reported when several are missing.
template <class Tuple, std::size_t N, std::size_t... I>
std::optional<std::string_view> first_missing_field(const Tuple& fs, const std::array<bool, N>& filled,
                                                    std::index_sequence<I...>) {
  std::optional<std::string_view> out;
  (void)((!out && !filled[I] &&
                  is_required<typename member_type_of<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::type>()
              ? (out = std::get<I>(fs).name, true)
              : false),
         ...);
  return out;
}

}  // namespace detail

// Reads one record from the element at the cursor (the next event must be its
// start tag) through its end tag.
template <class T>
std::expected<T, ReadError> read_record(XmlPullReader& rd) {
  static_assert(detail::Record<T>);
  static constexpr auto fs = T::fields();
  using Tuple = std::remove_cvref_t<decltype(fs)>;
  constexpr std::size_t N = std::tuple_size_v<Tuple>;
  constexpr auto idx = std::make_index_sequence<N>{};
  // True when the table has a "$value" field. Every child element then goes to that field, so the
  // record's other fields can be filled from attributes only.
  constexpr bool content = detail::has_content(fs, idx);

  auto start = rd.next();
  if (!start) return std::unexpected(std::move(start.error()));
  if ((*start)->kind != EventKind::Start) return std::unexpected(detail::unexpected("a start tag", **start));

  T rec{};
  // One flag per table entry, shared by the attribute and child loops. A field given once as an
  // attribute and again as a child is therefore a duplicate, as is a name given together with its
  // alias.
  std::array<bool, N> filled{};
  std::optional<ReadError> err;
  // The name and attributes are taken out now because the event does not outlive the next read,
  // while the name is needed again at the end tag.
  std::string name = (*start)->name;
  std::vector<Attribute> attrs = std::move((*start)->attributes);

  for (Attribute& attr : attrs) {
    if (attr.name == kContent) continue;
    // The result is ignored on purpose here: an attribute that matches no field is passed over
    // without an error.
    detail::find_field(fs, attr.name, [&](const auto& f, std::size_t i) {
      if (filled[i]) {
        err = detail::duplicate(f.name);
        return;
      }
      auto r = detail::take_attribute(rec, f, attr);
      if (!r) err = std::move(r.error());
      filled[i] = true;
    }, idx);
    if (err) return std::unexpected(std::move(*err));
  }

  for (;;) {
    auto pk = rd.peek();
    if (!pk) return std::unexpected(std::move(pk.error()));
    const Event& ev = **pk;
    if (ev.kind == EventKind::End || ev.kind == EventKind::Eof) break;
    std::string_view key = (ev.kind == EventKind::Text || content) ? kContent : std::string_view(ev.name);
    bool hit = detail::find_field(fs, key, [&](const auto& f, std::size_t i) {
      // A list field is filled by one unbroken run. With children A, A, B, A, the first two make
      // the list, B ends it, and the last A fails here as a duplicate.
      if (filled[i]) {
        err = detail::duplicate(f.name);
        return;
      }
      auto r = detail::take_child(rec, f, rd, ev);
      if (!r) err = std::move(r.error());
      filled[i] = true;
    }, idx);
    if (err) return std::unexpected(std::move(*err));
    // Nothing was consumed, so ev is still the current event. Loose text is dropped and an unknown
    // element is skipped, so extra content does not stop the read.
    if (!hit) {
      if (ev.kind == EventKind::Text) {
        rd.next();
      } else if (auto s = rd.skip_element(); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
  }

  // Checked before the end tag is taken, so when input stops early a missing field is reported
  // ahead of the missing end tag.
  if (auto m = detail::first_missing_field(fs, filled, idx)) return std::unexpected(detail::missing(*m));

  auto end = rd.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if ((*end)->kind != EventKind::End)
    return std::unexpected(detail::unexpected("the end tag `" + name + "`", **end));
  if ((*end)->name != name)
    return std::unexpected(ReadError{ErrorKind::EndTagMismatch,
                                     "end tag mismatch: expected `" + name + "`, found `" + (*end)->name + "`"});
  return rec;
}

}  // namespace pellam::exocad_config
