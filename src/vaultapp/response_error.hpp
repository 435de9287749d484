// ResponseError: Vault answered with an error status. Its text is the one Vault's own
// client libraries give, so that logs read the same and "not found" patterns keep working:
//
//   Error making API request.
//
//   URL: GET https://vault:8200/v1/secret/data/x
//   Code: 403. Errors:
//
//   * permission denied
//
// Several messages are one "* <message>" line each; a body that is not Vault's
// {"errors": [...]} form is shown after "Code: <status>. Raw Message:".
#pragma once

#include <string>
#include <vector>

#include "errs/error.hpp"

namespace pillarwell::vaultapp {

class ResponseError final : public errs::ErrorImpl {
 public:
  ResponseError(std::string method, std::string url, int status, std::vector<std::string> errors,
                bool raw)
      : HTTPMethod(std::move(method)),
        URL(std::move(url)),
        StatusCode(status),
        Errors(std::move(errors)),
        RawError(raw) {}

  std::string Message() const override;
  std::string TypeName() const override { return "*api.ResponseError"; }

  // Builds the error from a reply body.
  static errs::Error FromReply(std::string method, std::string url, int status,
                               const std::string& body);

  const std::string HTTPMethod;
  const std::string URL;
  const int StatusCode;
  const std::vector<std::string> Errors;
  const bool RawError;
};

}  // namespace pillarwell::vaultapp
