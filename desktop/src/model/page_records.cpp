#include "model/page_records.hpp"

#include <fmt/format.h>

#include "model/json_reader.hpp"
#include "util/text.hpp"

namespace pellam::model {
namespace {

// Copies the key unescaped, so pass plain names without quotes, backslashes or control characters.
// The comma before a following member is left to the caller.
void append_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void append_optional_string(std::string& out, const std::optional<std::string>& v) {
  if (v) append_json_string(out, *v);
  else out += "null";
}

}  // namespace

// Walks the text by byte index; ASCII moves on by one at the loop's end, longer sequences are
// moved past by the helper.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and land in
    // the control character branch.
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Malformed bytes become U+FFFD so the output stays valid JSON text.
      util::append_valid_sequence(out, text, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

namespace {
// Absent optional members are written as null, so the page finds the same ten keys in each entry.
void append_scanner(std::string& out, const Scanner& s) {
  out.push_back('{');
  append_key(out, "device_id");
  append_optional_string(out, s.device_id);
  out.push_back(',');
  append_key(out, "product_type");
  append_json_string(out, s.product_type);
  out.push_back(',');
  append_key(out, "name");
  append_json_string(out, s.name);
  out.push_back(',');
  append_key(out, "scanner_type");
  append_json_string(out, s.scanner_type);
  out.push_back(',');
  append_key(out, "connection");
  append_json_string(out, s.connection);
  out.push_back(',');
  append_key(out, "rssi");
  // Tests presence, not the number: an rssi of 0 is written as 0.
  out += s.rssi ? std::to_string(*s.rssi) : std::string("null");
  out.push_back(',');
  append_key(out, "is_default");
  out += s.is_default ? "true" : "false";
  out.push_back(',');
  append_key(out, "is_connected");
  out += s.is_connected ? "true" : "false";
  out.push_back(',');
  append_key(out, "address");
  append_optional_string(out, s.address);
  out.push_back(',');
  append_key(out, "os_version");
  append_optional_string(out, s.os_version);
  out.push_back('}');
}
}  // namespace

std::string serialize_scanner(const Scanner& scanner) {
  std::string out;
  out.reserve(128);
  append_scanner(out, scanner);
  return out;
}

std::string serialize_scanner_list(const std::vector<Scanner>& scanners) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < scanners.size(); ++i) {
    // The comma goes before each entry but the first, so an empty list gives [].
    if (i > 0) out.push_back(',');
    append_scanner(out, scanners[i]);
  }
  out.push_back(']');
  return out;
}

namespace {
// A present but empty text gives Some(""), which stays distinct from None.
void debug_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) out += "Some(" + quote_text(*v) + ")";
  else out += "None";
}
}  // namespace

std::string debug_scanner(const Scanner& s) {
  std::string out = "Scanner { device_id: ";
  debug_optional(out, s.device_id);
  out += ", product_type: " + quote_text(s.product_type);
  out += ", name: " + quote_text(s.name);
  out += ", scanner_type: " + quote_text(s.scanner_type);
  out += ", connection: " + quote_text(s.connection);
  out += ", rssi: ";
  out += s.rssi ? "Some(" + std::to_string(*s.rssi) + ")" : std::string("None");
  out += ", is_default: ";
  out += s.is_default ? "true" : "false";
  out += ", is_connected: ";
  out += s.is_connected ? "true" : "false";
  out += ", address: ";
  debug_optional(out, s.address);
  out += ", os_version: ";
  debug_optional(out, s.os_version);
  out += " }";
  return out;
}

std::string debug_scanner_list(const std::vector<Scanner>& scanners) {
  std::string out = "[";
  for (std::size_t i = 0; i < scanners.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_scanner(scanners[i]);
  }
  out += "]";
  return out;
}

std::string serialize_dynamic_scan_response(const DynamicScanResponse& r) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  append_key(out, "success");
  out += r.success ? "true" : "false";
  // The key is dropped rather than set to null: success alone gives {"success":true}. A present
  // but empty code is still written.
  if (r.error_code) {
    out.push_back(',');
    append_key(out, "error_code");
    append_json_string(out, *r.error_code);
  }
  out.push_back('}');
  return out;
}

std::string serialize_new_case_payload(const NewCasePayload& p) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  append_key(out, "name");
  append_json_string(out, p.name);
  out.push_back(',');
  append_key(out, "color");
  append_json_string(out, p.color);
  out.push_back('}');
  return out;
}

}  // namespace pellam::model
