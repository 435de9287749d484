// The query operations of Client: lookups of devices and virtual machines by name, glob
// and regular expression, name listings, roles and role searches.
#include <algorithm>
#include <set>

#include "base/glob.hpp"
#include "base/gofmt.hpp"
#include "base/gojson.hpp"
#include "base/regex.hpp"
#include "base/slot.hpp"
#include "base/strings.hpp"
#include "datasources/netbox/api.hpp"
#include "datasources/netbox/client.hpp"
#include "datasources/netbox/inflight.hpp"
#include "datasources/netbox/loaders.hpp"
#include "datasources/netbox/roles.hpp"
#include "datasources/netbox/salt_role.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {
namespace {

// Msg puts this in front of the operation name. The kFound texts and the GetRoles and
// GetRoleMinions messages spell the same prefix out in full, so a change here has to be repeated
// there.
constexpr char kPrefix[] = "datasources.netbox.Client.";

// Only joins the parts: the `%v` markers in `text` stay for the logger to fill. Msg("GetVms",
// "failed: %v") gives "datasources.netbox.Client.GetVms: failed: %v". `op` becomes part of the
// format string too, so it has to be a fixed operation name, not text from a request.
std::string Msg(std::string_view op, std::string_view text) {
  return std::string(kPrefix) + std::string(op) + ": " + std::string(text);
}

// What differs between devices and virtual machines.
template <class T>
struct Kind;
// The primary template has no definition, so using one of the query templates with a type that has
// no specialization fails to compile instead of asking a wrong endpoint.
template <>
struct Kind<Server> {
  static std::shared_ptr<BatchLoader<Server>> ByNameLoader(const Loaders& l) {
    return l.servers_by_name;
  }
  static constexpr const char* kKey = "servers";
  // Stamped on listed items after they are read, and tested with `if constexpr` where devices and
  // VMs differ in more than a string.
  static constexpr uint8_t kType = kTypeServer;
  static constexpr const char* kByName = "GetServerByName";
  static constexpr const char* kByNames = "GetServerByNames";
  static constexpr const char* kNames = "GetServerNames";
  static constexpr const char* kAll = "GetServers";
  static constexpr const char* kByRole = "GetServersByRole";
  static constexpr const char* kCf = "GetServerCf";
  // A complete format string with its own prefix: CompleteFound hands it to the logger without
  // Msg.
  static constexpr const char* kFound =
      "datasources.netbox.Client.GetServerByName: Successfully found and populated a "
      "Server/Device from NetBox('%v').";
  static constexpr const char* kNoun = "Server";
};
template <>
struct Kind<VM> {
  static std::shared_ptr<BatchLoader<VM>> ByNameLoader(const Loaders& l) { return l.vms_by_name; }
  static constexpr const char* kKey = "vms";
  static constexpr uint8_t kType = kTypeVm;
  static constexpr const char* kByName = "GetVmByName";
  static constexpr const char* kByNames = "GetVmByNames";
  static constexpr const char* kNames = "GetVmNames";
  static constexpr const char* kAll = "GetVms";
  static constexpr const char* kByRole = "GetVmsByRole";
  static constexpr const char* kCf = "GetVmCf";
  static constexpr const char* kFound =
      "datasources.netbox.Client.GetVmByName: Successfully found and populated a VM from "
      "NetBox ('%v').";
  static constexpr const char* kNoun = "VM";
};

// Logs a failed list query of the device/VM and role families.
template <class T>
void LogListFailure(const ApiPtr& api, std::string_view op, const ListResult<T>& list) {
  if (list.kind == FailKind::kTransport) {
    api->log->Err(Msg(op, "Received error from NetBox API: %v"), list.err);
  } else {
    api->log->Err(Msg(op, "Received error when checking NetBox API result: %v"),
                  base::EscapeForLog(list.err.Message()));
  }
}

// Logs a failed role or custom-field listing: a transport failure names the URL asked for,
// a refused or undecodable answer the roles searched (`roles`, comma-separated; null for a
// listing by filters only).
template <class T>
void LogSearchFailure(const ApiPtr& api, std::string_view op, const ListResult<T>& list,
                      const std::optional<std::string>& roles) {
  if (list.kind == FailKind::kTransport) {
    api->log->Err(Msg(op, "Received error from NetBox API ('%v'): %v"), list.url, list.err);
  } else if (roles) {
    api->log->Err(Msg(op, "Received error when checking NetBox API result (role '%v'): %v"),
                  base::EscapeForLog(*roles), base::EscapeForLog(list.err.Message()));
  } else {
    api->log->Err(Msg(op, "Received error when checking NetBox API result: %v"),
                  base::EscapeForLog(list.err.Message()));
  }
}

// Gives one pair per value, so {"site": ["a", "b"]} becomes site=a and site=b. A key with an empty
// value list adds no pair and therefore does not filter.
Query FilterQuery(const FilterMap& filters) {
  Query q;
  for (const auto& [k, values] : filters) {
    for (const auto& v : values) q.emplace_back(k, v);
  }
  return q;
}

// Role names as a log line prints them (they come from the client).
std::vector<std::string> EscapedList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(base::EscapeForLog(n));
  return out;
}

// Text for the log only: {"site": ["a", "b"]} prints as map[site:[a b]], and no filters print as
// map[]. Keys and values are escaped one by one, before the brackets and spaces are put around
// them.
std::string FiltersText(const FilterMap& filters) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : filters) {
    if (!first) out += ' ';
    first = false;
    out += base::EscapeForLog(k) + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      out += (i ? " " : "") + base::EscapeForLog(values[i]);
    }
    out += ']';
  }
  return out + "]";
}

// ---- population ---------------------------------------------------------------------------

// Roles and Salt fields of one found object (no request).
template <class T>
void Prepare(const ApiPtr& api, T* obj, const std::string& op) {
  // Assigning through the base reference resets the BaseServer part alone. The name and custom
  // fields read below have to live outside that part, or they would be gone before they are used.
  static_cast<BaseServer&>(*obj) = BaseServer{};
  const std::string name = obj->GetName();
  // A failure here is a warning and not an error: the object stays in the result, and the Salt
  // fields below are still tried. Prepare therefore returns nothing for its callers to check.
  if (auto err = obj->SetRolesRaw(obj->CustomFields, api->limits)) {
    api->log->Warning(Msg(op, "Salt roles of '%v' not applied: %v"), name, err);
  }
  if (auto err = obj->SetSaltFields(obj->CustomFields)) {
    api->log->Warning(Msg(op, "Salt settings of '%v' not applied: %v"), name, err);
  }
}

// The interfaces and the site of a prepared object (with kAddresses only the interfaces and
// their addresses). The two lookups do not depend on each other and run at the same time;
// an interface failure is reported before (and instead of) a site failure, as if they had
// run in that order.
template <class T>
base::Task<errs::Error> Complete(ApiPtr api, T* obj, std::string op,
                                 ItemDetail detail = ItemDetail::kFull) {
  const std::string name = obj->GetName();
  // Each step reports into its own slot, because the code below has to know which of the two
  // failed. The slots are read after FanOut has finished, and FanOut's own result is not used.
  auto iface_err = std::make_shared<errs::Error>();
  auto site_err = std::make_shared<errs::Error>();
  std::vector<base::ErrTask> steps;
  if (detail == ItemDetail::kAddresses) {
    steps.push_back(base::KeepError(LoadAddresses(api, obj), iface_err));
  } else {
    steps.push_back(base::KeepError(LoadInterfaces(api, obj), iface_err));
    // An object without a site is complete with its interfaces alone. The pointer goes into `obj`
    // itself, so the object must not be moved or its Facility reset until FanOut returns.
    if (obj->Facility) steps.push_back(base::KeepError(LoadSite(api, &*obj->Facility), site_err));
  }
  co_await base::FanOut(std::move(steps));
  if (errs::Error err = *iface_err) {
    // A query out of requests fails every object still in work: the query reports that
    // once, not once per object.
    if (errs::Is(err, ErrRequestLimit)) co_return err;
    api->log->Err(Msg(op,
                      "Received error when getting network interface information for '%v': "
                      "%v"),
                  name, err);
    co_return err;
  }
  // Reached only when the interface step succeeded. The limit error is again passed up without a
  // log line, for the same reason as above.
  if (errs::Error err = *site_err) {
    if (errs::Is(err, ErrRequestLimit)) co_return err;
    api->log->Err(Msg(op, "Received error when getting site information for '%v': %v"), name, err);
    co_return err;
  }
  co_return nullptr;
}

// Roles, Salt fields, interfaces and site of one found object.
template <class T>
base::Task<errs::Error> Populate(ApiPtr api, T* obj, std::string op, ItemDetail detail) {
  // Prepare has to come first: it clears the BaseServer part, which after Complete would throw
  // away whatever the loaders had put there.
  Prepare<T>(api, obj, op);
  co_return co_await Complete<T>(api, obj, std::move(op), detail);
}

// Runs one Populate task per object, all handed to FanOut together. The tasks hold raw pointers,
// so the caller has to keep `objs` and its pointers unchanged until this returns. On an error the
// objects stay in the vector, some of them possibly incomplete, and the caller decides whether to
// hand them on.
template <class T>
base::Task<errs::Error> PopulateAll(ApiPtr api, std::vector<std::shared_ptr<T>>* objs,
                                    std::string op, ItemDetail detail = ItemDetail::kFull) {
  std::vector<base::ErrTask> tasks;
  tasks.reserve(objs->size());
  for (auto& o : *objs) tasks.push_back(Populate<T>(api, o.get(), op, detail));
  auto err = co_await base::FanOut(std::move(tasks));
  co_return err;
}

// Moves each item into a shared object of its own, in the same order. The population tasks can
// then hold pointers that do not depend on where a vector keeps its elements.
template <class T>
std::vector<std::shared_ptr<T>> Share(std::vector<T>&& items) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(items.size());
  for (auto& it : items) out.push_back(std::make_shared<T>(std::move(it)));
  return out;
}

// ---- lookups ------------------------------------------------------------------------------

// The one object named `name`, prepared but not completed.
template <class T>
base::Task<Result<std::shared_ptr<T>>> FindByName(ApiPtr api, std::string name) {
  using K = Kind<T>;
  // A null api is answered here, inside the query, so the Client methods can pass on what QueryApi
  // or ScopeApi gave them without testing it. The other queries start with the same check.
  if (!api) co_return Result<std::shared_ptr<T>>{nullptr, ErrNotSetUp};
  ListResult<T> list;
  if (api->loaders) {
    // Lookups of other names asked meanwhile may share the request.
    list = co_await BatchLoader<T>::Get(K::ByNameLoader(*api->loaders), api, name);
  } else {
    // Without loaders the lookup is a request of its own. Both ways end in the same ListResult, so
    // the error, name and count checks below serve either one.
    Query q;
    q.emplace_back("name", name);
    list = co_await PageList<T>(api, EndpointPath(K::kKey), std::move(q), K::kByName, true);
  }
  if (list.err) {
    if (list.kind == FailKind::kTransport) {
      api->log->Err(Msg(K::kByName, "Received error from NetBox API for '%v': %v"), name, list.err);
    } else {
      api->log->Err(Msg(K::kByName, "Received error when checking NetBox API result for '%v': %v"),
                    name, list.err);
    }
    co_return Result<std::shared_ptr<T>>{nullptr, list.err};
  }
  // Only an object of exactly that name is the one asked for: recent NetBox releases strip
  // filter values, so "db01 " would otherwise be answered with db01.
  std::erase_if(list.items, [&](const T& it) {
    // The comparison is byte for byte, so an answer that differs only in case is dropped as well.
    // When nothing is left, the count check below turns that into an error.
    if (it.GetName() == name) return false;
    api->log->Warning(Msg(K::kByName,
                          "NetBox answered the lookup of '%v' with '%v': ignored, "
                          "the names differ"),
                      base::EscapeForLog(name), base::EscapeForLog(it.GetName()));
    return true;
  });
  // Counted after the name check, so an answer of "db01" and "db01x" to a lookup of "db01" is one
  // result and passes. No match and several objects of the same name both end in ErrInvalidNums:
  // the code does not pick one of several.
  if (list.items.size() != 1) {
    api->log->Err(Msg(K::kByName,
                      "Received error when validating NetBox result for '%v' with %d results: %v"),
                  name, list.items.size(), errs::ErrInvalidNums);
    co_return Result<std::shared_ptr<T>>{nullptr, errs::ErrInvalidNums};
  }
  // The roles and Salt fields are usable from here on without a further request. Interfaces and
  // the full site wait for CompleteFound.
  auto obj = std::make_shared<T>(std::move(list.items.front()));
  Prepare<T>(api, obj.get(), K::kByName);
  co_return Result<std::shared_ptr<T>>{obj, nullptr};
}

// The interfaces and site of an object FindByName returned, on the query's budget.
template <class T>
base::Task<errs::Error> CompleteFound(ApiPtr api, std::shared_ptr<T> obj) {
  using K = Kind<T>;
  // The shared pointer taken by value keeps the object alive while Complete works on it through a
  // raw pointer.
  if (!obj || !api) co_return ErrNotSetUp;
  errs::Error err = co_await Complete<T>(api, obj.get(), K::kByName);
  // CompleteServer and CompleteVm return this task directly, not through Bounded, so the exchange
  // for the single limit error has to be made here. For ByName, Bounded does it once more with the
  // same outcome.
  if (err && api->budget && api->budget->Exhausted()) err = api->budget->LimitError();
  if (!err) api->log->Info(K::kFound, obj->GetName());
  co_return err;
}

template <class T>
base::Task<Result<std::shared_ptr<T>>> ByName(ApiPtr api, std::string name) {
  auto found = co_await FindByName<T>(api, std::move(name));
  // A failed lookup is returned as it is, without trying to complete anything.
  if (found.err || !found.value) co_return found;
  errs::Error err = co_await CompleteFound<T>(api, found.value);
  // The object is returned even when completing it failed, then together with the error. A caller
  // has to look at `err` before taking the object as complete.
  co_return Result<std::shared_ptr<T>>{std::move(found.value), std::move(err)};
}

// One multi-name query (all pages), objects not yet populated.
template <class T>
base::Task<ListResult<T>> FetchNames(ApiPtr api, std::vector<std::string> names) {
  using K = Kind<T>;
  // The names become repeated pairs of one query, name=a&name=b, in the order given. Sorting them
  // further down is done after this and does not change the request.
  Query q;
  for (const auto& n : names) q.emplace_back("name", n);
  auto list = co_await PageList<T>(api, EndpointPath(K::kKey), std::move(q), K::kByNames);
  // Logged here, once per failed batch. The error also stays in `list`, where FetchBatch picks it
  // up for FanOut.
  if (list.err) LogListFailure(api, K::kByNames, list);
  // Only objects of exactly the names asked for (NetBox may strip filter values).
  std::sort(names.begin(), names.end());
  // The binary search relies on the sort just above. A name listed twice does no harm, since only
  // its presence is tested.
  std::erase_if(list.items, [&](const T& it) {
    return !std::binary_search(names.begin(), names.end(), it.GetName());
  });
  co_return list;
}

// Adapts FetchNames to FanOut, which takes tasks that yield just an error: the objects go to
// `slot` and the error is returned as well. `slot` has to stay valid until the task is done.
template <class T>
base::ErrTask FetchBatch(ApiPtr api, std::vector<std::string> names, ListResult<T>* slot) {
  *slot = co_await FetchNames<T>(api, std::move(names));
  co_return slot->err;
}

// Names that NetBox does not know are simply absent from the result, and a name carried by several
// objects brings all of them. This differs from FindByName, which insists on exactly one.
template <class T>
base::Task<Result<std::vector<std::shared_ptr<T>>>> ByNames(ApiPtr api,
                                                            std::vector<std::string> names,
                                                            ItemDetail detail = ItemDetail::kFull) {
  using K = Kind<T>;
  using R = Result<std::vector<std::shared_ptr<T>>>;
  if (!api) co_return R{{}, ErrNotSetUp};
  // Long name lists go out in several queries, in parallel; results keep list order.
  const size_t batches = (names.size() + kMaxNamesPerRequest - 1) / kMaxNamesPerRequest;
  // Sized once before any task starts: the tasks write through pointers to its elements, and
  // growing the vector would leave those dangling.
  std::vector<ListResult<T>> parts(batches);
  std::vector<base::ErrTask> tasks;
  // The batch count is rounded up and the last range is cut to the list. With a limit of 100, 250
  // names give (250 + 99) / 100 = 3 batches: 0-99, 100-199 and 200-249. An empty list gives 99 /
  // 100 = 0 batches, so no request is sent; one without a name filter would list everything.
  for (size_t b = 0; b < batches; ++b) {
    auto first = names.begin() + static_cast<ptrdiff_t>(b * kMaxNamesPerRequest);
    auto last = names.begin() +
                static_cast<ptrdiff_t>(std::min(names.size(), (b + 1) * kMaxNamesPerRequest));
    tasks.push_back(FetchBatch<T>(api, std::vector<std::string>(first, last), &parts[b]));
  }
  auto err = co_await base::FanOut(std::move(tasks));
  // One failed batch fails the whole query, and nothing is populated: interfaces and sites are not
  // read for a result that is dropped.
  if (err) co_return R{{}, err};
  std::vector<T> all;
  // Joined by batch number, not by which request finished first. Within one batch the objects
  // stand in the order NetBox gave them.
  for (auto& p : parts) {
    for (auto& it : p.items) all.push_back(std::move(it));
  }
  auto objs = Share(std::move(all));
  auto perr = co_await PopulateAll<T>(api, &objs, K::kByNames, detail);
  // A population failure still returns the objects, next to the error. SearchKind and the callers
  // of GetServerByNames and GetVmByNames receive both.
  co_return R{std::move(objs), perr};
}

template <class T>
base::Task<Result<std::vector<CondensedItem>>> Names(ApiPtr api) {
  using K = Kind<T>;
  using R = Result<std::vector<CondensedItem>>;
  if (!api) co_return R{{}, ErrNotSetUp};
  auto list = co_await PageList<CondensedItem>(api, EndpointPath(K::kKey), {}, K::kNames);
  if (list.err) {
    LogListFailure(api, K::kNames, list);
    co_return R{{}, list.err};
  }
  // CondensedItem is used for devices and VMs alike. This stamp is what tells them apart once
  // AllNames has joined the two lists.
  for (auto& it : list.items) it.Type = K::kType;
  co_return R{std::move(list.items), nullptr};
}

template <class T>
base::Task<Result<std::vector<std::shared_ptr<T>>>> All(ApiPtr api) {
  using K = Kind<T>;
  using R = Result<std::vector<std::shared_ptr<T>>>;
  if (!api) co_return R{{}, ErrNotSetUp};
  auto list = co_await PageList<T>(api, EndpointPath(K::kKey), {}, K::kAll);
  if (list.err) {
    LogListFailure(api, K::kAll, list);
    co_return R{{}, list.err};
  }
  auto objs = Share(std::move(list.items));
  // Unlike the listing failure above, which returns no objects, a failure while populating returns
  // them along with the error.
  auto err = co_await PopulateAll<T>(api, &objs, K::kAll);
  co_return R{std::move(objs), err};
}

// ---- name searches --------------------------------------------------------------------------

// Keeps the names a glob or regular expression matches. Runs on the worker pool: a regular
// expression may cost a lot of CPU per name. A name the expression cannot decide (PCRE2's
// match or depth limit) fails the whole filter: counting it as "no match" would hide hosts.
struct NameFilter {
  // PatternKind::Use sets either this or `regex`. If both were set the glob would win, and with
  // neither no name matches. The pointers are to const objects, so the copies made for devices and
  // VMs share one compiled pattern.
  std::shared_ptr<const base::Glob> glob;
  std::shared_ptr<const base::Regex> regex;
  // Empty until SearchKind fills its own copy of the filter with the names of its kind.
  std::vector<std::string> names;

  // Matching names keep the order of the listing, and repeated names stay repeated.
  errs::Result<std::vector<std::string>> operator()() const {
    std::vector<std::string> out;
    for (const auto& n : names) {
      bool hit = false;
      if (glob) {
        hit = glob->Match(n);
      } else if (regex) {
        errs::Error err;
        hit = regex->Search(n, &err);
        if (err) {
          // Names that matched earlier are dropped too, so the caller gets either the complete
          // answer or the error, which quotes the name that could not be decided.
          return {{}, base::gofmt::Errorf("%v (on the name %#v)", err, n)};
        }
      }
      if (hit) out.push_back(n);
    }
    return {std::move(out), nullptr};
  }
};

// Lists every name of one kind, keeps those that match, hands them to `sink` (when set) and
// fetches them populated.
template <class T>
base::Task<errs::Error> SearchKind(ApiPtr api, NameFilter filter, std::string op,
                                   std::vector<ItemPtr>* out, NameSink sink, ItemDetail detail) {
  using K = Kind<T>;
  // The steps run strictly one after another: list the names, match them, announce them to `sink`,
  // fetch the objects. Listing and matching failures end the search before `sink` is called.
  auto [items, err] = co_await Names<T>(api);
  if (err) {
    api->log->Err(
        Msg(op, std::string("Received error when listing ") + K::kNoun + " names from NetBox: %v"),
        err);
    co_return err;
  }
  for (const auto& it : items) {
    // Without a name an object can neither be matched nor be fetched by name in the last step, so
    // it is logged and left out instead of failing the search.
    if (!it.Name || it.Name->empty()) {
      api->log->Warning(Msg(op, std::string(K::kNoun) + " has no name!\n%v"), ToJson(it));
      continue;
    }
    filter.names.push_back(*it.Name);
  }
  // The filter is moved away with all its names and must not be used after this line.
  auto [matched, merr] = co_await base::Offload(std::move(filter));
  if (merr) {
    api->log->Err(
        Msg(op, std::string("Received error when matching ") + K::kNoun + " names from NetBox: %v"),
        merr);
    co_return merr;
  }
  // Returns before the sink call, so `sink` is not called with an empty list, and no fetch is
  // started.
  if (matched.empty()) co_return nullptr;
  // The caller may start on the names while the objects are fetched and populated.
  if (sink) sink(matched);
  // `matched` is given up here, which is why the sink call has to stand before this line.
  auto [objs, ferr] = co_await ByNames<T>(api, std::move(matched), detail);
  // Appended before the error is looked at, so `out` may hold incomplete objects on failure.
  // Search discards them in that case.
  for (auto& o : objs) out->push_back(o);
  if (ferr) {
    api->log->Err(Msg(op, std::string("Received error when fetching matched ") + K::kNoun +
                              " objects from NetBox: %v"),
                  ferr);
  }
  co_return ferr;
}

// Devices and VMs are searched at the same time, each with its own copy of the filter and its own
// result vector. `sink` is shared and may be called once by each search, in either order.
base::Task<Result<std::vector<ItemPtr>>> Search(ApiPtr api, NameFilter filter, std::string op,
                                                size_t* n_servers, size_t* n_vms, NameSink sink,
                                                ItemDetail detail) {
  std::vector<ItemPtr> servers, vms;
  std::vector<base::ErrTask> tasks;
  tasks.push_back(SearchKind<Server>(api, filter, op, &servers, sink, detail));
  tasks.push_back(SearchKind<VM>(api, filter, op, &vms, sink, detail));
  auto err = co_await base::FanOut(std::move(tasks));
  // A failure of one kind drops the other kind's objects as well. The two counters are set only
  // past this point, so a caller must not use them after an error.
  if (err) co_return Result<std::vector<ItemPtr>>{{}, err};
  *n_servers = servers.size();
  *n_vms = vms.size();
  // Devices come first and VMs after them, whichever search finished earlier.
  std::vector<ItemPtr> all = std::move(servers);
  for (auto& v : vms) all.push_back(std::move(v));
  co_return Result<std::vector<ItemPtr>>{std::move(all), nullptr};
}

// What differs between the glob and the regular-expression search.
template <class M>
struct PatternKind;
template <>
struct PatternKind<base::Glob> {
  static constexpr const char* kOp = "GetItemsGlob";
  static constexpr const char* kCompileFailed =
      "Received error when compiling glob search pattern '%v' for NetBox: %v";
  // Fills the one pointer of the filter that NameFilter's call operator then finds set.
  static void Use(NameFilter& filter, base::Glob glob) {
    filter.glob = std::make_shared<const base::Glob>(std::move(glob));
  }
  static void LogFound(const ApiPtr& api, size_t ns, size_t nv, const std::string& pattern) {
    // VMs are printed before devices although the result lists devices first, so `nv` goes before
    // `ns`: 3 devices and 2 VMs log as 2 VMs and 3 Servers/Devices (5 total).
    api->log->Info(Msg(kOp,
                       "Successfully found %d VMs and %d Servers/Devices (%d "
                       "total) from NetBox for glob pattern '%v'."),
                   nv, ns, ns + nv, pattern);
  }
};
template <>
struct PatternKind<base::Regex> {
  static constexpr const char* kOp = "GetItemsRegex";
  static constexpr const char* kCompileFailed =
      "Received error when compiling regex search pattern '%v' for NetBox: %v";
  static void Use(NameFilter& filter, base::Regex re) {
    filter.regex = std::make_shared<const base::Regex>(std::move(re));
  }
  static void LogFound(const ApiPtr& api, size_t ns, size_t nv, const std::string& pattern) {
    // This message has a single count, so devices and VMs are added up: the format takes one %d
    // and then the pattern.
    api->log->Info(Msg(kOp,
                       "Successfully found %d VMs and Servers/Devices from "
                       "NetBox for regex pattern '%v'."),
                   ns + nv, pattern);
  }
};

// The populated devices, then VMs, whose names match `pattern` (a glob or a regular
// expression, per M); each kind's matched names go to `sink` (when set) before they are
// fetched.
template <class M>
base::Task<Result<std::vector<ItemPtr>>> ItemsMatching(ApiPtr api, std::string pattern,
                                                       NameSink sink, ItemDetail detail) {
  using P = PatternKind<M>;
  using R = Result<std::vector<ItemPtr>>;
  if (!api) co_return R{{}, ErrNotSetUp};
  // Compiled before anything is asked of NetBox, so an invalid pattern costs no request.
  auto [matcher, err] = M::Compile(pattern);
  if (err) {
    api->log->Err(Msg(P::kOp, P::kCompileFailed), pattern, err);
    co_return R{{}, err};
  }
  NameFilter filter;
  P::Use(filter, std::move(matcher));
  size_t ns = 0, nv = 0;
  // The pattern text is still needed for the log line after the search, which is why only the
  // compiled matcher was moved into the filter.
  auto res = co_await Search(api, std::move(filter), P::kOp, &ns, &nv, std::move(sink), detail);
  if (!res.err) P::LogFound(api, ns, nv, pattern);
  co_return res;
}

// ---- roles --------------------------------------------------------------------------------

void LogRolesFailure(const ApiPtr& api, FailKind kind, const errs::Error& err) {
  if (kind == FailKind::kTransport) {
    api->log->Err("datasources.netbox.Client.GetRoles: Received error from NetBox API: %v", err);
  } else {
    api->log->Err(
        "datasources.netbox.Client.GetRoles: Received error when checking NetBox API "
        "result during GetRoles: %v",
        err);
  }
}

// The choices of one definition: inline, plus those of its choice set when it names one.
base::ErrTask ChoicesOf(ApiPtr api, const SaltRole* def, std::vector<std::string>* out) {
  *out = def->Choices;
  // The field's own choices are already in `out` at this point, so a definition without a choice
  // set, or with one that has no URL, is finished without a request.
  if (!def->ChoiceSet || !def->ChoiceSet->URL || def->ChoiceSet->URL->empty()) co_return nullptr;
  auto cs = co_await GetObject<ChoiceSet>(api, *def->ChoiceSet->URL);
  if (cs.err && cs.kind == FailKind::kStatus) {
    // NetBox answered but would not give the set (a token without permission on choice
    // sets gets 403): the role list is still useful with what the field itself lists.
    api->log->Warning(
        "datasources.netbox.Client.GetRoles: Could not read the choice set of custom field "
        "'%v'; using the %d inline choice(s) of the field: %v",
        def->Name.value_or(""), def->Choices.size(), cs.err);
    co_return nullptr;
  }
  // A transport failure or an undecodable answer does fail the role query, unlike the refusal
  // above: it does not show that the set is closed to this client, and a shortened role list would
  // look complete.
  if (cs.err) {
    LogRolesFailure(api, cs.kind, cs.err);
    co_return cs.err;
  }
  // Added behind the inline choices. A role found in both places is not sorted out here but when
  // Roles builds the final list.
  for (auto& c : cs.value.Choices) out->push_back(std::move(c));
  co_return nullptr;
}

base::Task<Result<std::optional<std::vector<std::string>>>> Roles(ApiPtr api, bool exploded) {
  using R = Result<std::optional<std::vector<std::string>>>;
  if (!api) co_return R{std::nullopt, ErrNotSetUp};
  api->log->Debug(
      "datasources.netbox.Client.GetRoles: Fetching all Salt roles from NetBox. "
      "Exploded: %v",
      exploded);
  Query q;
  q.emplace_back("name", "salt_roles");
  auto list = co_await PageList<SaltRole>(api, EndpointPath("cf"), std::move(q), "GetRoles");
  if (list.err) {
    LogRolesFailure(api, list.kind, list.err);
    co_return R{std::nullopt, list.err};
  }
  // A server that ignores the name filter would list every field: keep "salt_roles" only.
  std::vector<SaltRole> defs;
  // A definition that came without a name is kept, since nothing shows that it is another field.
  for (auto& d : list.items) {
    if (!d.Name || *d.Name == "salt_roles") defs.push_back(std::move(d));
  }
  // Definitions that name a choice set get its choices (NetBox 3.6 and later).
  std::vector<std::vector<std::string>> lists(defs.size());
  // `defs` and `lists` have their final size before the first task starts, because the tasks hold
  // pointers into both. Slot k belongs to definition k, so the order does not depend on which
  // choice set arrives first.
  std::vector<base::ErrTask> tasks;
  for (size_t k = 0; k < defs.size(); ++k) tasks.push_back(ChoicesOf(api, &defs[k], &lists[k]));
  auto err = co_await base::FanOut(std::move(tasks));
  if (err) co_return R{std::nullopt, err};
  auto flat = flattenRoles(lists);
  if (exploded) co_return R{explodeDedupeRoles(flat), nullptr};
  // Without `exploded`, a missing list is turned into an empty one, so the result holds a value
  // even when no role is defined. The exploded branch passes the optional on as it is.
  co_return R{dedupeSortRoles(flat.value_or(std::vector<std::string>{})), nullptr};
}

template <class T>
base::Task<Result<std::vector<CustomFieldItem>>> ByRole(ApiPtr api, std::string role,
                                                        FilterMap filters) {
  using K = Kind<T>;
  using R = Result<std::vector<CustomFieldItem>>;
  if (!api) co_return R{{}, ErrNotSetUp};
  if constexpr (K::kType == kTypeServer) {
    api->log->Debug(Msg(K::kByRole, "Fetching servers from NetBox with Salt role '%v'."),
                    base::EscapeForLog(role));
  } else {
    api->log->Debug(Msg(K::kByRole, "Fetching VMs from NetBox with Salt role '%v'."),
                    base::EscapeForLog(role));
  }
  // The role and the caller's filters go into the same query, the role first. NetBox does the
  // filtering; the items are not checked for the role again here.
  Query q;
  q.emplace_back("cf_salt_roles", role);
  for (auto& kv : FilterQuery(filters)) q.push_back(std::move(kv));
  auto list =
      co_await PageList<CustomFieldItem>(api, EndpointPath(K::kKey), std::move(q), K::kByRole);
  if (list.err) {
    LogSearchFailure(api, K::kByRole, list, role);
    co_return R{{}, list.err};
  }
  for (auto& it : list.items) it.Type = K::kType;
  co_return R{std::move(list.items), nullptr};
}

// The "salt_roles" list of an item, if it has one.
std::optional<std::vector<std::string>> ItemRoles(const CustomFieldItem& it) {
  // No value means that there is no list to read: no custom fields, no "salt_roles" among them, or
  // a value that is not an array, such as null. An empty array gives an empty list instead.
  // Elements that are not strings are skipped.
  if (!it.CustomFields) return std::nullopt;
  auto f = it.CustomFields->find("salt_roles");
  if (f == it.CustomFields->end() || !f->second.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& r : f->second) {
    if (r.is_string()) out.push_back(r.get<std::string>());
  }
  return out;
}

// Files a copy of the item under each role it carries, including roles that were not searched for:
// an item with web and db lands in out["web"] and out["db"] even if the search was for web.
void FileByRoles(std::map<std::string, std::vector<CustomFieldItem>>& out,
                 const CustomFieldItem& it) {
  if (auto roles = ItemRoles(it)) {
    for (const auto& r : *roles) out[r].push_back(it);
  }
}

// Splits role names into the groups sent in one request each: at most
// `roles_per_request` names and `role_bytes_per_request` bytes of encoded names per group
// (a longer name goes alone).
std::vector<std::vector<std::string>> RoleBatches(const std::vector<std::string>& roles,
                                                  const QueryLimits& limits) {
  // A configured limit of 0 counts as 1, so a group can take at least one name.
  const size_t per_request = std::max<size_t>(limits.roles_per_request, 1);
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> cur;
  size_t bytes = 0;
  for (const auto& r : roles) {
    // The length the name adds to the URL: its encoded form plus the parameter in front of it.
    // `sizeof` counts the closing zero byte, hence the -1, which leaves 15, so "web" costs 18
    // bytes.
    const size_t cost = base::UrlEncode(r).size() + sizeof("&cf_salt_roles=") - 1;
    // Closes the group before a name that would exceed a limit. With 40 bytes allowed, "web" (18)
    // and "db" (17) make 35 and stay together; "x" (16) would make 51 and opens a new group. The
    // test for an empty group lets an oversized name through alone and prevents empty groups.
    if (!cur.empty() &&
        (cur.size() >= per_request || bytes + cost > limits.role_bytes_per_request)) {
      out.push_back(std::move(cur));
      // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly
      // before the next group is gathered.
      cur.clear();
      bytes = 0;
    }
    cur.push_back(r);
    bytes += cost;
  }
  // The last group is still open when the loop ends. An empty role list leaves none, and the
  // result has no groups at all.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// One request (all pages) for objects carrying any of several roles: NetBox repeats the
// custom-field filter as "any of", as it does for every multi-value filter.
template <class T>
base::ErrTask RoleBatch(ApiPtr api, std::vector<std::string> roles, FilterMap filters,
                        std::shared_ptr<const CustomFieldKeep> keep,
                        std::vector<CustomFieldItem>* out) {
  using K = Kind<T>;
  // The debug line is written once per role although a single request is sent, so the log reads
  // the same as for separate role searches.
  Query q;
  for (const auto& role : roles) {
    if constexpr (K::kType == kTypeServer) {
      api->log->Debug(Msg(K::kByRole, "Fetching servers from NetBox with Salt role '%v'."),
                      base::EscapeForLog(role));
    } else {
      api->log->Debug(Msg(K::kByRole, "Fetching VMs from NetBox with Salt role '%v'."),
                      base::EscapeForLog(role));
    }
    q.emplace_back("cf_salt_roles", role);
  }
  for (auto& kv : FilterQuery(filters)) q.push_back(std::move(kv));
  auto list = co_await PageList<CustomFieldItem>(api, EndpointPath(K::kKey), std::move(q),
                                                 K::kByRole, false, std::move(keep));
  if (list.err) {
    // Joined for the log line only; LogSearchFailure escapes the whole text.
    std::string names;
    for (const auto& r : roles) names += (names.empty() ? "" : ",") + r;
    LogSearchFailure(api, K::kByRole, list, names);
    co_return list.err;
  }
  *out = std::move(list.items);
  co_return nullptr;
}

// Wraps ErrTooManyRoles, so callers can recognise the error with errs::Is and need not read its
// text. With `exploded` the number is followed by "or more", because SelectRoles stops counting as
// soon as the limit is passed.
errs::Error TooManyRoles(size_t n, size_t max, bool exploded) {
  return errs::Error::Wrap(
      ErrTooManyRoles,
      base::gofmt::Format("%v: %d%v, at most %d are searched", ErrTooManyRoles, n,
                          exploded ? " or more with their parent roles" : "", max));
}

// The items of every batch of a role search (`found[k]` for `batches[k]`), typed.
template <class T>
base::Task<errs::Error> FindByRoles(ApiPtr api, std::vector<std::string> roles, FilterMap filters,
                                    std::shared_ptr<const CustomFieldKeep> keep,
                                    std::vector<std::vector<std::string>>* batches,
                                    std::vector<std::vector<CustomFieldItem>>* found) {
  using K = Kind<T>;
  // ByRoles comes here without going through SelectRoles, so the limit is checked again. This
  // counts the list as given, repeated names included, and refuses it before a request is made.
  if (roles.size() > api->limits.max_roles) {
    co_return TooManyRoles(roles.size(), api->limits.max_roles, false);
  }
  *batches = RoleBatches(roles, api->limits);
  // Given its final size before the tasks take pointers to its elements. The index also ties each
  // answer to its batch, which BatchHits needs later.
  found->assign(batches->size(), {});
  std::vector<base::ErrTask> tasks;
  for (size_t k = 0; k < batches->size(); ++k) {
    tasks.push_back(RoleBatch<T>(api, (*batches)[k], filters, keep, &(*found)[k]));
  }
  auto err = co_await base::FanOut(std::move(tasks));
  // Done even when a batch failed, because ByRoles returns the items that did arrive together with
  // the error.
  for (auto& items : *found) {
    for (auto& it : items) it.Type = K::kType;
  }
  co_return err;
}

// How often an item goes under its roles for one batch: as many times as it carries roles
// of the batch, the same as one search per role, where it would come back once for each.
size_t BatchHits(const std::vector<std::string>& batch, const std::vector<std::string>& carried) {
  // As a set, a role that an item lists twice counts once. For the batch [db, web, mail] and an
  // item carrying [web, db, db, x] the result is 2.
  const std::set<std::string> have(carried.begin(), carried.end());
  size_t n = 0;
  for (const auto& r : batch) n += have.count(r);
  return n;
}

template <class T>
base::Task<Result<std::map<std::string, std::vector<CustomFieldItem>>>> ByRoles(
    ApiPtr api, std::vector<std::string> roles, FilterMap filters) {
  using Map = std::map<std::string, std::vector<CustomFieldItem>>;
  if (!api) co_return Result<Map>{{}, ErrNotSetUp};
  std::vector<std::vector<std::string>> batches;
  std::vector<std::vector<CustomFieldItem>> found;
  auto err =
      co_await FindByRoles<T>(api, std::move(roles), std::move(filters), nullptr, &batches, &found);
  Map out;
  // An item in one batch answer that carries web and db, both searched, has two hits and is filed
  // twice under each, just as two separate searches would have filed it. If web and db are in
  // different batches, it comes back in both answers with one hit each, so the totals do not
  // depend on how the roles were split.
  for (size_t k = 0; k < found.size(); ++k) {
    for (auto& it : found[k]) {
      auto carried = ItemRoles(it);
      if (!carried) continue;
      for (size_t n = BatchHits(batches[k], *carried); n > 0; --n) FileByRoles(out, it);
    }
  }
  // The map is returned with the error when a batch failed, and then covers just the batches that
  // succeeded.
  co_return Result<Map>{std::move(out), err};
}

// The role names a role-map query searches: de-duplicated and sorted, with their parent
// roles when `exploded`. Fails when there are more than the limit allows, before any
// explosion or request could grow with the request's size.
errs::Result<std::optional<std::vector<std::string>>> SelectRoles(std::vector<std::string> roles,
                                                                  bool exploded,
                                                                  const QueryLimits& limits) {
  // No value means "do not search by role": RoleMinionsKind then lists by the filters alone. It is
  // not the same as a search for zero roles.
  if (roles.empty()) return {std::nullopt, nullptr};
  for (const auto& r : roles) {
    // The length is measured in bytes and checked first, before the names are sorted, split or
    // sent anywhere.
    if (r.size() > limits.max_role_length) {
      return {std::nullopt,
              errs::Error::Wrap(
                  ErrTooManyRoles,
                  base::gofmt::Format("%v: a role name of %d bytes is longer "
                                      "than the %d allowed",
                                      ErrTooManyRoles, r.size(), limits.max_role_length))};
    }
  }
  // Repeated names are removed before counting, so they do not use up the limit.
  auto unique = dedupeSortRoles(std::move(roles));
  if (unique.size() > limits.max_roles) {
    return {std::nullopt, TooManyRoles(unique.size(), limits.max_roles, false)};
  }
  if (!exploded) return {std::move(unique), nullptr};
  // The set merges parents that several roles share and keeps the result sorted, as the plain list
  // is.
  std::set<std::string> all;
  for (const auto& r : unique) {
    for (auto& p : splitParentRoles(r)) {
      all.insert(std::move(p));
      // Checked after each insertion, so the set grows to at most one name past the limit before
      // the query is refused. With a limit of 100 the work stops at name 101, however many parents
      // remain.
      if (all.size() > limits.max_roles) {
        return {std::nullopt, TooManyRoles(all.size(), limits.max_roles, true)};
      }
    }
  }
  return {std::vector<std::string>(all.begin(), all.end()), nullptr};
}

template <class T>
base::Task<Result<std::vector<CustomFieldItem>>> WithCf(
    ApiPtr api, FilterMap filters, std::shared_ptr<const CustomFieldKeep> keep = nullptr) {
  using K = Kind<T>;
  using R = Result<std::vector<CustomFieldItem>>;
  if (!api) co_return R{{}, ErrNotSetUp};
  auto list = co_await PageList<CustomFieldItem>(api, EndpointPath(K::kKey), FilterQuery(filters),
                                                 K::kCf, false, std::move(keep));
  if (list.err) {
    // No role was searched, so the log message is the one without a role.
    LogSearchFailure(api, K::kCf, list, std::nullopt);
    co_return R{{}, list.err};
  }
  for (auto& it : list.items) it.Type = K::kType;
  // The count is read before the items are moved into the result. Finding no object is a success
  // and logs 0.
  api->log->Info(Msg(K::kCf, "Found %d object(s) with custom fields in NetBox."),
                 list.items.size());
  co_return R{std::move(list.items), nullptr};
}

// Files the item's name under each role it carries, `times` times.
void FileName(RoleMinions& out, const CustomFieldItem& it, const std::vector<std::string>& carried,
              size_t times) {
  // With roles web and db and `times` 2, an object h1 appears as [h1, h1] under both roles. An
  // object without a name is entered as an empty string.
  for (const auto& r : carried) {
    auto& names = out[r];
    for (size_t n = 0; n < times; ++n) names.push_back(it.Name.value_or(""));
  }
}

// One kind's half of GetRoleMinions: role -> names. Reads only the name and the roles of
// each object.
template <class T>
base::Task<errs::Error> RoleMinionsKind(ApiPtr api, std::optional<std::vector<std::string>> roles,
                                        FilterMap filters, RoleMinions* out) {
  constexpr bool kServers = Kind<T>::kType == kTypeServer;
  // Limits the custom fields kept to the one ItemRoles reads. If this query comes to need another
  // field, it has to be named here as well.
  auto keep = std::make_shared<const CustomFieldKeep>(CustomFieldKeep{"salt_roles"});
  errs::Error err;
  if (roles) {
    std::vector<std::vector<std::string>> batches;
    std::vector<std::vector<CustomFieldItem>> found;
    err =
        co_await FindByRoles<T>(api, std::move(*roles), std::move(filters), keep, &batches, &found);
    // `out` is filled only from a complete answer, so a failed batch leaves it untouched.
    if (!err) {
      for (size_t k = 0; k < found.size(); ++k) {
        for (const auto& it : found[k]) {
          auto carried = ItemRoles(it);
          if (carried) FileName(*out, it, *carried, BatchHits(batches[k], *carried));
        }
      }
    }
  } else {
    auto res = co_await WithCf<T>(api, std::move(filters), keep);
    err = res.err;
    if (!err) {
      for (const auto& it : res.value) {
        // There are no batches here: one listing brings the object, so its name goes once under
        // each role it carries.
        if (auto carried = ItemRoles(it)) FileName(*out, it, *carried, 1);
      }
    }
  }
  // Adds which half of the role map failed. A refused role count has not been logged before this
  // point, while a failed request has already left its own line.
  if (err) {
    if (kServers) {
      api->log->Err(
          "datasources.netbox.Client.GetRoleMinions: Received error when fetching "
          "servers from NetBox based on role list: %v",
          base::EscapeForLog(err.Message()));
    } else {
      api->log->Err(
          "datasources.netbox.Client.GetRoleMinions: Received error when fetching VMs "
          "from NetBox based on role list: %v",
          base::EscapeForLog(err.Message()));
    }
  }
  co_return err;
}

base::Task<Result<RoleMinions>> RoleMinionsOf(ApiPtr api, bool exploded,
                                              std::vector<std::string> roles, FilterMap filters,
                                              uint8_t bits) {
  using R = Result<RoleMinions>;
  if (!api) co_return R{{}, ErrNotSetUp};
  // Logged before the limits are applied, so a refused query can be found with its arguments.
  // Roles and filters come from the client and are escaped.
  api->log->Debug(
      "datasources.netbox.Client.GetRoleMinions: Fetching minions by role. Exploded: "
      "%v, roles: %v, filters: %v, object types: %d",
      exploded, EscapedList(roles), FiltersText(filters), bits);
  // Runs once for both kinds, before the tasks are made, so a query over the limit sends no
  // request. Each task then gets its own copy of the selection and the filters.
  auto [selected, serr] = SelectRoles(std::move(roles), exploded, api->limits);
  if (serr) {
    api->log->Err("datasources.netbox.Client.GetRoleMinions: Refusing the query: %v", serr);
    co_return R{{}, serr};
  }
  RoleMinions vms, servers;
  std::vector<base::ErrTask> tasks;
  // The two bits are independent: one, both or neither may be set. With neither, no request is
  // made and the map stays empty.
  if (bits & kSearchVms) tasks.push_back(RoleMinionsKind<VM>(api, selected, filters, &vms));
  if (bits & kSearchServers) {
    tasks.push_back(RoleMinionsKind<Server>(api, selected, filters, &servers));
  }
  // If one kind fails the other's names are dropped too: a map that silently lacked all VMs or all
  // devices could not be told from a complete one.
  if (auto err = co_await base::FanOut(std::move(tasks))) co_return R{{}, err};
  // A role carried by both kinds lists its VMs before its devices.
  RoleMinions out = std::move(vms);
  // Merges the devices into the VM map. With VMs {web: [v1]} and devices {db: [s2], web: [s1]} the
  // result is {db: [s2], web: [v1, s1]}. A role seen only on devices gets a new, empty entry
  // first, and its list is moved in whole.
  for (auto& [role, names] : servers) {
    auto& into = out[role];
    if (into.empty()) {
      into = std::move(names);
    } else {
      into.insert(into.end(), std::make_move_iterator(names.begin()),
                  std::make_move_iterator(names.end()));
    }
  }
  co_return R{std::move(out), nullptr};
}

// Taking the first name apart from the rest guarantees at least one name, so these queries always
// have something to ask for. The order is kept and repeats are not removed.
std::vector<std::string> NameList(std::string name, std::vector<std::string> more) {
  std::vector<std::string> names;
  names.reserve(more.size() + 1);
  names.push_back(std::move(name));
  for (auto& n : more) names.push_back(std::move(n));
  return names;
}

// Adapts Names to FanOut in the way FetchBatch does for FetchNames; `out` has to outlive the task.
template <class T>
base::ErrTask NamesInto(ApiPtr api, std::vector<CondensedItem>* out) {
  auto [items, err] = co_await Names<T>(api);
  *out = std::move(items);
  co_return err;
}

base::Task<Result<std::vector<CondensedItem>>> AllNames(ApiPtr api) {
  using R = Result<std::vector<CondensedItem>>;
  if (!api) co_return R{{}, ErrNotSetUp};
  std::vector<CondensedItem> servers, vms;
  std::vector<base::ErrTask> tasks;
  tasks.push_back(NamesInto<Server>(api, &servers));
  tasks.push_back(NamesInto<VM>(api, &vms));
  if (auto err = co_await base::FanOut(std::move(tasks))) co_return R{{}, err};
  // Appended only after both listings are in, so devices come before VMs whichever answered first.
  // Each item's Type still tells its kind.
  for (auto& v : vms) servers.push_back(std::move(v));
  co_return R{std::move(servers), nullptr};
}

// The key of a role-map query among those in flight: every argument, each text with its
// length so that no two argument lists give the same key.
std::string RoleMinionsKey(bool exploded, const std::vector<std::string>& roles,
                           const FilterMap& filters, uint8_t bits) {
  std::string key;
  key += exploded ? '1' : '0';
  // The bits go in as one raw byte, so the key is not meant for printing.
  key += static_cast<char>(bits);
  auto text = [&key](const std::string& s) {
    key += std::to_string(s.size());
    key += ':';
    key += s;
  };
  // The counts mark where one list ends and the next begins. Roles [web, a] without filters give
  // "r2;3:web1:af0;" after the first two bytes. The lengths separate [ab, c], "2:ab1:c", from [a,
  // bc], "1:a2:bc". The same roles in another order give another key: such queries do not share,
  // but neither gets a wrong answer.
  key += 'r' + std::to_string(roles.size()) + ';';
  for (const auto& r : roles) text(r);
  key += 'f' + std::to_string(filters.size()) + ';';
  for (const auto& [k, values] : filters) {
    text(k);
    key += std::to_string(values.size()) + ';';
    for (const auto& v : values) text(v);
  }
  return key;
}

base::Task<Result<TenantNames>> TenantOf(ApiPtr api, ItemPtr item) {
  // The item is held by shared pointer for the whole load, since LoadTenant writes to it through a
  // raw pointer.
  if (!api || !item) co_return Result<TenantNames>{{}, ErrNotSetUp};
  co_return co_await LoadTenant(api, item.get());
}

// Runs one query; a query that ran out of requests fails with the one limit error
// (instead of one error per refused request).
template <class T>
base::Task<Result<T>> Bounded(ApiPtr api, base::Task<Result<T>> inner) {
  Result<T> res = co_await std::move(inner);
  // Both conditions matter: a query that spent its last request and still succeeded keeps its
  // result. Only the error is replaced, and a value returned next to it stays.
  if (res.err && api && api->budget && api->budget->Exhausted()) {
    res.err = api->budget->LimitError();
  }
  co_return res;
}

}  // namespace

base::Task<Result<std::vector<CondensedItem>>> Client::GetNames() const {
  // The same api goes to the query and to Bounded, so that Bounded looks at the very budget the
  // query drew on. The methods below follow this pattern.
  auto api = QueryApi();
  return Bounded(api, AllNames(api));
}
base::Task<Result<std::vector<CondensedItem>>> Client::GetServerNames() const {
  auto api = QueryApi();
  return Bounded(api, Names<Server>(api));
}
base::Task<Result<std::vector<CondensedItem>>> Client::GetVmNames() const {
  auto api = QueryApi();
  return Bounded(api, Names<VM>(api));
}
base::Task<Result<std::vector<ServerPtr>>> Client::GetServers() const {
  auto api = QueryApi();
  return Bounded(api, All<Server>(api));
}
base::Task<Result<std::vector<VmPtr>>> Client::GetVms() const {
  auto api = QueryApi();
  return Bounded(api, All<VM>(api));
}
base::Task<Result<ServerPtr>> Client::GetServerByName(std::string name) const {
  auto api = QueryApi();
  return Bounded(api, ByName<Server>(api, std::move(name)));
}
base::Task<Result<VmPtr>> Client::GetVmByName(std::string name) const {
  auto api = QueryApi();
  return Bounded(api, ByName<VM>(api, std::move(name)));
}
base::Task<Result<ServerPtr>> Client::FindServerByName(QueryScope q, std::string name) const {
  // Works in the scope the caller passes in, not in a new one. Finding with this method and then
  // completing with CompleteServer in the same scope does the work of GetServerByName in two
  // steps, and the caller can use the roles in between.
  auto api = ScopeApi(q);
  return Bounded(api, FindByName<Server>(api, std::move(name)));
}
base::Task<Result<VmPtr>> Client::FindVmByName(QueryScope q, std::string name) const {
  auto api = ScopeApi(q);
  return Bounded(api, FindByName<VM>(api, std::move(name)));
}
base::Task<errs::Error> Client::CompleteServer(QueryScope q, ServerPtr server) const {
  // Bounded takes tasks that yield a Result, and this one yields a plain error, so CompleteFound
  // checks the budget itself.
  return CompleteFound<Server>(ScopeApi(q), std::move(server));
}
base::Task<errs::Error> Client::CompleteVm(QueryScope q, VmPtr vm) const {
  return CompleteFound<VM>(ScopeApi(q), std::move(vm));
}
base::Task<Result<TenantNames>> Client::GetTenant(QueryScope q, ItemPtr item) const {
  auto api = ScopeApi(q);
  return Bounded(api, TenantOf(api, std::move(item)));
}
base::Task<Result<std::vector<ServerPtr>>> Client::GetServerByNames(
    std::string name, std::vector<std::string> more) const {
  auto api = QueryApi();
  return Bounded(api, ByNames<Server>(api, NameList(std::move(name), std::move(more))));
}
base::Task<Result<std::vector<VmPtr>>> Client::GetVmByNames(std::string name,
                                                            std::vector<std::string> more) const {
  auto api = QueryApi();
  return Bounded(api, ByNames<VM>(api, NameList(std::move(name), std::move(more))));
}
base::Task<Result<std::vector<ItemPtr>>> Client::GetItemsGlob(std::string pattern, NameSink sink,
                                                              ItemDetail detail) const {
  auto api = QueryApi();
  return Bounded(api, ItemsMatching<base::Glob>(api, std::move(pattern), std::move(sink), detail));
}
base::Task<Result<std::vector<ItemPtr>>> Client::GetItemsRegex(std::string pattern, NameSink sink,
                                                               ItemDetail detail) const {
  auto api = QueryApi();
  return Bounded(api, ItemsMatching<base::Regex>(api, std::move(pattern), std::move(sink), detail));
}
base::Task<Result<std::optional<std::vector<std::string>>>> Client::GetRoles(bool exploded) const {
  auto api = QueryApi();
  if (!inflight_) return Bounded(api, Roles(api, exploded));
  // The flag is the only argument and therefore the whole key: plain and exploded lists differ and
  // must not be shared. Bounded sits inside the shared task, so the limit error is already in
  // place in the result that is shared.
  return Coalesce(inflight_, &InFlight::roles, exploded ? "1" : "0",
                  Bounded(api, Roles(api, exploded)));
}
base::Task<Result<RoleMinions>> Client::GetRoleMinions(bool exploded,
                                                       std::vector<std::string> roles,
                                                       FilterMap filters, uint8_t searchBit) const {
  auto api = QueryApi();
  if (!inflight_) {
    return Bounded(api,
                   RoleMinionsOf(api, exploded, std::move(roles), std::move(filters), searchBit));
  }
  // Has to be built before the next statement, which moves `roles` and `filters` into the query.
  // It uses the arguments as they were given, before duplicates are removed or parents added.
  std::string key = RoleMinionsKey(exploded, roles, filters, searchBit);
  return Coalesce(
      inflight_, &InFlight::role_minions, std::move(key),
      Bounded(api, RoleMinionsOf(api, exploded, std::move(roles), std::move(filters), searchBit)));
}
base::Task<Result<std::vector<CustomFieldItem>>> Client::GetServersByRole(std::string role,
                                                                          FilterMap filters) const {
  auto api = QueryApi();
  return Bounded(api, ByRole<Server>(api, std::move(role), std::move(filters)));
}
base::Task<Result<std::vector<CustomFieldItem>>> Client::GetVmsByRole(std::string role,
                                                                      FilterMap filters) const {
  auto api = QueryApi();
  return Bounded(api, ByRole<VM>(api, std::move(role), std::move(filters)));
}
base::Task<Result<std::map<std::string, std::vector<CustomFieldItem>>>> Client::GetServersByRoles(
    std::vector<std::string> roles, FilterMap filters) const {
  auto api = QueryApi();
  // The result is filed by role and may be partial next to an error, whereas GetServersByRole
  // returns a flat list and nothing but the error on failure.
  return Bounded(api, ByRoles<Server>(api, std::move(roles), std::move(filters)));
}
base::Task<Result<std::map<std::string, std::vector<CustomFieldItem>>>> Client::GetVmsByRoles(
    std::vector<std::string> roles, FilterMap filters) const {
  auto api = QueryApi();
  return Bounded(api, ByRoles<VM>(api, std::move(roles), std::move(filters)));
}
base::Task<Result<std::vector<CustomFieldItem>>> Client::GetServerCf(FilterMap filters) const {
  auto api = QueryApi();
  // No keep list is passed, in contrast to GetRoleMinions, which asks for the "salt_roles" field
  // alone.
  return Bounded(api, WithCf<Server>(api, std::move(filters)));
}
base::Task<Result<std::vector<CustomFieldItem>>> Client::GetVmCf(FilterMap filters) const {
  auto api = QueryApi();
  return Bounded(api, WithCf<VM>(api, std::move(filters)));
}

}  // namespace pillarwell::datasources::netbox
