/*
 * Builds the application's configuration and package information from constants, with strict
 * parsers for the two values that need structure. build_config sends the development URL through
 * parse_url, and build_package_info sends the version through parse_semver; an error from either
 * goes to runtime::fatal. The parsers report bad input as an error string and share no state.
 */
#include "context/config.hpp"

#include <charconv>

#include "runtime/fatal.hpp"

namespace pellam::context {
namespace {

constexpr std::string_view kDevUrl = "https://localhost:1421";

// Accepts plain decimal digits only: "0" passes, while "", "01", "+1" and "12x" fail. Overflow
// fails through ec, and the end check refuses trailing characters.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing dot is caught: for "a." start reaches 2, equal to
  // the size, and the empty last part is refused.
  while (start <= s.size()) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    if (dot == start) return false;
    for (std::size_t i = start; i < dot; ++i) {
      const char c = s[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected("relative URL without a base");
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char c : u.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::unexpected("invalid scheme");
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::uint64_t port = 0;
    // The range test must come before the cast, which would turn 65536 into port 0. "host:" fails
    // as well, since parse_u64 refuses an empty string.
    if (!parse_u64(authority.substr(colon + 1), port) || port > 65535) return std::unexpected("invalid port number");
    u.port = static_cast<std::uint16_t>(port);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::unexpected("empty host");
  u.host = std::string(authority);
  return u;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain '-': in "1.2.3+a-b" the dash must not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!ident_chars(v.build)) return std::unexpected("invalid build metadata");
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!ident_chars(v.pre)) return std::unexpected("invalid pre-release");
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::unexpected("expected major.minor.patch");
  if (!parse_u64(text.substr(0, d1), v.major) || !parse_u64(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_u64(text.substr(d2 + 1), v.patch))
    return std::unexpected("invalid version number");
  return v;
}

std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

AppConfig build_config() {
  AppConfig c;
  c.product_name = "Pellam";
  c.main_binary_name = "Pellam";
  // This version, the one in build_package_info and the number in kWindowTitle are separate
  // literals; changing one leaves the others as they are.
  c.version = "0.1.0";
  c.identifier = "dental.norvik.pellam.app";

  WindowConfig main;
  main.title = std::string(kWindowTitle);
  main.maximized = true;
  c.app.windows.push_back(std::move(main));

  auto dev = parse_url(kDevUrl);
  // The dereference below needs a value, so fatal must not return.
  if (!dev) pellam::runtime::fatal("invalid development server URL: " + dev.error());
  c.build.dev_url = std::move(*dev);
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // Carried as data only: nothing in the program opens this database.
  c.plugins = nlohmann::json::object();
  // object() and array() are spelled out because the library otherwise picks the type of a brace
  // list from its contents.
  c.plugins["sql"] = nlohmann::json::object({{"preload", nlohmann::json::array({"sqlite:offline_data.db"})}});
  return c;
}

PackageInfo build_package_info() {
  auto version = parse_semver("0.1.0");
  if (!version) pellam::runtime::fatal("invalid package version: " + version.error());
  return PackageInfo{"Pellam", std::move(*version), "Norvik", "Norvik synchronisation application", "Pellam"};
}

}  // namespace pellam::context
