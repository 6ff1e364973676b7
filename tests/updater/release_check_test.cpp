/*
 * Tests how a round of release servers is asked for an update, using answers made up in memory.
 * check_servers_with takes its request and log functions as arguments, so a test scripts the
 * answer by server and key and then reads back the calls and log lines. Keys and signatures are
 * filler around a readable key id, which works because the round compares ids and does not verify
 * signatures. Table tests cover the helpers for error kinds, shortened texts, the server list and
 * version comparison.
 */
#include "shell/updater/release_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/base64.hpp"

namespace kvtest {
namespace {

using tolvik::CheckOutcome;
using tolvik::NoUpdate;
using tolvik::ServerAnswer;
using tolvik::ServerError;
using tolvik::UpdateOffer;

std::string base64(const std::string& bytes) { return plat::base64_encode(bytes); }

// A key or signature file of the minisign form whose key id is eight times the letter.
std::string key_text(char id) {
  // The second line decodes to 42 bytes: two algorithm letters, eight id bytes and 32 filler bytes
  // in place of the key.
  return base64("untrusted comment: k\n" + base64("Ed" + std::string(8, id) + std::string(32, 'p')) + "\n");
}
// The second line decodes to 74 bytes (2 + 8 + 64). sig_text('1') carries the same id as
// key_text('1'), which is how the round tells which key a release belongs to.
std::string sig_text(char id) {
  return base64("untrusted comment: s\n" + base64("ED" + std::string(8, id) + std::string(64, 's')) +
                "\ntrusted comment: t\n" + base64(std::string(64, 'g')) + "\n");
}

// The default feed is a JSON null and is replaced by an object holding just the version. The
// timeout of 30 s is deliberately not the value an offer ends up with, so a test can see the round
// set it.
fw::update::Update update_of(const std::string& version, const std::string& signature, nlohmann::json feed = {}) {
  fw::update::Update u;
  u.version = version;
  u.signature = signature;
  u.feed = feed.is_null() ? nlohmann::json{{"version", version}} : feed;
  u.download_timeout = std::chrono::seconds(30);
  return u;
}

// The kind comes from the classifier under test, so the tests that compare whole ServerError
// values write the kind out by hand.
ServerError failure(const std::string& host, const std::string& text) {
  return ServerError{host, text, tolvik::classify_update_error(text)};
}

TEST(ReleaseCheck, ErrorKindsFollowTheTableRowByRow) {
  // Several rows contain words of two kinds and fix which one wins: "proxy answered: timed out" is
  // a timeout, and "could not fetch a valid release JSON: status 404" is a status, not a response.
  // "RESET" shows that letter case does not matter, and an empty text falls through to "other".
  const std::pair<const char*, const char*> cases[] = {
      {"dns error: failed to lookup address information", "dns"},
      {"No such host is known", "dns"},
      {"operation timed out after 30 s", "timeout"},
      {"proxy answered: timed out", "timeout"},
      {"SSL certificate problem: unable to get local issuer certificate", "tls"},
      {"TLS handshake failed", "tls"},
      {"proxy refused", "proxy"},
      {"connection refused (os error 10061)", "connect"},
      {"Connection RESET by peer", "connect"},
      {"could not fetch a valid release JSON: status 404", "status"},
      {"failed to deserialize release JSON: expected value", "response"},
      {"base64 decode failed", "response"},
      {"something else", "other"},
      {"", "other"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(tolvik::classify_update_error(text), kind) << text;
}

TEST(ReleaseCheck, TextsAreBuiltAndCutByCharacters) {
  // A doubled scheme is removed completely and the path is dropped; the next case shows that a
  // port stays.
  EXPECT_EQ(tolvik::server_host("https://https://updates.example.com/a/b"), "updates.example.com");
  EXPECT_EQ(tolvik::server_host("https://127.0.0.1:8443"), "127.0.0.1:8443");
  EXPECT_EQ(tolvik::join_server_errors({failure("a", "x"), failure("b", "y")}), "a: x | b: y");

  fw::update::UpdateError e{fw::update::UpdateErrorKind::Network,
                            "error sending request",
                            {"request", "connection refused", "tcp connect: connection refused"}};
  // The cause "request" adds nothing to "error sending request" and is left out. The third cause
  // stays, although it repeats the second within a longer text.
  EXPECT_EQ(tolvik::check_error_text(e), "error sending request: connection refused: tcp connect: connection refused");
  // These are 200 characters but 201 bytes, as é takes two bytes in UTF-8. A limit counted in
  // bytes would cut the letter in half; counted in characters it keeps é and leaves no room for
  // the cause.
  e.text = std::string(199, 'x') + "é";
  e.causes = {"more"};
  EXPECT_EQ(tolvik::check_error_text(e), std::string(199, 'x') + "é");
  // The same border for the shorter limit of 160 characters: ü is the 160th and stays, "tail"
  // goes.
  e.text = std::string(159, 'y') + "ü" + "tail";
  EXPECT_EQ(tolvik::updater_error_text(e), std::string(159, 'y') + "ü");
  // The version placeholder stays in the address as literal text; just the server, app and channel
  // are filled in.
  EXPECT_EQ(tolvik::feed_address("https://u.example", "kalvora", "staging"),
            "https://u.example/kalvora/staging/latest.json?v={{current_version}}");
}

TEST(ReleaseCheck, ServerOrderTakesOnlyAnExactHttpsEndpoint) {
  using V = std::vector<std::string>;
  // Both trailing slashes go, so that a path can be appended, and the two default servers stay
  // behind the configured one as fallbacks.
  EXPECT_EQ(tolvik::update_servers("https://mirror.example//", "https://a", "https://b"),
            (V{"https://mirror.example", "https://a", "https://b"}));
  // The scheme has to be lower-case https at the very start. Any of these values is skipped and
  // the defaults remain, so a badly written setting does not stop the updates.
  for (const char* ignored : {"HTTPS://mirror.example", "http://mirror.example", " https://m", ""}) {
    EXPECT_EQ(tolvik::update_servers(std::string(ignored), "https://a", "https://b"), (V{"https://a", "https://b"}));
  }
  EXPECT_EQ(tolvik::update_servers(std::nullopt, "https://a", "https://b"), (V{"https://a", "https://b"}));
}

TEST(ReleaseCheck, VersionRuleTable) {
  // The rollback flag counts only as JSON true, and only for an older version: the string "true"
  // and the number 1 leave 0.3.4 refused on 0.3.5. A pre-release is older than its release, so
  // going from 0.3.5 to 0.3.5-rc.1 is a rollback. A version that does not parse, on either side,
  // is an error.
  struct Case {
    const char* running;
    const char* offered;
    nlohmann::json rollback;
    const char* outcome;  // "offer", "rollback", "none", "error"
  } cases[] = {
      {"0.3.5", "0.3.6", nullptr, "offer"},
      {"0.3.5", "0.3.6", true, "offer"},  // newer is never a rollback
      {"0.3.5", "0.3.5", true, "none"},
      {"0.3.5+b1", "0.3.5+b1", nullptr, "none"},
      {"0.3.5+b1", "0.3.5+b2", nullptr, "offer"},  // build metadata decides last
      {"0.3.5+b2", "0.3.5+b1", true, "rollback"},
      {"0.3.5", "0.3.4", nullptr, "none"},
      {"0.3.5", "0.3.4", false, "none"},
      {"0.3.5", "0.3.4", "true", "none"},
      {"0.3.5", "0.3.4", 1, "none"},
      {"0.3.5", "0.3.4", true, "rollback"},
      {"0.3.5", "0.3.5-rc.1", true, "rollback"},
      {"0.3.5-rc.1", "0.3.5", nullptr, "offer"},
      {"0.3.5", "0.3", nullptr, "error"},
      {"not-a-version", "0.3.6", nullptr, "error"},
  };
  for (const auto& c : cases) {
    nlohmann::json feed{{"version", c.offered}};
    // Null in the table means that the feed has no rollback key at all.
    if (!c.rollback.is_null()) feed["rollback"] = c.rollback;
    auto check = [&](const std::string&, const std::string&) -> ServerAnswer {
      return update_of(c.offered, sig_text('1'), feed);
    };
    // The answer is signed with the id of the first key, so no second request takes place and the
    // version alone decides the outcome.
    auto outcome = tolvik::check_servers_with({"https://a"}, key_text('1'), key_text('2'), c.running, check,
                                              [](const std::string&) {});
    // The order of the tests matters: std::get<UpdateOffer> would throw if one of the other two
    // alternatives were still possible.
    std::string got = std::holds_alternative<NoUpdate>(outcome)                   ? "none"
                      : std::holds_alternative<std::vector<ServerError>>(outcome) ? "error"
                      : std::get<UpdateOffer>(outcome).rollback                   ? "rollback"
                                                                                  : "offer";
    EXPECT_EQ(got, c.outcome) << c.running << " -> " << c.offered << " rollback " << c.rollback.dump();
    if (auto* offer = std::get_if<UpdateOffer>(&outcome)) {
      // update_of put in 30, so the round itself must have set the 900.
      EXPECT_EQ(offer->update.download_timeout.count(), 900);
    }
    if (auto* errors = std::get_if<std::vector<ServerError>>(&outcome)) {
      // An unreadable running version is reported like an unreadable offered one, as an error of
      // the server that was asked.
      EXPECT_THAT((*errors)[0].error, testing::HasSubstr("invalid semantic version"));
    }
  }
}

// The five parts are major, minor, patch, pre-release and build metadata. The direction does not
// matter: 1.2.2 differs from 1.2.3 just as 1.2.4 does.
TEST(ReleaseCheck, VersionDiffersComparesAllFiveParts) {
  // The parse result is dereferenced unchecked, so the table may hold valid versions only.
  auto v = [](const char* t) { return *plat::SemVer::parse(t); };
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"1.2.3", "1.2.3", false},     {"1.2.3", "1.2.4", true},      {"1.2.3", "1.3.3", true},
      {"1.2.3", "2.2.3", true},      {"1.2.3-rc.1", "1.2.3", true}, {"1.2.3+a", "1.2.3+b", true},
      {"1.2.3+a", "1.2.3+a", false}, {"1.2.3", "1.2.3+a", true},    {"1.2.3", "1.2.2", true},
  };
  for (const auto& [a, b, differs] : cases) EXPECT_EQ(tolvik::version_differs(v(a), v(b)), differs) << a << " " << b;
}

// Runs a round against a scripted answer function, which must be set before run because calling an
// empty std::function throws. Calls and lines are not cleared between runs, so a test with two
// runs sees the sum.
class RoundTest : public testing::Test {
 protected:
  CheckOutcome run(const std::vector<std::string>& servers) {
    return tolvik::check_servers_with(
        servers, key_text('1'), key_text('2'), "0.3.5",
        [this](const std::string& base, const std::string& key) {
          // Notes the key as 1 or 2, which keeps the expected call lists readable; whatever is not
          // the first key counts as 2.
          calls.emplace_back(base, key == key_text('1') ? 1 : 2);
          return answer(base, key == key_text('1') ? 1 : 2);
        },
        [this](const std::string& line) { lines.push_back(line); });
  }
  std::function<ServerAnswer(const std::string&, int)> answer;
  std::vector<std::pair<std::string, int>> calls;
  std::vector<std::string> lines;
};

TEST_F(RoundTest, FirstAnswerEndsTheRoundAndNamesTheEarlierFailures) {
  answer = [](const std::string& base, int) -> ServerAnswer {
    if (base == "https://a") return failure("a", "operation timed out");
    return NoUpdate{};
  };
  auto outcome = run({"https://a", "https://b", "https://c"});
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(outcome));
  // "Nothing new" is a full answer, so the third server is not asked.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_THAT(lines, testing::ElementsAre("update: b answered after: a: operation timed out"));
}

TEST_F(RoundTest, EveryFailureIsListedInServerOrder) {
  answer = [](const std::string& base, int) -> ServerAnswer {
    return failure(tolvik::server_host(base), base == "https://a" ? "connection refused" : "status 500");
  };
  auto outcome = run({"https://a", "https://b"});
  ASSERT_TRUE(std::holds_alternative<std::vector<ServerError>>(outcome));
  EXPECT_THAT(std::get<std::vector<ServerError>>(outcome),
              testing::ElementsAre(ServerError{"a", "connection refused", "connect"},
                                   ServerError{"b", "status 500", "status"}));
  // The summary line needs a server that answered; without one, the caller gets the errors and has
  // to report them.
  EXPECT_TRUE(lines.empty());
}

TEST_F(RoundTest, ReleaseOfTheSecondKeyAsksTheSameServerAgainWithIt) {
  answer = [](const std::string&, int key) -> ServerAnswer {
    auto u = update_of("0.3.6", sig_text('2'));
    // Marks which request the update came from. The offer must be the answer to the second
    // request, not the first answer kept after the ids were compared.
    u.pubkey = key == 1 ? "first" : "second";
    return u;
  };
  auto outcome = run({"https://a", "https://b"});
  ASSERT_TRUE(std::holds_alternative<UpdateOffer>(outcome));
  EXPECT_EQ(std::get<UpdateOffer>(outcome).update.pubkey, "second");
  EXPECT_THAT(calls, testing::ElementsAre(std::pair<std::string, int>{"https://a", 1},
                                          std::pair<std::string, int>{"https://a", 2}));
}

TEST_F(RoundTest, FailedSecondKeyRequestMovesOnWithTheFirstKey) {
  answer = [](const std::string& base, int key) -> ServerAnswer {
    // The first answer of this server was readable, but it is dropped once the repeat with the
    // second key fails. The failure is noted for the server, and the next one is asked with the
    // first key again.
    if (base == "https://a" && key == 2) return failure("a", "connection reset");
    return update_of("0.3.6", sig_text(base == "https://a" ? '2' : '1'));
  };
  auto outcome = run({"https://a", "https://b"});
  ASSERT_TRUE(std::holds_alternative<UpdateOffer>(outcome));
  EXPECT_THAT(calls, testing::ElementsAre(std::pair<std::string, int>{"https://a", 1},
                                          std::pair<std::string, int>{"https://a", 2},
                                          std::pair<std::string, int>{"https://b", 1}));
  EXPECT_THAT(lines, testing::ElementsAre("update: b answered after: a: connection reset"));
}

// An id that fits neither key, and a signature that cannot be read, cause no second request and do
// not discard the offer. Two runs therefore make two calls; refusing such a signature is left to
// verification.
TEST_F(RoundTest, SignatureOfAnUnknownKeyIsStillOffered) {
  answer = [](const std::string&, int) -> ServerAnswer { return update_of("0.3.6", sig_text('9')); };
  EXPECT_TRUE(std::holds_alternative<UpdateOffer>(run({"https://a"})));
  answer = [](const std::string&, int) -> ServerAnswer { return update_of("0.3.6", "not base64"); };
  EXPECT_TRUE(std::holds_alternative<UpdateOffer>(run({"https://a"})));
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace kvtest
