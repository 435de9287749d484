// The error values of the Vault application client. Callers compare against them by
// identity (errs::Is).
#pragma once

#include "errs/error.hpp"

namespace pillarwell::vaultapp {

extern const errs::Error ErrInvalidExpiry;
extern const errs::Error ErrInvalidTtl;
extern const errs::Error ErrNoCreds;
extern const errs::Error ErrNoInit;
extern const errs::Error ErrSealed;
extern const errs::Error ErrNilVals;
extern const errs::Error ErrNoCert;
extern const errs::Error ErrNoCertData;
extern const errs::Error ErrNoIssuers;
extern const errs::Error ErrNoIssuersData;
extern const errs::Error ErrNoKey;
extern const errs::Error ErrNoPath;
extern const errs::Error ErrNoPem;
extern const errs::Error ErrNoRealms;
extern const errs::Error ErrNoRoot;
extern const errs::Error ErrNoSecret;

// Wrapped by the KV version 2 operations when Vault has no (live) version of a secret; the
// wrapping text starts with "secret not found", which isNotFoundErr recognises.
extern const errs::Error ErrSecretNotFound;
// Wrapped by a KV version 2 read whose latest version is deleted or destroyed. Its text does
// not read as "not found": the values may still be recoverable.
extern const errs::Error ErrSecretDeleted;
// An operation that needs the HTTP client was called before a successful Setup.
extern const errs::Error ErrNotSetup;

// True when the error's text is one of Vault's "not found" texts: it matches
// ^(no\s+secret\s+found\s+at\s|secret\s+not\s+found).
bool isNotFoundErr(const errs::Error& err);

}  // namespace pillarwell::vaultapp
