/*
 * Finds the nearest .env file, checks its owner and permissions, parses it and adds its variables
 * to the process environment. The text is parsed in full before the first variable is set, so a
 * malformed line leaves the environment as it was. Errors travel back as text, with the line
 * number when parsing failed. Because setenv must not race with getenv in other threads, loading
 * belongs at start-up, before threads run.
 */
#include "env/dotenv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellam::env {
namespace {

bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// The carriage return is stripped at the end only, which lets files with CRLF line ends parse like
// those with LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Expects a trimmed value from a single line, so a quoted value cannot span lines. The first
// character picks the form: single-quoted, double-quoted or bare. After a closing quote only white
// space or a "#" comment may follow.
std::expected<std::string, std::string> parse_value(std::string_view v, std::size_t line_no) {
  auto bad = [&](std::string_view why) {
    return std::unexpected("line " + std::to_string(line_no) + ": " + std::string(why));
  };
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    auto end = v.find('\'', 1);
    if (end == std::string_view::npos) return bad("unterminated single quote");
    auto rest = trim(v.substr(end + 1));
    if (!rest.empty() && rest.front() != '#') return bad("text after closing quote");
    // For 'ab' the closing quote is at 3, so two characters are taken from position 1.
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        auto rest = trim(v.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return bad("text after closing quote");
        return out;
      }
      if (c == '\\') {
        // A backslash as the last character leaves the loop and is reported as an unterminated
        // quote.
        if (++i >= v.size()) break;
        switch (v[i]) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          // Variables are not expanded in any form; the escape just yields a plain dollar sign.
          case '$': out += '$'; break;
          default: return bad("unknown escape");
        }
        continue;
      }
      out += c;
    }
    return bad("unterminated double quote");
  }
  // Unquoted: an inline comment starts at a "#" after white space.
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      // A "#" without white space before it stays in the value: a#b is kept whole, while a #b
      // gives a.
      v = trim(v.substr(0, i));
      break;
    }
  if (v.find_first_of("\"'") != std::string_view::npos) return bad("quote inside unquoted value");
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    auto candidate = dir / ".env";
    // An error while probing counts as not found, and the search goes on in the parent folder.
    if (std::filesystem::exists(candidate, ec)) return candidate;
    // The root folder is its own parent, so this comparison is what ends the loop there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::expected<EnvPairs, std::string> parse_dotenv(std::string_view text) {
  EnvPairs out;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the rest becomes empty, which ends the loop after this last line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    // Splits at the first "=", so later ones belong to the value: A=b=c gives A and b=c.
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected("line " + std::to_string(line_no) + ": missing '='");
    auto key = trim(line.substr(0, eq));
    if (key.empty()) return std::unexpected("line " + std::to_string(line_no) + ": empty key");
    for (char c : key)
      if (!key_char(c)) return std::unexpected("line " + std::to_string(line_no) + ": bad key");
    auto value = parse_value(trim(line.substr(eq + 1)), line_no);
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

std::expected<void, std::string> check_dotenv_file(const std::filesystem::path& file) {
  struct stat st {};
  // stat follows symbolic links, so the type, owner and mode tested are those of the target.
  if (stat(file.c_str(), &st) != 0) return std::unexpected("cannot stat " + file.string());
  if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " is not a regular file");
  if (st.st_uid != geteuid()) return std::unexpected(file.string() + " is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return std::unexpected(file.string() + " is writable by other users");
  return {};
}

std::expected<std::size_t, std::string> load_dotenv_from(const std::filesystem::path& start) {
  auto file = find_dotenv(start);
  if (!file) return std::unexpected("no .env file");
  if (auto ok = check_dotenv_file(*file); !ok) return std::unexpected(ok.error());
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file->string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto pairs = parse_dotenv(ss.str());
  if (!pairs) return std::unexpected(pairs.error());
  std::size_t added = 0;
  for (auto& [k, v] : *pairs) {
    // Checked for each pair in file order, so when a key occurs twice the first one wins and the
    // second is not counted.
    if (std::getenv(k.c_str()) != nullptr) continue;
    if (setenv(k.c_str(), v.c_str(), 0) == 0) ++added;
  }
  return added;
}

std::expected<std::size_t, std::string> load_dotenv() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec.message());
  return load_dotenv_from(cwd);
}

}  // namespace pellam::env
