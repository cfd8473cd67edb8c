/*
 * Turns expat's callbacks into a stream of start, end and text events that the caller pulls one at
 * a time. When the queue is empty, front() calls fill(), which feeds chunks from a ByteSource to
 * expat; the handlers append events to a ring, from which peek() and next() serve them. Parsing is
 * suspended at the root's end tag, and only read_to_end() goes on to check what follows. An error
 * is held back until the events queued before it have been delivered. An event pointer stays good
 * only until a later call has to parse more.
 */
#include "exocad_config/xml_reader.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <utility>

namespace pellam::exocad_config {

namespace {

// Refers to the caller's bytes without owning them, so they must outlive the reader. An empty
// chunk signals the end of input: 10 bytes with a chunk size of 4 come out as 4, 4, 2 and 0.
class SpanSource final : public ByteSource {
 public:
  SpanSource(std::span<const unsigned char> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  std::expected<std::span<const char>, std::string> next_chunk() override {
    std::size_t n = std::min(chunk_, bytes_.size() - pos_);
    std::span<const char> out(reinterpret_cast<const char*>(bytes_.data()) + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Every read overwrites the same buffer, so a returned chunk is valid only until the next call.
class StreamSource final : public ByteSource {
 public:
  StreamSource(std::istream& in, std::size_t chunk) : in_(in), buf_(chunk) {}
  std::expected<std::span<const char>, std::string> next_chunk() override {
    if (in_.eof()) return std::span<const char>{};
    in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    // A short last read sets the eof and fail bits but not bad; its bytes must still be delivered,
    // hence the test for bad alone and the length from gcount.
    if (in_.bad()) return std::unexpected(std::string("failed to read the input stream"));
    return std::span<const char>(buf_.data(), static_cast<std::size_t>(in_.gcount()));
  }

 private:
  std::istream& in_;
  std::vector<char> buf_;
};

// The parser is created without namespace handling, so prefixes arrive as part of the name. They
// are cut here, and "x:Name" matches the same record member as "Name".
std::string_view local_name(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string describe(const Event& ev) {
  switch (ev.kind) {
    case EventKind::Start: return fmt::format("start tag `{}`", ev.name);
    case EventKind::End: return fmt::format("end tag `{}`", ev.name);
    case EventKind::Text: {
      constexpr std::size_t kShown = 40;
      if (ev.text.size() <= kShown) return fmt::format("text \"{}\"", ev.text);
      return fmt::format("text \"{}...\"", ev.text.substr(0, kShown));
    }
    case EventKind::Eof: return "end of document";
  }
  return "?";
}

// Expat keeps the address of this object as its user data, so an Impl must stay where it was
// built; the reader holds it through a unique_ptr.
struct XmlPullReader::Impl {
  std::unique_ptr<ByteSource> source;
  XML_Parser parser = nullptr;

  // Ring of events; slots are reused so their strings keep their capacity.
  std::vector<Event> ring;
  // Index of the oldest event; the queue takes up `count` slots from here and wraps around the end
  // of the ring.
  std::size_t head = 0;
  std::size_t count = 0;

  // Expat may deliver one run of text in several pieces, split at line ends, entities or chunk
  // borders. They are joined here until the next tag.
  std::string pending_text;
  int depth = 0;
  bool root_closed = false;
  bool finished = false;  // no more events will be produced
  // Set inside a callback; fill() moves it to final_error once XML_Parse has returned.
  std::optional<ReadError> handler_error;
  std::optional<ReadError> final_error;  // delivered once the queue is empty
  // Kept outside the ring, so it can be handed out again on each call after the end.
  Event eof_event;

  explicit Impl(std::unique_ptr<ByteSource> src) : source(std::move(src)) {
    parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Impl::on_start, &Impl::on_end);
    XML_SetCharacterDataHandler(parser, &Impl::on_text);
    XML_SetStartDoctypeDeclHandler(parser, &Impl::on_doctype);
    XML_SetEntityDeclHandler(parser, &Impl::on_entity_decl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    eof_event.kind = EventKind::Eof;
  }
  ~Impl() { XML_ParserFree(parser); }

  // The returned reference is good only until the next push, which may replace the ring.
  Event& push_slot(EventKind kind) {
    if (count == ring.size()) {
      // Grow: rotate so that head is at 0, then append.
      std::vector<Event> bigger;
      // Requested sizes go from 0 to 8, then 24, then 56. The added 8 gives the first push a
      // nonempty ring, which the modulo below needs.
      bigger.reserve(ring.size() * 2 + 8);
      for (std::size_t i = 0; i < count; ++i) bigger.push_back(std::move(ring[(head + i) % ring.size()]));
      bigger.resize(bigger.capacity());
      ring = std::move(bigger);
      head = 0;
    }
    Event& ev = ring[(head + count) % ring.size()];
    ++count;
    // A reused slot must not carry the members of the event it held before.
    ev.kind = kind;
    ev.name.clear();
    ev.text.clear();
    ev.attributes.clear();
    return ev;
  }

  // Both tag handlers call this before pushing their own event, which keeps text ahead of the tag
  // that ends it. Only the outer white space is removed: "  a b " becomes "a b", and a run of
  // nothing but white space gives no event.
  void flush_text() {
    if (pending_text.empty()) return;
    std::size_t b = 0, e = pending_text.size();
    while (b < e && is_xml_space(pending_text[b])) ++b;
    while (e > b && is_xml_space(pending_text[e - 1])) --e;
    if (b < e) {
      Event& ev = push_slot(EventKind::Text);
      ev.text.assign(pending_text, b, e - b);
    }
    pending_text.clear();
  }

  // Keeps the first failure and stops expat for good. Expat may still make some callbacks after a
  // stop, so the tag handlers return early once an error is set. Its columns count from 0, hence
  // the + 1.
  void fail_in_handler(std::string message) {
    if (!handler_error)
      handler_error = ReadError{ErrorKind::Syntax,
                                fmt::format("syntax error: {} at line {}, column {}", message,
                                            XML_GetCurrentLineNumber(parser),
                                            XML_GetCurrentColumnNumber(parser) + 1)};
    XML_StopParser(parser, XML_FALSE);
  }

  static void on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Impl*>(ud);
    if (self->handler_error) return;
    self->flush_text();
    // Checked before the event is queued, so exactly kMaxDepth levels are accepted and the next
    // one fails.
    if (++self->depth > kMaxDepth) {
      self->fail_in_handler(fmt::format("elements nested deeper than {} levels", kMaxDepth));
      return;
    }
    Event& ev = self->push_slot(EventKind::Start);
    ev.name.assign(local_name(name));
    ev.attributes.clear();
    // Expat passes names and values alternately, ended by a null name. The strings are copied
    // because they belong to expat and last only for the callback.
    for (const XML_Char** a = atts; a && a[0]; a += 2) {
      std::string_view raw(a[0]);
      // Namespace declarations are not attributes of the record.
      if (raw == "xmlns" || raw.starts_with("xmlns:")) continue;
      ev.attributes.push_back(Attribute{std::string(local_name(a[0])), std::string(a[1])});
    }
  }

  static void on_end(void* ud, const XML_Char* name) {
    auto* self = static_cast<Impl*>(ud);
    if (self->handler_error) return;
    self->flush_text();
    Event& ev = self->push_slot(EventKind::End);
    ev.name.assign(local_name(name));
    if (--self->depth == 0) {
      // What follows the root's end tag is only parsed on read_to_end().
      self->root_closed = true;
      // XML_TRUE makes this a suspension: the unparsed rest of the chunk stays inside expat for
      // parse_epilog(), and XML_Parse does not report an error.
      XML_StopParser(self->parser, XML_TRUE);
    }
  }

  // Needs no check of handler_error, since text becomes an event only in flush_text(), which is
  // not reached after a failure.
  static void on_text(void* ud, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(ud);
    if (self->depth > 0) self->pending_text.append(s, static_cast<std::size_t>(len));
  }

  static void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Impl*>(ud)->fail_in_handler("document type declarations are not allowed");
  }

  static void on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(ud)->fail_in_handler("entity declarations are not allowed");
  }

  ReadError syntax_error_from_parser() {
    return ReadError{ErrorKind::Syntax,
                     fmt::format("syntax error: {} at line {}, column {}",
                                 XML_ErrorString(XML_GetErrorCode(parser)),
                                 XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1)};
  }

  // Parses chunks until at least one event is queued or the input is done.
  void fill() {
    // Loops because a chunk can end in the middle of a tag or text and queue nothing.
    while (count == 0 && !finished) {
      // With the root closed and its events consumed, the stream ends without touching the source
      // again.
      if (root_closed) {
        finished = true;
        break;
      }
      auto chunk = source->next_chunk();
      if (!chunk) {
        final_error = ReadError{ErrorKind::Io, fmt::format("I/O error: {}", chunk.error())};
        finished = true;
        break;
      }
      // The empty chunk is passed on as the final one, which lets expat report elements that are
      // still open.
      bool is_final = chunk->empty();
      XML_Status st = XML_Parse(parser, chunk->data(), static_cast<int>(chunk->size()), is_final);
      // Has to come before the status test: a stop from a handler also returns XML_STATUS_ERROR,
      // and expat's text for it would hide the real reason.
      if (handler_error) {
        final_error = std::move(handler_error);
        finished = true;
      } else if (st == XML_STATUS_ERROR) {
        final_error = syntax_error_from_parser();
        finished = true;
      } else if (is_final) {
        finished = true;
        if (!root_closed)
          final_error = ReadError{ErrorKind::Syntax, "syntax error: unexpected end of document"};
      }
    }
  }

  // Parses the rest of the input after the root's end tag; expat refuses
  // anything there but white space, comments and processing instructions.
  std::expected<void, ReadError> parse_epilog() {
    XML_ParsingStatus status;
    XML_GetParsingStatus(parser, &status);
    // Resuming first parses what was left of the chunk holding the root's end tag; only after that
    // may new chunks be fed.
    if (status.parsing == XML_SUSPENDED && XML_ResumeParser(parser) == XML_STATUS_ERROR)
      return std::unexpected(syntax_error_from_parser());
    XML_GetParsingStatus(parser, &status);
    // Ends after the empty final chunk. On a repeated call the parser is already finished, so
    // nothing more is read.
    while (status.parsing != XML_FINISHED) {
      auto chunk = source->next_chunk();
      if (!chunk) return std::unexpected(ReadError{ErrorKind::Io, fmt::format("I/O error: {}", chunk.error())});
      if (XML_Parse(parser, chunk->data(), static_cast<int>(chunk->size()), chunk->empty()) == XML_STATUS_ERROR)
        return std::unexpected(syntax_error_from_parser());
      XML_GetParsingStatus(parser, &status);
    }
    return {};
  }

  // Queued events take precedence over a stored error. The error is copied, not moved, so later
  // calls return it again.
  std::expected<Event*, ReadError> front() {
    if (count == 0) fill();
    if (count > 0) return &ring[head];
    if (final_error) return std::unexpected(*final_error);
    return &eof_event;
  }

  // Moves the head without clearing the slot. With an empty queue it does nothing, which is the
  // case when next() returns the end event.
  void pop() {
    if (count == 0) return;
    head = (head + 1) % ring.size();
    --count;
  }
};

XmlPullReader::XmlPullReader(std::span<const unsigned char> bytes, std::size_t chunk)
    : impl_(std::make_unique<Impl>(std::make_unique<SpanSource>(bytes, chunk))) {}
XmlPullReader::XmlPullReader(std::istream& in, std::size_t chunk)
    : impl_(std::make_unique<Impl>(std::make_unique<StreamSource>(in, chunk))) {}
XmlPullReader::XmlPullReader(std::unique_ptr<ByteSource> source)
    : impl_(std::make_unique<Impl>(std::move(source))) {}
XmlPullReader::~XmlPullReader() = default;

std::expected<const Event*, ReadError> XmlPullReader::peek() {
  auto ev = impl_->front();
  if (!ev) return std::unexpected(std::move(ev.error()));
  return *ev;
}

// The event is mutable and its strings may be moved out, since push_slot() clears a slot before
// using it again.
std::expected<Event*, ReadError> XmlPullReader::next() {
  auto ev = impl_->front();
  if (!ev) return ev;
  // The slot stays intact until the next fill, which only happens on a later call.
  impl_->pop();
  return ev;
}

// Expects the root's end tag to have been consumed already; an event still waiting is reported as
// an error and stays in the queue.
std::expected<void, ReadError> XmlPullReader::read_to_end() {
  auto ev = impl_->front();
  if (!ev) return std::unexpected(std::move(ev.error()));
  if ((*ev)->kind != EventKind::Eof)
    return std::unexpected(ReadError{ErrorKind::UnexpectedEvent,
                                     "unexpected event: expected end of document, found " + describe(**ev)});
  return impl_->parse_epilog();
}

// Consumes one event, and if that is a start tag, everything through its matching end tag. For
// <a><b/></a> the depth runs 1, 2, 1, 0. Any other first event is consumed too and counts as
// success.
std::expected<void, ReadError> XmlPullReader::skip_element() {
  auto first = next();
  if (!first) return std::unexpected(std::move(first.error()));
  if ((*first)->kind != EventKind::Start) return {};
  int depth = 1;
  while (depth > 0) {
    auto ev = next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    switch ((*ev)->kind) {
      case EventKind::Start: ++depth; break;
      case EventKind::End: --depth; break;
      case EventKind::Text: break;
      case EventKind::Eof:
        return std::unexpected(ReadError{ErrorKind::Syntax, "syntax error: unexpected end of document"});
    }
  }
  return {};
}

}  // namespace pellam::exocad_config
