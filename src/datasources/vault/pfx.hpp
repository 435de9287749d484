// pemToPfx: a minion's key, certificate and CA chain as a PKCS#12 (PFX) bundle.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::vault {

// Encodes the private key (`key_pem`), the leaf certificate (`cert_pem`) and the CA list
// (the first PEM block of every issuer in order, then of the root) as PKCS#12 in the legacy
// profile that every consumer reads (old Windows and Java included): certificates under
// PBE-SHA1-RC2-40, the key under PBE-SHA1-3DES, 2048 iterations, 8-byte salts, an
// HMAC-SHA-1 MAC with one iteration. Returns standard base64 ("=" padding, no breaks).
//
// Like a TLS key pair, the key is the first PEM block whose type ends in "PRIVATE KEY"
// (PKCS#1, PKCS#8 or SEC 1) and must belong to the leaf (the first "CERTIFICATE" block).
// An issuer or root text without any PEM block is an error that wraps errs::ErrMissingCert.
// CPU-heavy (key derivation): callers Offload it.
errs::Result<std::string> pemToPfx(const std::string& key_pem, const std::string& cert_pem,
                                   const std::vector<std::string>& issuers, const std::string& root,
                                   const std::string& password);

}  // namespace pillarwell::datasources::vault
