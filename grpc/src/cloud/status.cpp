/*
 * Renders call failures as text and sorts them into outages and other errors. CloudError forwards
 * to whichever cause it holds, and a Status builds its text from code_name and the two form
 * helpers, so display and debug differ only in their framing.
 */
#include "cloud/status.hpp"

#include <fmt/format.h>

namespace pellam::cloud {

// Code has a fixed underlying type, so a number outside the list can be cast to it; such a value,
// 17 for instance, leaves the switch and reads "Unknown".
std::string_view code_name(Code c) {
  switch (c) {
    case Code::Ok: return "Ok";
    case Code::Cancelled: return "Cancelled";
    case Code::Unknown: return "Unknown";
    case Code::InvalidArgument: return "InvalidArgument";
    case Code::DeadlineExceeded: return "DeadlineExceeded";
    case Code::NotFound: return "NotFound";
    case Code::AlreadyExists: return "AlreadyExists";
    case Code::PermissionDenied: return "PermissionDenied";
    case Code::ResourceExhausted: return "ResourceExhausted";
    case Code::FailedPrecondition: return "FailedPrecondition";
    case Code::Aborted: return "Aborted";
    case Code::OutOfRange: return "OutOfRange";
    case Code::Unimplemented: return "Unimplemented";
    case Code::Internal: return "Internal";
    case Code::Unavailable: return "Unavailable";
    case Code::DataLoss: return "DataLoss";
    case Code::Unauthenticated: return "Unauthenticated";
  }
  return "Unknown";
}

namespace {
// Lists the bytes as decimals: the two bytes 0x08 0xFF give "[8, 255]", and empty details give
// "[]". Without the unsigned cast, 0xFF would print as -1 where char is signed.
std::string details_form(std::string_view d) {
  std::string out = "[";
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(d[i]));
  }
  return out + "]";
}
// Entries keep their order and a repeated key appears once per value.
std::string metadata_form(const Metadata& md) {
  std::string out = "MetadataMap { headers: {";
  for (std::size_t i = 0; i < md.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(md[i].first) + ": " + debug_quote(md[i].second);
  }
  return out + "} }";
}
}  // namespace

std::string Status::display() const {
  return fmt::format("status: {}, message: {}, details: {}, metadata: {}", code_name(code), debug_quote(message),
                     details_form(details), metadata_form(metadata));
}

// Doubled braces are fmt's escape for literal ones.
std::string Status::debug() const {
  return fmt::format("Status {{ code: {}, message: {}, details: {}, metadata: {} }}", code_name(code),
                     debug_quote(message), details_form(details), metadata_form(metadata));
}

// Each alternative of cause must offer display and debug, or the visits do not compile.
std::string CloudError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, cause);
}

// A ChannelError counts only as Transport; a bad URI would fail again unchanged.
// InvalidMetadataValue and IoError reach the final false.
bool CloudError::is_outage() const {
  if (const auto* c = std::get_if<ChannelError>(&cause)) return c->kind == ChannelError::Kind::Transport;
  if (std::holds_alternative<Elapsed>(cause)) return true;
  if (const auto* s = status()) switch (s->code) {
      case Code::Unavailable:
      case Code::DeadlineExceeded:
      case Code::Unauthenticated:
      case Code::ResourceExhausted:
      case Code::Cancelled:
        return true;
      default:
        return false;
    }
  return false;
}

std::string CloudError::debug() const {
  return std::visit([](const auto& e) { return e.debug(); }, cause);
}

}  // namespace pellam::cloud
