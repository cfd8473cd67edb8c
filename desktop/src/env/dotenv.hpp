// `.env` files: KEY=VALUE lines added to the process environment at start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellam::env {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The first ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Lines "KEY=VALUE" with an optional "export " in front; blank lines and "#"
// comments are skipped; values may be single-quoted (literal) or
// double-quoted (\n \t \r \" \\ escapes); an unquoted value ends at " #".
// Any malformed line fails the whole file.
std::expected<EnvPairs, std::string> parse_dotenv(std::string_view text);

// A file that another user could have written would let them set variables
// for us and the programs we start: it must be a regular file owned by us and
// writable by nobody else.
std::expected<void, std::string> check_dotenv_file(const std::filesystem::path& file);

// Finds, checks, parses and applies the file from the working folder upward;
// variables already set keep their values. Returns how many were added.
std::expected<std::size_t, std::string> load_dotenv();
std::expected<std::size_t, std::string> load_dotenv_from(const std::filesystem::path& start);

}  // namespace pellam::env
