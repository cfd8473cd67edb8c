// Records of the exocad work-parameter database. Each record holds its fields
// in table order; fields() is the table the generic reader works from.
// Member types are written qualified where a member shares its type's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "exocad_config/record_reader.hpp"

namespace pellam::exocad_config {

using std::int32_t;
using std::optional;
using std::string;
using std::vector;

// ---- Material catalogue -------------------------------------------------

struct Value {  // plain text value
  // kName is not compared with the element's name; the parent's table selects the element. It
  // serves in the error for a record written as an attribute, for example "expected struct
  // Values".
  static constexpr std::string_view kName = "Value";
  string value;
  // The text is the record. An element holding A2 gives value "A2", while one with no text at all
  // fails with a missing "$value", because the content field is not optional.
  static constexpr auto fields() { return std::tuple{Field{kContent, &Value::value}}; }
};

// Needs at least one Value child. A Values element without any fails with a missing field "Value"
// instead of giving an empty vector.
struct Values {  // plain list of text values
  static constexpr std::string_view kName = "Values";
  vector<pellam::exocad_config::Value> Value;
  static constexpr auto fields() { return std::tuple{Field{"Value", &Values::Value}}; }
};

// ShortName may come as an attribute or as a child element, but giving both is a duplicate field.
// The same holds for scalar fields of other records that have no "$value" field.
struct MaterialProperty {
  static constexpr std::string_view kName = "MaterialProperty";
  string ShortName;
  static constexpr auto fields() { return std::tuple{Field{"ShortName", &MaterialProperty::ShortName}}; }
};

// The member is a single record, not a vector, so a second MaterialProperty child fails as a
// duplicate.
struct MaterialProperties {
  static constexpr std::string_view kName = "MaterialProperties";
  pellam::exocad_config::MaterialProperty MaterialProperty;
  static constexpr auto fields() {
    return std::tuple{Field{"MaterialProperty", &MaterialProperties::MaterialProperty}};
  }
};

// Both fields are required, and Values in turn needs one Value, so a category with a name but no
// values does not load.
struct MaterialParameterCategory {
  static constexpr std::string_view kName = "MaterialParameterCategory";
  string ShortName;
  pellam::exocad_config::Values Values;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &MaterialParameterCategory::ShortName},
                      Field{"Values", &MaterialParameterCategory::Values}};
  }
};

// Accepts a plain Values list, a run of categories, both or neither. Code using this record has to
// test each optional before reading it.
struct MaterialParameterValues {
  static constexpr std::string_view kName = "MaterialParameterValues";
  optional<pellam::exocad_config::Values> Values;
  // When engaged, the vector holds at least one category. The categories must stand together: one
  // before Values and another after it is a duplicate field.
  optional<vector<pellam::exocad_config::MaterialParameterCategory>> MaterialParameterCategory;
  static constexpr auto fields() {
    return std::tuple{Field{"Values", &MaterialParameterValues::Values},
                      Field{"MaterialParameterCategory", &MaterialParameterValues::MaterialParameterCategory}};
  }
};

struct MaterialParameter {
  static constexpr std::string_view kName = "MaterialParameter";
  optional<string> MatPropId;
  pellam::exocad_config::MaterialParameterValues MaterialParameterValues;
  // Required, but it may be empty: an empty DefaultValue element gives "", while leaving the
  // element out fails.
  string DefaultValue;
  static constexpr auto fields() {
    return std::tuple{Field{"MatPropId", &MaterialParameter::MatPropId},
                      Field{"MaterialParameterValues", &MaterialParameter::MaterialParameterValues},
                      Field{"DefaultValue", &MaterialParameter::DefaultValue}};
  }
};

// Holds one MaterialParameter; a second one in the same element is a duplicate field, not a longer
// list.
struct MaterialParameters {
  static constexpr std::string_view kName = "MaterialParameters";
  pellam::exocad_config::MaterialParameter MaterialParameter;
  static constexpr auto fields() {
    return std::tuple{Field{"MaterialParameter", &MaterialParameters::MaterialParameter}};
  }
};

// Reads a single MaterialId despite the plural type name. Accepting several would take a
// vector<string> member, which the reader handles as a run of elements.
struct CompatibleMaterialNames {
  static constexpr std::string_view kName = "CompatibleMaterialNames";
  string MaterialId;
  static constexpr auto fields() { return std::tuple{Field{"MaterialId", &CompatibleMaterialNames::MaterialId}}; }
};

// A material definition of the global catalogue.
struct Material {
  static constexpr std::string_view kName = "Material";
  string ShortName;
  optional<string> ImageName;
  optional<string> DisplayName;
  // Three states reach the caller: no element leaves nullopt, an empty element gives false, and
  // text is converted by parse_bool.
  optional<bool> NoBridgeConnectors;
  // Optional as a whole, yet strict once present: an empty MaterialParameters element fails
  // because its MaterialParameter is required.
  optional<pellam::exocad_config::MaterialParameters> MaterialParameters;
  optional<pellam::exocad_config::CompatibleMaterialNames> CompatibleMaterialNames;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &Material::ShortName},
                      Field{"ImageName", &Material::ImageName},
                      Field{"DisplayName", &Material::DisplayName},
                      Field{"NoBridgeConnectors", &Material::NoBridgeConnectors},
                      Field{"MaterialParameters", &Material::MaterialParameters},
                      Field{"CompatibleMaterialNames", &Material::CompatibleMaterialNames}};
  }
};

// The catalogue's MaterialList (not the work type's).
struct CatalogueMaterialList {
  // Differs from the C++ type name so that errors show the name of the element in the document.
  static constexpr std::string_view kName = "MaterialList";
  vector<pellam::exocad_config::Material> Material;
  static constexpr auto fields() { return std::tuple{Field{"Material", &CatalogueMaterialList::Material}}; }
};

struct MaterialListLayout {
  static constexpr std::string_view kName = "MaterialListLayout";
  // The zero is only the value before reading. Columns must be present, and an empty Columns
  // element fails too, since a number cannot be read from no text.
  int32_t Columns = 0;
  int32_t RowHeight = 0;
  // Must be present like the two numbers, but an empty element is accepted here and reads as
  // false.
  bool ShowMaterialName = false;
  static constexpr auto fields() {
    return std::tuple{Field{"Columns", &MaterialListLayout::Columns},
                      Field{"RowHeight", &MaterialListLayout::RowHeight},
                      Field{"ShowMaterialName", &MaterialListLayout::ShowMaterialName}};
  }
};

struct MaterialImage {
  static constexpr std::string_view kName = "MaterialImage";
  string Name;
  string Base64Content;  // kept as read, never decoded here
  static constexpr auto fields() {
    return std::tuple{Field{"Name", &MaterialImage::Name}, Field{"Base64Content", &MaterialImage::Base64Content}};
  }
};

// One MaterialImage is the minimum. As Materials requires this record, a catalogue with no images
// at all does not load.
struct MaterialImages {
  static constexpr std::string_view kName = "MaterialImages";
  vector<pellam::exocad_config::MaterialImage> MaterialImage;
  static constexpr auto fields() { return std::tuple{Field{"MaterialImage", &MaterialImages::MaterialImage}}; }
};

// All five members are required. Children may come in any order, since they are matched by name.
struct Materials {
  static constexpr std::string_view kName = "Materials";
  string MaterialSortOrderRaw;
  pellam::exocad_config::MaterialProperties MaterialProperties;
  CatalogueMaterialList MaterialList;
  pellam::exocad_config::MaterialListLayout MaterialListLayout;
  pellam::exocad_config::MaterialImages MaterialImages;
  static constexpr auto fields() {
    // Table order sets which gap is reported: if both MaterialList and MaterialImages are absent,
    // the error names MaterialList.
    return std::tuple{Field{"MaterialSortOrderRaw", &Materials::MaterialSortOrderRaw},
                      Field{"MaterialProperties", &Materials::MaterialProperties},
                      Field{"MaterialList", &Materials::MaterialList},
                      Field{"MaterialListLayout", &Materials::MaterialListLayout},
                      Field{"MaterialImages", &Materials::MaterialImages}};
  }
};

// ---- Material restrictions and textual values ---------------------------

struct TextualParameterValue {  // element Value in a textual parameter's Values
  static constexpr std::string_view kName = "Value";
  // Can only be given as an attribute. This record has a "$value" field, so a child element of
  // this name would be read as the content instead.
  optional<string> MaterialRestrictionName;
  string value;
  static constexpr auto fields() {
    return std::tuple{Field{"MaterialRestrictionName", &TextualParameterValue::MaterialRestrictionName},
                      Field{kContent, &TextualParameterValue::value}};
  }
};

// Kept apart from Values because its entries carry a restriction name beside their text.
struct TextualValues {  // element Values of TextualParameterValues
  static constexpr std::string_view kName = "Values";
  vector<TextualParameterValue> Value;
  static constexpr auto fields() { return std::tuple{Field{"Value", &TextualValues::Value}}; }
};

struct MaterialRestriction {
  static constexpr std::string_view kName = "MaterialRestriction";
  optional<string> RestrictionName;
  // Filled from repeated AllowedMaterial elements, one string each, and an empty element adds "".
  // Written as an attribute, it fails with "expected a sequence".
  vector<string> AllowedMaterial;
  static constexpr auto fields() {
    return std::tuple{Field{"RestrictionName", &MaterialRestriction::RestrictionName},
                      Field{"AllowedMaterial", &MaterialRestriction::AllowedMaterial}};
  }
};

struct MaterialRestrictionList {
  static constexpr std::string_view kName = "MaterialRestrictionList";
  vector<pellam::exocad_config::MaterialRestriction> MaterialRestriction;
  static constexpr auto fields() {
    return std::tuple{Field{"MaterialRestriction", &MaterialRestrictionList::MaterialRestriction}};
  }
};

// Entries in Values may name a restriction, and the list may define restrictions by name. The
// reader does not check that the two agree, so a name without a matching entry still loads.
struct TextualParameterValues {
  static constexpr std::string_view kName = "TextualParameterValues";
  TextualValues Values;
  optional<pellam::exocad_config::MaterialRestrictionList> MaterialRestrictionList;
  static constexpr auto fields() {
    return std::tuple{Field{"Values", &TextualParameterValues::Values},
                      Field{"MaterialRestrictionList", &TextualParameterValues::MaterialRestrictionList}};
  }
};

// ---- Dependent parameters (recursive) -----------------------------------

struct DependentTextualParameter;
// Declared ahead to close a cycle: a parameter holds value groups, a group may hold a
// DependentParameterList, and that list holds parameters again.
struct DependentNumericEnumParameter;

struct DependentParameterList {
  static constexpr std::string_view kName = "DependentParameterList";
  // std::vector may be declared with an element type that is still incomplete, which is what lets
  // this record contain itself indirectly. Holding the parameter by value or in a bare optional
  // would not compile here.
  optional<vector<pellam::exocad_config::DependentTextualParameter>> DependentTextualParameter;
  optional<vector<pellam::exocad_config::DependentNumericEnumParameter>> DependentNumericEnumParameter;
  // Only declared here, because the table takes pointers to members whose element types are
  // completed further down. Its return type is deduced, so nothing may call it before the
  // definition.
  static constexpr auto fields();
};

struct TextualValue {  // element Value in a TextualValueGroup
  static constexpr std::string_view kName = "Value";
  // Attribute only, because child elements of this record go to the "$value" field.
  optional<string> Category;
  string value;
  static constexpr auto fields() {
    return std::tuple{Field{"Category", &TextualValue::Category}, Field{kContent, &TextualValue::value}};
  }
};

struct NumericValue {  // element Value in a NumericValueGroup; stays text
  static constexpr std::string_view kName = "Value";
  optional<string> Keyword;
  // Because this is a string, text that is not a number loads without an error, and any conversion
  // is left to the code that uses it.
  string value;
  static constexpr auto fields() {
    return std::tuple{Field{"Keyword", &NumericValue::Keyword}, Field{kContent, &NumericValue::value}};
  }
};

// A group ties one valueId to the values offered for it, and may carry a further list of
// parameters, which makes the structure a tree of any depth.
struct TextualValueGroup {  // element ValueGroup of a DependentTextualParameter
  static constexpr std::string_view kName = "ValueGroup";
  // Starts with a small letter, and names are compared exactly. An attribute spelled ValueId is
  // passed over as unknown, and the record then fails with a missing "valueId".
  string valueId;
  vector<TextualValue> Value;
  optional<pellam::exocad_config::DependentParameterList> DependentParameterList;
  static constexpr auto fields() {
    return std::tuple{Field{"valueId", &TextualValueGroup::valueId}, Field{"Value", &TextualValueGroup::Value},
                      Field{"DependentParameterList", &TextualValueGroup::DependentParameterList}};
  }
};

// Same shape as TextualValueGroup, but its entries carry a Keyword instead of a Category. The two
// need separate types because both are read from elements named ValueGroup.
struct NumericValueGroup {  // element ValueGroup of a DependentNumericEnumParameter
  static constexpr std::string_view kName = "ValueGroup";
  string valueId;
  vector<NumericValue> Value;
  optional<pellam::exocad_config::DependentParameterList> DependentParameterList;
  static constexpr auto fields() {
    return std::tuple{Field{"valueId", &NumericValueGroup::valueId}, Field{"Value", &NumericValueGroup::Value},
                      Field{"DependentParameterList", &NumericValueGroup::DependentParameterList}};
  }
};

struct DependentTextualParameter {
  static constexpr std::string_view kName = "DependentTextualParameter";
  string ShortName;
  optional<bool> HiddenFromUser;
  vector<TextualValueGroup> ValueGroup;
  // A nested list can hang here, on the parameter itself, or inside any of its value groups. Code
  // that walks the tree has to visit both places.
  optional<pellam::exocad_config::DependentParameterList> DependentParameterList;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &DependentTextualParameter::ShortName},
                      Field{"HiddenFromUser", &DependentTextualParameter::HiddenFromUser},
                      Field{"ValueGroup", &DependentTextualParameter::ValueGroup},
                      Field{"DependentParameterList", &DependentTextualParameter::DependentParameterList}};
  }
};

// Mirrors DependentTextualParameter field by field, with numeric groups. A change to the shared
// fields of one usually has to be made in the other as well.
struct DependentNumericEnumParameter {
  static constexpr std::string_view kName = "DependentNumericEnumParameter";
  string ShortName;
  optional<bool> HiddenFromUser;
  vector<NumericValueGroup> ValueGroup;
  optional<pellam::exocad_config::DependentParameterList> DependentParameterList;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &DependentNumericEnumParameter::ShortName},
                      Field{"HiddenFromUser", &DependentNumericEnumParameter::HiddenFromUser},
                      Field{"ValueGroup", &DependentNumericEnumParameter::ValueGroup},
                      Field{"DependentParameterList", &DependentNumericEnumParameter::DependentParameterList}};
  }
};

// Placed after both parameter types so that they are complete, and ahead of any use of the reader
// on this record, since the deduced return type must be known by then.
constexpr auto DependentParameterList::fields() {
  return std::tuple{Field{"DependentTextualParameter", &DependentParameterList::DependentTextualParameter},
                    Field{"DependentNumericEnumParameter", &DependentParameterList::DependentNumericEnumParameter}};
}

// ---- Parameter definitions ----------------------------------------------

struct NumericParameter {
  static constexpr std::string_view kName = "NumericParameter";
  string ShortName;
  // The initializer does not stand in for a missing element: HiddenFromUser, AdvancedParameter and
  // DefaultValue must all be in the document. ExcludeInMultiDieMode may be left out.
  bool HiddenFromUser = false;
  bool AdvancedParameter = false;
  optional<bool> ExcludeInMultiDieMode;
  float DefaultValue = 0;
  // The limits and the step are independent optionals. The reader does not compare them with each
  // other or with DefaultValue, so a minimum above the maximum loads as it stands.
  optional<float> MinValue;
  optional<float> MaxValue;
  optional<float> StepSize;
  optional<string> Unit;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &NumericParameter::ShortName},
                      Field{"HiddenFromUser", &NumericParameter::HiddenFromUser},
                      Field{"AdvancedParameter", &NumericParameter::AdvancedParameter},
                      Field{"ExcludeInMultiDieMode", &NumericParameter::ExcludeInMultiDieMode},
                      Field{"DefaultValue", &NumericParameter::DefaultValue},
                      Field{"MinValue", &NumericParameter::MinValue},
                      Field{"MaxValue", &NumericParameter::MaxValue},
                      Field{"StepSize", &NumericParameter::StepSize},
                      Field{"Unit", &NumericParameter::Unit}};
  }
};

struct PossibleValue {  // element Value in PossibleValues
  static constexpr std::string_view kName = "Value";
  string Keyword;  // attribute Keyword or keyword
  // Required despite the zero: an element with a Keyword but no text fails with a missing "$value"
  // and does not become 0.
  int32_t value = 0;
  static constexpr auto fields() {
    // Either spelling fills the same member. Giving both on one element is a duplicate, reported
    // under the main name "Keyword".
    return std::tuple{Field{"Keyword", &PossibleValue::Keyword, "keyword"}, Field{kContent, &PossibleValue::value}};
  }
};

struct PossibleValues {
  static constexpr std::string_view kName = "PossibleValues";
  vector<PossibleValue> Value;
  static constexpr auto fields() { return std::tuple{Field{"Value", &PossibleValues::Value}}; }
};

// Reads an element NumericParameterEnumerative.
struct NumericParameterEnumerativeHelper {
  // This name shows up in the error when the parameter is written as an attribute, because the
  // reader asks the Helper, not the built type, for its name.
  static constexpr std::string_view kName = "NumericParameterEnumerativeHelper";
  string ShortName;
  bool HiddenFromUser = false;
  bool AdvancedParameter = false;
  optional<bool> ExcludeInMultiDieMode;
  int32_t DefaultValue = 0;
  pellam::exocad_config::PossibleValues PossibleValues;
  optional<pellam::exocad_config::DependentParameterList> DependentParameterList;
  static constexpr auto fields() {
    using H = NumericParameterEnumerativeHelper;
    return std::tuple{Field{"ShortName", &H::ShortName},
                      Field{"HiddenFromUser", &H::HiddenFromUser},
                      Field{"AdvancedParameter", &H::AdvancedParameter},
                      Field{"ExcludeInMultiDieMode", &H::ExcludeInMultiDieMode},
                      Field{"DefaultValue", &H::DefaultValue},
                      Field{"PossibleValues", &H::PossibleValues},
                      Field{"DependentParameterList", &H::DependentParameterList}};
  }
};

// Has no fields() of its own: the reader fills the Helper and hands it to build. A new document
// field must be added to the Helper, to its table, to this struct and to build, or it is lost on
// the way.
struct NumericParameterEnumerative {
  using Helper = NumericParameterEnumerativeHelper;
  string ShortName;
  bool HiddenFromUser = false;
  bool AdvancedParameter = false;
  optional<bool> ExcludeInMultiDieMode;
  int32_t DefaultValue = 0;
  pellam::exocad_config::PossibleValues PossibleValues;
  optional<pellam::exocad_config::DependentParameterList> DependentParameterList;
  // Derived, not read from the document. Entries Low with 0 and High with 1 give the pairs (Low,
  // 0) and (High, 1); repeated keywords stay as separate pairs.
  vector<std::pair<string, int32_t>> keyword_values;  // one per PossibleValues entry, in order

  static NumericParameterEnumerative build(Helper&& h) {
    NumericParameterEnumerative out;
    out.ShortName = std::move(h.ShortName);
    out.HiddenFromUser = h.HiddenFromUser;
    out.AdvancedParameter = h.AdvancedParameter;
    out.ExcludeInMultiDieMode = h.ExcludeInMultiDieMode;
    out.DefaultValue = h.DefaultValue;
    out.keyword_values.reserve(h.PossibleValues.Value.size());
    // Has to run before PossibleValues is moved out of h, or the loop would walk a moved-from
    // vector and the pairs would be lost.
    for (const auto& v : h.PossibleValues.Value) out.keyword_values.emplace_back(v.Keyword, v.value);
    out.PossibleValues = std::move(h.PossibleValues);
    out.DependentParameterList = std::move(h.DependentParameterList);
    return out;
  }
};

// Both lists are required, so at least one parameter of each kind must be present. Each kind must
// also form one unbroken run: plain, enumerative, plain fails as a duplicate.
struct NumericParameters {
  static constexpr std::string_view kName = "NumericParameters";
  vector<pellam::exocad_config::NumericParameter> NumericParameter;
  vector<pellam::exocad_config::NumericParameterEnumerative> NumericParameterEnumerative;
  static constexpr auto fields() {
    return std::tuple{Field{"NumericParameter", &NumericParameters::NumericParameter},
                      Field{"NumericParameterEnumerative", &NumericParameters::NumericParameterEnumerative}};
  }
};

struct TextualParameter {
  static constexpr std::string_view kName = "TextualParameter";
  string ShortName;
  bool HiddenFromUser = false;
  bool AdvancedParameter = false;
  // A vector here, unlike the single optional list in the dependent parameters, so several
  // DependentParameterList elements in a row are accepted on a top-level textual parameter.
  optional<vector<pellam::exocad_config::DependentParameterList>> DependentParameterList;
  optional<pellam::exocad_config::TextualParameterValues> TextualParameterValues;
  optional<bool> UseLastSelectedValueAsDefaultInProject;
  // Not checked against TextualParameterValues, which may itself be absent; a default outside the
  // listed values still loads.
  string DefaultValue;
  static constexpr auto fields() {
    return std::tuple{
        Field{"ShortName", &TextualParameter::ShortName},
        Field{"HiddenFromUser", &TextualParameter::HiddenFromUser},
        Field{"AdvancedParameter", &TextualParameter::AdvancedParameter},
        Field{"DependentParameterList", &TextualParameter::DependentParameterList},
        Field{"TextualParameterValues", &TextualParameter::TextualParameterValues},
        Field{"UseLastSelectedValueAsDefaultInProject", &TextualParameter::UseLastSelectedValueAsDefaultInProject},
        Field{"DefaultValue", &TextualParameter::DefaultValue}};
  }
};

struct TextualParameters {
  static constexpr std::string_view kName = "TextualParameters";
  vector<pellam::exocad_config::TextualParameter> TextualParameter;
  static constexpr auto fields() { return std::tuple{Field{"TextualParameter", &TextualParameters::TextualParameter}}; }
};

// ---- Treatment parameters -----------------------------------------------

struct TreatmentValue {  // any child of a treatment Values
  static constexpr std::string_view kName = "Value";
  // Not passed through parse_bool, so an unusual spelling does not stop the load. It can come only
  // from an attribute, as child elements belong to the content.
  optional<string> disabledOnSingleJaw;  // stored as written
  string value;
  static constexpr auto fields() {
    return std::tuple{Field{"disabledOnSingleJaw", &TreatmentValue::disabledOnSingleJaw},
                      Field{kContent, &TreatmentValue::value}};
  }
};

// The list is the content, so children of any name become entries. Children A with x and B with y
// give the values "x" and "y"; the element names themselves are not kept.
struct TreatmentValues {  // element Values of a TreatmentParameterCategory
  static constexpr std::string_view kName = "Values";
  vector<TreatmentValue> value;
  // A "$value" vector is read to the parent's end tag, so differing names do not split it. Text in
  // front of or between the children fails, as each entry must begin with a start tag.
  static constexpr auto fields() { return std::tuple{Field{kContent, &TreatmentValues::value}}; }
};

struct TreatmentParameterCategory {
  static constexpr std::string_view kName = "TreatmentParameterCategory";
  string ShortName;
  TreatmentValues Values;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &TreatmentParameterCategory::ShortName},
                      Field{"Values", &TreatmentParameterCategory::Values}};
  }
};

// Takes exactly one category, whereas MaterialParameterValues takes a run of them. A second one
// here is a duplicate field.
struct TreatmentParameterValues {
  static constexpr std::string_view kName = "TreatmentParameterValues";
  pellam::exocad_config::TreatmentParameterCategory TreatmentParameterCategory;
  static constexpr auto fields() {
    return std::tuple{Field{"TreatmentParameterCategory", &TreatmentParameterValues::TreatmentParameterCategory}};
  }
};

// Name and values are required; either default may be missing.
struct TreatmentParameter {
  static constexpr std::string_view kName = "TreatmentParameter";
  string ShortName;
  pellam::exocad_config::TreatmentParameterValues TreatmentParameterValues;
  optional<string> DefaultValue;
  // Independent of DefaultValue: when it is absent it stays nullopt, and nothing here falls back
  // to the other default.
  optional<string> DefaultValueOnBothJaws;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &TreatmentParameter::ShortName},
                      Field{"TreatmentParameterValues", &TreatmentParameter::TreatmentParameterValues},
                      Field{"DefaultValue", &TreatmentParameter::DefaultValue},
                      Field{"DefaultValueOnBothJaws", &TreatmentParameter::DefaultValueOnBothJaws}};
  }
};

struct TreatmentParameterList {
  static constexpr std::string_view kName = "TreatmentParameterList";
  vector<pellam::exocad_config::TreatmentParameter> TreatmentParameter;
  static constexpr auto fields() {
    return std::tuple{Field{"TreatmentParameter", &TreatmentParameterList::TreatmentParameter}};
  }
};

// ---- Work types ----------------------------------------------------------

// Numeric override entry (MaterialNumericParameter / WorkTypeNumericParameter).
struct MaterialNumericParameter {
  // This type is read from two elements, but errors use this one name for both. Which element it
  // came from shows only in the list that holds it.
  static constexpr std::string_view kName = "MaterialNumericParameter";
  string ParamId;
  // The three overrides are separate, so an entry may set just one of them. Leaving an element out
  // means no override, but an empty one fails because there is no number to read.
  optional<float> MaxValue;
  optional<float> MinValue;
  optional<float> Value;
  static constexpr auto fields() {
    return std::tuple{Field{"ParamId", &MaterialNumericParameter::ParamId},
                      Field{"MaxValue", &MaterialNumericParameter::MaxValue},
                      Field{"MinValue", &MaterialNumericParameter::MinValue},
                      Field{"Value", &MaterialNumericParameter::Value}};
  }
};

// Enumerative override entry; the content is the value.
struct MaterialNumericParameterEnumerative {
  static constexpr std::string_view kName = "MaterialNumericParameterEnumerative";
  string ParamId;
  // Optional content, so an entry with a ParamId and no text loads with nullopt, where
  // PossibleValue would fail. ParamId has to be an attribute.
  optional<int32_t> value;
  static constexpr auto fields() {
    return std::tuple{Field{"ParamId", &MaterialNumericParameterEnumerative::ParamId},
                      Field{kContent, &MaterialNumericParameterEnumerative::value}};
  }
};

// Reuses the material entry types under the work type's element names. An element with neither
// list is accepted and leaves both members at nullopt.
struct WorkTypeNumericParameters {
  static constexpr std::string_view kName = "WorkTypeNumericParameters";
  optional<vector<MaterialNumericParameter>> WorkTypeNumericParameter;
  optional<vector<MaterialNumericParameterEnumerative>> WorkTypeNumericParameterEnumerative;
  static constexpr auto fields() {
    return std::tuple{
        Field{"WorkTypeNumericParameter", &WorkTypeNumericParameters::WorkTypeNumericParameter},
        Field{"WorkTypeNumericParameterEnumerative", &WorkTypeNumericParameters::WorkTypeNumericParameterEnumerative}};
  }
};

// Same contents as WorkTypeNumericParameters but looked up under the Material names, so a WorkType
// entry placed in here is skipped without an error.
struct MaterialNumericParameters {
  static constexpr std::string_view kName = "MaterialNumericParameters";
  optional<vector<pellam::exocad_config::MaterialNumericParameter>> MaterialNumericParameter;
  optional<vector<pellam::exocad_config::MaterialNumericParameterEnumerative>> MaterialNumericParameterEnumerative;
  static constexpr auto fields() {
    return std::tuple{
        Field{"MaterialNumericParameter", &MaterialNumericParameters::MaterialNumericParameter},
        Field{"MaterialNumericParameterEnumerative", &MaterialNumericParameters::MaterialNumericParameterEnumerative}};
  }
};

struct MaterialTextualParameter {
  static constexpr std::string_view kName = "MaterialTextualParameter";
  // Optional here, while the numeric entries require it. Code that looks entries up by ParamId
  // must allow for one without.
  optional<string> ParamId;
  string value;
  static constexpr auto fields() {
    return std::tuple{Field{"ParamId", &MaterialTextualParameter::ParamId},
                      Field{kContent, &MaterialTextualParameter::value}};
  }
};

// Needs at least one entry, so an empty element fails even though the record as a whole is
// optional in WorkTypeMaterial.
struct MaterialTextualParameters {
  static constexpr std::string_view kName = "MaterialTextualParameters";
  vector<pellam::exocad_config::MaterialTextualParameter> MaterialTextualParameter;
  static constexpr auto fields() {
    return std::tuple{Field{"MaterialTextualParameter", &MaterialTextualParameters::MaterialTextualParameter}};
  }
};

// A work type's material entry (not the catalogue's Material).
struct WorkTypeMaterial {
  static constexpr std::string_view kName = "Material";
  // Names a material by text alone; the reader does not look it up in the catalogue, so an unknown
  // Id is not noticed while loading.
  string Id;
  optional<pellam::exocad_config::MaterialNumericParameters> MaterialNumericParameters;
  optional<pellam::exocad_config::MaterialTextualParameters> MaterialTextualParameters;
  static constexpr auto fields() {
    return std::tuple{Field{"Id", &WorkTypeMaterial::Id},
                      Field{"MaterialNumericParameters", &WorkTypeMaterial::MaterialNumericParameters},
                      Field{"MaterialTextualParameters", &WorkTypeMaterial::MaterialTextualParameters}};
  }
};

// A work type's MaterialList (not the catalogue's).
struct WorkTypeMaterialList {
  // Shares its kName with CatalogueMaterialList, so an error that mentions this name can concern
  // either list.
  static constexpr std::string_view kName = "MaterialList";
  vector<WorkTypeMaterial> Material;
  static constexpr auto fields() { return std::tuple{Field{"Material", &WorkTypeMaterialList::Material}}; }
};

struct WorkTypeTextualParameter {
  static constexpr std::string_view kName = "WorkTypeTextualParameter";
  string ParamId;
  // An element without Value gives nullopt, and one with an empty Value gives "", so the two cases
  // stay apart for the caller.
  optional<string> Value;
  static constexpr auto fields() {
    return std::tuple{Field{"ParamId", &WorkTypeTextualParameter::ParamId},
                      Field{"Value", &WorkTypeTextualParameter::Value}};
  }
};

struct WorkTypeTextualParameters {
  static constexpr std::string_view kName = "WorkTypeTextualParameters";
  vector<pellam::exocad_config::WorkTypeTextualParameter> WorkTypeTextualParameter;
  static constexpr auto fields() {
    return std::tuple{Field{"WorkTypeTextualParameter", &WorkTypeTextualParameters::WorkTypeTextualParameter}};
  }
};

// Apart from WorkTypeNumericParameters, all the fields are required, including the flags with
// initializers. A work type with no textual parameters or no materials does not load.
struct WorkType {
  static constexpr std::string_view kName = "WorkType";
  string ShortName;
  bool ExcludeInMultiDieMode = false;
  bool AutoConnector = false;
  bool ConnectorPossible = false;
  bool SeparateGingivaScanPossible = false;
  optional<pellam::exocad_config::WorkTypeNumericParameters> WorkTypeNumericParameters;
  WorkTypeMaterialList MaterialList;
  bool RequiresAdvancedModule = false;
  bool ImplantPossible = false;
  pellam::exocad_config::WorkTypeTextualParameters WorkTypeTextualParameters;
  static constexpr auto fields() {
    return std::tuple{Field{"ShortName", &WorkType::ShortName},
                      Field{"ExcludeInMultiDieMode", &WorkType::ExcludeInMultiDieMode},
                      Field{"AutoConnector", &WorkType::AutoConnector},
                      Field{"ConnectorPossible", &WorkType::ConnectorPossible},
                      Field{"SeparateGingivaScanPossible", &WorkType::SeparateGingivaScanPossible},
                      Field{"WorkTypeNumericParameters", &WorkType::WorkTypeNumericParameters},
                      Field{"MaterialList", &WorkType::MaterialList},
                      Field{"RequiresAdvancedModule", &WorkType::RequiresAdvancedModule},
                      Field{"ImplantPossible", &WorkType::ImplantPossible},
                      Field{"WorkTypeTextualParameters", &WorkType::WorkTypeTextualParameters}};
  }
};

// An empty list is refused, since WorkType is a required run. ShortName is not checked for
// repeats, so two work types with the same name both stay in the vector.
struct WorkTypeList {
  static constexpr std::string_view kName = "WorkTypeList";
  vector<pellam::exocad_config::WorkType> WorkType;
  static constexpr auto fields() { return std::tuple{Field{"WorkType", &WorkTypeList::WorkType}}; }
};

// Groups the parameter definitions with the work types that refer to them through ParamId. The
// reader does not resolve those references.
struct WorkTypes {
  static constexpr std::string_view kName = "WorkTypes";
  pellam::exocad_config::NumericParameters NumericParameters;
  pellam::exocad_config::TextualParameters TextualParameters;
  pellam::exocad_config::WorkTypeList WorkTypeList;
  static constexpr auto fields() {
    return std::tuple{Field{"NumericParameters", &WorkTypes::NumericParameters},
                      Field{"TextualParameters", &WorkTypes::TextualParameters},
                      Field{"WorkTypeList", &WorkTypes::WorkTypeList}};
  }
};

// The document's root, whatever the root element is called.
struct WorkParameterDB {
  // Read by calling read_record on the document's first start tag. That call checks the end tag
  // against the start tag but neither against this name, which is why the root element may have
  // any name.
  static constexpr std::string_view kName = "WorkParameterDB";
  string Name;
  pellam::exocad_config::Materials Materials;
  pellam::exocad_config::WorkTypes WorkTypes;
  pellam::exocad_config::TreatmentParameterList TreatmentParameterList;
  static constexpr auto fields() {
    // All four parts are required. A failure deep inside one, such as a missing ShortName in a
    // single material, ends the whole read, so a partly filled database is not returned.
    return std::tuple{Field{"Name", &WorkParameterDB::Name}, Field{"Materials", &WorkParameterDB::Materials},
                      Field{"WorkTypes", &WorkParameterDB::WorkTypes},
                      Field{"TreatmentParameterList", &WorkParameterDB::TreatmentParameterList}};
  }
};

}  // namespace pellam::exocad_config
