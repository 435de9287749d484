// The decoder of name and custom-field listings against the full decoder: for every page
// it accepts, the same records; for every page it gives up on, the full decoder's answer
// (records or error) through the path the paging loop takes.
#include "datasources/netbox/list_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "datasources/netbox/api.hpp"

namespace pillarwell::datasources::netbox {
namespace {

// Everything a page holds, rendered, so two decodes compare as texts.
template <class T>
std::string Render(const SearchResult<T>& page) {
  // Missing values are spelled out so that null and empty stay apart: an empty page with null
  // results ends in <null>, while one with an empty list, count 0 and no next link renders as
  // 0|<null>| and nothing more.
  std::string out = std::to_string(page.Count) + "|" + page.Next.value_or("<null>") + "|";
  if (!page.Results) return out + "<null>";
  for (const auto& it : *page.Results) out += ToJson(it) + ";";
  return out;
}

// Gives the reference answer: parse the whole body as JSON, then convert it. Either step can fail,
// and both errors come back the same way with an empty text.
template <class T>
errs::Result<std::string> Full(const std::string& body) {
  SearchResult<T> page;
  auto [json, err] = jsonio::Parse(body);
  // Conversion runs just after a successful parse, so a syntax error is not overwritten by a later
  // one.
  if (!err) err = FromJson(json, page);
  if (err) return {"", err};
  return {Render(page), nullptr};
}

// One item with much that a decoder must step over correctly: nested objects and lists, negative
// and fractional numbers, literals, a surrogate pair, and escaped quotes, slashes and backslashes.
// In these raw strings the backslashes belong to the JSON, not to C++.
constexpr char kItem[] =
    R"({"id":7,"url":"http://nb/api/dcim/devices/7/","display":"web01","name":"web01",)"
    R"("device_type":{"id":1,"model":"R640","tags":[],"x":[1,2.5,-3,0,true,false,null]},)"
    R"("custom_fields":{"salt_roles":["web","db.pg"],"salt_master":"m1","n":null,)"
    R"("deep":{"a":[{"b":"\u00e9\ud83d\ude00\n\"q\"\/"}]}},"comments":"caf\u00e9 \\ tab\t"})";

struct Case {
  const char* name;
  std::string body;
  bool fast;  // the fast decoder takes it (else it gives up and the full one decides)
  // Taken by name listings all the same: they skip custom fields unread.
  bool fast_for_names = false;
};

// A row marked as given up is not necessarily invalid JSON: 1e3 is well formed, but the fast
// decoder leaves it to the full one. In the duplicate keys row the final null results replace the
// list before them, so no records remain.
std::vector<Case> Cases() {
  const std::string item = kItem;
  return {
      {"typical page",
       R"({"count":2,"next":"http://nb/api/dcim/devices/?limit=1&offset=1",)"
       R"("previous":null,"results":[)" +
           item + "]}",
       true},
      {"two items, blanks everywhere",
       " \n{ \"count\" : 2 , \"next\" : null , \"results\" : [ " + item + " ,\r\n\t" + item +
           " ] } \n",
       true},
      {"byte order mark", "\xEF\xBB\xBF{\"count\":0,\"next\":null,\"results\":[]}", true},
      {"null results and count", R"({"count":null,"next":null,"results":null})", true},
      {"empty object", "{}", true},
      {"raw UTF-8 in names",
       "{\"count\":1,\"results\":[{\"id\":1,\"name\":\"h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}]}",
       true},
      {"duplicate keys: the last one counts",
       R"({"count":1,"count":3,"results":[{"id":1,"name":"a","name":"b","custom_fields":{"x":1},)"
       R"("custom_fields":{"salt_roles":["r"],"salt_roles":["s"]}}],"results":null})",
       true},
      {"null members of an item",
       R"({"results":[{"id":null,"name":null,"slug":null,"custom_fields":null,"item_type":null}]})",
       true},
      {"item type", R"({"results":[{"id":1,"item_type":2}]})", true},
      // Given up: the full decoder decides, with its own records or error.
      {"id as a fraction", R"({"results":[{"id":5.0,"name":"a"}]})", false},
      {"negative id", R"({"results":[{"id":-1}]})", false},
      {"name of another type", R"({"results":[{"id":1,"name":5}]})", false},
      {"custom fields not an object", R"({"results":[{"id":1,"custom_fields":[1]}]})", false, true},
      {"item not an object", R"({"results":[1]})", false},
      {"results not a list", R"({"results":{}})", false},
      {"count as text", R"({"count":"2"})", false},
      {"item type past 8 bits", R"({"results":[{"id":1,"item_type":256}]})", false},
      {"exponent", R"({"results":[{"id":1,"x":1e400}]})", false},
      {"exponent in range", R"({"results":[{"id":1,"x":1e3}]})", false},
      {"invalid UTF-8 in a skipped text", "{\"results\":[{\"id\":1,\"c\":\"\xC3\x28\"}]}", false},
      {"overlong UTF-8", "{\"results\":[{\"id\":1,\"c\":\"\xC0\xAF\"}]}", false},
      {"encoded surrogate", "{\"results\":[{\"id\":1,\"c\":\"\xED\xA0\x80\"}]}", false},
      {"lone low surrogate escape", R"({"results":[{"id":1,"c":"\udc00"}]})", false},
      {"high surrogate escape alone", R"({"results":[{"id":1,"c":"\ud800x"}]})", false},
      {"control character in a text", "{\"results\":[{\"id\":1,\"c\":\"a\x01\"}]}", false},
      {"bad escape", R"({"results":[{"id":1,"c":"\x"}]})", false},
      {"leading zero", R"({"results":[{"id":1,"c":01}]})", false},
      {"bare minus", R"({"results":[{"id":1,"c":-}]})", false},
      {"dot without digits", R"({"results":[{"id":1,"c":1.}]})", false},
      {"trailing comma", R"({"results":[{"id":1,}]})", false},
      {"missing colon", R"({"results" [1]})", false},
      {"misspelt literal", R"({"results":[{"id":1,"c":tru}]})", false},
      {"unclosed", R"({"results":[{"id":1})", false},
      {"mismatched brackets", R"({"results":[{"id":1,"c":[1}]]})", false},
      {"trailing text", R"({"count":0} x)", false},
      {"two values", R"({} {})", false},
      {"not an object", "[]", false},
      {"empty body", "", false},
      {"html", "<html>", false},
      {"deep nesting",
       R"({"results":[{"id":1,"c":)" + std::string(300, '[') + std::string(300, ']') + "}]}",
       false},
  };
}

// Holds one page against the reference twice: first the fast decoder's own result, then the
// combined path through PageDecoder. Call it with the result of FastDecodePage and the page that
// call filled.
template <class T>
void CheckAgainstFull(const Case& c, bool fast_ok, const SearchResult<T>& fast) {
  SCOPED_TRACE(c.name);
  // The extra flag counts for name listings alone. Custom fields given as [1] are therefore
  // accepted for CondensedItem, while for CustomFieldItem the fast decoder has to give up.
  EXPECT_EQ(fast_ok, c.fast || (std::is_same_v<T, CondensedItem> && c.fast_for_names));
  auto [want, werr] = Full<T>(c.body);
  // After a refusal the contents of the fast page are not looked at, so it may be left half
  // filled.
  if (fast_ok) {
    // The fast decoder may be stricter than the full one but never more lenient, or a malformed
    // page would pass as data.
    ASSERT_FALSE(werr) << "the full decoder refuses a page the fast one took: " << werr.Message();
    EXPECT_EQ(Render(fast), want);
  }
  // The path of the paging loop: fast when it can, else the full decoder's answer.
  auto [page, err] = PageDecoder<T>{c.body, "http://nb/x", nullptr}();
  // Success and failure must agree with the reference even when the fast decoder gave up, since
  // that must not turn into an error of its own.
  EXPECT_EQ(bool(err), bool(werr));
  if (!werr) {
    EXPECT_EQ(Render(page), want);
  } else {
    ASSERT_TRUE(err);
    // The combined path puts the request's URL in front and leaves the full decoder's error text
    // unchanged behind it.
    EXPECT_EQ(err.Message(), "Get \"http://nb/x\": decoding response: " + werr.Message());
  }
}

TEST(ListDecoder, NameListingsDecodeLikeTheFullDecoder) {
  for (const auto& c : Cases()) {
    SearchResult<CondensedItem> page;
    bool ok = FastDecodePage(c.body, page);
    CheckAgainstFull(c, ok, page);
  }
}

TEST(ListDecoder, CustomFieldListingsDecodeLikeTheFullDecoder) {
  for (const auto& c : Cases()) {
    SearchResult<CustomFieldItem> page;
    // A null keep list means that no custom field is dropped, which the comparison needs because
    // Full does not filter either.
    bool ok = FastDecodePage(c.body, page, nullptr);
    CheckAgainstFull(c, ok, page);
  }
}

// Filtering drops fields, not items. The first item keeps one of its four fields, the second ends
// up with an empty map, and the third keeps salt_roles although its value is null.
TEST(ListDecoder, KeepsOnlyTheNamedCustomFields) {
  const std::string body = std::string(R"({"count":2,"results":[)") + kItem +
                           R"(,{"id":8,"name":"db01","custom_fields":{"other":1}},)"
                           R"({"id":9,"name":"x","custom_fields":{"salt_roles":null}}]})";
  const CustomFieldKeep keep{"salt_roles"};
  SearchResult<CustomFieldItem> fast;
  ASSERT_TRUE(FastDecodePage(body, fast, &keep));
  // The body states a count of 2 but lists three items: the records come from the list, not from
  // the count. The assertion also guards the indexing below.
  ASSERT_EQ(fast.Results->size(), 3u);
  EXPECT_EQ((*fast.Results)[0].CustomFields->at("salt_roles").dump(), R"(["web","db.pg"])");
  EXPECT_EQ((*fast.Results)[0].CustomFields->size(), 1u);
  EXPECT_TRUE((*fast.Results)[1].CustomFields->empty());
  EXPECT_TRUE((*fast.Results)[2].CustomFields->at("salt_roles").is_null());
  EXPECT_EQ((*fast.Results)[0].Name, "web01");

  // The full decoder's path keeps the same ones.
  auto [json, err] = jsonio::Parse(body);
  ASSERT_FALSE(err);
  SearchResult<CustomFieldItem> full;
  ASSERT_FALSE(FromJson(json, full));
  // Here everything is decoded first and filtered afterwards, whereas the fast decoder receives
  // the keep list as an argument. Both ways must leave the same records, or a page's content would
  // depend on which decoder took it.
  KeepCustomFields(full, keep);
  EXPECT_EQ(Render(full), Render(fast));
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
