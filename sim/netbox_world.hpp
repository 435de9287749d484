// The NetBox simulator's records: its options and every object of the world, rendered
// once at start and indexed by filter attribute. Built from the world's "netbox" object
// (netbox_world.cpp, netbox_world_hosts.cpp), filtered by netbox_filters.cpp and served by
// NetBoxSim (netbox_sim.cpp). Private to the simulator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net.hpp"
#include "util.hpp"

namespace pillarwell::sim::netbox {

// Stands for "http://<Host of the request><base path>" inside pre-rendered objects.
inline const std::string kBase = "__PWSIM_NETBOX_BASE__";

// Filter attribute -> the values an object offers to it ("null" for an unset reference).
using Attrs = std::map<std::string, std::vector<std::string>>;

enum class FKind { kString, kInt, kFk, kChoice, kBool };

struct FilterSpec {
  FKind kind = FKind::kString;
  std::string table;                 // kFk: referenced endpoint
  std::string key;                   // kFk: "slug", "id" or "name"
  std::vector<std::string> choices;  // kChoice
};

struct NbObj {
  int64_t id = 0;
  Json full;
  Json brief;
  std::string full_text;
  std::string brief_text;
  Attrs attrs;
  Json cf = Json::object();
  std::optional<IpNet> net;  // prefixes and addresses
  std::string key;           // slug or name used by world references
};

struct Table {
  std::string path;   // "dcim/devices"
  std::string model;  // "dcim.device"
  std::vector<NbObj> objs;
  std::unordered_map<int64_t, size_t> by_id;
  std::map<std::string, size_t> by_key;
  std::map<std::string, FilterSpec> filters;
  std::map<std::string, std::unordered_map<std::string, std::vector<size_t>>> index;
  int64_t next_id = 1;
  bool search_ipnet = false;  // prefixes / ip-addresses
};

struct CfDef {
  int64_t id = 0;
  std::string name, type, label, description, group_name, filter_logic = "loose";
  std::vector<std::string> object_types;
  std::vector<std::pair<std::string, std::string>> choices;
  Json default_value = nullptr;
  int weight = 100;
  bool required = false;
  int64_t choice_set_id = 0;
};

// What the world's "version" changes in the API's shapes.
struct Profile {
  int major = 4, minor = 1;
  bool AtLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
  bool display_name() const { return !AtLeast(3, 0); }
  bool choice_set() const { return AtLeast(3, 6); }
  bool object_types() const { return AtLeast(4, 0); }
  bool role_key() const { return AtLeast(3, 6); }
  bool device_role_key() const { return !AtLeast(4, 0); }
  bool prefix_scope() const { return AtLeast(4, 2); }
  bool decimals() const { return AtLeast(3, 0); }
  bool brief_description() const { return AtLeast(4, 0); }
  bool display_url() const { return AtLeast(4, 1); }
};

struct World {
  Profile prof;
  std::string version = "4.1.11";
  std::vector<std::string> tokens;
  std::string base_path;
  // The world's link bases; the server keeps the current ones (they can be changed).
  std::string link_base;
  std::string next_link_base;
  int page_size = 50;
  int max_page_size = 1000;
  bool prefer_ipv4 = false;
  bool login_required = true;
  std::string created;
  std::map<std::string, Table> tables;
  std::vector<CfDef> cfs;
};

// Reads the world's "netbox" object into `out`: the options, then every object. False with
// *err (the path of the first bad value) when the world is invalid.
bool BuildWorld(const Json& netbox, World* out, std::string* err);

// Renders the objects of `t` to text and indexes their filter attributes (done last, once
// every counter of the table is final).
void IndexTable(Table& t);

}  // namespace pillarwell::sim::netbox
