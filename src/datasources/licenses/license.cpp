#include "datasources/licenses/license.hpp"

#include <charconv>
#include <cmath>

namespace pillarwell::datasources::licenses {
namespace {

using Json = nlohmann::json;
using base::gojson::Writer;

const char* KindName(const Json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "boolean";
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  return "null";
}

// Reads members of one object; keeps the first failure.
class Reader {
 public:
  Reader(const Json& j, const char* record) : record_(record) {
    if (j.is_object()) {
      obj_ = &j;
    } else {
      err_ = errs::Error::New(std::string("cannot read ") + record + ": expected object, got " +
                              KindName(j));
    }
  }
  const errs::Error& Err() const { return err_; }

  const Json* Get(const char* key) const {
    if (err_ || obj_ == nullptr) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Str(const char* key, std::string& out) {
    if (const Json* v = Get(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else if (v->is_number()) {
        out = base::gojson::Dump(*v);
      } else {
        Fail(key, "string", *v);
      }
    }
  }
  void OptStr(const char* key, std::optional<std::string>& out) {
    if (Get(key) == nullptr) return;
    std::string s;
    Str(key, s);
    if (!err_) out = std::move(s);
  }
  void Bool(const char* key, bool& out) {
    if (const Json* v = Get(key)) {
      if (!v->is_boolean()) return Fail(key, "boolean", *v);
      out = v->get<bool>();
    }
  }
  void Int(const char* key, int64_t& out) {
    const Json* v = Get(key);
    if (v == nullptr) return;
    // Unsigned first: is_number_integer() holds for unsigned numbers too, and one above
    // INT64_MAX would have been read as a negative number.
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > uint64_t{INT64_MAX}) return Fail(key, "integer", *v);
      out = static_cast<int64_t>(v->get<uint64_t>());
      return;
    }
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      int64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) {
        out = n;
        return;
      }
    }
    Fail(key, "integer", *v);
  }
  void Uint(const char* key, uint64_t& out) {
    const Json* v = Get(key);
    if (v == nullptr) return;
    int64_t n = -1;
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
      return;
    }
    Int(key, n);
    if (err_) return;
    if (n < 0) return Fail(key, "unsigned integer", *v);
    out = static_cast<uint64_t>(n);
  }
  template <class T>
  void Rec(const char* key, std::optional<T>& out) {
    const Json* v = Get(key);
    if (v == nullptr) return;
    T rec;
    if (auto e = ReadValue(*v, rec)) {
      err_ = errs::Error::Wrap(e, std::string(record_) + "." + key + ": " + e.Message());
      return;
    }
    out = std::move(rec);
  }

 private:
  static errs::Error ReadValue(const Json& j, BaseObject& r) { return FromJson(j, r); }
  static errs::Error ReadValue(const Json& j, LicenseActions& r) { return FromJson(j, r); }
  static errs::Error ReadValue(const Json& j, LicenseDate& r) { return r.FromJson(j); }
  static errs::Error ReadValue(const Json& j, LicenseDateTime& r) { return r.FromJson(j); }

  void Fail(const char* key, const char* want, const Json& got) {
    if (!err_) {
      err_ = errs::Error::New(std::string("cannot read \"") + key + "\" of " + record_ +
                              ": expected " + want + ", got " + KindName(got));
    }
  }

  const Json* obj_ = nullptr;
  const char* record_;
  errs::Error err_;
};

void WriteFields(Writer& w, const BaseObject& v) {
  w.Key("id").Uint(v.ID);
  w.Key("name").String(v.Name);
}

template <class T>
void Opt(Writer& w, const char* key, const std::optional<T>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(*v);
  } else if constexpr (std::is_same_v<T, LicenseDate> || std::is_same_v<T, LicenseDateTime>) {
    v->WriteJson(w);
  } else {
    WriteJson(w, *v);
  }
}

}  // namespace

errs::Error FromJson(const Json& j, BaseObject& out) {
  Reader r(j, "BaseObject");
  r.Uint("id", out.ID);
  r.Str("name", out.Name);
  return r.Err();
}

errs::Error FromJson(const Json& j, LicenseActions& out) {
  Reader r(j, "LicenseActions");
  r.Bool("checkout", out.CanCheckout);
  r.Bool("checkin", out.CanCheckin);
  r.Bool("clone", out.CanClone);
  r.Bool("update", out.CanUpdate);
  r.Bool("delete", out.CanDelete);
  return r.Err();
}

errs::Error FromJson(const Json& j, License& out) {
  Reader r(j, "License");
  r.Uint("id", out.ID);
  r.Str("name", out.Name);
  r.Rec("company", out.Company);
  r.Rec("manufacturer", out.Manufacturer);
  r.Str("product_key", out.LicenseKey);
  r.Str("order_number", out.OrderID);
  r.Str("purchase_order", out.PurchaseID);
  r.Rec("purchase_date", out.PurchaseDate);
  r.Rec("termination_date", out.TerminationDate);
  r.Rec("depreciation", out.Depreciation);
  r.OptStr("purchase_cost", out.PurchaseCost);
  r.OptStr("purchase_cost_numeric", out.PurchaseCostNum);
  r.Str("notes", out.Notes);
  r.Rec("expiration_date", out.ExpirationDate);
  r.Uint("seats", out.Seats);
  r.Int("free_seats_count", out.FreeSeats);
  r.Str("license_name", out.LicenseeName);
  r.Str("license_email", out.LicenseeEmail);
  r.Bool("reassignable", out.IsReassignable);
  r.Bool("maintained", out.IsMaintained);
  r.Rec("supplier", out.Supplier);
  r.Rec("category", out.Category);
  r.Rec("created_at", out.Created);
  r.Rec("updated_at", out.Updated);
  r.Bool("user_can_checkout", out.UserCheckout);
  r.Rec("available_actions", out.Actions);
  return r.Err();
}

errs::Error FromJson(const Json& j, LicenseSearch& out) {
  Reader r(j, "LicenseSearch");
  r.Int("total", out.Count);
  if (r.Err()) return r.Err();
  const Json* rows = r.Get("rows");
  if (rows == nullptr) return nullptr;
  if (!rows->is_array()) {
    return errs::Error::New(std::string("cannot read \"rows\" of LicenseSearch: expected array, "
                                        "got ") +
                            KindName(*rows));
  }
  for (const auto& row : *rows) {
    if (row.is_null()) {
      out.Results.emplace_back();
      continue;
    }
    License lic;
    if (auto e = FromJson(row, lic)) return e;
    out.Results.emplace_back(std::move(lic));
  }
  return nullptr;
}

errs::Error FromJson(const Json& j, Minion& out) {
  Reader r(j, "Minion");
  Minion m;
  r.Str("mid", m.ID);
  if (r.Err()) return r.Err();
  if (const Json* lics = r.Get("licenses"); lics && !lics->is_null()) {
    if (!lics->is_object()) {
      return errs::Error::New(std::string("cannot read \"licenses\" of Minion: expected object, "
                                          "got ") +
                              KindName(*lics));
    }
    for (auto it = lics->begin(); it != lics->end(); ++it) {
      License lic;
      if (auto e = FromJson(it.value(), lic)) return e;
      m.Licenses[it.key()] = std::move(lic);
    }
  }
  out = std::move(m);
  return nullptr;
}

void WriteJson(Writer& w, const BaseObject& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.EndObject();
}

void WriteJson(Writer& w, const LicenseActions& v) {
  w.BeginObject()
      .Key("checkout")
      .Bool(v.CanCheckout)
      .Key("checkin")
      .Bool(v.CanCheckin)
      .Key("clone")
      .Bool(v.CanClone)
      .Key("update")
      .Bool(v.CanUpdate)
      .Key("delete")
      .Bool(v.CanDelete)
      .EndObject();
}

void WriteJson(Writer& w, const License& v) {
  w.BeginObject();
  WriteFields(w, v);
  Opt(w, "company", v.Company);
  Opt(w, "manufacturer", v.Manufacturer);
  w.Key("product_key").String(v.LicenseKey);
  w.Key("order_number").String(v.OrderID);
  w.Key("purchase_order").String(v.PurchaseID);
  Opt(w, "purchase_date", v.PurchaseDate);
  Opt(w, "termination_date", v.TerminationDate);
  Opt(w, "depreciation", v.Depreciation);
  Opt(w, "purchase_cost", v.PurchaseCost);
  Opt(w, "purchase_cost_numeric", v.PurchaseCostNum);
  w.Key("notes").String(v.Notes);
  Opt(w, "expiration_date", v.ExpirationDate);
  w.Key("seats").Uint(v.Seats);
  w.Key("free_seats_count").Int(v.FreeSeats);
  w.Key("license_name").String(v.LicenseeName);
  w.Key("license_email").String(v.LicenseeEmail);
  w.Key("reassignable").Bool(v.IsReassignable);
  w.Key("maintained").Bool(v.IsMaintained);
  Opt(w, "supplier", v.Supplier);
  Opt(w, "category", v.Category);
  Opt(w, "created_at", v.Created);
  Opt(w, "updated_at", v.Updated);
  w.Key("user_can_checkout").Bool(v.UserCheckout);
  Opt(w, "available_actions", v.Actions);
  w.EndObject();
}

void WriteJson(Writer& w, const Minion& v) {
  w.BeginObject();
  w.Key("mid").String(v.ID);
  w.Key("licenses").BeginObject();
  for (const auto& [name, lic] : v.Licenses) {
    w.Key(name);
    WriteJson(w, lic);
  }
  w.EndObject();
  w.EndObject();
}

std::string ToJson(const License& v) {
  Writer w;
  WriteJson(w, v);
  return w.Take();
}

std::string ToJson(const Minion& v) {
  Writer w;
  WriteJson(w, v);
  return w.Take();
}

}  // namespace pillarwell::datasources::licenses
