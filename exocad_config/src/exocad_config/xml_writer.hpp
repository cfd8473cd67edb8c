// In-memory XML writer for dental-project files: two-space indentation, the
// five predefined entities, "<x/>" for empty values, no final line feed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellam::exocad_config {

using AttributeMap = std::vector<std::pair<std::string, std::string>>;  // written in this order

class XmlWriter {
 public:
  XmlWriter();
  void declaration();
  void start_tag(std::string_view name, const AttributeMap& attrs = {}, bool empty = false);
  void text(std::string_view text);
  void end_tag(std::string_view name);
  const std::string& buffer() const { return buf_; }
  std::string take() { return std::move(buf_); }
  // Characters that XML 1.0 does not allow that were replaced so far.
  std::size_t replaced_characters() const { return replaced_; }

 private:
  void line_break();
  void escape_into(std::string_view text);
  std::string buf_;
  int indent_ = 0;
  bool pending_break_ = false;
  std::size_t replaced_ = 0;
};

// Display texts of values.
std::string display_text(std::string_view v);
std::string display_text(bool v);
std::string display_text(std::int32_t v);
std::string display_text(std::uint32_t v);
std::string display_text(float v);  // shortest round-trip, never an exponent

std::expected<XmlWriter, std::string> new_xml_writer();
// Empty display text: one empty-element tag; attributes with empty values are dropped.
template <class V>
std::expected<void, std::string> write_text_element(XmlWriter& w, std::string_view name, const V& value,
                                                    const AttributeMap& attrs = {});
std::expected<void, std::string> write_end_tag(XmlWriter& w, std::string_view name);
// Writes the file through a temporary file in the same folder, then renames it
// over the target, so the CAD program never sees a partial file.
std::expected<void, std::string> save_xml_file(const std::filesystem::path& path, std::string text);
// The same inside the folder open as `dirfd`: the temporary file is made,
// written, synced and renamed through it, so the file lands in that folder
// whatever its path names meanwhile. `name` is a plain file name.
std::expected<void, std::string> save_xml_file_at(int dirfd, const std::string& name, std::string text);

std::expected<void, std::string> write_text_element_impl(XmlWriter& w, std::string_view name, std::string_view text,
                                                         const AttributeMap& attrs);
template <class V>
std::expected<void, std::string> write_text_element(XmlWriter& w, std::string_view name, const V& value,
                                                    const AttributeMap& attrs) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>)
    return write_text_element_impl(w, name, std::string_view(value), attrs);
  else
    return write_text_element_impl(w, name, display_text(value), attrs);
}

}  // namespace pellam::exocad_config
