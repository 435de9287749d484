#include "vaultapp/errors.hpp"

#include <initializer_list>
#include <string_view>

namespace pillarwell::vaultapp {

using errs::Error;

const Error ErrInvalidExpiry = Error::New("missing expiry from token info");
const Error ErrInvalidTtl = Error::New("missing TTL from token info");
const Error ErrNoCreds = Error::New("could not fetch token from supplied AppRole details");
const Error ErrNoInit = Error::New("specified Vault is not initialized");
const Error ErrSealed = Error::New("specified Vault is sealed");
const Error ErrNilVals = Error::New("a nil RecursedSecret pointer was passed");
const Error ErrNoCert =
    Error::New("no certificate with specified serial was found at the specified PKI mount");
const Error ErrNoCertData = Error::New(
    "a certificate with specified serial was found at the specified PKI mount but no "
    "certificate contents were found");
const Error ErrNoIssuers = Error::New("no issuers/signers could be found for the certificate");
const Error ErrNoIssuersData =
    Error::New("an issuer was found at the specified PKI mount but no issuer contents were found");
const Error ErrNoKey = Error::New("no value was found at the specified mount/path/secret");
const Error ErrNoPath = Error::New("specified path does not exist");
const Error ErrNoPem = Error::New("value was found but does not appear to be PEM-encoded");
const Error ErrNoRealms = Error::New("unable to find realms in Vault at given mount/path");
const Error ErrNoRoot = Error::New("no root CA could be found for the certificate");
const Error ErrNoSecret = Error::New("no secret was found at the specified mount/path");

const Error ErrSecretNotFound = Error::New("secret not found");
const Error ErrSecretDeleted = Error::New("secret has no live version");
const Error ErrNotSetup = Error::New("the Vault client is not set up");

}  // namespace pillarwell::vaultapp

namespace pillarwell::vaultapp {
namespace {

// \s of the pattern: blank, tab, newline, carriage return, form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Matches `words` at the start of `s`, each word separated by one or more blanks; with
// `trailing_space`, one blank must follow the last word.
bool MatchWords(std::string_view s, std::initializer_list<std::string_view> words,
                bool trailing_space) {
  size_t pos = 0;
  bool first = true;
  for (std::string_view w : words) {
    if (!first) {
      size_t start = pos;
      while (pos < s.size() && IsSpace(s[pos])) ++pos;
      if (pos == start) return false;
    }
    first = false;
    if (s.substr(pos, w.size()) != w) return false;
    pos += w.size();
  }
  return !trailing_space || (pos < s.size() && IsSpace(s[pos]));
}

}  // namespace

bool isNotFoundErr(const errs::Error& err) {
  if (!err) return false;
  std::string msg = err.Message();
  return MatchWords(msg, {"no", "secret", "found", "at"}, true) ||
         MatchWords(msg, {"secret", "not", "found"}, false);
}

}  // namespace pillarwell::vaultapp
