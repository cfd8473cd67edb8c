// Streaming pull reader over expat: the document is fed in chunks and handed
// out as start tag / end tag / text events with one event of look-ahead.
// Texts are trimmed and coalesced, whitespace-only texts, comments and
// processing instructions give no event, DOCTYPE and entity declarations are
// refused, and nothing after the root's end tag is parsed unless read_to_end()
// is asked for.
#pragma once

#include <cstddef>
#include <expected>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::exocad_config {

enum class ErrorKind {
  Syntax,           // not well-formed XML, DOCTYPE refused, early end, too deep
  Io,               // the byte source failed
  UnexpectedEvent,  // a start tag, text or end tag was required
  EndTagMismatch,
  MissingField,
  DuplicateField,
  InvalidType,
  InvalidValue,
  Number,
};

struct ReadError {
  ErrorKind kind;
  std::string message;  // display text
};

enum class EventKind { Start, End, Text, Eof };

struct Attribute {
  std::string name;  // local name (prefix removed)
  std::string value;
};

struct Event {
  EventKind kind = EventKind::Eof;
  std::string name;  // local name of a start or end tag
  std::string text;  // trimmed text of a text event
  std::vector<Attribute> attributes;
};

// Describes an event for failure messages: "start tag `X`", "text \"..\"", ...
std::string describe(const Event& ev);

// A source of document bytes, read in chunks.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // An empty span means end of input.
  virtual std::expected<std::span<const char>, std::string> next_chunk() = 0;
};

class XmlPullReader {
 public:
  static constexpr std::size_t kDefaultChunk = 8192;
  static constexpr int kMaxDepth = 256;

  explicit XmlPullReader(std::span<const unsigned char> bytes, std::size_t chunk = kDefaultChunk);
  explicit XmlPullReader(std::istream& in, std::size_t chunk = kDefaultChunk);
  explicit XmlPullReader(std::unique_ptr<ByteSource> source);
  ~XmlPullReader();
  XmlPullReader(const XmlPullReader&) = delete;
  XmlPullReader& operator=(const XmlPullReader&) = delete;

  // Looks at the next event without taking it. The reference stays valid
  // until the next call of peek(), next() or skip_element().
  std::expected<const Event*, ReadError> peek();
  // Takes the next event; the caller may move its strings out.
  std::expected<Event*, ReadError> next();
  // After the root's end tag has been taken: parses the rest of the input,
  // which may hold only white space, comments and processing instructions.
  std::expected<void, ReadError> read_to_end();
  // Takes a start tag and everything up to and including its end tag.
  std::expected<void, ReadError> skip_element();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellam::exocad_config
