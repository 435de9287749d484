// Pwspecs (password specs): the compact text that describes role passwords in the
// configuration ("l20,L30,u2,N3,s"), its conversion into GenOpts, and the built-in option
// sets (the default pwspec and the monitoring key options).
//
// Pwspec grammar: the trimmed text is split at every ","; in each element the first
// character is an option letter and the rest its argument. Empty elements and elements
// starting with a non-ASCII byte are ignored; later elements override earlier ones.
//   a / n / s   letters / digits / symbols not allowed (argument ignored)
//   S           extended symbols allowed (argument ignored)
//   u U N y Y   at least <n> upper-case / lower-case / digits / symbols / extended symbols
//   l L         LengthMin / LengthMax
//   d           disabled characters;  e  the explicit set, in order, duplicates kept
// Any other letter is ignored. A letter that needs an argument but has none gives
// errs::ErrInvalidPwSpec; a number that is not a decimal integer gives a NumError.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"
#include "pwgen/gen_opts.hpp"
#include "pwgen/pw_spec.hpp"

namespace pillarwell::pwgen {

// The default pwspec: letters, digits and symbols, at least 4 upper-case letters,
// 4 lower-case letters and 4 digits, 12 to 15 characters. Built once, read-only.
const GenOpts& defaultPasswordSpec();
// Monitoring pre-shared keys: exactly 32 letters and digits.
const GenOpts& MonitoringKeyOpts();

// Text -> options. Empty (after trimming white space) gives defaultPasswordSpec().
errs::Result<GenOpts> convertPwSpec(std::string_view spec);

// Parsed role secrets: role -> secret key -> options.
using RoleSpecs = std::map<std::string, std::map<std::string, GenOpts>>;

// Parses every entry of `raw` (secret key -> "role" or "role:pwspec", split at the
// first ":"; without one the default pwspec applies). The first failing entry (in
// key order) stops it with a PwSpecError and an empty result.
errs::Result<RoleSpecs> ParsePwSpec(const PwSpec& raw);

// The text form of parsed role secrets, for debug logs: map[role:map[key:{...}]].
std::string FormatRoleSpecs(const RoleSpecs& specs);

// A pwspec of one role-secret entry failed to convert. Its message is the
// conversion error's; errs::Is sees the conversion error through it.
class PwSpecError final : public errs::ErrorImpl {
 public:
  PwSpecError(std::string secret_key, std::string value, std::string spec, errs::Error cause)
      : SecretKey(std::move(secret_key)),
        Value(std::move(value)),
        Spec(std::move(spec)),
        Cause(std::move(cause)) {}
  std::string Message() const override { return Cause.Message(); }
  std::vector<errs::Error> Unwrap() const override { return {Cause}; }
  std::string TypeName() const override { return Cause.TypeName(); }

  const std::string SecretKey;  // the entry's key
  const std::string Value;      // the whole configured text, "role:pwspec"
  const std::string Spec;       // the part after the first ":"
  const errs::Error Cause;      // the conversion error
};

// Number-parsing errors of pwspec arguments.
extern const errs::Error ErrSyntax;  // "invalid syntax"
extern const errs::Error ErrRange;   // "value out of range"

// A decimal argument that does not parse: "strconv.ParseUint: parsing "<arg>": <reason>".
class NumError final : public errs::ErrorImpl {
 public:
  NumError(std::string num, errs::Error reason) : Num(std::move(num)), Reason(std::move(reason)) {}
  std::string Message() const override;
  std::vector<errs::Error> Unwrap() const override { return {Reason}; }
  std::string TypeName() const override { return "*strconv.NumError"; }

  const std::string Num;
  const errs::Error Reason;
};

}  // namespace pillarwell::pwgen
