// A page call's arguments (a JSON text) through the command bridge's readers.
// Contracts: every failure is the bridge's argument error of that key; a
// Settings or File read, written back in object and array form, reads back
// equal; every record reads the same from the value's own re-parsed text.
#include <string>

#include "command/args.hpp"
#include "fuzz_support.hpp"
#include "model/records.hpp"
#include "settings/settings.hpp"

namespace {
using namespace pellam;
using nlohmann::json;

// The bridge quotes the command name in its argument errors, so the readers and check_failure must
// use the same one.
constexpr std::string_view kCommand = "fuzz_command";

template <class T>
void check_failure(const command::ArgResult<T>& r, std::string_view key) {
  // A successful read passes at once. A failed read of "port" must begin with "invalid args `port`
  // for command `fuzz_command`: ", whatever reason follows.
  if (r) return;
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
  FUZZ_CHECK(r.error().starts_with(prefix));
}

// Readers come in as function pointers, which carry no default arguments, so the key is passed
// explicitly even where direct calls leave it out.
template <class Read>
void same_from_reparsed(const command::InvokeBody& body, const command::InvokeBody& reparsed, Read read,
                        std::string_view key) {
  auto a = read(kCommand, body, key);
  auto b = read(kCommand, reparsed, key);
  check_failure(a, key);
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (a) FUZZ_CHECK(*a == *b);
  else FUZZ_CHECK(a.error() == b.error());
}

void settings_written_back(const command::InvokeBody& body) {
  auto s = command::read_settings_arg(kCommand, body);
  // A failure needs no check here, because same_from_reparsed has already checked its text.
  if (!s) return;
  // Dumping and parsing again sends the settings through real JSON text, not just the in-memory
  // value; the settings text form is tested separately below.
  const json value = json::parse(settings::to_json(*s).dump());
  auto again = settings::read_settings(value);
  FUZZ_CHECK(again.has_value() && *again == *s);
  auto text = settings::parse_settings_text(settings::write_settings_text(*s));
  FUZZ_CHECK(text.has_value() && *text == *s);
}

void file_written_back(const command::InvokeBody& body) {
  auto f = command::read_file_arg(kCommand, body);
  if (!f) return;
  auto object = model::deserialize_file(json{{"id", f->id}, {"name", f->name}});
  FUZZ_CHECK(object.has_value() && *object == *f);
  // The array form goes by position: the id first, then the name.
  auto array = model::deserialize_file(json::array({f->id, f->name}));
  FUZZ_CHECK(array.has_value() && *array == *f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With exceptions turned off, malformed JSON gives a discarded value, and the input is skipped.
  json value = json::parse(fuzz_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  const command::InvokeBody body{value};
  // The parser accepts only valid UTF-8 strings, so the dump cannot throw on them. The stored
  // number kind may change on the way: "-0" is read as a signed integer, dumped as "0" and read
  // again as unsigned, and the readers must not notice.
  const command::InvokeBody reparsed{json::parse(value.dump())};

  same_from_reparsed(body, reparsed, command::read_settings_arg, "settings");
  same_from_reparsed(body, reparsed, command::read_file_arg, "file");
  same_from_reparsed(body, reparsed, command::read_project_arg, "project");
  same_from_reparsed(body, reparsed, command::read_dynamic_scan_params_arg, "msg");
  same_from_reparsed(body, reparsed, command::read_auth_project_msg_arg, "msg");
  settings_written_back(body);
  file_written_back(body);

  const command::ArgReader args(kCommand, body);
  check_failure(args.text("path"), "path");
  check_failure(args.optional_text("name"), "name");
  check_failure(args.i32("state"), "state");
  check_failure(args.u32("port"), "port");
  check_failure(args.text_list("paths"), "paths");
  // An accepted number is put into a fresh JSON value and must read back as the same number.
  if (auto n = args.i32("state")) {
    const json written(*n);
    auto back = model::i32(written);
    FUZZ_CHECK(back.has_value() && *back == *n);
  }
  if (auto list = args.text_list("paths")) {
    const json written(*list);
    // The first call builds a list reader from the text reader, and the second applies it to the
    // value.
    auto back = model::list(model::text)(written);
    FUZZ_CHECK(back.has_value() && *back == *list);
  }
  return 0;
}
