/*
 * Runs the decoders of wire.h and `status_error` over tables of rows, where a row holds a title,
 * an input and the result expected of it. Node bodies grow from one unclosed object, which
 * `node_with` extends and closes, so a row shows just the members that matter to it. The decoding
 * tables compare success or failure alone; separate assertions pin decoded values and one error
 * text. The last test turns to remote.h and how a shown id becomes a destination.
 */
#include "sync-core/src/client/wire.h"
#include "sync-core/src/client/remote.h"

#include <gtest/gtest.h>

namespace sync_core::remote {
namespace {

// Stops before the closing brace so that members can still be added. On its own it doubles as the
// body that is cut short.
constexpr std::string_view kNode =
    R"({"id":"n1","kind":"file","name":"a.txt","owner_id":"u1","scope":"personal")";

// `members` lands right after the scope, so unless it is empty it has to bring its own leading
// comma, as in `,"size":9`.
std::string node_with(std::string_view members) {
  return std::string(kNode) + std::string(members) + "}";
}

TEST(Wire, NodeDecoding) {
  struct Row {
    const char* what;
    std::string body;
    bool decodes;
  };
  // The sizes stand on both sides of INT64_MAX: 9223372036854775807 passes, and one more still
  // fits the parser's unsigned number, so it is `integer_or_zero` that refuses it. Null counts as
  // absent for the optional texts, but a size that is given must be an integer.
  const Row rows[] = {
      {"required keys only", node_with(""), true},
      {"blanks around the value", " \n" + node_with("") + "\t ", true},
      {"unknown keys are ignored", node_with(R"(,"colour":[1,{"x":null}])"), true},
      {"nulls where allowed",
       node_with(R"(,"parent_id":null,"mime":null,"current_version_id":null,)"
                 R"("access":null,"metadata_version":null,"content_hash":null)"),
       true},
      {"every optional key",
       node_with(R"(,"parent_id":"p","size":9,"mime":"text/plain",)"
                 R"("current_version_id":"ver-1","access":"owner",)"
                 R"("metadata_version":"m1","content_hash":"sha256:00")"),
       true},
      {"largest size", node_with(R"(,"size":9223372036854775807)"), true},
      {"size null", node_with(R"(,"size":null)"), false},
      {"size beyond 64 bits", node_with(R"(,"size":9223372036854775808)"), false},
      {"size as a fraction", node_with(R"(,"size":1.5)"), false},
      {"size as text", node_with(R"(,"size":"9")"), false},
      {"unknown access word", node_with(R"(,"access":"admin")"), false},
      {"access in capitals", node_with(R"(,"access":"Owner")"), false},
      {"id missing", R"({"kind":"file","name":"a","owner_id":"u","scope":"personal"})", false},
      {"id null", R"({"id":null,"kind":"file","name":"a","owner_id":"u","scope":"personal"})",
       false},
      {"name as a number", R"({"id":"n","kind":"file","name":7,"owner_id":"u","scope":"personal"})",
       false},
      {"a key twice", node_with(R"(,"id":"n2")"), false},
      {"a key twice in an ignored member", node_with(R"(,"x":{"a":1,"a":2})"), false},
      {"trailing garbage", node_with("") + "x", false},
      {"two values", node_with("") + node_with(""), false},
      {"not an object", "[]", false},
      {"empty body", "", false},
      {"cut short", std::string(kNode), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(decode_node(row.body).has_value(), row.decodes);
  }
}

TEST(Wire, NodeValues) {
  // A negative size passes, since the decoder checks that the number fits 64 signed bits and not
  // its sign.
  const auto node = decode_node(node_with(R"(,"parent_id":"p","size":-3,"access":"editor")"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id, "n1");
  EXPECT_EQ(node->parent_id, "p");
  EXPECT_EQ(node->size, -3);
  EXPECT_EQ(node->access, Access::Editor);
  // A size left out reads as 0, whereas the table above refuses an explicit null.
  EXPECT_EQ(decode_node(node_with(""))->size, 0);
}

TEST(Wire, FeedAndItemsDecoding) {
  const std::string full = R"({"changed":[)" + node_with("") +
                           R"(],"gone":["a","a"],"look_again":[],"resync":false,)"
                           R"("anchor":"x1","more":true})";
  struct Row {
    const char* what;
    std::string body;
    bool decodes;
  };
  // Each refused row spoils one member of the page. `changed` as null never opens the nodes'
  // array, so `Members::array` refuses it after the parse, while a bad node stops the parse and
  // its error becomes the page's.
  const Row rows[] = {
      {"a whole page", full, true},
      {"anchor missing", R"({"changed":[],"gone":[],"look_again":[],"resync":false,"more":false})",
       false},
      {"more missing", R"({"changed":[],"gone":[],"look_again":[],"resync":false,"anchor":""})",
       false},
      {"gone holds a number",
       R"({"changed":[],"gone":[1],"look_again":[],"resync":false,"anchor":"","more":false})",
       false},
      {"resync as text",
       R"({"changed":[],"gone":[],"look_again":[],"resync":"no","anchor":"","more":false})", false},
      {"changed null",
       R"({"changed":null,"gone":[],"look_again":[],"resync":false,"anchor":"","more":false})",
       false},
      {"one bad node fails the page",
       R"({"changed":[)" + node_with(R"(,"access":"admin")") +
           R"(],"gone":[],"look_again":[],"resync":false,"anchor":"","more":false})",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(decode_feed(row.body).has_value(), row.decodes);
  }
  const auto feed = decode_feed(full);
  ASSERT_TRUE(feed);
  // Ids in `gone` come back as sent, repeats included.
  EXPECT_EQ(feed->gone, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(feed->anchor, "x1");
  EXPECT_TRUE(feed->more);

  EXPECT_EQ(decode_items(R"({"items":[)" + node_with("") + "," + node_with("") + "]}")->size(), 2u);
  // A wrong type or a missing `items` is refused by `Members` after the parse, an element that is
  // no object by the reader during it. The repeated `items` is caught because the outer builder
  // keeps an empty array under that key.
  EXPECT_FALSE(decode_items(R"({"items":{}})"));
  EXPECT_FALSE(decode_items(R"({"item":[]})"));
  EXPECT_FALSE(decode_items(R"({"items":[)" + node_with("") + ",[]]}"));
  EXPECT_FALSE(decode_items(R"({"items":[)" + node_with("") + ",null]}"));
  EXPECT_FALSE(decode_items(R"({"items":[],"items":[]})"));
  // The object under `other` would fail as a node, its id being a number, so this decodes only if
  // nodes are taken from `items` alone. The inner `id` must not replace "n1".
  const auto items =
      decode_items(R"({"other":[{"id":1}],"items":[)" + node_with(R"(,"x":{"id":"y"})") + "]}");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->front().id, "n1");
}

// A key twice in any one object refuses the answer, however deep the object lies; the same key
// in different objects does not.
TEST(Wire, DuplicateKeysAtEveryDepth) {
  std::string deep_twice = R"({"a":1,"a":2})";
  std::string deep_once = R"({"a":1,"b":2})";
  // Each round adds an object and an array, so the innermost object ends up 400 containers down.
  // The key `x` recurs at all 200 levels, but in different objects.
  for (int level = 0; level < 200; ++level) {
    deep_twice = R"({"x":[)" + deep_twice + "]}";
    deep_once = R"({"x":[)" + deep_once + "]}";
  }
  struct Row {
    const char* what;
    std::string extra;  // members added to a node
    bool decodes;
  };
  // The node's own set of keys catches the first row, the builder for passed-over members the
  // other refusals. After a nested object closes, the outer object's keys must still be known:
  // `a`, then `d`, then `a` again.
  const Row rows[] = {
      {"in the node itself", R"(,"name":"b.txt")", false},
      {"in a member object", R"(,"x":{"a":1,"b":{},"a":null})", false},
      {"in an object in an array", R"(,"x":[1,{"a":1},{"a":1,"a":1}])", false},
      {"after a nested object closed", R"(,"x":{"a":{"b":1,"c":2},"d":3,"a":4})", false},
      {"two hundred levels down", ",\"x\":" + deep_twice, false},
      {"one key in sibling objects", R"(,"x":[{"a":1},{"a":2}],"y":{"a":3})", true},
      {"one key at every level", R"(,"x":{"x":{"x":{"id":"n"}}})", true},
      {"two hundred levels, no key twice", ",\"x\":" + deep_once, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(decode_node(node_with(row.extra)).has_value(), row.decodes);
    // The row's node stands second, behind one with the same required keys, so the listing decodes
    // only if the keys seen are forgotten between nodes.
    const std::string listing = R"({"items":[)" + node_with("") + "," + node_with(row.extra) + "]}";
    EXPECT_EQ(decode_items(listing).has_value(), row.decodes);
  }
  // The duplicate also makes the parse fail, so this text depends on `parse_nodes` looking at the
  // duplicate before the general failure.
  EXPECT_EQ(decode_node(node_with(R"(,"id":"n2")")).error(), "the answer names a key twice");
}

// A node of tens of thousands of keys still decodes, and a key given twice among them is still
// refused wherever the two stand. (How long it takes is measured by bench/answer_decoding.)
TEST(Wire, NodeOfManyKeys) {
  constexpr int kKeys = 50000;
  std::string many;
  // Writes `,"k0":1,"k1":1` and so on up to `k49999`, with the leading comma that `node_with`
  // needs.
  for (int key = 0; key < kKeys; ++key) many += ",\"k" + std::to_string(key) + "\":" + "1";
  struct Row {
    const char* what;
    std::string extra;
    bool decodes;
  };
  const Row rows[] = {
      {"every key once", many, true},
      {"the first key again at the end", many + R"(,"k0":2)", false},
      {"the last key again at the start", ",\"k" + std::to_string(kKeys - 1) + "\":0" + many,
       false},
      {"a known key again at the end", many + R"(,"name":"b.txt")", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto node = decode_node(node_with(row.extra));
    EXPECT_EQ(node.has_value(), row.decodes);
    if (node) {
      EXPECT_EQ(node->name, "a.txt");
    }
    const std::string page =
        R"({"changed":[)" + node_with(row.extra) +
        R"(],"gone":[],"look_again":[],"resync":false,"anchor":"x","more":false})";
    EXPECT_EQ(decode_feed(page).has_value(), row.decodes);
  }
}

TEST(Wire, StringReplies) {
  struct Row {
    const char* what;
    std::string body;
    bool decodes;
  };
  const Row rows[] = {
      {"both keys and extras", R"({"access_token":"a","refresh_token":"r","expires_in":3600})",
       true},
      {"refresh token missing", R"({"access_token":"a"})", false},
      {"a number", R"({"access_token":1,"refresh_token":"r"})", false},
      {"null", R"({"access_token":null,"refresh_token":"r"})", false},
      {"a key twice", R"({"access_token":"a","refresh_token":"r","access_token":"b"})", false},
      {"garbage after", R"({"access_token":"a","refresh_token":"r"} x)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(decode_strings(row.body, {"access_token", "refresh_token"}).has_value(), row.decodes);
  }
}

TEST(Status, Mapping) {
  struct Row {
    long status;
    const char* body;
    Error expected;
  };
  // The search for "changed elsewhere" minds case, so the capital C stays Refused and keeps its
  // message. A body that is not JSON, or a message that is no string, gives an empty message. 408
  // and 429 are Offline although they lie in 400..499.
  const Row rows[] = {
      {401, "", Error::SignedOut},
      {403, R"({"message":"no"})", Error::ReadOnly},
      {404, "", Error::NotFound},
      {409, R"({"message":"the file was changed elsewhere, sorry"})", Error::ChangedElsewhere},
      {409,
       R"({"message":"the file was Changed elsewhere"})",
       {Error::Refused, "the file was Changed elsewhere"}},
      {409, "not json", {Error::Refused, ""}},
      {410, "", Error::StartOver},
      {400, R"({"message":"bad name"})", {Error::Refused, "bad name"}},
      {422, R"({"message":7})", {Error::Refused, ""}},
      {451, "", {Error::Refused, ""}},
      {408, "", {Error::Offline, "the server answered 408"}},
      {429, R"({"message":"slow down"})", {Error::Offline, "the server answered 429"}},
      {302, "", {Error::Offline, "the server answered 302"}},
      {503, R"({"message":"down"})", {Error::Offline, "the server answered 503"}},
      {101, "", {Error::Offline, "the server answered 101"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    EXPECT_EQ(status_error(row.status, row.body), row.expected);
  }
}

TEST(Destination, FromShown) {
  EXPECT_TRUE(
      std::holds_alternative<Destination::Mine>(Destination::from_shown("root:mine")->place));
  EXPECT_TRUE(
      std::holds_alternative<Destination::Company>(Destination::from_shown("root:company")->place));
  EXPECT_EQ(Destination::from_shown("root:shared").error(), Error::ReadOnly);
  // An unknown id after `root:` and a known one with a capital are expected to come back as plain
  // folders, id unchanged.
  for (const char* id : {"root:other", "n1", "Root:mine"}) {
    SCOPED_TRACE(id);
    const auto destination = Destination::from_shown(id);
    ASSERT_TRUE(destination);
    EXPECT_EQ(std::get<Destination::Folder>(destination->place).id, id);
  }
}

}  // namespace
}  // namespace sync_core::remote
