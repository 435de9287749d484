// The joined inventory record: reading its JSON form back, and the roster entry built from
// it (the path of the "inventory" and "roster" commands after the lookups).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "datasources/minion.hpp"

namespace pillarwell::datasources {
namespace {

nlohmann::json Doc(const std::string& text) { return nlohmann::json::parse(text); }

std::string Record(const std::string& netbox, bool is_virtual = false) {
  return R"({"ID":"web1","vault":{"mid":"web1","root_password":"pw"},"licensing":null,)"
         R"("is_virtual":)" +
         std::string(is_virtual ? "true" : "false") + R"(,"netbox":)" + netbox + "}";
}

// A failed read returns the first failure and leaves every member as it was.
TEST(Inventory, FailedReadsLeaveTheRecordUnchanged) {
  const std::string bad[] = {
      R"([1])",
      R"({"vault":{},"is_virtual":false,"netbox":{"id":1}})",  // no ID
      R"({"ID":"a","is_virtual":false,"netbox":{"id":1}})",    // no vault
      R"({"ID":"a","vault":{},"netbox":{"id":1}})",            // no is_virtual
      R"({"ID":"a","vault":{},"is_virtual":false})",           // no netbox
      R"({"ID":"a","vault":{"mid":1},"is_virtual":false,"netbox":{"id":1}})",
      R"({"ID":"a","vault":{},"is_virtual":true,"netbox":{"id":"1"}})",
      R"({"ID":"a","vault":{},"is_virtual":false,"netbox":{"id":1},"licensing":{"mid":[2]}})",
  };
  for (const auto& text : bad) {
    Minion m;
    m.ID = "kept";
    auto vm = std::make_shared<netbox::VM>();
    m.NetBox = vm;
    m.Vault = std::make_shared<vault::Minion>();
    m.IsVirtual = true;
    const std::string before = ToJson(m);
    ASSERT_TRUE(UnmarshalJSON(Doc(text), m)) << text;
    EXPECT_EQ(ToJson(m), before) << text;
    EXPECT_EQ(m.NetBox.get(), vm.get()) << text;
  }
}

// What a read gives renders to a text that reads back to the same rendering.
TEST(Inventory, RenderingsReadBackToTheSameRendering) {
  const std::string docs[] = {
      Record(R"({"id":1,"name":"web1","position":-0.0,"tags":["a"],"custom_fields":{"x":[-0.0]}})"),
      Record(R"({"id":2,"vcpus":2.5,"memory":0,"primary_ip4":{"id":3,"family":4,)"
             R"("address":"192.0.2.5/24"}})",
             true),
  };
  for (const auto& text : docs) {
    Minion m;
    ASSERT_FALSE(UnmarshalJSON(Doc(text), m)) << text;
    const std::string first = ToJson(m);
    Minion again;
    ASSERT_FALSE(UnmarshalJSON(Doc(first), again)) << first;
    EXPECT_EQ(ToJson(again), first);
  }
}

// "os_ssh_port" is a port only as a whole number from 1 to 65535, however it is written;
// huge numbers are ignored like any other wrong value (converting them was undefined).
TEST(Roster, SshPortFromCustomFields) {
  struct Case {
    const char* port;
    std::optional<uint16_t> want;
  } cases[] = {
      {"2222", 2222},  {"2222.0", 2222}, {"\"2222\"", 2222}, {"65535", 65535},
      {"22.5", {}},    {"0", {}},        {"65536", {}},      {"-22", {}},
      {"1e300", {}},   {"-1e300", {}},   {"1e19", {}},       {"18446744073709551615", {}},
      {"\"22x\"", {}}, {"true", {}},
  };
  for (const auto& c : cases) {
    Minion m;
    ASSERT_FALSE(UnmarshalJSON(
        Doc(Record(std::string(R"({"id":1,"name":"web1","custom_fields":{"os_ssh_port":)") +
                   c.port + "}}")),
        m))
        << c.port;
    auto [entry, err] = m.Roster({});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Port, c.want) << c.port;
    EXPECT_EQ(entry->Host, "web1");
    EXPECT_EQ(entry->Password, "pw");
  }
}

}  // namespace
}  // namespace pillarwell::datasources
