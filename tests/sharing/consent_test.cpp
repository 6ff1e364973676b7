/*
 * Checks how consent is sent to the API, remembered in the settings and worded. The posting tests
 * run real TLS servers on loopback addresses and compare the recorded requests, the failover from
 * the first address to the second and the error texts. The record tests show when a stored value
 * counts as consent already given: device, key fingerprint and version must all match. The last
 * test follows the text and locale through their fallbacks. The servers share one fixed port, so
 * two of these tests cannot run at the same time on one machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/consent.hpp"
#include "sdk/sdk_client.hpp"
#include "shell/sharing/consent_params.hpp"
#include "shell/startup/process_cells.hpp"
#include "tests/sharing/sdk_fixture.hpp"
#include "tests/shell_storage/scratch_dir.hpp"
#include "tests/support/tls_server.hpp"

using namespace sdk;
using testing::HasSubstr;
using testing::Not;

namespace {

// Both servers use this port; they can do so together because each binds its own loopback address.
constexpr int kApiPort = 47802;
auto kNoSwitch = [] { return false; };

// The consent API on 127.0.0.1 (primary) and 127.0.0.2 (third domain) over TLS.
struct ConsentServers {
  kvtest::TlsServer primary, third;
  ConsentServers(std::string primary_reply, int primary_code, std::string third_reply = R"({"success":true})") {
    // The handlers run after this constructor has returned, so they capture the replies by value;
    // references to the parameters would dangle.
    primary.server().Post("/v2/consent", [=](const httplib::Request&, httplib::Response& res) {
      res.status = primary_code;
      res.set_content(primary_reply, "application/json");
    });
    third.server().Post("/v2/consent", [=](const httplib::Request&, httplib::Response& res) {
      res.set_content(third_reply, "application/json");
    });
    // ASSERT macros return from the function and so cannot be used in a constructor. A failed
    // start is recorded here, and the test goes on.
    EXPECT_TRUE(primary.start(kApiPort, "127.0.0.1"));
    EXPECT_TRUE(third.start(kApiPort, "127.0.0.2"));
  }
};

// Keys keep the order they are added in. That order is also alphabetical, so the expected bodies
// look the same whether the keys are sorted or not.
nlohmann::ordered_json metadata() {
  nlohmann::ordered_json m;
  m["app"] = "kalvora";
  m["appVersion"] = "1.4.2";
  m["consentVersion"] = 2;
  m["locale"] = "de";
  return m;
}

TEST(SdkClientSetup, TheKeyIsCheckedBeforeTheName) {
  // Both the key and the name are blank here, so the error shows which is checked first.
  // Whitespace alone counts as empty, and a missing key gives the same error as a blank one.
  auto blank_key = create_sdk({std::string(" \t"), "", "1.0.0", "kalvora"}, std::filesystem::path("/x"));
  ASSERT_FALSE(blank_key.ok());
  EXPECT_EQ(blank_key.error(), "api_key cannot be empty");
  EXPECT_EQ(create_sdk({std::nullopt, "K", "1.0.0", "kalvora"}, std::nullopt).error(), "api_key cannot be empty");
  EXPECT_EQ(create_sdk({std::string("k"), " ", "1.0.0", "kalvora"}, std::nullopt).error(),
            "device_name cannot be empty");
  auto ok = create_sdk({std::string("k"), "Kalvora", "1.4.2", "kalvora"}, std::filesystem::path("/x"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->config.device_info, "Tolvik Windows utilities (kalvora)");
  EXPECT_EQ((*ok)->root, "/x");
  EXPECT_TRUE((*ok)->config.log_to_file);
  EXPECT_FALSE((*ok)->config.debug);
}

TEST(ConsentPost, SendsTheExactCompactBodyWithTheKeyEncodedInTheQuery) {
  ConsentServers servers(R"({"success":true,"id":5})", 200);
  kvtest::ScratchDir dir;
  auto client = kvtest::test_client(dir.path(), kvtest::loopback_mirror_endpoints());
  auto result = record_consent(*client, "dev-1", "Kalvora is free. \"Quoted\" ü", metadata(), kNoSwitch);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["id"], 5);
  auto requests = servers.primary.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v2/consent?apikey=5f0c7a1e-3b2d-4c9e-8a71-0d6e2b9f4c13");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"action":"grant","consent_text":"Kalvora is free. \"Quoted\" ü","device_id":"dev-1",)"
                              R"("metadata":{"app":"kalvora","appVersion":"1.4.2","consentVersion":2,"locale":"de"}})");
  EXPECT_TRUE(servers.third.requests().empty());
  // The tilde is an unreserved character and stays, the slash is encoded, and ü becomes its two
  // UTF-8 bytes.
  EXPECT_EQ(percent_encode("a b/~ü"), "a%20b%2F~%C3%BC");
}

// A reply with status 500 moves on to the next domain. There a reply that is not JSON still counts
// as success and is wrapped under "raw".
TEST(ConsentPost, AServerErrorFailsOverToTheThirdDomainAndNoErrorShowsTheQuery) {
  ConsentServers servers("boom", 500, "ok");
  kvtest::ScratchDir dir;
  auto client = kvtest::test_client(dir.path(), kvtest::loopback_mirror_endpoints());
  auto result = record_consent(*client, "dev-1", "t", metadata(), kNoSwitch);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->dump(), R"({"raw":"ok"})");  // a reply that is not JSON
  EXPECT_EQ(servers.third.requests().size(), 1u);

  // With the third server gone and the primary still answering 500, every URL fails. The error
  // names the last one tried, without its query, because the query holds the key.
  servers.third.stop();
  auto failed = record_consent(*client, "dev-1", "t", metadata(), kNoSwitch);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), HasSubstr("https://127.0.0.2:47802/v2/consent: "));
  EXPECT_THAT(failed.error(), Not(HasSubstr("apikey")));
  EXPECT_THAT(failed.error(), Not(HasSubstr("5f0c7a1e")));
}

// A refusal with status 200 is an answer, not an outage, so the next domain is not tried. The
// error prints the parsed reply with sorted keys, so msg comes before success although the server
// sent them the other way round.
TEST(ConsentPost, SuccessFalseStopsAtOnceAndALongErrorBodyIsCut) {
  ConsentServers servers(R"({"success":false,"msg":"bad key"})", 200);
  kvtest::ScratchDir dir;
  auto client = kvtest::test_client(dir.path(), kvtest::loopback_mirror_endpoints());
  auto result = record_consent(*client, "dev-1", "t", metadata(), kNoSwitch);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), R"(consent rejected: {"msg":"bad key","success":false})");
  EXPECT_TRUE(servers.third.requests().empty());
  // A blank device id is refused with its own error, before the reply of a server comes into it.
  EXPECT_EQ(record_consent(*client, "  ", "t", metadata(), kNoSwitch).error(), "device_id cannot be empty");
  EXPECT_TRUE(servers.third.requests().empty());
}

TEST(ConsentPost, ALongErrorReplyIsCutToThreeHundredCharacters) {
  kvtest::TlsServer server;
  server.server().Post("/v2/consent", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(std::string(1000, 'e'), "text/plain");
  });
  ASSERT_TRUE(server.start(kApiPort));
  kvtest::ScratchDir dir;
  auto client = kvtest::test_client(dir.path());  // the test build's API host: one URL
  auto result = record_consent(*client, "dev-1", "t", std::nullopt, kNoSwitch);
  ASSERT_FALSE(result.ok());
  // Of the 1000 characters sent, 300 are kept after the status. With a single URL there is nowhere
  // to fail over to, so this error is the result.
  EXPECT_EQ(result.error(), "https://127.0.0.1:47802/v2/consent: HTTP 503 " + std::string(300, 'e'));
  // Without metadata the field is left out of the body, not sent as null.
  EXPECT_EQ(server.requests()[0].body, R"({"action":"grant","consent_text":"t","device_id":"dev-1"})");
}

TEST(ConsentRecord, TheValueHoldsTheKeysFingerprintAndNumberKindsMatter) {
  EXPECT_EQ(key_fingerprint(""), "cbf29ce4");
  EXPECT_EQ(key_fingerprint("a"), "af63dc4c");
  EXPECT_EQ(consent_recorded_value("dev-1", "k").dump(),
            R"({"deviceId":"dev-1","key":")" + key_fingerprint("k") + R"(","version":2})");
  // Goes through text as a value read back from a file would, so the version gets the number kind
  // the parser gives it.
  auto value = nlohmann::json::parse(consent_recorded_value("dev-1", "k").dump());
  auto reordered = nlohmann::json::parse(R"({"version":2,"key":")" + key_fingerprint("k") + R"(","deviceId":"dev-1"})");
  EXPECT_TRUE(json_equal_strict(value, reordered));
  auto as_float = reordered;
  // The library's own == treats 2 and 2.0 as equal; the strict comparison must tell them apart.
  // Key order makes no difference, as the check above shows.
  as_float["version"] = 2.0;
  EXPECT_FALSE(json_equal_strict(value, as_float));
  auto signed_two = reordered;
  signed_two["version"] = -2;
  EXPECT_FALSE(json_equal_strict(value, signed_two));
}

TEST(ConsentRecord, IsSkippedOnlyForTheSameDeviceKeyAndVersion) {
  // The calls below take only the settings and a device id, so the key behind the fingerprint has
  // to be set first.
  tolvik::sdk_key_cell().set({"kalvora", "5f0c7a1e-3b2d-4c9e-8a71-0d6e2b9f4c13"});
  kvtest::ScratchDir dir;
  tolvik::SettingsStore settings(dir.path() / "settings.json", {});
  EXPECT_FALSE(tolvik::consent_already_recorded(settings, "dev-1"));
  tolvik::store_consent_recorded(settings, "dev-1");
  EXPECT_TRUE(tolvik::consent_already_recorded(settings, "dev-1"));
  EXPECT_FALSE(tolvik::consent_already_recorded(settings, "dev-2"));
  // Works on a copy and writes it back, changing one field at a time. The right key is restored
  // before the version is changed, so each refusal has a single cause.
  auto stored = *tolvik::settings_get(settings, "shell.consentRecorded");
  stored["key"] = key_fingerprint("another build's key");
  tolvik::settings_set(settings, "shell.consentRecorded", stored);
  EXPECT_FALSE(tolvik::consent_already_recorded(settings, "dev-1"));
  stored["key"] = key_fingerprint("5f0c7a1e-3b2d-4c9e-8a71-0d6e2b9f4c13");
  stored["version"] = 3;
  tolvik::settings_set(settings, "shell.consentRecorded", stored);
  EXPECT_FALSE(tolvik::consent_already_recorded(settings, "dev-1"));
}

// Neither store holds anything at first, so the built-in sentence and the locale "en" are used.
TEST(ConsentParams, FallBackFromTheRecordToTheSettingsToTheBuiltInSentence) {
  kvtest::ScratchDir dir;
  tolvik::SettingsStore settings(dir.path() / "settings.json", {});
  tolvik::ConsentStore consent(dir.path() / "consent.json", std::nullopt);
  auto p = tolvik::sdk_consent_params(consent, settings, "kalvora", "Kalvora", "1.4.2");
  EXPECT_EQ(p.text,
            "Kalvora is free. In return, while it runs it shares a small part of your unused internet connection with "
            "Tolvik. It never reads your files, passwords or what you do online. Uninstall Kalvora to stop sharing.");
  EXPECT_EQ(p.metadata.dump(), R"({"app":"kalvora","appVersion":"1.4.2","consentVersion":2,"locale":"en"})");
  tolvik::settings_set(settings, "shell.consentText", "From the settings");
  tolvik::settings_set(settings, "shell.consentLocale", "fr");
  // Text and locale fall back by different rules: a text of spaces counts as missing and gives way
  // to the settings, while a locale that is present is used even when empty, so "fr" is not.
  consent.set(tolvik::ConsentRecord{2, 1, std::string("   "), std::string("")});
  p = tolvik::sdk_consent_params(consent, settings, "kalvora", "Kalvora", "1.4.2");
  EXPECT_EQ(p.text, "From the settings");  // the record's text is blank
  EXPECT_EQ(p.metadata["locale"], "");     // the record's locale wins, even empty
}

}  // namespace
