/*
 * Checks the generator that turns the English text table into a pseudo locale with accented
 * letters, padding and brackets. The first tests call the library functions on single texts and on
 * small tables. The later ones run the generator program on files, comparing its output with the
 * committed table and checking that bad input leaves an existing output alone.
 */
#include "tools/pseudo_locale/pseudo_locale.hpp"
#include "table_loading.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

using pseudo_locale::padding_length;
using pseudo_locale::pseudo_text;

namespace {

// Runs a program and returns its exit code, or -1 if it could not be started or did not exit
// normally. posix_spawn does not search PATH, so the first argument must be a path.
int run(const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, which outlive the call, and the list must end with
  // a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::filesystem::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like a missing one. mkdtemp then replaces the X characters inside
  // this string, so afterwards it holds the real path.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kv-pseudo-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

}  // namespace

// Worked example: "Open {app}" counts 5 characters once the placeholder is left out, 35 percent of
// that is 1.75, and rounding gives the two padding characters "~·".
TEST(PseudoText, AccentsLettersPadsAndBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Open {app}", "[Óþéñ {app} ~·]"},
      {"Quit", "[Qúíţ ~]"},
      {"Settings", "[Šéţţíñĝš ~·~]"},
      // 10 characters: 3.5 rounds up to 4.
      {"0123456789", "[0123456789 ~·~·]"},
      // Placeholders count for nothing; a text of placeholders only gets no padding.
      {"{a}{b_2}", "[{a}{b_2} ]"},
      // Characters, not bytes: the ellipsis is one of 11.
      {"Connecting\u2026", "[Çóññéçţíñĝ\u2026 ~·~·]"},
      // Only {letters, digits, underscores} is a placeholder; other braces are plain text.
      {"{not a name} {x", "[{ñóţ á ñáɱé} {x ~·~·~]"},
      {"{}", "[{} ~]"},
  };
  for (const auto& [english, expected] : cases) {
    EXPECT_EQ(pseudo_text(english), expected) << english;
  }
}

// Capital F, M, Q and V and small q, v and x stay as they are. With the space the text has 53
// characters, 18.55 rounds to 19, hence 19 padding characters.
TEST(PseudoText, LetterMapLeavesFMQVxAlone) {
  EXPECT_EQ(pseudo_text("ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz"),
            "[ÁƁÇĐÉFĜĤÍĴĶĻMÑÓÞQŔŠŢÚVŴẊÝŽ áƀçđéƒĝĥíĵķļɱñóþqŕšţúvŵxýž ~·~·~·~·~·~·~·~·~·~]");
}

// The exact halves matter most: 30 gives 10.5 and 70 gives 24.5, which must become 11 and 25,
// where rounding halves to even would give 10 and 24.
TEST(PseudoText, PaddingIsThirtyFivePercentRoundedHalfUp) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 0},  {1, 0},   {2, 1},   {4, 1},  {5, 2},
                                                                  {10, 4}, {30, 11}, {50, 18}, {70, 25}};
  for (const auto& [chars, n] : cases) EXPECT_EQ(padding_length(chars), n) << chars;
}

TEST(PseudoTable, KeepsKeyOrderAndTreatsEachPluralFormOnItsOwn) {
  // ordered_json keeps "z.last" ahead of "a.first"; the plain nlohmann::json type would sort the
  // keys and lose the order of the source.
  const auto english =
      nlohmann::ordered_json::parse(R"({"z.last":"Quit","a.first":{"one":"{count} cycle","other":"{count} cycles"}})");
  const auto table = pseudo_locale::pseudo_table(english);
  EXPECT_EQ(table.dump(),
            R"({"z.last":"[Qúíţ ~]","a.first":{"one":"[{count} çýçļé ~·]","other":"[{count} çýçļéš ~·]"}})");
  // Values must be strings, both at the top level and within plural forms, and the root must be an
  // object.
  EXPECT_THROW(pseudo_locale::pseudo_table(nlohmann::ordered_json::parse(R"({"a":3})")), std::runtime_error);
  EXPECT_THROW(pseudo_locale::pseudo_table(nlohmann::ordered_json::parse(R"({"a":{"one":1}})")), std::runtime_error);
  EXPECT_THROW(pseudo_locale::generate_file("[]"), std::runtime_error);
}

TEST(PseudoLocaleGenerator, CommittedTableIsTheGeneratorsOutput) {
  const auto dir = make_temp_dir();
  const auto out = dir / "en-XA.json";
  // Generates from the current en.json, so a change to the English texts fails here until the
  // committed table is rebuilt.
  ASSERT_EQ(run({KV_PSEUDO_LOCALE_EXE, (i18n_check::table_dir() / "en.json").string(), out.string()}), 0);
  EXPECT_EQ(i18n_check::read_file(out), i18n_check::read_file(i18n_check::table_dir() / "en-XA.json"))
      << "ui/i18n/en-XA.json is stale: build the target update_pseudo_locale";
  std::filesystem::remove_all(dir);
}

TEST(PseudoLocaleGenerator, BadInputFailsAndKeepsThePreviousOutput) {
  const auto dir = make_temp_dir();
  const auto in = dir / "en.json";
  const auto out = dir / "en-XA.json";
  // Each temporary stream closes at the end of its statement, so both files are fully written
  // before the generator starts.
  std::ofstream(in) << R"({"a": "unterminated)";
  std::ofstream(out) << "previous";
  EXPECT_NE(run({KV_PSEUDO_LOCALE_EXE, in.string(), out.string()}), 0);
  // The old content has to survive, so the generator may not touch its output before the input has
  // been read and parsed.
  EXPECT_EQ(i18n_check::read_file(out), "previous");
  EXPECT_NE(run({KV_PSEUDO_LOCALE_EXE, (dir / "missing.json").string(), out.string()}), 0);
  EXPECT_EQ(i18n_check::read_file(out), "previous");
  std::filesystem::remove_all(dir);
}
