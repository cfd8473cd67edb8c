// Compact JSON written for the page.
#include <gtest/gtest.h>

#include "model/page_records.hpp"

#include <nlohmann/json.hpp>

using namespace pellam::model;

TEST(PageRecords, CompactInDeclarationOrder) {
  // Four members are empty here, and each is still written as null, so a scanner has the same ten
  // keys whether or not the values are known.
  Scanner bare{std::nullopt, "P", "N", "Desktop", "USB", std::nullopt, false, true, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_scanner(bare),
            R"({"device_id":null,"product_type":"P","name":"N","scanner_type":"Desktop","connection":"USB",)"
            R"("rssi":null,"is_default":false,"is_connected":true,"address":null,"os_version":null})");
  Scanner full{"d1", "P", "N", "Intraoral", "WLAN", -42, true, false, "10.0.0.2", "2.1"};
  EXPECT_EQ(serialize_scanner(full),
            R"({"device_id":"d1","product_type":"P","name":"N","scanner_type":"Intraoral","connection":"WLAN",)"
            R"("rssi":-42,"is_default":true,"is_connected":false,"address":"10.0.0.2","os_version":"2.1"})");
  EXPECT_EQ(serialize_scanner_list({}), "[]");
  EXPECT_EQ(serialize_scanner_list({bare, full}), "[" + serialize_scanner(bare) + "," + serialize_scanner(full) + "]");

  // Unlike a scanner's empty members, an empty error_code is left out altogether, so the page sees
  // no such key on success.
  EXPECT_EQ(serialize_dynamic_scan_response({true, std::nullopt}), R"({"success":true})");
  EXPECT_EQ(serialize_dynamic_scan_response({false, "no \"link\""}), R"({"success":false,"error_code":"no \"link\""})");
  EXPECT_EQ(serialize_new_case_payload({"Case 1", "#00ff00"}), R"({"name":"Case 1","color":"#00ff00"})");
}

TEST(PageRecords, StringEscapes) {
  struct C { std::string in; std::string out; };
  const C table[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t\b\f", R"("l1\nl2\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"Zürich 東京 😀 /", "\"Zürich 東京 😀 /\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : table) {
    std::string out;
    // The function appends, surrounding quotes included, so each case starts from a new empty
    // string.
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // Always valid JSON that reads back to the text (bad bytes replaced).
    EXPECT_NO_THROW((void)nlohmann::json::parse(out));
  }
}
