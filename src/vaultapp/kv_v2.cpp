#include "vaultapp/kv_v2.hpp"

#include "base/gofmt.hpp"
#include "errs/result.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/response_error.hpp"

namespace pillarwell::vaultapp {
namespace {

using base::gofmt::Errorf;
using nlohmann::json;
using Out = errs::Result<KVSecret>;

errs::Error Wrapf(const errs::Error& cause, const std::string& text) {
  return errs::Error::Wrap(cause, text);
}

// {"data": data, "options": {"cas": n}}, built outside the coroutines (GCC 12 mishandles
// braced JSON literals in coroutine frames).
json Wrapped(const json& data, std::optional<int64_t> cas) {
  json body = json::object();
  body["data"] = data;
  if (cas) {
    json opts = json::object();
    opts["cas"] = *cas;
    body["options"] = std::move(opts);
  }
  return body;
}

// The secret a write or merge patch (`after` names it) of `data` to `full` left, from the
// reply's version metadata.
Out Stored(std::optional<Secret> reply, json data, const std::string& full,
           const std::string& after) {
  if (!reply) {
    return Out{KVSecret{},
               Wrapf(ErrSecretNotFound, "secret not found: after " + after + " " + full)};
  }
  KVSecret out;
  out.Data = std::move(data);
  auto [vm, err] = ParseVersionMetadata(reply->Data);
  if (err) return Out{KVSecret{}, Errorf("error parsing secret at %s: %v", full, err)};
  out.VersionMetadata = vm;
  out.Raw = std::move(reply);
  return Out{std::move(out), nullptr};
}

// The error of a read whose latest version is deleted or destroyed.
errs::Error DeletedError(const std::string& mount, const std::string& path, const json* md) {
  int64_t version = 0;
  bool destroyed = false;
  if (md && md->is_object()) {
    auto [vm, err] = ParseVersionMetadata(*md);
    if (!err && vm) {
      version = vm->Version;
      destroyed = vm->Destroyed;
    }
  }
  std::string full = mount + "/data/" + path;
  std::string v = version > 0 ? std::to_string(version) : std::string("?");
  std::string text;
  if (destroyed) {
    text = "secret at " + full + " has no live version: version " + v +
           " was destroyed; its values are gone. Delete the secret's metadata (vault kv "
           "metadata delete -mount=" +
           mount + " " + path + ") to start afresh";
  } else {
    text = "secret at " + full + " has no live version: version " + v +
           " was deleted. Undelete it to recover the values (vault kv undelete -mount=" + mount +
           " -versions=" + v + " " + path +
           "), or delete the secret's metadata (vault kv metadata delete -mount=" + mount + " " +
           path + ") to start afresh";
  }
  return errs::Error::Wrap(ErrSecretDeleted, text);
}

}  // namespace

errs::Result<std::optional<KVVersionMetadata>> ParseVersionMetadata(const json& obj) {
  if (!obj.is_object()) return {std::nullopt, nullptr};
  KVVersionMetadata m;
  if (auto it = obj.find("version"); it != obj.end() && !it->is_null()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
      // is_number_integer() holds for it too; the cast would give a negative version.
      return {std::nullopt, Errorf("unable to parse version %#v", it->dump())};
    } else if (it->is_number_integer()) {
      m.Version = it->get<int64_t>();
    } else if (it->is_string()) {
      try {
        m.Version = std::stoll(it->get<std::string>());
      } catch (...) {
        return {std::nullopt, Errorf("unable to parse version %#v", it->get<std::string>())};
      }
    } else {
      return {std::nullopt, errs::Error::New("unexpected type for 'version' element")};
    }
  }
  for (auto [key, dst] :
       {std::pair{"created_time", &m.CreatedTime}, std::pair{"deletion_time", &m.DeletionTime}}) {
    if (auto it = obj.find(key); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) {
        return {std::nullopt, Errorf("unexpected type for '%s' element", std::string(key))};
      }
      *dst = it->get<std::string>();
    }
  }
  if (auto it = obj.find("destroyed"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean())
      return {std::nullopt, errs::Error::New("unexpected type for 'destroyed' element")};
    m.Destroyed = it->get<bool>();
  }
  return {m, nullptr};
}

asio::awaitable<Out> KvV2::Get(std::string path) {
  std::string full = mount_ + "/data/" + path;
  if (!handler_) co_return Out{KVSecret{}, ErrNotSetup};
  SecretResult r = co_await handler_->Read(full);
  if (r.err) {
    co_return Out{KVSecret{}, Wrapf(r.err, "error encountered while reading secret at " + full +
                                               ": " + r.err.Message())};
  }
  const json* data = r.value ? r.value->Get("data") : nullptr;
  if (!r.value) {
    co_return Out{KVSecret{}, Wrapf(ErrSecretNotFound, "secret not found: at " + full)};
  }
  // A version without data: deleted or destroyed.
  if (data && data->is_null()) {
    co_return Out{KVSecret{}, DeletedError(mount_, path, r.value->Get("metadata"))};
  }
  if (!data) {
    co_return Out{KVSecret{},
                  Errorf("error parsing secret at %s: missing expected 'data' element", full)};
  }
  if (!data->is_object()) {
    co_return Out{KVSecret{},
                  Errorf("error parsing secret at %s: unexpected type for 'data' element", full)};
  }
  KVSecret out;
  out.Data = *data;
  if (const json* md = r.value->Get("metadata"); md && md->is_object()) {
    auto [vm, err] = ParseVersionMetadata(*md);
    if (err) co_return Out{KVSecret{}, Errorf("error parsing secret at %s: %v", full, err)};
    out.VersionMetadata = vm;
    if (auto it = md->find("custom_metadata"); it != md->end()) out.CustomMetadata = *it;
  }
  out.Raw = std::move(r.value);
  co_return Out{std::move(out), nullptr};
}

asio::awaitable<Out> KvV2::Put(std::string path, json data, std::optional<int64_t> cas) {
  std::string full = mount_ + "/data/" + path;
  if (!handler_) co_return Out{KVSecret{}, ErrNotSetup};
  if (!data.is_object()) data = json::object();
  SecretResult r = co_await handler_->Write(full, Wrapped(data, cas));
  if (r.err) {
    co_return Out{KVSecret{},
                  Wrapf(r.err, "error writing secret to " + full + ": " + r.err.Message())};
  }
  co_return Stored(std::move(r.value), std::move(data), full, "writing to");
}

asio::awaitable<Out> KvV2::Patch(std::string path, json data, std::optional<int64_t> cas) {
  std::string full = mount_ + "/data/" + path;
  if (!handler_) co_return Out{KVSecret{}, ErrNotSetup};
  if (!data.is_object()) data = json::object();
  SecretResult r = co_await handler_->JSONMergePatch(full, Wrapped(data, cas));
  if (r.err) {
    const auto* re = errs::As<ResponseError>(r.err);
    std::string text;
    if (re && re->StatusCode == 404) {
      co_return Out{KVSecret{}, Wrapf(ErrSecretNotFound,
                                      "secret not found: performing merge patch to " + full)};
    } else if (re && re->StatusCode == 403) {
      text =
          "received 403 from Vault server; please ensure that token's policy has \"patch\" "
          "capability: ";
    } else if (re && re->StatusCode == 405) {
      text =
          "received 405 from Vault server; please ensure that your Vault server is at least "
          "version 1.9: ";
    } else {
      text = "error performing merge patch to " + full + ": ";
    }
    co_return Out{KVSecret{}, Wrapf(r.err, text + r.err.Message())};
  }
  co_return Stored(std::move(r.value), std::move(data), full, "merge patch to");
}

bool IsCasMismatch(const errs::Error& err) {
  const auto* re = errs::As<ResponseError>(err);
  if (!re || re->StatusCode != 400) return false;
  for (const auto& m : re->Errors) {
    if (m.find("check-and-set parameter did not match") != std::string::npos) return true;
  }
  return false;
}

}  // namespace pillarwell::vaultapp
