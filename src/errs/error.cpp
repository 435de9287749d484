/*
 * Implements errors as immutable objects behind a shared pointer: one kind holds only a text, the
 * other a text and one cause. New and Wrap build them, Unwrap hands out the causes, and Is walks
 * those causes comparing pointers, not texts. The shared values at the end are built once during
 * program start-up, and callers recognise them by identity.
 */
#include "errs/error.hpp"

namespace pillarwell::errs {
namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorImpl {
 public:
  // The message is stored as given. The cause's text is not added to it, so a caller who wants
  // both must put both into `m`.
  WrapError(Error cause, std::string m) : cause_(std::move(cause)), msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  std::string TypeName() const override { return "*fmt.wrapError"; }

 private:
  Error cause_;
  std::string msg_;
};

}  // namespace

// Defined here because Error is still incomplete where the header declares ErrorImpl, and building
// the vector needs the complete type.
std::vector<Error> ErrorImpl::Unwrap() const { return {}; }

Error Error::New(std::string message) {
  return Error(std::make_shared<TextError>(std::move(message)));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<WrapError>(std::move(cause), std::move(message)));
}

std::vector<Error> Error::Unwrap() const {
  if (!impl_) return {};
  return impl_->Unwrap();
}

// Searches depth first. For w = Wrap(ErrBadCksum, "x"), Is(w, ErrBadCksum) fails the first
// comparison, unwraps w to its cause and matches there; a New error with the same text as
// ErrBadCksum would not match.
bool Is(const Error& err, const Error& target) {
  // Must come before the null test, or a null `err` would not match a null `target`.
  if (err == target) return true;
  if (!err) return false;
  for (const auto& e : err.Unwrap()) {
    if (Is(e, target)) return true;
  }
  return false;
}

// These are initialised dynamically, so static initialisers in other source files must not rely on
// them being built yet.
const Error ErrApiNoSuccess = Error::New("an API call returned a non-successful result");
const Error ErrBadCksum = Error::New("checksums do not match");
const Error ErrBadSocketHdr = Error::New("a header mismatch occurred");
const Error ErrCustomUnmarshal = Error::New("an error occurred during custom unmarshaling");
const Error ErrInvalidCmd = Error::New("an invalid command was specified");
const Error ErrInvalidKey = Error::New("invalid/empty key format");
const Error ErrInvalidLicenseTime = Error::New("invalid license time format");
const Error ErrInvalidNums = Error::New("invalid number of results");
const Error ErrInvalidPwSpec = Error::New("invalid password spec");
const Error ErrInvalidNetBoxValue = Error::New(
    "a value was retrieved from NetBox custom fields but are unable to be applied");
const Error ErrInvalidRealm = Error::New("derived an invalid realm");
const Error ErrMissingConf = Error::New("configuration file does not exist");
const Error ErrMissingCert = Error::New("some fields were missing when fetching a certificate");
const Error ErrMissingKey = Error::New("some fields were missing when fetching a private key");
const Error ErrMissingMinion = Error::New("unable to find minion");
const Error ErrNilRosterMinionApply =
    Error::New("unable to apply custom fields to a nil datasources.RosterMinion");
const Error ErrNoDataHandler = Error::New("no data handler configured");
const Error ErrNoDaemonServers = Error::New("no listening servers configured/enabled");
const Error ErrNoListNetBox = Error::New("no list provided from NetBox");
const Error ErrNoMinion = Error::New("no minion(s) matched the search parameters");
const Error ErrNoNetBox = Error::New(
    "no minion(s) matched the search parameters OR an error occurred during NetBox searching; "
    "review logs for more information");
const Error ErrNoPkiRealm = Error::New("could not find matching Vault PKI realm/mount");
const Error ErrNoPkiRole = Error::New("could not find matching Vault PKI role");
const Error ErrNoVault = Error::New("no minion(s) matched the expected path for Vault");
const Error ErrUnknownParser =
    Error::New("unable to determine the parser format for the configuration");

}  // namespace pillarwell::errs
