// NetBoxSim: a read-only NetBox REST API double. Paged lists with NetBox's default page
// size and absolute next/previous links, nested brief references whose "url" resolves,
// every defined custom field on every object (unset ones null), NetBox's filters for the
// objects Pillarwell reads, token authentication, and the API shapes of several NetBox
// generations (chosen by the world's "version").
#pragma once

#include <memory>
#include <string>

#include "http_server.hpp"
#include "util.hpp"

namespace pillarwell::sim {

class NetBoxSim {
 public:
  // Builds the NetBox objects of the world's "netbox" object. Null and *err on failure.
  static std::unique_ptr<NetBoxSim> Create(const Json& world, std::string* err);
  ~NetBoxSim();

  void Handle(const HttpRequest& req, HttpResponse& res);
  std::string ErrorBody(int status) const;

  std::string Token() const;
  // Path prefix in front of "/api" ("" or e.g. "/netbox").
  std::string BasePath() const;
  std::string Version() const;
  // Writes links with this scheme and authority ("http://localhost:8080") instead of the
  // request's own: every link, or with `next_only` just the next/previous page links.
  // "" goes back to the request's Host.
  void SetLinkBase(std::string base, bool next_only);
  // Number of objects at an endpoint ("dcim/devices"); 0 when unknown.
  size_t Count(const std::string& endpoint) const;

 private:
  struct Impl;
  NetBoxSim();
  std::unique_ptr<Impl> impl_;
};

}  // namespace pillarwell::sim
