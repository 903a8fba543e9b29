/*
 * Checks the local web interface server: its random token, which hosts and origins it accepts,
 * where a request may carry the token, how JSON is escaped, and how pages are served. Tests built
 * on the fixture each get a freshly started server and call its checks directly. The asset tests
 * instead build a server from a given set of files and pass whole requests through its handler,
 * reading the answer from a Response object. A small helper turns a target string into the request
 * that both kinds of test use.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "webui/webui.h"

namespace ferroglyph::webui {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New();
    ASSERT_TRUE(s) << s.error().Message();
    // The result holds the owning pointer, so it is moved out into the fixture, which keeps the
    // server alive until the test ends.
    srv = std::move(*s);
    port = srv->Addr().substr(std::string("127.0.0.1:").size());
  }
  std::unique_ptr<Server> srv;
  std::string port;
};

TEST_F(ServerTest, TokenAndAddress) {
  const std::string& t = srv->token();
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(srv->URL(), "http://" + srv->Addr() + "/?token=" + t);
  // The second server starts while the first is still alive, so the two must differ in address as
  // well as in token.
  auto other = Server::New();
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->token(), t) << "every start makes a new token";
  EXPECT_NE((*other)->Addr(), srv->Addr());
}

TEST_F(ServerTest, Matches) {
  std::string t = srv->token();
  std::string flippedFirst = t, flippedLast = t, upper = t;
  // Picks 'b' only when the character is already 'a', so the changed copy differs from the token
  // whatever was drawn. Index 31 below is the last of the 32 characters.
  flippedFirst[0] = flippedFirst[0] == 'a' ? 'b' : 'a';
  flippedLast[31] = flippedLast[31] == 'a' ? 'b' : 'a';
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-casing leaves digits alone. A token made only of digits would equal its upper-case copy
  // and rightly match, so the expected result depends on this.
  bool hasLetter = t.find_first_of("abcdef") != std::string::npos;
  // The NUL case appends std::string(1, '\0') because a "\0" literal would be read as an empty C
  // string and add nothing.
  struct Case {
    const char* name;
    std::string value;
    bool want;
  } cases[] = {
      {"the token", t, true},
      {"empty", "", false},
      {"31 characters", t.substr(0, 31), false},
      {"33 characters", t + "0", false},
      {"first byte differs", flippedFirst, false},
      {"last byte differs", flippedLast, false},
      {"upper case", upper, !hasLetter},
      {"token with a NUL after it", t + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(srv->matches(c.value), c.want);
  }
}

TEST_F(ServerTest, HostAndOriginAllowed) {
  // Either choice is sure to differ from the real port.
  std::string other = port == "1" ? "2" : "1";
  struct Case {
    const char* name;
    std::string host;
    bool want;
  } cases[] = {
      {"listener address", "127.0.0.1:" + port, true},
      {"localhost with the port", "localhost:" + port, true},
      {"localhost alone", "localhost", false},
      {"name in capitals", "LOCALHOST:" + port, false},
      {"IPv6 loopback", "[::1]:" + port, false},
      {"another port", "127.0.0.1:" + other, false},
      {"port with a leading zero", "127.0.0.1:0" + port, false},
      {"trailing dot", "localhost.:" + port, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(srv->hostAllowed(c.host), c.want);
    EXPECT_EQ(srv->originAllowed("http://" + c.host), c.want);
    EXPECT_FALSE(srv->originAllowed("https://" + c.host));
    EXPECT_FALSE(srv->originAllowed("HTTP://" + c.host));
    EXPECT_FALSE(srv->originAllowed("http://" + c.host + "/"));
  }
  EXPECT_FALSE(srv->originAllowed("null"));
  EXPECT_FALSE(srv->originAllowed(""));
}

// Splits the target at the first '?': "/a?x=1" gives path "/a" and query "x=1". Without a '?',
// substr(0, npos) keeps the whole target as the path and the query stays empty.
Request request(const std::string& target) {
  Request r;
  r.Method = "GET";
  r.Target = target;
  size_t q = target.find('?');
  r.Path = target.substr(0, q);
  r.Query = q == std::string::npos ? "" : target.substr(q + 1);
  return r;
}

TEST_F(ServerTest, TokenCarriers) {
  std::string t = srv->token();
  // Has the length and alphabet of a real token, so it is refused for its content and not for its
  // form.
  std::string wrong(32, '0');
  // One carrier with the right token is enough, even when others are wrong. Within the cookie or
  // the query, though, only the first value of the name counts. The unescaping case writes the
  // last character as a percent escape, so a final 'a' is sent as "%61".
  struct Case {
    const char* name;
    std::string cookie, header, query;
    bool want;
  } cases[] = {
      {"cookie", "ferroglyph_token=" + t, "", "", true},
      {"quoted cookie", "ferroglyph_token=\"" + t + "\"", "", "", true},
      {"first cookie of the name counts", "ferroglyph_token=" + wrong + "; ferroglyph_token=" + t,
       "", "", false},
      {"wrong cookie, right header", "ferroglyph_token=" + wrong, t, "", true},
      {"wrong cookie and header, right query", "ferroglyph_token=" + wrong, wrong, "token=" + t,
       true},
      {"query among others", "", "", "a=1&token=" + t + "&b=2", true},
      {"first query value counts", "", "", "token=" + wrong + "&token=" + t, false},
      {"query value is unescaped", "", "", "token=" + t.substr(0, 31) + fmt::format("%{:02X}", t[31]),
       true},
      {"nothing", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = request("/api/profiles" + (c.query.empty() ? "" : "?" + c.query));
    if (!c.cookie.empty()) r.Header.set("Cookie", c.cookie);
    if (!c.header.empty()) r.Header.set("X-FerroGlyph-Token", c.header);
    EXPECT_EQ(srv->tokenValid(r), c.want);
  }
}

// The token travels in header fields (the cookie, the page's header, Set-Cookie): their
// storage is zeroed when it is given back.
TEST(Fields, HeaderStorageGoesThroughTheWipingAllocator) {
  const std::string token(32, 'a');
  // The counter is shared by the whole process, so the test compares two readings instead of
  // expecting a fixed value.
  const uint64_t before = wipedBytesReleased.load();
  {
    // The inner block destroys both objects before the second reading; their storage is not
    // released until then.
    Request r;
    r.Header.insert("Cookie", "ferroglyph_token=" + token);
    Response w;
    w.Set("Set-Cookie", "ferroglyph_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  }
  // Two copies of a 32-byte token make 64 bytes the least that must be wiped. The stored values
  // also hold the cookie name and attributes, hence the lower bound.
  EXPECT_GE(wipedBytesReleased.load() - before, 2 * token.size());
}

TEST(Json, EscapesAndKeyOrder) {
  // ordered_json keeps insertion order, so "zeta" must come out before "alpha". The plain json
  // object further down sorts its keys, and "a" precedes "b" although it was added second.
  nlohmann::ordered_json j;
  j["zeta"] = "<script>&</script>";
  j["alpha"] = 1;
  j["mid"] = nlohmann::ordered_json::array({"a>b"});
  Response w;
  writeJSON(w, 201, j);
  EXPECT_EQ(w.Status, 201);
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
  EXPECT_EQ(std::string(w.Body.begin(), w.Body.end()),
            "{\"zeta\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\"alpha\":1,"
            "\"mid\":[\"a\\u003eb\"]}\n");
  nlohmann::json sorted;
  sorted["b"] = true;
  sorted["a"] = "x";
  Response w2;
  writeJSON(w2, 200, sorted);
  EXPECT_EQ(std::string(w2.Body.begin(), w2.Body.end()), "{\"a\":\"x\",\"b\":true}\n");
  Response w3;
  // The inner error's text replaces the {} in the outer message, and the joined text is escaped
  // like any other JSON string.
  fail(w3, 400, Wrapf(Error("inner <cause>"), "outer: {}"));
  EXPECT_EQ(std::string(w3.Body.begin(), w3.Body.end()),
            "{\"error\":\"outer: inner \\u003ccause\\u003e\"}\n");
}

TEST(Assets, MissingFilesAnswerErrors) {
  auto s = Server::newWithFiles({});
  ASSERT_TRUE(s);
  // Token and Host are both valid, so the missing file alone decides the answer: 500 for the index
  // page, 404 for the script requested below.
  Request r = request("/?token=" + (*s)->token());
  r.Header.set("Host", (*s)->Addr());
  Response w;
  (*s)->handle(r, w);
  EXPECT_EQ(w.Status, 500);
  EXPECT_EQ(std::string(w.Body.begin(), w.Body.end()), "interface missing from the binary\n");
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  Request js = request("/app.js?token=" + (*s)->token());
  js.Header.set("Host", (*s)->Addr());
  Response w2;
  (*s)->handle(js, w2);
  EXPECT_EQ(w2.Status, 404);
  EXPECT_EQ(std::string(w2.Body.begin(), w2.Body.end()), "404 page not found\n");
}

TEST(Assets, PlaceholdersReplacedOnce) {
  // Each placeholder appears twice. Only the first of each is filled in, and the later pair must
  // reach the browser unchanged.
  std::string page = "<a>{{TOKEN}}</a><b>{{VERSION}}</b>{{TOKEN}}{{VERSION}}";
  auto s = Server::newWithFiles({{"assets/index.html", page}});
  ASSERT_TRUE(s);
  // Version is a global, so it is put back right after the request. No assertion that could return
  // early stands between the two assignments, which keeps the change from leaking into other
  // tests.
  Version = "9.9.9";
  Request r = request("/?token=" + (*s)->token());
  r.Header.set("Host", (*s)->Addr());
  Response w;
  (*s)->handle(r, w);
  Version = "dev";
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(std::string(w.Body.begin(), w.Body.end()),
            "<a>" + (*s)->token() + "</a><b>9.9.9</b>{{TOKEN}}{{VERSION}}");
  EXPECT_EQ(w.Get("Set-Cookie"),
            "ferroglyph_token=" + (*s)->token() + "; Path=/; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace ferroglyph::webui
