#include "vaultapp/response_error.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/http/client.hpp"
#include "base/json_parse.hpp"

namespace pillarwell::vaultapp {

std::string ResponseError::Message() const {
  std::string out = "Error making API request.\n\nURL: " + HTTPMethod + " " + URL +
                    "\nCode: " + std::to_string(StatusCode) + ". " +
                    (RawError ? "Raw Message" : "Errors") + ":\n\n";
  if (RawError && Errors.size() == 1) return out + Errors[0];
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += "\n";
    out += "* " + Errors[i];
  }
  return out;
}

errs::Error ResponseError::FromReply(std::string method, std::string url, int status,
                                     const std::string& body) {
  std::vector<std::string> errors;
  bool raw = true;
  // A document nested too deep for dump() to print is shown raw.
  auto doc = base::JsonNestsDeeperThan(body, base::kMaxJsonDepth)
                 ? nlohmann::json()
                 : nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    auto it = doc.find("errors");
    if (it != doc.end() && it->is_array()) {
      raw = false;
      for (const auto& e : *it) errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    }
  }
  // A raw body is cut so that a large error page cannot flood a log line.
  if (raw) errors.push_back(base::http::QuotedBody(body));
  return errs::Error(std::make_shared<ResponseError>(std::move(method), std::move(url), status,
                                                     std::move(errors), raw));
}

}  // namespace pillarwell::vaultapp
