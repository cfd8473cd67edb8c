/*
 * Builds an XML document in one growing string and puts finished text on disk. Each tag or text
 * call appends to the buffer; the indent depth and a pending line break carry the layout from one
 * call to the next, so calls must come in document order with tags paired by the caller. Element
 * helpers sit on top of these calls. Saving is separate: the folder is opened first, then a
 * temporary file is written, synced and renamed within it.
 */
#include "exocad_config/xml_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace pellam::exocad_config {

namespace {

// Text of an OS error in the form "No such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

XmlWriter::XmlWriter() { buf_.reserve(4096); }

void XmlWriter::declaration() {
  buf_ += R"(<?xml version="1.0" encoding="utf-8"?>)";
  pending_break_ = true;
}

// The break is owed by the previous tag and paid by the next one, which lets text() cancel it in
// between. The flag stays set here; both tag methods set it again themselves.
void XmlWriter::line_break() {
  if (!pending_break_) return;
  buf_ += '\n';
  buf_.append(static_cast<std::size_t>(indent_), ' ');
}

void XmlWriter::escape_into(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': buf_ += "&amp;"; continue;
      case '<': buf_ += "&lt;"; continue;
      case '>': buf_ += "&gt;"; continue;
      case '\'': buf_ += "&apos;"; continue;
      case '"': buf_ += "&quot;"; continue;
      default: break;
    }
    // XML 1.0 allows no control characters but tab, line feed and carriage
    // return, and not U+FFFE/U+FFFF; a file holding one would not open.
    bool forbidden = (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
    // U+FFFE and U+FFFF are the bytes EF BF BE and EF BF BF. Skipping the two trailing bytes makes
    // one replacement, counted once, stand for the whole character.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      forbidden = true;
      i += 2;
    }
    if (forbidden) {
      buf_ += "\xEF\xBF\xBD";  // U+FFFD
      ++replaced_;
      continue;
    }
    buf_ += static_cast<char>(c);
  }
}

void XmlWriter::start_tag(std::string_view name, const AttributeMap& attrs, bool empty) {
  line_break();
  buf_ += '<';
  buf_ += name;
  for (const auto& [k, v] : attrs) {
    buf_ += ' ';
    buf_ += k;
    buf_ += "=\"";
    escape_into(v);
    buf_ += '"';
  }
  if (empty) {
    buf_ += "/>";
  } else {
    buf_ += '>';
    indent_ += 2;
  }
  pending_break_ = true;
}

void XmlWriter::text(std::string_view text) {
  escape_into(text);
  // A break before the following tag would become part of the element's text, so <a>x</a> stays on
  // one line.
  pending_break_ = false;
}

void XmlWriter::end_tag(std::string_view name) {
  // Lowered before the break so that the end tag lines up with its start tag. An unpaired end tag
  // stops at 0, since a negative indent would turn into a huge count in line_break().
  indent_ = indent_ >= 2 ? indent_ - 2 : 0;
  line_break();
  buf_ += "</";
  buf_ += name;
  buf_ += '>';
  pending_break_ = true;
}

std::string display_text(std::string_view v) { return std::string(v); }
std::string display_text(bool v) { return v ? "true" : "false"; }
std::string display_text(std::int32_t v) { return std::to_string(v); }
std::string display_text(std::uint32_t v) { return std::to_string(v); }
std::string display_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then laid out positionally (never an exponent):
  // 123456789.0f gives "123456790", 1e-7f gives "0.0000001".
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen: the buffer is large enough
  std::string_view sci(buf, static_cast<std::size_t>(ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  // For 123456789.0f the scientific form is 1.2345679e+08, which leaves the digits 12345679 and
  // exponent 8. The point then belongs after digit 9, so one zero is appended.
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int point = exp + 1;  // digits before the decimal point
  // 1e-7f has the digit 1 and exponent -7, so point is -6 and six zeros go between "0." and the 1.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::expected<XmlWriter, std::string> new_xml_writer() {
  XmlWriter w;
  w.declaration();
  return w;
}

std::expected<void, std::string> write_text_element_impl(XmlWriter& w, std::string_view name, std::string_view text,
                                                         const AttributeMap& attrs) {
  AttributeMap kept;
  for (const auto& a : attrs)
    if (!a.second.empty()) kept.push_back(a);
  if (text.empty()) {
    w.start_tag(name, kept, true);
    return {};
  }
  w.start_tag(name, kept);
  w.text(text);
  w.end_tag(name);
  return {};
}

std::expected<void, std::string> write_end_tag(XmlWriter& w, std::string_view name) {
  w.end_tag(name);
  return {};
}

std::expected<void, std::string> save_xml_file(const std::filesystem::path& path, std::string text) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path, and opening an empty path fails.
  if (dir.empty()) dir = ".";
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return std::unexpected("File error: " + os_error(errno));
  auto saved = save_xml_file_at(dirfd, path.filename().native(), std::move(text));
  ::close(dirfd);
  return saved;
}

std::expected<void, std::string> save_xml_file_at(int dirfd, const std::string& name, std::string text) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken is worth another random suffix; other errors end the loop
  // with errno still describing them.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format(".{}.{:08x}.tmp", name, rd());
    // 0666 so the umask decides, as for a file created in place. Never
    // through an entry that is already there, a link least of all.
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected("File error: " + os_error(errno));

  auto drop = [&] { (void)::unlinkat(dirfd, tmp.c_str(), 0); };
  // The error number comes in as an argument because close() and unlinkat() may overwrite errno
  // before the message is built.
  auto fail_write = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    drop();
    return std::unexpected("Error in writing xml string: " + os_error(err));
  };
  std::size_t off = 0;
  while (off < text.size()) {
    // write() may take fewer bytes than asked, so off advances by what was accepted.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_write(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the target name is not switched to data that has yet to reach the
  // disk.
  if (::fsync(fd) != 0) return fail_write(errno);
  // The temporary name must still hold the file written: an entry swapped
  // in under it is neither renamed into place nor removed.
  struct stat mine {}, named {};
  if (::fstat(fd, &mine) != 0) return fail_write(errno);
  if (::fstatat(dirfd, tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != mine.st_dev ||
      named.st_ino != mine.st_ino) {
    ::close(fd);
    return std::unexpected("File error: " + os_error(EEXIST));
  }
  // fail_write is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    drop();
    return std::unexpected("Error in writing xml string: " + os_error(err));
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    drop();
    return std::unexpected("File error: " + os_error(err));
  }
  return {};
}

}  // namespace pellam::exocad_config
