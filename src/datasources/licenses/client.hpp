// Client: the connection to the license-inventory service (its configured settings) and
// its one search: the licenses whose licensee name is a minion ID.
//
// Cleanup normalises BaseURL to end in "/api/v1/"; Setup creates the HTTP client on the
// given executor once (Fetch runs it first on the executor it runs on). After Setup the
// client is only read; a Fetch in flight holds what it needs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http/client.hpp"
#include "base/url.hpp"
#include "datasources/licenses/license.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources::licenses {

struct Client {
  // Service root, with or without a trailing "/api/v1".
  std::string BaseURL;
  // Bearer token of the service's API.
  std::string Token;

  // Options of the HTTP client made by Setup (its base URL is set there).
  base::http::ClientOptions HttpOptions;

  // The first present logger becomes the client's logger; with none given and none set
  // yet, a logger that discards everything.
  void AddLogger(const std::vector<logging::LoggerPtr>& loggers);
  errs::Error Cleanup();
  errs::Error Setup(base::Executor ex);
  errs::Error Start() { return nullptr; }

  // The licenses of a minion. No licenses: (none, ErrNoMinion). A non-2xx answer is logged
  // and gives (none, no error). Transport failures and answers that do not decode fail.
  base::Task<errs::Result<std::optional<Minion>>> Fetch(std::string minion_id);
  // As Fetch, but finding no licenses is not an error.
  base::Task<errs::Result<std::optional<Minion>>> MustFetch(std::string minion_id);

  bool isSetup = false;
  base::Url realUrl;
  logging::LoggerPtr log;
  std::shared_ptr<base::http::Client> Handler() const { return handler_; }

 private:
  logging::LoggerPtr Log();
  std::shared_ptr<base::http::Client> handler_;
};

}  // namespace pillarwell::datasources::licenses
