#pragma once
// Records sent to the page, written as compact JSON with the members in
// declaration order. Written straight into text: the JSON value type keeps
// object keys sorted, which would lose that order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::model {

struct Scanner {
  std::optional<std::string> device_id;
  std::string product_type;
  std::string name;
  std::string scanner_type;  // "Intraoral" or "Desktop"
  std::string connection;    // "WLAN" or "USB"
  std::optional<std::int32_t> rssi;
  bool is_default = false;
  bool is_connected = false;
  std::optional<std::string> address;
  std::optional<std::string> os_version;
  friend bool operator==(const Scanner&, const Scanner&) = default;
};

struct DynamicScanResponse {
  bool success = false;
  std::optional<std::string> error_code;  // left out when absent
};

struct NewCasePayload {
  std::string name;
  std::string color;
};

std::string serialize_scanner(const Scanner& scanner);
// The reply of list_scanner: a JSON array of the entries in list order.
std::string serialize_scanner_list(const std::vector<Scanner>& scanners);
// Debug form for log lines: Scanner { device_id: None, product_type: "…", … }
// (texts quoted and escaped, optional members as None or Some(…)).
std::string debug_scanner(const Scanner& scanner);
// "[" the entries' debug forms separated by ", " "]".
std::string debug_scanner_list(const std::vector<Scanner>& scanners);
std::string serialize_dynamic_scan_response(const DynamicScanResponse& response);
std::string serialize_new_case_payload(const NewCasePayload& payload);

// Appends `text` as a JSON string (standard escapes, UTF-8 kept as is).
void append_json_string(std::string& out, std::string_view text);

}  // namespace pellam::model
