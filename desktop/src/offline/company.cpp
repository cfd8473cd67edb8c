/*
 * Writes, reads and deletes company rows, translating between table columns and the page's JSON
 * members. One table of columns drives both directions: it supplies the column list for the INSERT
 * and the SELECT, and tells the reader how to convert each value. Writing fills only three
 * columns, so a company read back right after its creation shows defaults in the rest. Database
 * failures come back as texts with a prefix naming the failed step.
 */
#include "offline/company.hpp"

#include <array>
#include <string_view>

#include "offline/json_keys.hpp"

namespace pellam::offline {
namespace {

using json = nlohmann::json;

// How a column becomes JSON: Text is copied as it is, OptText turns NULL or an empty text into
// null, and Flag turns a nonzero integer into true.
enum class Kind { Text, OptText, Flag };
struct Column {
  std::string_view column;
  std::string_view member;
  Kind kind;
};

// The order matters: create_offline_company binds its values by position to the first three
// entries. Moving one of these would store, for example, the name in another column. Later entries
// can be reordered, as reading goes by name.
constexpr std::array<Column, 27> kCompanyColumns = {{
    {"id", "id", Kind::Text},
    {"name", "name", Kind::Text},
    {"is_manufacturer", "isManufacturer", Kind::Flag},
    {"is_laboratory", "isLaboratory", Kind::Flag},
    {"is_practice", "isPractice", Kind::Flag},
    {"created_at", "createdAt", Kind::Text},
    {"updated_at", "updatedAt", Kind::OptText},
    {"street", "street", Kind::Text},
    {"streetnumber", "streetnumber", Kind::Text},
    {"postal_code", "postalCode", Kind::Text},
    {"country", "country", Kind::Text},
    {"vat_reg", "vatReg", Kind::Text},
    {"debtor_no", "debtorNo", Kind::Text},
    {"city", "city", Kind::Text},
    {"shipping_company_name", "shippingCompanyName", Kind::Text},
    {"shipping_street", "shippingStreet", Kind::Text},
    {"shipping_streetnumber", "shippingStreetnumber", Kind::Text},
    {"shipping_postal_code", "shippingPostalCode", Kind::Text},
    {"shipping_city", "shippingCity", Kind::Text},
    {"shipping_country", "shippingCountry", Kind::Text},
    {"billing_company_name", "billingCompanyName", Kind::Text},
    {"billing_street", "billingStreet", Kind::Text},
    {"billing_streetnumber", "billingStreetnumber", Kind::Text},
    {"billing_postal_code", "billingPostalCode", Kind::Text},
    {"billing_city", "billingCity", Kind::Text},
    {"billing_country", "billingCountry", Kind::Text},
    {"assignable_for_pickup", "assignableForPickup", Kind::Flag},
}};

// Gives "id, name, is_manufacturer, ..." in table order. The names are constants from this file,
// so they can be joined into the SQL text, while values from callers go through parameters.
std::string column_list() {
  std::string s;
  for (const auto& c : kCompanyColumns) {
    if (!s.empty()) s += ", ";
    s += c.column;
  }
  return s;
}

}  // namespace

// The id is checked first, so an empty object answers "Missing id". A row that conflicts on a
// unique key is replaced whole, not merged: details it held in other columns are lost.
std::expected<void, std::string> create_offline_company(const DbPool& db, const json& company) {
  auto id = json_string_member(company, "id");
  if (!id) return std::unexpected("Missing id");
  auto name = json_string_member(company, "name");
  if (!name) return std::unexpected("Missing name");
  // Stays false unless the member is a real boolean; the number 1 or the text "true" does not set
  // it.
  bool manufacturer = false;
  if (const json* v = json_member(company, "isManufacturer"); v && v->is_boolean())
    manufacturer = v->get_ref<const json::boolean_t&>();

  std::string placeholders;
  // One mark per column with no leading comma: three columns would give "?, ?, ?". The count must
  // match the column list or SQLite refuses the statement.
  for (std::size_t i = 0; i < kCompanyColumns.size(); ++i) placeholders += i ? ", ?" : "?";
  // Only the first three parameters are bound; the others read as NULL, for
  // which OR REPLACE stores each NOT NULL column's default.
  auto r = db.execute("INSERT OR REPLACE INTO company (" + column_list() + ") VALUES (" + placeholders + ")",
                      {*id, *name, std::int64_t{manufacturer ? 1 : 0}});
  if (!r) return std::unexpected("Failed to sync company: " + r.error().to_string());
  return {};
}

std::expected<json, std::string> get_offline_company(const DbPool& db, const std::string& company_id) {
  auto row = db.fetch_optional("SELECT " + column_list() + " FROM company WHERE id = ?", {company_id});
  if (!row) return std::unexpected("Failed to fetch company: " + row.error().to_string());
  // An unknown id is a success holding JSON null, so callers must test for null as well as for an
  // error.
  if (!*row) return json(nullptr);
  json out = json::object();
  for (const auto& c : kCompanyColumns) {
    switch (c.kind) {
      case Kind::Text: {
        auto v = (*row)->text(c.column);
        if (!v) return std::unexpected("Failed to fetch company: " + v.error().to_string());
        out[std::string(c.member)] = std::move(*v);
        break;
      }
      case Kind::OptText: {
        auto v = (*row)->opt_text(c.column);
        if (!v) return std::unexpected("Failed to fetch company: " + v.error().to_string());
        // The outer test covers NULL and the inner one an empty text, so an updated_at of "" reads
        // as null, while "5" stays the text "5".
        out[std::string(c.member)] = (*v && !(*v)->empty()) ? json(**v) : json(nullptr);
        break;
      }
      case Kind::Flag: {
        auto v = (*row)->i32(c.column);
        if (!v) return std::unexpected("Failed to fetch company: " + v.error().to_string());
        out[std::string(c.member)] = *v != 0;
        break;
      }
    }
  }
  return out;
}

// Deleting an id that is not stored succeeds as well, because a DELETE that matches no row is no
// error; callers cannot learn from the result whether a row was removed.
std::expected<void, std::string> clear_offline_company_data(const DbPool& db, const std::string& company_id) {
  if (auto r = db.execute("DELETE FROM company WHERE id = ?", {company_id}); !r)
    return std::unexpected("Failed to delete company: " + r.error().to_string());
  return {};
}

}  // namespace pellam::offline
