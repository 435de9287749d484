// Validation of a loaded configuration: the rules of every field, checked down the tree of
// present records.
#pragma once

#include <string>
#include <vector>

#include "conf/config.hpp"
#include "errs/error.hpp"

namespace pillarwell::conf {

// One failed field: its path from the root ("Config.Data.NetBox.Token"), its name and the
// name of the rule it failed (required, url, http_url, len, hexadecimal, lowercase, uuid, gt,
// lt, min, max, ip_addr, unix_addr, filepath, oneof, netbox_token). List entries are named
// with their index ("CertChains[0]"). A rule whose name alone does not tell what is expected
// (netbox_token) says it in `Detail`, which follows the line after ": ".
struct FieldError {
  std::string Namespace;
  std::string Field;
  std::string Tag;
  std::string Detail;
};

// Every failed field of a configuration, one line each:
// "Key: '<path>' Error:Field validation for '<field>' failed on the '<rule>' tag", then
// ": <detail>" when the rule has one.
class ValidationError final : public errs::ErrorImpl {
 public:
  explicit ValidationError(std::vector<FieldError> errors) : errors_(std::move(errors)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "validator.ValidationErrors"; }
  const std::vector<FieldError>& Errors() const { return errors_; }

 private:
  std::vector<FieldError> errors_;
};

// Null when every rule holds. A field reports only the first of its rules that fails.
errs::Error Validate(const Config& c);

}  // namespace pillarwell::conf
