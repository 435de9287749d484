// Loading configuration files: parser choice, the four syntaxes, the XML special forms and
// the merge over the built-in defaults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conf/codec.hpp"
#include "conf/config.hpp"
#include "errs/error.hpp"
#include "test_util.hpp"

namespace pillarwell::conf {
namespace {

using testing::kMinimalXml;
using testing::MustLoad;
using testing::TempDir;

// The TOML counterpart of kMinimalXml for the parser choice test, which expects the same NetBox
// address from both. It is neither valid JSON nor XML, so it also serves as the wrong contents for
// a file named .json.
constexpr char kMinimalToml[] = R"(
[Data.NetBox]
BaseURL = "https://netbox.example.net"
Token = "0123456789abcdef0123456789abcdef01234567"
[Data.Licenses]
BaseURL = "https://licenses.example.net"
Token = "89abcdef0123456789abcdef0123456789abcdef"
[Data.Vault]
MountPoint = "salt"
DomainSuffix = "example.net"
FallbackRealm = "default"
[Data.Vault.AppRole]
RoleID = "00000000-0000-4000-8000-000000000001"
SecretID = "00000000-0000-4000-8000-000000000002"
[Daemon.UDS]
Enable = true
)";

// An XML document with `inner` inside <config>.
std::string Xml(const std::string& inner) { return "<config>" + inner + "</config>"; }

// For tests that only care about the failure: the configuration half of the result is dropped. The
// name becomes a list of one, so no other parser is tried after it.
errs::Error LoadErr(std::string_view text, std::string parser) {
  return NewConfFromBytes(text, {std::move(parser)}).err;
}

// The extension is compared without regard to case, and only the last one of the last path element
// counts. "a.xml.bak" is therefore TOML, and the ".xml" in the directory name conf.xml.d has no
// effect. Unknown or missing extensions mean TOML. "/etc/.xml" counts as XML, unlike
// std::filesystem, which sees no extension in a name that only starts with a dot.
TEST(ParserForPath, UsesTheExtensionOfTheLastPathElement) {
  const struct {
    const char* path;
    const char* parser;
  } cases[] = {
      {"/etc/salt/pillarwell.xml", "xml"},
      {"pillarwell.XML", "xml"},
      {"a.json", "json"},
      {"a.yml", "yaml"},
      {"a.Yaml", "yaml"},
      {"a.toml", "toml"},
      {"a.ini", "toml"},
      {"a.conf", "toml"},
      {"a.cfg", "toml"},
      {"pillarwell", "toml"},
      {"/etc/conf.xml.d/pillarwell", "toml"},
      {"a.xml.bak", "toml"},
      {"/etc/.xml", "xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParserForPath(c.path), c.parser) << c.path;
}

// Writes real files and loads them without naming a parser, so the extension rule is tested
// through NewConf and not just through ParserForPath.
TEST(NewConf, ChoosesTheParserFromTheFileName) {
  TempDir dir;
  const struct {
    const char* name;
    const char* contents;
    bool loads;
  } cases[] = {
      {"pillarwell.conf", kMinimalToml, true},
      {"pillarwell.cfg", kMinimalToml, true},
      {"pillarwell", kMinimalToml, true},
      {"pillar.xml.d/pillarwell", kMinimalToml, true},
      {"pillarwell.XML", kMinimalXml, true},
      {"pillarwell.xml", kMinimalXml, true},
      // Contents in another syntax than the name says are unreadable.
      {"other.conf", kMinimalXml, false},
      {"other.json", kMinimalToml, false},
  };
  for (const auto& c : cases) {
    // Write's result is the path to load; the empty list makes the file name decide.
    auto [conf, err] = NewConf(dir.Write(c.name, c.contents), {});
    if (c.loads) {
      // conf is dereferenced next, so a failed load has to end the test here.
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(conf->Data->NetBox->BaseURL, "https://netbox.example.net") << c.name;
    } else {
      // There is no second attempt with another syntax: XML text in other.conf is read as TOML,
      // fails, and the load ends with this error.
      EXPECT_EQ(err, errs::ErrUnknownParser) << c.name;
    }
  }
}

// Covers what NewConf adds to parsing: the stored path, the logger and the errors of the file
// system.
TEST(NewConf, RecordsTheCanonicalPathAndReportsFileErrors) {
  TempDir dir;
  dir.Write("sub/pillarwell.xml", kMinimalXml);
  // The doubled slash and the "." element must both vanish, so "//sub/./pillarwell.xml" is
  // recorded as "/sub/pillarwell.xml" below the directory.
  auto [conf, err] = NewConf(dir.path() + "//sub/./pillarwell.xml", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conf->confPath, dir.path() + "/sub/pillarwell.xml");
  ASSERT_NE(conf->log, nullptr);

  // A file that can't be read gives no configuration and an error other than ErrUnknownParser, so
  // callers can tell a missing file from bad contents. The message must name the file.
  auto [missing, missing_err] = NewConf(dir.path() + "/absent.xml", {});
  EXPECT_EQ(missing, nullptr);
  ASSERT_TRUE(missing_err);
  EXPECT_NE(missing_err, errs::ErrUnknownParser);
  EXPECT_NE(missing_err.Message().find("absent.xml"), std::string::npos) << missing_err.Message();
}

// Parsers are tried from left to right and the first one that succeeds ends the search. With xml,
// JSON the first fails on this text and the second matches in spite of its capitals; the unknown
// name bogus is passed over, and gives an error only when nothing after it succeeds.
TEST(NewConfFromBytes, TriesTheParserNamesInOrder) {
  const std::string json = R"({"daemon": {"uds": {"enable": true}}})";
  const struct {
    std::vector<std::string> parsers;
    // nullptr stands for "no error".
    errs::Error err;
    // The daemon section is the only one in the text, so whether Listeners exists shows which
    // parser understood the keys. In the last row YAML succeeds before JSON is reached, and its
    // keys don't match "daemon", so no listeners are set.
    bool socket_enabled;
  } cases[] = {
      {{"xml", "JSON"}, nullptr, true},
      {{"bogus", "toml", "json"}, nullptr, true},
      {{"bogus"}, errs::ErrUnknownParser, false},
      {{}, errs::ErrUnknownParser, false},  // none given means TOML
      // A JSON object is also a YAML mapping, but JSON keys are not YAML keys: it loads, and
      // the unknown keys are ignored.
      {{"toml", "yaml", "json"}, nullptr, false},
  };
  for (const auto& c : cases) {
    // The leading :: selects GoogleTest's namespace; a plain testing:: in this namespace is the
    // project's own, where MustLoad lives.
    const std::string name = ::testing::PrintToString(c.parsers);
    auto [conf, err] = NewConfFromBytes(json, c.parsers);
    EXPECT_EQ(err, c.err) << name;
    // After an expected failure there is no configuration to look at.
    if (err) continue;
    EXPECT_EQ(conf->Listeners != nullptr, c.socket_enabled) << name;
    if (c.socket_enabled) {
      EXPECT_EQ(conf->Listeners->Socket->Enable, true) << name;
    }
  }
}

// Syntax errors, wrong types, numbers out of range and excessive nesting all end in the same error
// value. A port of 65536 or -1 is refused, not wrapped into 16 bits; 8080.5 isn't rounded, and the
// text "0.5" isn't taken as a number. An empty YAML document is an error too, not a configuration
// made of defaults.
TEST(NewConfFromBytes, UnreadableContentsGiveErrUnknownParser) {
  const struct {
    const char* parser;
    // A std::string, since the deeply nested inputs are put together at run time.
    std::string text;
  } cases[] = {
      {"xml", "<pillarwell><data/></pillarwell>"},  // wrong root element
      {"xml", "<config><data></config>"},
      {"xml", Xml(R"(<daemon><uds enable="yes"/></daemon>)")},  // not an XML boolean
      {"xml", Xml(R"(<daemon><http port="65536"/></daemon>)")},
      {"xml", Xml(R"(<daemon><http port="-1"/></daemon>)")},
      {"xml", Xml("<roster><defaults><opts></opts></defaults></roster>")},  // empty opts
      {"xml", Xml("<roster><defaults><opts>[1, 2]</opts></defaults></roster>")},
      {"xml", Xml("<roster><defaults><opts>{\"a\": </opts></defaults></roster>")},
      {"xml", Xml("<roster><defaults><opts>" + std::string(100, '[') + std::string(100, ']') +
                  "</opts></defaults></roster>")},
      {"toml", "[Daemon.HTTP]\nPort = \"8080\"\n"},
      {"toml", "[Daemon.HTTP]\nPort = -1\n"},
      {"toml", "Data = 3\n"},
      {"toml", "[Daemon\n"},
      {"json", R"({"daemon": {"http": {"port": 8080.5}}})"},
      {"json", R"({"data": {"vault": {"approle": {"renew_period": "0.5"}}}})"},
      {"json", R"({"roster": {"defaults": {"ssh_options": "a=b"}}})"},
      {"json", std::string(10000, '[') + std::string(10000, ']')},
      {"json", "{\"daemon\": {}} trailing"},
      {"yaml", "Daemon:\n  HTTP:\n    basehttp:\n      basenet:\n        Port: x\n"},
      {"yaml", "Daemon: [1, 2]\n"},
      {"yaml", "Daemon: {\n"},
      {"yaml", ""},
      // Nesting beyond the parsers' limits, and free-form values deeper than ours.
      {"yaml", std::string(50000, '[') + std::string(50000, ']')},
      {"toml", "a = " + std::string(50000, '[') + std::string(50000, ']')},
      {"yaml", "Roster Configuration:\n  Defaults:\n    Minion Configuration Options:\n      k: " +
                   std::string(100, '[') + std::string(100, ']') + "\n"},
  };
  for (const auto& c : cases) {
    // The input is part of the message because many rows share a parser name.
    EXPECT_EQ(LoadErr(c.text, c.parser), errs::ErrUnknownParser) << c.parser << ": " << c.text;
  }
}

// A small document that grows on expansion: l0 holds ten scalars, l1 refers to it ten times and so
// stands for 100, and l8 stands for 10^8 copies of l0. The loader has to refuse it instead of
// walking all of that.
TEST(NewConfFromBytes, YamlAliasesCannotMultiplyWork) {
  // Each level refers ten times to the one below: 10^8 values if expanded.
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Built from the bottom up, because YAML needs an anchor to be defined before an alias refers to
  // it.
  for (int i = 1; i <= 8; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // For i = 1 the finished line is "l1: &l1 [*l0, *l0, ...]" with ten aliases; the separator is
    // left out before the first.
    for (int j = 0; j < 10; ++j) yaml += (j ? ", " : "") + prev;
    yaml += "]\n";
  }
  // The top-level keys l0 to l8 are unknown to the configuration. Only this use, inside the
  // free-form minion options, asks for the aliased value itself.
  yaml += "Roster Configuration:\n  Defaults:\n    Minion Configuration Options:\n      k: *l8\n";
  EXPECT_EQ(LoadErr(yaml, "yaml"), errs::ErrUnknownParser);
}

// Unknown attributes, elements and keys are placed at the root, in the daemon section and in the
// socket settings, so ignoring them is checked at several depths. Even the types of unknown values
// don't matter: Mode is text in one row and a number in another.
TEST(NewConfFromBytes, IgnoresUnknownKeysInEverySyntax) {
  const struct {
    const char* parser;
    const char* text;
  } cases[] = {
      {"xml", R"(<config extra="1"><bogus><x/></bogus><daemon color="red">
                   <uds enable="true" mode="0600"><tune/></uds></daemon></config>)"},
      {"toml", "Bogus = 1\n[Daemon]\nExtra = [1]\n[Daemon.UDS]\nEnable = true\nMode = \"0600\"\n"},
      {"json",
       R"({"bogus": {"x": 1}, "daemon": {"extra": [], "uds": {"enable": true, "mode": 1}}})"},
      {"yaml",
       "Bogus: {x: 1}\nDaemon:\n  Extra: [1]\n  UNIX Domain Socket/IPC:\n    Mode: x\n"
       "    basesocket:\n      Other: 1\n      baseserver:\n        Enabled?: true\n"},
  };
  // The same single setting without the extras, read as JSON. Each row must give exactly this
  // canonical text, so an unknown key may neither change a known setting nor cause an error.
  const std::string expected =
      CanonicalJson(*MustLoad(R"({"daemon": {"uds": {"enable": true}}})", "json"));
  for (const auto& c : cases) {
    auto conf = MustLoad(c.text, c.parser);
    ASSERT_NE(conf, nullptr) << c.parser;
    EXPECT_TRUE(CanonicalJson(*conf) == expected) << c.parser;
  }
}

// What a minimal file leaves out is filled in from the built-in defaults, and the result must be
// complete enough for CheckLocal.
TEST(Merge, TheSmallestXmlFilePassesTheCheck) {
  auto conf = MustLoad(kMinimalXml, "xml");
  ASSERT_NE(conf, nullptr);
  // Kept in a variable so that the message can be printed if the check fails.
  const auto err = conf->CheckLocal();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(conf->Listeners->Socket->Path, "/run/pillarwell/server.sock");
  EXPECT_EQ(conf->Listeners->HTTP->Enable, false);
  EXPECT_EQ(conf->Data->Vault->BaseURL, "https://127.0.0.1:8200/");
  EXPECT_EQ(conf->Data->Vault->AppRole->Mount, "approle");
  EXPECT_EQ(conf->Data->Vault->AppRole->RenewPeriod, 0.25);
  EXPECT_EQ(conf->Roster->Defaults->User, "root");
}

// For these listener attributes in XML, an empty string or a zero port counts as not given:
// path="" still gives the default socket path, and port="0" on gRPC still gives 8443. Compare the
// next test, where JSON values of the same kind replace the defaults.
TEST(Merge, ValuesGivenAsEmptyOrZeroKeepTheirDefaults) {
  auto conf = MustLoad(Xml(R"(<daemon><uds enable="true" path=""/>
      <grpc port="0" addr=""/><tls enable="false"/></daemon>)"),
                       "xml");
  ASSERT_NE(conf, nullptr);
  const auto& l = *conf->Listeners;
  EXPECT_EQ(l.Socket->Path, "/run/pillarwell/server.sock");
  EXPECT_EQ(l.GRPC->Port, 8443);
  EXPECT_EQ(l.GRPC->Addr, "127.0.0.1");
  EXPECT_EQ(l.GRPC->DoClientAuth, "full");
  // The file only mentions enable="false" for this listener; its port must still come from the
  // defaults.
  EXPECT_EQ(l.TlsSocket->Port, 9999);
  EXPECT_EQ(l.HTTP->Port, 0) << "the HTTP listener has no default port";
  EXPECT_EQ(l.HTTP->CertKeys, std::vector<std::string>{"/etc/pki/tls/key.pem"});
  // Unset, which is not the same as false: the field stays empty when neither the file nor the
  // defaults give it a value.
  EXPECT_EQ(l.HTTP->HTTPS, std::nullopt);
}

// In JSON a key that is present wins whatever its value. The roster defaults go from tty true to
// false, user "root" to "" and port 22 to 0, none of which may be mistaken for a missing key.
TEST(Merge, ExplicitFalseAndEmptyTextSurvive) {
  auto conf = MustLoad(R"({"daemon": {"http": {"enable": false, "tls_client": ""}},
                           "roster": {"defaults": {"tty": false, "user": "", "port": 0}}})",
                       "json");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->Listeners->HTTP->DoClientAuth, "");
  EXPECT_EQ(conf->Listeners->HTTP->Enable, false);
  const auto& d = *conf->Roster->Defaults;
  EXPECT_EQ(d.DoTTY, false);
  EXPECT_EQ(d.User, "");
  EXPECT_EQ(d.Port, 0);
}

// Objects and lists merge differently. Inside an object each key is handled on its own, while a
// list from the file takes the place of the default list as a whole.
TEST(Merge, RosterDefaultsMergeKeyByKeyAndListsAreReplaced) {
  const auto base = DefaultConf();
  auto only_port = MustLoad(Xml(R"(<roster><defaults port="2200"/></roster>)"), "xml");
  ASSERT_NE(only_port, nullptr);
  const auto& d = *only_port->Roster->Defaults;
  EXPECT_EQ(d.Port, 2200);
  EXPECT_EQ(d.User, "root");
  EXPECT_EQ(d.DoTTY, true);
  EXPECT_EQ(d.DoSudo, false);
  EXPECT_EQ(d.PrivateKey, "/opt/saltstack/salt/.ssh/id_ed25519");
  // Compared with a fresh DefaultConf, so the test needn't repeat the default SSH options.
  EXPECT_EQ(d.SshOptions, base.Roster->Defaults->SshOptions);

  auto one_option = MustLoad("[Roster.Defaults]\nSSHOpts = [\"Compression=yes\"]\n", "toml");
  ASSERT_NE(one_option, nullptr);
  const auto& opts = *one_option->Roster->Defaults->SshOptions;
  // One entry, not the defaults plus one: the file's list isn't appended. The size is asserted
  // because opts[0] is read next.
  ASSERT_EQ(opts.size(), 1u);
  EXPECT_EQ(opts[0].OptionName, "Compression");
  // Replacing the list leaves its sibling keys alone.
  EXPECT_EQ(one_option->Roster->Defaults->Port, 22);
}

TEST(Merge, AbsentSectionsOfTheFileRemoveTheDefaults) {
  // A null in the file is the same as leaving the key out: "roster" is omitted when absent,
  // so the built-in roster stays; "daemon" and "vault" are always written, so their absence
  // removes the default listeners and Vault settings.
  auto conf = MustLoad(R"({"roster": null, "data": {"netbox": {"token": "x"}}})", "json");
  ASSERT_NE(conf, nullptr);
  EXPECT_TRUE(conf->Roster.has_value());
  // The document has no daemon key, so not even the default listeners remain. Code that reads a
  // loaded configuration has to expect a null pointer here.
  EXPECT_EQ(conf->Listeners, nullptr);
  ASSERT_NE(conf->Data, nullptr);
  // Although the data section is present, its vault key isn't, so the same rule applies one level
  // down.
  EXPECT_EQ(conf->Data->Vault, nullptr);
  EXPECT_EQ(conf->Data->Licenses, nullptr);
  EXPECT_EQ(conf->Data->NetBox->Token, "x");

  // The approle record of the file replaces the renewal ratio (absent), keeps the mount.
  auto approle = MustLoad(R"({"data": {"vault": {"approle": {"role_id": "r"}}}})", "json");
  // Here the file does have a vault section with an approle record. The mount falls back to its
  // default, but a renewal ratio that isn't given becomes unset instead of the built-in one.
  ASSERT_NE(approle, nullptr);
  EXPECT_EQ(approle->Data->Vault->AppRole->Mount, "approle");
  EXPECT_EQ(approle->Data->Vault->AppRole->RenewPeriod, std::nullopt);
}

// Calls MergeJson directly on a prepared configuration, so the merge rules are seen without the
// parsers. It changes its first argument in place.
TEST(MergeJson, MapsMergeEntryByEntryAndNullClearsValuesHeldAsOptional) {
  Config c = DefaultConf();
  // Of these two keys the patch changes b, leaves a out and adds c, which must give a=1, b=2, c=3.
  c.Roster->Defaults->MinionOptions = datasources::RosterMinionCfgOpts{{"a", 1}, {"b", 1}};
  c.Roster->Minions["m1"].User = "u1";
  c.Roster->Minions["m2"].User = "u2";
  // The patch covers the cases at once: a map to extend, a null, a plain value, an existing minion
  // and a new one with no settings.
  const auto patch = nlohmann::json::parse(R"({"roster": {
      "defaults": {"minion_opts": {"b": 2, "c": 3}, "passwd": null, "timeout": 9},
      "minions": {"m2": {"port": 2222}, "m3": {}}}})");
  // The returned error is false on success.
  ASSERT_FALSE(MergeJson(c, patch));
  const auto& d = *c.Roster->Defaults;
  EXPECT_EQ(nlohmann::json(*d.MinionOptions), nlohmann::json({{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(d.Timeout, 9u);
  // A null in the patch empties the optional field; it is not skipped as if the key were missing.
  EXPECT_EQ(d.Password, std::nullopt);
  // m1 is untouched, m2 replaced and m3 added by an empty object. The count comes before the
  // lookups below because operator[] on a map inserts a missing name and would hide a lost entry.
  EXPECT_EQ(c.Roster->Minions.size(), 3u);
  EXPECT_EQ(c.Roster->Minions["m1"].User, "u1");
  // An entry of the map is replaced as a whole.
  EXPECT_EQ(c.Roster->Minions["m2"].User, std::nullopt);
  EXPECT_EQ(c.Roster->Minions["m2"].Port, 2222);
}

// XML booleans accept 1, t, true, T, True, TRUE and their counterparts for false, with surrounding
// blanks ignored. Other words such as "yes" make the whole file unreadable, as the table of
// unreadable contents shows.
TEST(XmlForms, BooleanSpellings) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {
      {"true", true}, {"1", true},      {"t", true},      {"T", true},  {"TRUE", true},
      {"True", true}, {" true ", true}, {"false", false}, {"0", false}, {"f", false},
      {"F", false},   {"FALSE", false}, {"False", false},
  };
  for (const auto& c : cases) {
    auto conf =
        MustLoad(Xml(std::string(R"(<daemon><uds enable=")") + c.text + "\"/></daemon>"), "xml");
    ASSERT_NE(conf, nullptr) << c.text;
    // Enable is compared with the value itself, so a spelling that was silently dropped and left
    // the field unset would fail for false as well.
    EXPECT_EQ(conf->Listeners->Socket->Enable, c.value) << c.text;
  }
}

// The entries sit two levels deep: an outer pwspec wraps inner ones that carry the secretKey. An
// entry directly under roleSecrets yields nothing. When several outer elements have entries, the
// last one replaces the earlier ones completely, so a is gone and only b remains; the empty
// element after it doesn't clear the result.
TEST(XmlForms, RoleSecrets) {
  const struct {
    const char* name;
    const char* xml;
    // Holds the text as written, for example "db:l20,s", since PwSpecRaw is the unparsed form.
    pwgen::PwSpec want;
  } cases[] = {
      {"nested entries",
       R"(<pwspec><pwspec secretKey="a">web</pwspec>
                             <pwspec secretKey="b">db:l20,s</pwspec></pwspec>)",
       {{"a", "web"}, {"b", "db:l20,s"}}},
      {"same key twice: the later wins",
       R"(<pwspec><pwspec secretKey="a">one</pwspec><pwspec secretKey="a">two</pwspec></pwspec>)",
       {{"a", "two"}}},
      {"single level form yields nothing",
       R"(<pwspec secretKey="a">one</pwspec><pwspec secretKey="b">two</pwspec>)",
       {}},
      {"entries without a key are skipped",
       R"(<pwspec><pwspec>x</pwspec><pwspec secretKey="">y</pwspec><pwspec secretKey="k">z</pwspec></pwspec>)",
       {{"k", "z"}}},
      {"last outer element with entries wins",
       R"(<pwspec><pwspec secretKey="a">1</pwspec></pwspec>
          <pwspec><pwspec secretKey="b">2</pwspec></pwspec><pwspec/>)",
       {{"b", "2"}}},
  };
  for (const auto& c : cases) {
    // Each row supplies only the inside of roleSecrets; the enclosing elements are the same for
    // all.
    auto conf = MustLoad(
        Xml(std::string("<data><vault><roleSecrets>") + c.xml + "</roleSecrets></vault></data>"),
        "xml");
    ASSERT_NE(conf, nullptr) << c.name;
    EXPECT_EQ(conf->Data->Vault->PwSpecRaw, c.want) << c.name;
  }
}

// The nested XML elements become a map from minion role to shared role to list of keys.
TEST(XmlForms, SharedSecrets) {
  auto conf = MustLoad(Xml(R"(<data><vault><sharedSecrets><minionRoles>
      <minionRole role="app"><sharedRoles>
        <sharedRole role="db"><sharedKey>password</sharedKey><sharedKey>user</sharedKey></sharedRole>
        <sharedRole role="cache"><sharedKey>token</sharedKey></sharedRole>
      </sharedRoles></minionRole>
      <minionRole role="web"/>
    </minionRoles></sharedSecrets></vault></data>)"),
                       "xml");
  ASSERT_NE(conf, nullptr);
  // Keys keep their order from the document. A minionRole without any sharedRoles still gets an
  // entry, with an empty map, so web is present and not dropped.
  const datasources::vault::SharedSecrets want = {
      {"app", {{"db", {"password", "user"}}, {"cache", {"token"}}}},
      {"web", {}},
  };
  EXPECT_EQ(conf->Data->Vault->SharedSecrets, want);

  // An empty minionRoles element is valid and simply gives an empty map.
  auto none = MustLoad(
      Xml("<data><vault><sharedSecrets><minionRoles/></sharedSecrets></vault></data>"), "xml");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->Data->Vault->SharedSecrets.empty());
}

// Runs a full minion entry next to ones that must be passed over, and covers the XML forms of
// lists, options and embedded JSON.
TEST(XmlForms, RosterOverridesAndOptions) {
  auto conf = MustLoad(Xml(R"(<roster>
      <defaults><opts>{"a": {"b": [1, "x", null]}}</opts></defaults>
      <minions>
        <minion name="m1" sshHost="10.0.0.1" port="2222" sudo="t">
          <opts>{"k": true}</opts>
          <scriptArgs><arg>-v</arg><arg></arg></scriptArgs>
          <sshOptions><option>A=b=c</option><option>Plain</option></sshOptions>
          <unset><key>passwd</key><key>ssh_options</key></unset>
        </minion>
        <minion port="1"/>
        <minion name="" port="2"/>
        <other name="m2"/>
      </minions></roster>)"),
                       "xml");
  ASSERT_NE(conf, nullptr);
  const auto& r = *conf->Roster;
  // The text of opts is parsed as JSON, and nested values survive with their types, the null
  // included. The stored type is converted to nlohmann::json so that both sides can be compared.
  EXPECT_EQ(nlohmann::json(*r.Defaults->MinionOptions),
            nlohmann::json::parse(R"({"a": {"b": [1, "x", null]}})"));
  // Only m1 counts: a minion without a name, one with an empty name and an element called other
  // are skipped without an error.
  ASSERT_EQ(r.Minions.size(), 1u);
  const auto& m = r.Minions.at("m1");
  EXPECT_EQ(m.Host, "10.0.0.1");
  EXPECT_EQ(m.Port, 2222);
  EXPECT_EQ(m.DoSudo, true);
  // A setting the minion doesn't give stays unset; the roster default "root" isn't copied into the
  // entry.
  EXPECT_EQ(m.User, std::nullopt);
  EXPECT_EQ(nlohmann::json(*m.MinionOptions), nlohmann::json({{"k", true}}));
  // An empty arg element is a real argument and must not be dropped, as that would shift the
  // arguments after it.
  EXPECT_EQ(m.PrepScriptArgs, (std::vector<std::string>{"-v", ""}));
  // An option is split at the first "=" only, so "A=b=c" gives the name A and the value "b=c".
  // Without any "=" the whole text is the name and the value is empty.
  const std::vector<datasources::RosterSSHOption> want_opts = {{"A", "b=c"}, {"Plain", ""}};
  EXPECT_EQ(m.SshOptions, want_opts);
  EXPECT_EQ(m.UnsetDefaults, (std::vector<std::string>{"passwd", "ssh_options"}));

  // An empty minions element loads and gives an empty map.
  auto empty = MustLoad(Xml("<roster><minions/></roster>"), "xml");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Roster->Minions.empty());
}

// Certificates, keys and client CAs each have their own wrapper element and must land in their own
// list. Filters are grouped by their and/or parent and keep their order within it.
TEST(XmlForms, TlsSettingsAndClientFilters) {
  auto conf =
      MustLoad(Xml(R"(<daemon><tls enable="1" addr="::1" port="9443" tlsClientAuth="required">
      <certChains><cert>/a.pem</cert><cert>/b.pem</cert></certChains>
      <certKeys><key>/a.key</key></certKeys>
      <clientCaCerts><cert>/ca.pem</cert></clientCaCerts>
      <clientFilters>
        <and><filter dns="x.example.net"><issuer cn="CA" o="Org"/></filter></and>
        <or><filter ip="10.0.0.1"/><filter uri="spiffe://x"><subject ou="ops" c="DE"/></filter></or>
      </clientFilters></tls></daemon>)"),
               "xml");
  ASSERT_NE(conf, nullptr);
  const auto& t = *conf->Listeners->TlsSocket;
  EXPECT_EQ(t.Enable, true);
  EXPECT_EQ(t.Addr, "::1");
  EXPECT_EQ(t.Port, 9443);
  EXPECT_EQ(t.DoClientAuth, "required");
  EXPECT_EQ(t.CertChains, (std::vector<std::string>{"/a.pem", "/b.pem"}));
  EXPECT_EQ(t.CertKeys, std::vector<std::string>{"/a.key"});
  EXPECT_EQ(t.ClientAuthAnchors, std::vector<std::string>{"/ca.pem"});
  // The filters are optional, so their presence is asserted first, and then the size of each group
  // before its elements are indexed.
  ASSERT_TRUE(t.ClientFilters.has_value());
  ASSERT_EQ(t.ClientFilters->And.size(), 1u);
  EXPECT_EQ(t.ClientFilters->And[0].DNS, "x.example.net");
  EXPECT_EQ(t.ClientFilters->And[0].Issuer->CommonName, "CA");
  EXPECT_EQ(t.ClientFilters->And[0].Issuer->Org, "Org");
  ASSERT_EQ(t.ClientFilters->Or.size(), 2u);
  EXPECT_EQ(t.ClientFilters->Or[0].IP, "10.0.0.1");
  // The name belongs to the second filter of the or group: a nested subject stays with the filter
  // around it and doesn't leak to its neighbour.
  EXPECT_EQ(t.ClientFilters->Or[1].Subject->OrgUnit, "ops");
  EXPECT_EQ(t.ClientFilters->Or[1].Subject->Country, "DE");
}

// The same listener settings in every syntax, YAML with its nested parts.
TEST(Syntaxes, ListenerPartsReadAlike) {
  // The XML text is the reference. When a setting is added here, the three texts below need it
  // too, under the key names of their own syntax.
  const std::string xml = Xml(R"(<daemon>
      <http enable="true" addr="10.1.1.1" port="8080" https="false" tlsClientAuth="none">
        <certChains><cert>/c.pem</cert></certChains></http>
      <grpc enable="true" port="50051" tlsClientAuth="validate"/>
      <tls port="7000"><clientCaCerts><cert>/ca.pem</cert></clientCaCerts></tls></daemon>)");
  // Key names differ between syntaxes: what XML and JSON call addr is Address here, and the client
  // authentication mode is TLSClient.
  const std::string toml = R"(
[Daemon.HTTP]
Enable = true
Address = "10.1.1.1"
Port = 8080
HTTPS = false
TLSClient = "none"
CertChains = ["/c.pem"]
[Daemon.gRPC]
Enable = true
Port = 50051
TLSClient = "validate"
[Daemon.TLS]
Port = 7000
ClientCA = ["/ca.pem"]
)";
  const std::string json = R"({"daemon": {
      "http": {"enable": true, "addr": "10.1.1.1", "port": 8080, "https": false,
               "tls_client": "none", "tls_certs": ["/c.pem"]},
      "grpc": {"enable": true, "port": 50051, "tls_client": "validate"},
      "tls": {"port": 7000, "client_ca": ["/ca.pem"]}}})";
  // The YAML keys follow the nesting of the settings: the enable flag sits in baseserver inside
  // basenet. For gRPC there is one more level, tlssocket, while the TLS socket itself starts
  // directly with basenet.
  const std::string yaml = R"(
Daemon:
  HTTP:
    basehttp:
      basenet:
        baseserver:
          Enabled?: true
        IP Address: 10.1.1.1
        Port: 8080
    Enable HTTPS?: false
    basetls:
      Client Auth Enabled?: none
      Certificate Chains: [/c.pem]
  gRPC:
    tlssocket:
      basenet:
        baseserver:
          Enabled?: true
        Port: 50051
      basetls:
        Client Auth Enabled?: validate
  TLS Socket:
    basenet: {Port: 7000}
    basetls:
      Client Certificate Authorities: [/ca.pem]
)";
  const auto want = MustLoad(xml, "xml");
  ASSERT_NE(want, nullptr);
  // Checks the reference itself, with values that differ from the defaults (8443 for the gRPC
  // port, unset for HTTPS). Otherwise four loads that all ignored the file would agree and pass.
  EXPECT_EQ(want->Listeners->GRPC->Port, 50051);
  EXPECT_EQ(want->Listeners->HTTP->HTTPS, false);
  const std::string want_text = CanonicalJson(*want);
  // Only the first element names std::pair; it fixes the type of the list, and the other braces
  // are converted to it.
  for (const auto& [parser, text] : {std::pair{"toml", toml}, {"json", json}, {"yaml", yaml}}) {
    const auto got = MustLoad(text, parser);
    ASSERT_NE(got, nullptr) << parser;
    // Compares the whole canonical text, so a default that was kept in one syntax but lost in
    // another is noticed as well.
    EXPECT_TRUE(CanonicalJson(*got) == want_text) << parser;
  }
}

// Minion options have no fixed schema, so the type of each value has to come from the syntax
// alone. The pair q and i is the telling one: "5" in quotes must stay text while a bare 5 becomes
// a number, also in YAML, where only the quotes tell them apart.
TEST(Syntaxes, FreeFormMinionOptionsKeepTheirTypes) {
  const nlohmann::json want = nlohmann::json::parse(
      R"({"s": "text", "q": "5", "i": 5, "n": -3, "f": 1.5, "b": true, "l": [1, "two"], "m": {"k": "v"}})");
  const struct {
    const char* parser;
    const char* text;
  } cases[] = {
      {"json", R"({"roster": {"defaults": {"minion_opts":
          {"s": "text", "q": "5", "i": 5, "n": -3, "f": 1.5, "b": true, "l": [1, "two"], "m": {"k": "v"}}}}})"},
      {"toml",
       "[Roster.Defaults.MinionOpts]\ns = \"text\"\nq = \"5\"\ni = 5\nn = -3\nf = 1.5\n"
       "b = true\nl = [1, \"two\"]\nm = { k = \"v\" }\n"},
      {"yaml",
       "Roster Configuration:\n  Defaults:\n    Minion Configuration Options:\n"
       "      {s: text, q: '5', i: 5, n: -3, f: 1.5, b: true, l: [1, two], m: {k: v}}\n"},
  };
  for (const auto& c : cases) {
    auto conf = MustLoad(c.text, c.parser);
    ASSERT_NE(conf, nullptr) << c.parser;
    // Converted to nlohmann::json, so one comparison covers the nested list and map as well as the
    // plain values.
    EXPECT_EQ(nlohmann::json(*conf->Roster->Defaults->MinionOptions), want) << c.parser;
  }
}

}  // namespace
}  // namespace pillarwell::conf
