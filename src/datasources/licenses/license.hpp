// The records of the license service: licenses, their owner objects and permitted actions,
// the search envelope, and the licensing part of a minion's inventory (Minion).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/gojson.hpp"
#include "datasources/licenses/license_date.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::licenses {

// Identity of a service object.
struct BaseObject {
  uint64_t ID = 0;   // "id"
  std::string Name;  // "name"
};

// What the service's current user may do with a license.
struct LicenseActions {
  bool CanCheckout = false;  // "checkout"
  bool CanCheckin = false;   // "checkin"
  bool CanClone = false;     // "clone"
  bool CanUpdate = false;    // "update"
  bool CanDelete = false;    // "delete"
};

struct License : BaseObject {
  std::optional<BaseObject> Company;           // "company"
  std::optional<BaseObject> Manufacturer;      // "manufacturer"
  std::string LicenseKey;                      // "product_key"
  std::string OrderID;                         // "order_number"
  std::string PurchaseID;                      // "purchase_order"
  std::optional<LicenseDate> PurchaseDate;     // "purchase_date"
  std::optional<LicenseDate> TerminationDate;  // "termination_date"
  std::optional<BaseObject> Depreciation;      // "depreciation"
  std::optional<std::string> PurchaseCost;     // "purchase_cost"
  std::optional<std::string> PurchaseCostNum;  // "purchase_cost_numeric"
  std::string Notes;                           // "notes"
  std::optional<LicenseDate> ExpirationDate;   // "expiration_date"
  uint64_t Seats = 0;                          // "seats"
  int64_t FreeSeats = 0;                       // "free_seats_count"
  std::string LicenseeName;                    // "license_name"
  std::string LicenseeEmail;                   // "license_email"
  bool IsReassignable = false;                 // "reassignable"
  bool IsMaintained = false;                   // "maintained"
  std::optional<BaseObject> Supplier;          // "supplier"
  std::optional<BaseObject> Category;          // "category"
  std::optional<LicenseDateTime> Created;      // "created_at"
  std::optional<LicenseDateTime> Updated;      // "updated_at"
  bool UserCheckout = false;                   // "user_can_checkout"
  std::optional<LicenseActions> Actions;       // "available_actions"
};

// The answer of a search ("total", "rows"); null rows stay null. Not rendered.
struct LicenseSearch {
  int64_t Count = 0;                            // "total"
  std::vector<std::optional<License>> Results;  // "rows"
};

// The licensing part of an inventory document.
struct Minion {
  std::string ID;                           // "mid"
  std::map<std::string, License> Licenses;  // "licenses"
};

// Readers: absent and null members keep the field's default (optional fields stay unset).
// Texts also accept numbers (as their decimal text) and integers accept numeric texts, as
// the service's versions differ in what they quote.
errs::Error FromJson(const nlohmann::json& j, BaseObject& out);
errs::Error FromJson(const nlohmann::json& j, LicenseActions& out);
errs::Error FromJson(const nlohmann::json& j, License& out);
errs::Error FromJson(const nlohmann::json& j, LicenseSearch& out);
// The licensing part of an inventory document as written by WriteJson.
errs::Error FromJson(const nlohmann::json& j, Minion& out);

void WriteJson(base::gojson::Writer& w, const BaseObject& v);
void WriteJson(base::gojson::Writer& w, const LicenseActions& v);
void WriteJson(base::gojson::Writer& w, const License& v);
void WriteJson(base::gojson::Writer& w, const Minion& v);

std::string ToJson(const License& v);
std::string ToJson(const Minion& v);

}  // namespace pillarwell::datasources::licenses
