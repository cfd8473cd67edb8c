// Reading rules of the work-parameter database, one small fixture per rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "exocad_config/records.hpp"
#include "exocad_config/work_parameter_db.hpp"
#include "test_util.hpp"

namespace pellam::exocad_config {
namespace {

using test::error_of;
using test::read_as;

// One row of the failure table. Holding the reading function as a plain pointer lets rows for
// different record types share one array, because each instantiation of error_of has the same
// signature.
struct FailureCase {
  const char* label;
  std::string (*read)(std::string_view);
  // Not owned: a document put together at run time has to live in a string that outlasts the
  // table.
  const char* xml;
  const char* expected;
};

// Remaining children for the three WorkType rows below, so that those rows differ in the material
// list alone.
constexpr const char* kWorkTypeTail =
    "<ExcludeInMultiDieMode>true</ExcludeInMultiDieMode><AutoConnector>false</AutoConnector>"
    "<ConnectorPossible>true</ConnectorPossible><SeparateGingivaScanPossible>true</SeparateGingivaScanPossible>"
    "<RequiresAdvancedModule>false</RequiresAdvancedModule><ImplantPossible>false</ImplantPossible>"
    "<WorkTypeTextualParameters><WorkTypeTextualParameter ParamId=\"P\"/></WorkTypeTextualParameters>";

// Messages are compared whole, including the lead-in that tells the kinds of failure apart, such
// as "custom:", "unexpected event:" or "syntax error:". Changing a word in the reader's wording
// breaks the matching rows.
TEST(ReadingRules, FailuresCarryTheExactDescriptions) {
  // A record cannot be given as an attribute, even though scalar fields can, so the value "x" is
  // refused as the wrong type.
  const std::string wt_attr_list =
      std::string("<WorkType ShortName=\"C\" MaterialList=\"x\">") + kWorkTypeTail + "</WorkType>";
  // Here the list element is present but has no entries, so the failure names the inner field
  // Material. Leaving the element out altogether, as in the next document, names MaterialList
  // instead.
  const std::string wt_empty_list =
      std::string("<WorkType ShortName=\"C\"><MaterialList/>") + kWorkTypeTail + "</WorkType>";
  const std::string wt_no_list = std::string("<WorkType ShortName=\"C\">") + kWorkTypeTail + "</WorkType>";
  // A list must be one unbroken run: in the first row <Other/> ends the run of Value elements, so
  // the second Value counts as a duplicate field. An empty number fails differently by form:
  // <Columns/> has no text event to take, while Columns="" reaches the number parser as an empty
  // string. Columns in syntax errors count from 1: in <Value>a</Valeu> the wrong name starts after
  // ten characters, hence column 11, and an early end is reported one past the last character, 25
  // for 24 characters.
  const FailureCase cases[] = {
      // lists (rule 14)
      {"list interrupted", error_of<Values>, "<Values><Value>a</Value><Other/><Value>b</Value></Values>",
       "custom: duplicate field `Value`"},
      {"empty required list", error_of<Values>, "<Values/>", "custom: missing field `Value`"},
      {"empty work type list", error_of<WorkTypeList>, "<WorkTypeList></WorkTypeList>",
       "custom: missing field `WorkType`"},
      {"empty catalogue list", error_of<CatalogueMaterialList>, "<MaterialList/>", "custom: missing field `Material`"},
      {"catalogue list split", error_of<CatalogueMaterialList>,
       "<MaterialList><Material><ShortName>A</ShortName></Material><X/>"
       "<Material><ShortName>B</ShortName></Material></MaterialList>",
       "custom: duplicate field `Material`"},
      {"work type material list empty", error_of<WorkType>, wt_empty_list.c_str(), "custom: missing field `Material`"},
      {"work type without material list", error_of<WorkType>, wt_no_list.c_str(),
       "custom: missing field `MaterialList`"},
      {"list given as attribute", error_of<MaterialRestriction>, "<MaterialRestriction AllowedMaterial=\"x\"/>",
       "custom: invalid type: string \"x\", expected a sequence"},
      {"interleaved parameter runs", error_of<NumericParameters>,
       "<NumericParameters><NumericParameter ShortName=\"a\" HiddenFromUser=\"0\" AdvancedParameter=\"0\" "
       "DefaultValue=\"1\"/><NumericParameterEnumerative ShortName=\"e\" HiddenFromUser=\"0\" "
       "AdvancedParameter=\"0\" DefaultValue=\"1\"><PossibleValues><Value Keyword=\"k\">1</Value>"
       "</PossibleValues></NumericParameterEnumerative><NumericParameter/></NumericParameters>",
       "custom: duplicate field `NumericParameter`"},
      {"empty restriction list", error_of<MaterialRestrictionList>, "<MaterialRestrictionList/>",
       "custom: missing field `MaterialRestriction`"},
      {"empty textual parameters", error_of<MaterialTextualParameters>, "<MaterialTextualParameters/>",
       "custom: missing field `MaterialTextualParameter`"},
      {"empty work type textual parameters", error_of<WorkTypeTextualParameters>, "<WorkTypeTextualParameters/>",
       "custom: missing field `WorkTypeTextualParameter`"},
      {"material override runs split", error_of<MaterialNumericParameters>,
       "<MaterialNumericParameters><MaterialNumericParameter ParamId=\"a\"/>"
       "<MaterialNumericParameterEnumerative ParamId=\"e\"/><MaterialNumericParameter ParamId=\"b\"/>"
       "</MaterialNumericParameters>",
       "custom: duplicate field `MaterialNumericParameter`"},
      {"treatment list split", error_of<TreatmentParameterList>,
       "<TreatmentParameterList><TreatmentParameter ShortName=\"a\"><TreatmentParameterValues>"
       "<TreatmentParameterCategory ShortName=\"D\"><Values><Value>x</Value></Values></TreatmentParameterCategory>"
       "</TreatmentParameterValues></TreatmentParameter><Other/><TreatmentParameter/></TreatmentParameterList>",
       "custom: duplicate field `TreatmentParameter`"},
      // once only (rule 5)
      {"second Name", error_of<MaterialImage>, "<MaterialImage><Name>a</Name><Name>b</Name></MaterialImage>",
       "custom: duplicate field `Name`"},
      {"attribute and element", error_of<MaterialImage>,
       "<MaterialImage Name=\"a\"><Name>b</Name><Base64Content>x</Base64Content></MaterialImage>",
       "custom: duplicate field `Name`"},
      {"two MaterialId", error_of<CompatibleMaterialNames>,
       "<CompatibleMaterialNames><MaterialId>a</MaterialId><MaterialId>b</MaterialId></CompatibleMaterialNames>",
       "custom: duplicate field `MaterialId`"},
      {"two MaterialProperty", error_of<MaterialProperties>,
       "<MaterialProperties><MaterialProperty><ShortName>a</ShortName></MaterialProperty>"
       "<MaterialProperty><ShortName>b</ShortName></MaterialProperty></MaterialProperties>",
       "custom: duplicate field `MaterialProperty`"},
      {"two categories", error_of<TreatmentParameterValues>,
       "<TreatmentParameterValues><TreatmentParameterCategory ShortName=\"a\"><Values><Value>x</Value></Values>"
       "</TreatmentParameterCategory><TreatmentParameterCategory/></TreatmentParameterValues>",
       "custom: duplicate field `TreatmentParameterCategory`"},
      {"two dependent lists in a dependent parameter", error_of<DependentTextualParameter>,
       "<DependentTextualParameter ShortName=\"d\"><ValueGroup valueId=\"v\"><Value>x</Value></ValueGroup>"
       "<DependentParameterList/><DependentParameterList/></DependentTextualParameter>",
       "custom: duplicate field `DependentParameterList`"},
      {"Keyword and keyword", error_of<PossibleValue>, "<Value Keyword=\"a\" keyword=\"b\">1</Value>",
       "custom: duplicate field `Keyword`"},
      // content (rule 3)
      {"two content children", error_of<MaterialNumericParameterEnumerative>,
       "<WorkTypeNumericParameterEnumerative ParamId=\"p\"><DefaultValue>1</DefaultValue><X>2</X>"
       "</WorkTypeNumericParameterEnumerative>",
       "custom: duplicate field `$value`"},
      {"ParamId as content", error_of<MaterialNumericParameterEnumerative>,
       "<WorkTypeNumericParameterEnumerative><ParamId>p</ParamId></WorkTypeNumericParameterEnumerative>",
       "cannot parse integer from \"p\": invalid digit found in string"},
      {"text then child", error_of<Value>, "<Value>a<b>c</b>d</Value>", "custom: duplicate field `$value`"},
      {"empty content", error_of<Value>, "<Value/>", "custom: missing field `$value`"},
      {"blank content", error_of<TreatmentValue>, "<Value>   </Value>", "custom: missing field `$value`"},
      {"restriction name but no text", error_of<TextualParameterValue>, "<Value MaterialRestrictionName=\"r\"/>",
       "custom: missing field `$value`"},
      {"textual parameter without content", error_of<MaterialTextualParameter>,
       "<MaterialTextualParameter ParamId=\"p\"></MaterialTextualParameter>", "custom: missing field `$value`"},
      {"possible value without keyword", error_of<PossibleValue>, "<Value>1</Value>",
       "custom: missing field `Keyword`"},
      {"possible value without text", error_of<PossibleValue>, "<Value Keyword=\"k\"/>",
       "custom: missing field `$value`"},
      {"possible value with Keyword child", error_of<PossibleValue>, "<Value><Keyword>Word</Keyword></Value>",
       "cannot parse integer from \"Word\": invalid digit found in string"},
      {"text inside treatment Values", error_of<TreatmentValues>, "<Values>oops<Value>a</Value></Values>",
       "unexpected event: expected a start tag, found text \"oops\""},
      {"empty treatment Values", error_of<TreatmentValues>, "<Values/>", "custom: missing field `$value`"},
      {"numeric value without text", error_of<NumericValue>, "<Value Keyword=\"k\"/>",
       "custom: missing field `$value`"},
      // presence (rule 6), first in table order
      {"missing Name first", error_of<WorkParameterDB>, "<WorkParameterDB><Other/></WorkParameterDB>",
       "custom: missing field `Name`"},
      {"missing WorkTypes", error_of<WorkParameterDB>,
       "<Root Name=\"n\"><Materials><MaterialSortOrderRaw/><MaterialProperties><MaterialProperty ShortName=\"C\"/>"
       "</MaterialProperties><MaterialList><Material ShortName=\"M\"/></MaterialList><MaterialListLayout "
       "Columns=\"1\" RowHeight=\"1\" ShowMaterialName=\"1\"/><MaterialImages><MaterialImage Name=\"i\" "
       "Base64Content=\"\"/></MaterialImages></Materials></Root>",
       "custom: missing field `WorkTypes`"},
      {"catalogue material without ShortName", error_of<Material>, "<Material><ImageName>x</ImageName></Material>",
       "custom: missing field `ShortName`"},
      {"empty MaterialParameters", error_of<Material>,
       "<Material><ShortName>A</ShortName><MaterialParameters/></Material>",
       "custom: missing field `MaterialParameter`"},
      {"numeric parameter without default", error_of<NumericParameter>,
       "<NumericParameter><ShortName>a</ShortName><HiddenFromUser/><AdvancedParameter/></NumericParameter>",
       "custom: missing field `DefaultValue`"},
      {"enumerative without PossibleValues", error_of<NumericParameterEnumerativeHelper>,
       "<NumericParameterEnumerative ShortName=\"a\" HiddenFromUser=\"0\" AdvancedParameter=\"0\" "
       "DefaultValue=\"1\"/>",
       "custom: missing field `PossibleValues`"},
      {"value group without valueId", error_of<TextualValueGroup>, "<ValueGroup/>", "custom: missing field `valueId`"},
      {"value group without values", error_of<NumericValueGroup>, "<ValueGroup valueId=\"v\"/>",
       "custom: missing field `Value`"},
      {"dependent without groups", error_of<DependentNumericEnumParameter>,
       "<DependentNumericEnumParameter ShortName=\"d\"/>", "custom: missing field `ValueGroup`"},
      {"override without ParamId", error_of<MaterialNumericParameter>, "<WorkTypeNumericParameter/>",
       "custom: missing field `ParamId`"},
      {"category without ShortName", error_of<MaterialParameterCategory>,
       "<MaterialParameterCategory><Values><Value>x</Value></Values></MaterialParameterCategory>",
       "custom: missing field `ShortName`"},
      {"textual values without Values", error_of<TextualParameterValues>,
       "<TextualParameterValues><MaterialRestrictionList><MaterialRestriction><AllowedMaterial>a"
       "</AllowedMaterial></MaterialRestriction></MaterialRestrictionList></TextualParameterValues>",
       "custom: missing field `Values`"},
      // booleans (rule 9)
      {"True", error_of<MaterialListLayout>,
       "<L><Columns>2</Columns><RowHeight>1</RowHeight><ShowMaterialName>True</ShowMaterialName></L>",
       "custom: invalid value: string \"True\", expected a boolean"},
      {"empty attribute", error_of<MaterialListLayout>, "<L Columns=\"2\" RowHeight=\"1\" ShowMaterialName=\"\"/>",
       "custom: invalid value: string \"\", expected a boolean"},
      {"blank around word", error_of<MaterialListLayout>,
       "<L Columns=\"2\" RowHeight=\"1\" ShowMaterialName=\" true\"/>",
       "custom: invalid value: string \" true\", expected a boolean"},
      // records and lists as attributes (rule 13)
      {"record as attribute", error_of<WorkTypes>, "<WorkTypes NumericParameters=\"x\"/>",
       "custom: invalid type: string \"x\", expected struct NumericParameters"},
      {"work type MaterialList attribute", error_of<WorkType>, wt_attr_list.c_str(),
       "custom: invalid type: string \"x\", expected struct MaterialList"},
      {"MaterialParameters attribute", error_of<Material>, "<Material ShortName=\"a\" MaterialParameters=\"\"/>",
       "custom: invalid type: string \"\", expected struct MaterialParameters"},
      // numbers (rules 10, 11)
      {"integer 2.0", error_of<MaterialListLayout>, "<L Columns=\"2.0\" RowHeight=\"1\" ShowMaterialName=\"1\"/>",
       "cannot parse integer from \"2.0\": invalid digit found in string"},
      {"integer too large", error_of<MaterialListLayout>,
       "<L><Columns>2147483648</Columns><RowHeight>1</RowHeight><ShowMaterialName/></L>",
       "cannot parse integer from \"2147483648\": number too large to fit in target type"},
      {"integer too small", error_of<MaterialListLayout>,
       "<L><Columns>-2147483649</Columns><RowHeight>1</RowHeight><ShowMaterialName/></L>",
       "cannot parse integer from \"-2147483649\": number too small to fit in target type"},
      {"empty integer element", error_of<MaterialListLayout>,
       "<L><Columns/><RowHeight>1</RowHeight><ShowMaterialName/></L>",
       "unexpected event: expected text, found end tag `Columns`"},
      {"empty integer attribute", error_of<MaterialListLayout>, "<L Columns=\"\" RowHeight=\"1\" ShowMaterialName=\"1\"/>",
       "cannot parse integer from empty string"},
      {"float comma", error_of<MaterialNumericParameter>, "<M ParamId=\"p\"><Value>1,5</Value></M>",
       "cannot parse float from \"1,5\": invalid float literal"},
      {"float hex", error_of<MaterialNumericParameter>, "<M ParamId=\"p\" Value=\"0x10\"/>",
       "cannot parse float from \"0x10\": invalid float literal"},
      {"float attribute with blank", error_of<MaterialNumericParameter>, "<M ParamId=\"p\" MaxValue=\" 1.5\"/>",
       "cannot parse float from \" 1.5\": invalid float literal"},
      {"empty float element", error_of<MaterialNumericParameter>, "<M ParamId=\"p\"><MinValue></MinValue></M>",
       "unexpected event: expected text, found end tag `MinValue`"},
      {"enumerative default 1.0", error_of<NumericParameterEnumerativeHelper>,
       "<E ShortName=\"a\" HiddenFromUser=\"0\" AdvancedParameter=\"0\" DefaultValue=\"1.0\"/>",
       "cannot parse integer from \"1.0\": invalid digit found in string"},
      // scalars from child elements (rule 7)
      {"element inside a scalar", error_of<WorkTypeTextualParameter>,
       "<W ParamId=\"a\"><Value><b/></Value></W>", "unexpected event: expected text, found start tag `b`"},
      {"element after a scalar's text", error_of<WorkTypeTextualParameter>,
       "<W ParamId=\"a\"><Value>x<b/></Value></W>",
       "unexpected event: expected the end tag `Value`, found start tag `b`"},
      // well-formedness
      {"mismatched end tag", error_of<Value>, "<Value>a</Valeu>",
       "syntax error: mismatched tag at line 1, column 11"},
      {"unknown entity", error_of<Value>, "<Value>&nbsp;</Value>",
       "syntax error: undefined entity at line 1, column 8"},
      {"early end", error_of<Values>, "<Values><Value>a</Value>", "syntax error: no element found at line 1, column 25"},
      {"doctype refused", error_of<Value>, "<!DOCTYPE Value [<!ENTITY e \"x\">]><Value>&e;</Value>",
       "syntax error: document type declarations are not allowed at line 1, column 17"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the label tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.xml), c.expected) << c.label;
}

// A scalar field may come as an attribute or as a child element, and child elements may come in a
// different order, without changing the record.
TEST(ReadingRules, AttributeAndElementFormsReadTheSame) {
  auto a = read_as<MaterialImage>("<MaterialImage Name=\"ZI.png\"><Base64Content>QUJD</Base64Content></MaterialImage>");
  auto b = read_as<MaterialImage>("<MaterialImage><Base64Content>QUJD</Base64Content><Name>ZI.png</Name></MaterialImage>");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Name, b->Name);
  EXPECT_EQ(a->Base64Content, b->Base64Content);

  // MaterialParameterValues has to be present here but may be empty: the record is then built with
  // both of its own optional parts unset.
  auto p = read_as<MaterialParameter>(
      "<MaterialParameter><MatPropId>Color</MatPropId><MaterialParameterValues/><DefaultValue>A1</DefaultValue>"
      "</MaterialParameter>");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->MatPropId, "Color");
  EXPECT_FALSE(p->MaterialParameterValues.Values);
  EXPECT_FALSE(p->MaterialParameterValues.MaterialParameterCategory);

  // A blank-padded number reads from element text (trimmed) but not from an attribute.
  auto m = read_as<MaterialNumericParameter>("<M><ParamId>p</ParamId><MaxValue> 1.5 </MaxValue></M>");
  ASSERT_TRUE(m);
  // Exact comparison holds because 1.5 has an exact binary form.
  EXPECT_EQ(m->MaxValue, 1.5f);
}

// Accepted spellings of scalar values. The refused ones, such as "True", "2.0" and "1,5", are in
// the failure table.
TEST(ReadingRules, BooleansIntegersAndFloats) {
  struct B { const char* xml; std::optional<bool> want; };
  // An element without text reads as false, as the third row shows, whereas an empty attribute
  // value is refused as not being a boolean. Both the digit and the word spellings are covered.
  for (const B& c : {B{"<N ShortName=\"a\" HiddenFromUser=\"1\" AdvancedParameter=\"0\" DefaultValue=\"0\"/>", true},
                     B{"<N ShortName=\"a\" HiddenFromUser=\"true\" AdvancedParameter=\"false\" DefaultValue=\"0\"/>", true},
                     B{"<N ShortName=\"a\" AdvancedParameter=\"0\" DefaultValue=\"0\"><HiddenFromUser/></N>", false},
                     B{"<N ShortName=\"a\" AdvancedParameter=\"0\" DefaultValue=\"0\"><HiddenFromUser>0</HiddenFromUser></N>", false}}) {
    auto r = read_as<NumericParameter>(c.xml);
    ASSERT_TRUE(r) << c.xml << ": " << r.error().message;
    EXPECT_EQ(r->HiddenFromUser, *c.want) << c.xml;
    EXPECT_FALSE(r->ExcludeInMultiDieMode) << c.xml;
  }

  struct I { const char* text; std::int32_t want; };
  // A plus sign, a negative zero and leading zeros are accepted, and "007" is read as decimal 7.
  // The two limits are the last values that fit: 2147483648 and -2147483649, one step further out,
  // are refused in the failure table.
  for (const I& c : {I{"+2", 2}, I{"-0", 0}, I{"-2147483648", std::numeric_limits<std::int32_t>::min()},
                     I{"2147483647", 2147483647}, I{"007", 7}}) {
    // Only Columns varies and comes as element text; the other two required fields are supplied as
    // attributes so that the record is complete.
    auto r = read_as<MaterialListLayout>(std::string("<L RowHeight=\"1\" ShowMaterialName=\"1\"><Columns>") +
                                         c.text + "</Columns></L>");
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->Columns, c.want) << c.text;
  }

  struct F { const char* text; float want; };
  const float inf = std::numeric_limits<float>::infinity();
  // Out-of-range values are not errors. 1e40 is above the largest float, about 3.4e38, and becomes
  // infinity; 1e-50 is below the smallest subnormal, about 1.4e-45, and becomes 0.
  // 0.0700000000000001 differs from 0.07 by far less than the spacing of floats there, about
  // 7.5e-9, so both give the same float.
  for (const F& c : {F{"1.2", 1.2f}, F{"0.05", 0.05f}, F{"10", 10.0f}, F{".5", 0.5f}, F{"5.", 5.0f},
                     F{"-0.05", -0.05f}, F{"+2.5e1", 25.0f}, F{"1E-3", 0.001f}, F{"1e40", inf}, F{"-1e40", -inf},
                     F{"1e-50", 0.0f}, F{"inf", inf}, F{"-Infinity", -inf}, F{"0.0700000000000001", 0.07f}}) {
    auto r = read_as<MaterialNumericParameter>(std::string("<M ParamId=\"p\"><Value>") + c.text + "</Value></M>");
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    // Compared without a tolerance on purpose: the parsed value has to be the very float the
    // compiler makes of the literal.
    EXPECT_EQ(*r->Value, c.want) << c.text;
  }
  // Kept out of the table because NaN is unequal to itself and would fail an equality check even
  // when read correctly.
  auto nan = read_as<MaterialNumericParameter>("<M ParamId=\"p\" Value=\"NaN\"/>");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->Value));
}

// An absent optional field stays unset, while an empty element sets it to an empty text or to
// false. Code that merges or rewrites records depends on the two staying distinct.
TEST(ReadingRules, OptionalFieldsAbsentVersusEmpty) {
  auto bare = read_as<Material>("<Material><ShortName>ZI</ShortName></Material>");
  ASSERT_TRUE(bare);
  // ShortName is the one field a catalogue material cannot do without; each of the others may be
  // left out.
  EXPECT_FALSE(bare->ImageName || bare->DisplayName || bare->NoBridgeConnectors || bare->MaterialParameters ||
               bare->CompatibleMaterialNames);

  // <ImageName/> and <NoBridgeConnectors></NoBridgeConnectors> cover both ways of writing an
  // element without content, which give the same events.
  auto empty = read_as<Material>(
      "<Material><ShortName>ZI</ShortName><ImageName/><NoBridgeConnectors></NoBridgeConnectors>"
      "<CompatibleMaterialNames><MaterialId/></CompatibleMaterialNames></Material>");
  ASSERT_TRUE(empty);
  // An unset optional does not compare equal to "", so this also proves that the field was set.
  EXPECT_EQ(empty->ImageName, "");
  EXPECT_EQ(empty->NoBridgeConnectors, false);
  EXPECT_EQ(empty->CompatibleMaterialNames->MaterialId, "");

  // <Unit /> sets an empty text, while the limits and the step size, which do not appear at all,
  // stay unset.
  auto np = read_as<NumericParameter>(
      "<NumericParameter><ShortName>a</ShortName><HiddenFromUser>false</HiddenFromUser>"
      "<AdvancedParameter>false</AdvancedParameter><DefaultValue>1</DefaultValue><Unit /></NumericParameter>");
  ASSERT_TRUE(np);
  EXPECT_EQ(np->Unit, "");
  EXPECT_FALSE(np->MinValue || np->MaxValue || np->StepSize || np->ExcludeInMultiDieMode);

  // This container may be empty because both of its lists are optional. MaterialTextualParameters,
  // whose list is required, is refused in the same form by the failure table.
  auto mnp = read_as<MaterialNumericParameters>("<MaterialNumericParameters/>");
  ASSERT_TRUE(mnp);
  EXPECT_FALSE(mnp->MaterialNumericParameter || mnp->MaterialNumericParameterEnumerative);

  // The two entries differ only in <Value/>: the first gets an empty text, the second no value at
  // all.
  auto wtp = read_as<WorkTypeTextualParameters>(
      "<W><WorkTypeTextualParameter ParamId=\"a\"><Value/></WorkTypeTextualParameter>"
      "<WorkTypeTextualParameter ParamId=\"b\"/></W>");
  ASSERT_TRUE(wtp);
  EXPECT_EQ(wtp->WorkTypeTextualParameter[0].Value, "");
  EXPECT_FALSE(wtp->WorkTypeTextualParameter[1].Value);

  // ParamId may be missing here, unlike in MaterialNumericParameter, where the failure table
  // requires it. The content is kept as text, so "false" is not turned into a boolean.
  auto mtp = read_as<MaterialTextualParameter>("<MaterialTextualParameter><Value>false</Value></MaterialTextualParameter>");
  ASSERT_TRUE(mtp);
  EXPECT_FALSE(mtp->ParamId);
  EXPECT_EQ(mtp->value, "false");
}

TEST(ReadingRules, ListsRunsAndSkippedContent) {
  // Unknown attributes, stray text and comments are passed over without ending the run of Value
  // elements. An unknown element would end it, but here it comes after the last Value. It is
  // skipped as a whole subtree, so the Value holding "z" is not collected and the list has three
  // entries.
  auto v = read_as<Values>(
      "<Values junk=\"1\">stray text<Value>a</Value><!-- note -->\n  <Value>b</Value>between<Value>c</Value>"
      "<Unknown><Deep><Value>z</Value></Deep>text</Unknown></Values>");
  ASSERT_TRUE(v) << v.error().message;
  // ASSERT guards the indexing below, which would run past the end of a shorter list.
  ASSERT_EQ(v->Value.size(), 3u);
  EXPECT_EQ(v->Value[2].value, "c");

  // This list takes its children whatever their name, so <Other> becomes the second entry. The
  // attribute is kept as plain text: "yes" would not pass as a boolean.
  auto tv = read_as<TreatmentValues>("<Values><Value>A</Value><Other disabledOnSingleJaw=\"yes\">B</Other></Values>");
  ASSERT_TRUE(tv);
  ASSERT_EQ(tv->value.size(), 2u);
  EXPECT_EQ(tv->value[1].value, "B");
  EXPECT_EQ(tv->value[1].disabledOnSingleJaw, "yes");

  // In this record DependentParameterList is itself a repeatable list, so two of them give two
  // entries, each with its own optional parts unset. Inside a DependentTextualParameter a second
  // one is a duplicate field, as the failure table shows.
  auto tp = read_as<TextualParameter>(
      "<TextualParameter ShortName=\"t\" HiddenFromUser=\"0\" AdvancedParameter=\"0\" DefaultValue=\"d\">"
      "<DependentParameterList /><DependentParameterList/></TextualParameter>");
  ASSERT_TRUE(tp);
  ASSERT_EQ(tp->DependentParameterList->size(), 2u);
  EXPECT_FALSE((*tp->DependentParameterList)[0].DependentTextualParameter);
  EXPECT_FALSE(tp->TextualParameterValues);
  EXPECT_FALSE(tp->UseLastSelectedValueAsDefaultInProject);

  // The enumerative parameter is read in two steps: a helper record takes the fields as they stand
  // in the document, and build() makes the final record from it. Here both Keyword and keyword
  // name the same field; giving both on one element is refused as a duplicate.
  auto e = read_as<NumericParameterEnumerative::Helper>(
      "<E ShortName=\"m\" HiddenFromUser=\"0\" AdvancedParameter=\"0\" DefaultValue=\"+2\"><PossibleValues>"
      "<Value Keyword=\"A\">1</Value><Value keyword=\"B\">-1</Value><Value Keyword=\"A\">1</Value>"
      "</PossibleValues></E>");
  ASSERT_TRUE(e);
  // build() is handed the helper by move, so e should not be used after this.
  auto built = NumericParameterEnumerative::build(std::move(*e));
  // The default "+2" is read as 2 although the possible values are 1, -1 and 1; it is not checked
  // against the list.
  EXPECT_EQ(built.DefaultValue, 2);
  // The pairs keep document order and repeats: A is listed twice, so a map would lose an entry.
  // The source list stays filled next to the pairs.
  std::vector<std::pair<std::string, std::int32_t>> want{{"A", 1}, {"B", -1}, {"A", 1}};
  EXPECT_EQ(built.keyword_values, want);
  EXPECT_EQ(built.PossibleValues.Value.size(), 3u);
}

TEST(ReadingRules, ContentRecordsTakeChildElementsAsContent) {
  // For a record with content, the text of a child element counts as the content whatever the
  // child is called. The unknown attribute is ignored.
  auto v = read_as<Value>("<Value any=\"1\"><Inner>text</Inner></Value>");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, "text");

  // MaterialRestrictionName is recognised as a field only when it is an attribute. As a child
  // element it falls under the content rule, so "r" becomes the value and the field stays unset.
  auto tv = read_as<TextualParameterValue>("<Value><MaterialRestrictionName>r</MaterialRestrictionName></Value>");
  ASSERT_TRUE(tv);
  EXPECT_EQ(tv->value, "r");
  EXPECT_FALSE(tv->MaterialRestrictionName);
  // An empty attribute sets the field to an empty text, which differs from the unset field above.
  auto empty_attr = read_as<TextualParameterValue>("<Value MaterialRestrictionName=\"\" other=\"x\">v</Value>");
  ASSERT_TRUE(empty_attr);
  EXPECT_EQ(empty_attr->MaterialRestrictionName, "");

  auto nv = read_as<NumericValue>("<Value keyword=\"k\">3</Value>");
  ASSERT_TRUE(nv);
  EXPECT_FALSE(nv->Keyword);  // only `Keyword` names the field here

  // The content rule holds for numbers too: the text of <AnyName> is parsed as the integer 3. In
  // the failure table the same rule makes a ParamId child fail as a bad integer.
  auto e = read_as<MaterialNumericParameterEnumerative>(
      "<WorkTypeNumericParameterEnumerative ParamId=\"p\"><AnyName>3</AnyName></WorkTypeNumericParameterEnumerative>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, 3);
  // Content is optional in this record, while a Value element without content is refused.
  auto none = read_as<MaterialNumericParameterEnumerative>("<E ParamId=\"p\"/>");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->value);
}

TEST(ReadingRules, TextsNamespacesCdataAndReferences) {
  // Prefixes are dropped from element and attribute names, so m:Materials and m:ShortName match
  // the plain names. The sort order text arrives in pieces, namely plain text, an entity, a CDATA
  // section and a character reference, and has to come out as one text.
  auto raw = read_as<Materials>(
      "<m:Materials xmlns:m=\"urn:x\"><m:MaterialSortOrderRaw>\n\t\tZI\n\t\tWAX &amp; <![CDATA[<co>]]>&#65;\n  "
      "</m:MaterialSortOrderRaw><MaterialProperties><MaterialProperty m:ShortName=\"C\"/></MaterialProperties>"
      "<MaterialList><Material><ShortName>Z</ShortName></Material></MaterialList>"
      "<MaterialListLayout Columns=\"2\" RowHeight=\"135\" ShowMaterialName=\"true\"/>"
      "<MaterialImages><MaterialImage><Name>a</Name><Base64Content>b</Base64Content></MaterialImage></MaterialImages>"
      "</m:Materials>");
  ASSERT_TRUE(raw) << raw.error().message;
  // Trimming works on the joined text and takes white space from its two ends. The line feed and
  // tabs between ZI and WAX stay, &amp; becomes &, the CDATA markup is read as the literal <co>,
  // and &#65; gives the A directly after it.
  EXPECT_EQ(raw->MaterialSortOrderRaw, "ZI\n\t\tWAX & <co>A");
  EXPECT_EQ(raw->MaterialProperties.MaterialProperty.ShortName, "C");
  EXPECT_EQ(raw->MaterialListLayout.RowHeight, 135);

  // The outer blanks go, but the double blank inside is not collapsed.
  auto name = read_as<MaterialProperty>("<P><ShortName>  two  words </ShortName></P>");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->ShortName, "two  words");
}

// A value group may hold a further dependent list, whose parameters have value groups again. The
// document goes three levels down and alternates textual and numeric parameters, so both kinds are
// entered from the other.
TEST(ReadingRules, DependentListsNestToAnyDepth) {
  auto r = read_as<DependentParameterList>(
      "<DependentParameterList><DependentTextualParameter ShortName=\"L1\"><ValueGroup valueId=\"a\">"
      "<Value Category=\"c\">x</Value><DependentParameterList><DependentNumericEnumParameter ShortName=\"L2\">"
      "<HiddenFromUser/><ValueGroup><valueId>b</valueId><Value Keyword=\"k\">02</Value><Value><Keyword>w</Keyword>"
      "</Value><DependentParameterList><DependentTextualParameter ShortName=\"L3\"><ValueGroup valueId=\"c\">"
      "<Value>deep</Value></ValueGroup></DependentTextualParameter></DependentParameterList></ValueGroup>"
      "</DependentNumericEnumParameter></DependentParameterList></ValueGroup></DependentTextualParameter>"
      "</DependentParameterList>");
  ASSERT_TRUE(r) << r.error().message;
  const auto& l1 = (*r->DependentTextualParameter)[0];
  EXPECT_EQ(l1.ValueGroup[0].Value[0].Category, "c");
  const auto& l2 = (*l1.ValueGroup[0].DependentParameterList->DependentNumericEnumParameter)[0];
  EXPECT_EQ(l2.HiddenFromUser, false);
  // On this level valueId is a child element; on the other two it is an attribute.
  EXPECT_EQ(l2.ValueGroup[0].valueId, "b");
  // The value is kept as text: read as a number, "02" would lose its leading zero.
  EXPECT_EQ(l2.ValueGroup[0].Value[0].value, "02");
  EXPECT_EQ(l2.ValueGroup[0].Value[0].Keyword, "k");
  // The second Value has a Keyword child instead of an attribute, so the child's text "w" becomes
  // the content and Keyword stays unset.
  EXPECT_EQ(l2.ValueGroup[0].Value[1].value, "w");
  EXPECT_FALSE(l2.ValueGroup[0].Value[1].Keyword);
  const auto& l3 = (*l2.ValueGroup[0].DependentParameterList->DependentTextualParameter)[0];
  EXPECT_EQ(l3.ValueGroup[0].Value[0].value, "deep");
}

// 300 nested elements inside <x> inside <Values> make 302 levels, above the reader's limit of 256.
// Since <x> is unknown to the record, this shows that the limit also holds for content that is
// merely skipped.
TEST(ReadingRules, NestingDepthIsBounded) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  // rfind(..., 0) == 0 is a test for the beginning of the message, which leaves the rest of the
  // wording free.
  EXPECT_EQ(error_of<Values>("<Values><x>" + deep + "</x></Values>").rfind("syntax error: elements nested deeper", 0), 0u);
}

// The root element may have another name, and a record ends at the root's end tag.
TEST(DocumentReader, RootNameIsFreeAndNothingAfterItIsRead) {
  std::string doc = test::read_file(test::fixture_path("data/wpdb_fixture.xml"));
  auto pos = doc.find("<WorkParameterDB>");
  std::string renamed = doc;
  // 17 and 18 are the lengths of the start and end tag being replaced. The end tag is searched
  // from the back so that the last one in the document is changed.
  renamed.replace(pos, 17, "<AnyRoot>");
  renamed.replace(renamed.rfind("</WorkParameterDB>"), 18, "</AnyRoot>");
  // This tail is not well-formed, so parsing it would turn the second result into a syntax error.
  renamed += "\n this is <not xml & never read";
  auto a = parse_work_parameter_db(test::bytes(doc));
  auto b = parse_work_parameter_db(test::bytes(renamed));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->Name, "Fixture DB");
  // The first document's name and the second one's work types are checked, so each result is
  // looked at once.
  EXPECT_EQ(b->WorkTypes.WorkTypeList.WorkType.size(), 3u);
}

TEST(DocumentReader, FailuresGetThePrefix) {
  // The document starts with a byte order mark, which must not upset the parser. Several required
  // parts are missing, among them WorkTypes, but the failure reported is the innermost one: the
  // Material is complete at its own end tag and found lacking ShortName before the enclosing
  // records are checked.
  auto r = parse_work_parameter_db(test::bytes(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WorkParameterDB><Name>n</Name><Materials>"
      "<MaterialList><Material><ImageName>x</ImageName></Material></MaterialList></Materials></WorkParameterDB>"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "XML parse error: custom: missing field `ShortName`");
  // For input that is no XML at all, just the beginning of the message is fixed, because the rest
  // is the parser's own wording.
  auto junk = parse_work_parameter_db(test::bytes("not xml"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("XML parse error: syntax error: ", 0), 0u) << junk.error();
  // Empty input is a failure too and does not give an empty record.
  auto empty = parse_work_parameter_db(test::bytes(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("XML parse error: syntax error: ", 0), 0u) << empty.error();
}

// A failing source must not be mistaken for the end of the document: the head stops inside
// <Values>, which at a normal end of input would be reported as a syntax error.
TEST(DocumentReader, SourceFailureEndsTheReading) {
  class Failing final : public ByteSource {
   public:
    // The span points into head_, a member, so the bytes are still there after the call returns.
    // The first call delivers them and later calls fail.
    std::expected<std::span<const char>, std::string> next_chunk() override {
      if (calls_++ == 0) return std::span<const char>(head_.data(), head_.size());
      return std::unexpected(std::string("device went away"));
    }

   private:
    int calls_ = 0;
    std::string head_ = "<Values><Value>a</Value>";
  };
  XmlPullReader rd(std::make_unique<Failing>());
  auto r = read_record<Values>(rd);
  ASSERT_FALSE(r);
  // The kind is checked beside the text because callers can tell a broken source from a broken
  // document by it.
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(r.error().message, "I/O error: device went away");
}

// The default reading of the whole buffer serves as the reference for small chunks and for a
// stream.
TEST(DocumentReader, ChunkSizeAndStreamSourceDoNotChangeTheResult) {
  std::string doc = test::read_file(test::fixture_path("data/wpdb_fixture.xml"));
  auto whole = parse_work_parameter_db(test::bytes(doc));
  ASSERT_TRUE(whole);
  // A chunk of 1 puts a boundary between all neighbouring bytes, so tags, names and multi-byte
  // characters are split wherever they can be; 7 and 64 move the boundaries to other places.
  for (std::size_t chunk : {1u, 7u, 64u}) {
    XmlPullReader rd(test::bytes(doc), chunk);
    auto r = read_work_parameter_db(rd);
    ASSERT_TRUE(r) << chunk << ": " << r.error().message;
    EXPECT_EQ(r->Materials.MaterialSortOrderRaw, whole->Materials.MaterialSortOrderRaw);
    EXPECT_EQ(r->WorkTypes.WorkTypeList.WorkType[0].MaterialList.Material.size(), 5u);
  }
  std::istringstream in(doc);
  auto s = read_work_parameter_db(in);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Materials.MaterialImages.MaterialImage.size(), 3u);
}

// The root's end tag may fall anywhere in a chunk, so the rest is parsed on
// from where the record stopped, chunk after chunk.
TEST(DocumentReader, ReadToEndRefusesContentAfterTheRootWhateverTheChunkSize) {
  const std::string root = "<Values><Value>a</Value></Values>";
  // The accepted tails hold nothing but white space, a comment and a processing instruction. The
  // refused ones are a second element, plain text, an unmatched end tag and a comment that is not
  // closed.
  const struct {
    std::string tail;
    bool accepted;
  } cases[] = {
      {"", true},
      {" \n<!-- c --><?pi x?>\r\n", true},
      {"\n<!-- c --><x/>", false},
      {"junk", false},
      {"</Values>", false},
      {"<!-- c", false},
  };
  for (const auto& c : cases) {
    // The root is 33 bytes long. With chunks of 5 its end tag finishes three bytes into the
    // seventh chunk, leaving two bytes for the tail; with 4096 root and tail share one chunk, and
    // with 1 they share none.
    for (std::size_t chunk : {1u, 5u, 4096u}) {
      const std::string doc = root + c.tail;
      XmlPullReader rd(test::bytes(doc), chunk);
      // Reading the record must succeed for the bad tails as well: it stops at the root's end tag,
      // and the tail is judged by read_to_end() alone.
      ASSERT_TRUE(read_record<Values>(rd));
      auto r = rd.read_to_end();
      EXPECT_EQ(r.has_value(), c.accepted) << c.tail << " chunk " << chunk;
      if (!r) {
        // Content after the root is reported as a syntax error in every refused case.
        EXPECT_EQ(r.error().message.rfind("syntax error: ", 0), 0u) << r.error().message;
      }
    }
  }
}

// The reader reuses its event slots: an end tag or text read from a reused
// slot once carried the attributes (and name) of the start tag held there
// before, so the events depended on the chunk size.
TEST(DocumentReader, EventsCarryOnlyTheirOwnMembersWhateverTheChunkSize) {
  // A small document with a start tag carrying attributes ahead of texts and end tags. The comment
  // gives no event, and <c k="v"/> gives both a start and an end event.
  const std::string doc = R"(<a x="1"><b>text &amp; more</b><!-- c -->0<c k="v"/>tail</a>)";
  // A failure ends the collecting early and returns the lines so far, so it shows up as a mismatch
  // with the expected list.
  auto read_all = [&](std::size_t chunk) {
    XmlPullReader rd(test::bytes(doc), chunk);
    std::vector<std::string> out;
    while (true) {
      auto ev = rd.next();
      if (!ev) return out;
      // Name, text and attributes are printed for each kind of event, including kinds that have no
      // use for them, so anything left over from an earlier event becomes visible.
      std::string line = describe(**ev) + " name=" + (*ev)->name + " text=" + (*ev)->text;
      for (const auto& a : (*ev)->attributes) line += " " + a.name + "=" + a.value;
      out.push_back(line);
      // Checked after the line is stored, so the end of the document is part of the comparison.
      if ((*ev)->kind == EventKind::Eof) return out;
    }
  };
  const std::vector<std::string> expected = {
      "start tag `a` name=a text= x=1", "start tag `b` name=b text=",   "text \"text & more\" name= text=text & more",
      "end tag `b` name=b text=",       "text \"0\" name= text=0",     "start tag `c` name=c text= k=v",
      "end tag `c` name=c text=",       "text \"tail\" name= text=tail", "end tag `a` name=a text=",
      "end of document name= text="};
  // With a chunk of 1 the text around &amp; reaches the reader in many pieces, yet it must come
  // out as the single event "text & more".
  for (std::size_t chunk : {1u, 8u, 4096u}) EXPECT_EQ(read_all(chunk), expected) << "chunk " << chunk;
}

}  // namespace
}  // namespace pellam::exocad_config
