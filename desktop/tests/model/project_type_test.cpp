// The ProjectType oneof and its payload records.
#include <gtest/gtest.h>

#include "model/records.hpp"

using namespace pellam::model;

namespace {
// Closes both unknown-variant failures below. It names all six variants with Prosthetic last,
// which agrees with its zero-based index 5 in the next test, so a variant added or renamed changes
// this text.
constexpr const char* unknown_tail =
    "expected one of `SlmFramework`, `Framework`, `FreeMode`, `FullDenture`, `Impression`, `Prosthetic`";

// Gives the failure text, or "" when the read succeeds, so an empty expectation means the input
// must be accepted. The text has to be well-formed JSON, because json::parse throws on anything
// else before the reader runs.
std::string outcome(const std::string& text) {
  auto r = deserialize_project_type(json::parse(text));
  return r ? std::string() : r.error().message;
}
}  // namespace

TEST(ProjectType, Failures) {
  struct C { const char* input; std::string expected; };
  // The variant name is settled before the payload: the bare text "Crown" is an unknown variant,
  // while "FreeMode" is known and fails for having no payload. In an object the first missing
  // member in declaration order is named, so {"material":2} reports design_type although finish is
  // missing too. An integer outside i32 is an invalid value (2147483648 is one above the maximum),
  // while 2.5 or "2" is an invalid type.
  const C table[] = {
      {R"({"FreeMode":{}})", ""},
      {R"({"FreeMode":[]})", ""},
      {R"({"FreeMode":{"material":1}})", ""},
      {R"({"FreeMode":[0]})", "invalid length 1, expected fewer elements in array"},
      {R"({"FreeMode":null})", "invalid type: null, expected struct FreeMode"},
      {R"("FreeMode")", "invalid type: unit variant, expected newtype variant"},
      {R"("Impression")", "invalid type: unit variant, expected newtype variant"},
      {R"("Crown")", std::string("unknown variant `Crown`, ") + unknown_tail},
      {R"({"framework":{}})", std::string("unknown variant `framework`, ") + unknown_tail},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Framework":{},"FreeMode":{}})", "invalid value: map, expected map with a single key"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"({"Impression":{"impression_type":2}})", ""},
      {R"({"Impression":[2]})", ""},
      {R"({"Impression":[]})", "invalid length 0, expected struct Impression with 1 element"},
      {R"({"Impression":[2,3]})", "invalid length 2, expected fewer elements in array"},
      {R"({"Impression":{}})", "missing field `impression_type`"},
      {R"({"Impression":{"impression_type":2,"material":"x"}})", ""},
      {R"({"Prosthetic":[1,2]})", "invalid length 2, expected struct Prosthetic with 4 elements"},
      {R"({"SlmFramework":{"design_type":1,"material":2}})", "missing field `finish`"},
      {R"({"SlmFramework":{"material":2}})", "missing field `design_type`"},
      {R"({"SlmFramework":[1,null,2]})", "invalid length 3, expected struct SlmFramework with 5 elements"},
      {R"({"Framework":{"grain":1,"pin":1,"retention":1,"finish":null,"material":null}})",
       "invalid type: null, expected i32"},
      {R"({"Framework":{"grain":1,"pin":1,"retention":1,"finish":2.5,"material":null}})",
       "invalid type: floating point `2.5`, expected i32"},
      {R"({"FullDenture":null})", "invalid type: null, expected struct FullDenture"},
      {R"({"FullDenture":{"model_type":"2"}})", R"(invalid type: string "2", expected i32)"},
      {R"({"Impression":[2147483647]})", ""},
      {R"({"Impression":[2147483648]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"Impression":[-2147483649]})", "invalid value: integer `-2147483649`, expected i32"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(c.input), c.expected);
  }
}

TEST(ProjectType, VariantsAndPayloads) {
  auto p = deserialize_project_type(json::parse(R"({"Prosthetic":{"model_type":1,"model":2}})"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->index(), 5u);
  // Members left out of the object read as empty optionals. An explicit null gives the same value,
  // and so does the array form, which must fill all four places: [1,2] alone fails in the table
  // above.
  EXPECT_EQ(std::get<Prosthetic>(*p), (Prosthetic{1, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(deserialize_project_type(json::parse(R"({"Prosthetic":{"model_type":1,"model":2,"articulator":null}})")), p);
  EXPECT_EQ(deserialize_project_type(json::parse(R"({"Prosthetic":[1,2,null,null]})")), p);

  auto s = deserialize_project_type(json::parse(R"({"SlmFramework":[1,null,2,3,4]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<SlmFramework>(*s), (SlmFramework{1, std::nullopt, 2, 3, 4}));
  auto f = deserialize_project_type(json::parse(R"({"FullDenture":[1,2,3,4,5]})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<FullDenture>(*f), (FullDenture{1, 2, 3, 4, 5}));

  // There are two layers here: the outer result says that the read succeeded, and the inner
  // optional is empty because the value was null. A number still fails with the plain reader's
  // text.
  auto opt = deserialize_optional_project_type(json(nullptr));
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);
  EXPECT_EQ(deserialize_optional_project_type(json(5)).error().message,
            "invalid type: integer `5`, expected string or map");

  // Only the variant's name and payload are split apart here. [1] is too short for a Framework,
  // yet the call succeeds, so the payload is not read as one at this step.
  auto entry = deserialize_project_type_object(json::parse(R"({"Framework":[1]})").get_ref<const json::object_t&>());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Framework");
}
