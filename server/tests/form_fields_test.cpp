// The form read as views into the request: each rule the map of the form parser kept (a name
// read up to a zero byte and compared by 63 characters, the first pair of a name's hash
// winning, every pair of the body, a value read as text up to a zero byte), and views that point
// into the request itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "methods/form_fields.h"
#include "morv/vcore_array.h"
#include "morv/vcore_datanode.h"
#include "morv/vcore_mem.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"

namespace {

using namespace std::literals;

struct FieldCase {
  const char* why;
  std::string body;
  std::string name;
  std::optional<std::string> value;  // nullopt: not stored
};

const std::string k63 = std::string(63, 'n');

const FieldCase kCases[] = {
    {"a plain pair", "a=1&", "a", "1"},
    {"a value may hold =", "k=a=b&", "k", "a=b"},
    {"no percent-decoding", "k=%41&", "k", "%41"},
    {"an empty value is present", "k=&", "k", ""},
    {"a last pair without & is not stored", "k=1", "k", std::nullopt},
    {"& before = ends the walk", "x&k=1&", "k", std::nullopt},
    {"an empty name is passed over", "=0&k=1&", "k", "1"},
    {"a name ends at a zero byte", "ab\0cd=1&"s, "ab", "1"},
    {"a value ends at a zero byte", "k=ab\0cd&"s, "k", "ab"},
    {"a name is compared by 63 characters", k63 + "xyz=1&", k63, "1"},
    {"the first of two names with one hash wins", "Aa=1&BB=2&", "BB", std::nullopt},
    {"the first pair of a name wins", "k=1&k=2&", "k", "1"},
};

std::string request(const std::string& body) { return "POST / HTTP/1.1\r\n\r\n" + body; }

// The value the form parser's map holds for name, through ParseReqContent_Ex.
std::optional<std::string> mapValue(const std::string& text, const std::string& name) {
  vcore_datanode* chain = vcore_datanode_new();
  vcore_datanode_append(chain, text.data(), static_cast<int>(text.size()));
  vcore_map* fields = vcore_map_new(vcore_free);
  std::optional<std::string> out;
  if (ParseReqContent_Ex(chain, fields) == 0)
    if (const char* value = vcore_map_get(fields, name.c_str())) out = value;
  vcore_map_free(fields);
  vcore_datanode_free(chain);
  return out;
}

}  // namespace

TEST(FormFields, PairsAreStoredAsTheMapStoredThem) {
  for (const FieldCase& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string text = request(c.body);
    FormFields fields;
    ASSERT_EQ(0, server_readForm(text, fields));
    const auto value = fields.field(c.name);
    EXPECT_EQ(c.value, value ? std::optional<std::string>(*value) : std::nullopt);
    EXPECT_EQ(c.value, mapValue(text, c.name));
  }
}

// An earlier reader stopped after 256 pairs, as its duplicate check took quadratic time; a
// pair after them (the method) was lost. 200,000 pairs would take minutes at quadratic cost.
TEST(FormFields, EveryPairIsReadInLinearTime) {
  constexpr int kPairs = 200'000;
  std::string body;
  for (int i = 0; i < kPairs; ++i) body += "p" + std::to_string(i) + "=v&";
  body += "p7=again&last=1&";
  const std::string text = request(body);
  FormFields fields;
  ASSERT_EQ(0, server_readForm(text, fields));
  EXPECT_EQ(static_cast<size_t>(kPairs) + 1, fields.pairs().size());
  EXPECT_EQ("v", fields.field("p7").value_or("")) << "the first pair of a name wins";
  EXPECT_EQ("1", fields.field("last").value_or(""));
}

TEST(FormFields, ValuesAreViewsIntoTheRequest) {
  const std::string text = request("method=Vyr_Sign&oriData=YWJj\0YQ~~&"s);
  FormFields fields;
  ASSERT_EQ(0, server_readForm(text, fields));
  const auto raw = fields.rawField("oriData");
  ASSERT_TRUE(raw);
  EXPECT_EQ(text.data() + text.find("YWJj"), raw->data()) << "no copy of the value";
  EXPECT_EQ("YWJj\0YQ~~"s, *raw) << "the decoder reads to the zero byte itself";
  EXPECT_EQ("YWJj", *fields.field("oriData"));
}

TEST(FormFields, RequestsThatAreNotFormsAreRefused) {
  FormFields fields;
  EXPECT_EQ(PTQ_ERR_REQ_NOT_POST, server_readForm("GET / HTTP/1.1\r\n\r\na=1&"sv, fields));
  EXPECT_EQ(PTQ_ERR_REQ_NO_HEADER_END, server_readForm("POST / HTTP/1.1\r\na=1&"sv, fields));
  EXPECT_TRUE(fields.pairs().empty());
}
