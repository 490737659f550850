/*
 * Tests what happens to keys of a configuration file that nothing takes, and the option that asks
 * for a check of the configuration. NearestKey is called directly for its suggestions; the other
 * tests write a file, run Load through LoadFixture and look at the lists in the result.
 */
#include "config/unknown_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config_test_helpers.h"

namespace kiv::config {
namespace {

TEST(NearestKey, SuggestsOnlyCloseKeys) {
  struct Case {
    std::string key;
    std::optional<std::string> nearest;
  };
  // Closeness is more than a count of differing letters: four are missing from
  // "reset-live-cap-after", which still finds its key of 24 characters, while "snaplen" is 8 short
  // of "snapshot-length" and finds none. Upper case does not stand in the way.
  const std::vector<Case> cases = {
      {"nginx_log", "nginx-log"},
      {"NGINX-LOGS", "nginx-log"},
      {"natsurl", "nats-url"},
      {"snapshot-lenght", "snapshot-length"},
      {"reset-live-cap-after", "reset-live-capture-after"},
      {"intreface", "interface"},
      {"colour", std::nullopt},
      {"snaplen", std::nullopt},
      {"x", std::nullopt},
      // A known key is nobody's typo.
      {"nginx-log", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto nearest = NearestKey(c.key);
    EXPECT_EQ(nearest ? std::optional<std::string>(*nearest) : std::nullopt, c.nearest) << c.key;
  }
}

TEST(UnknownKeys, OneTextPerKeyThatNoFieldOrOptionTakes) {
  LoadFixture f;
  f.write("cwd/dro-kiv.yaml",
          "nginx_log: /x\n"
          "Colour: blue\n"
          "nats-url: nats://a:4222\n"
          "access-watch-key: k\n"
          "config: /y.toml\n"
          "reset-live-capture-after: 1h\n"
          "check-config: true\n");
  const LoadResult r = f.load();
  ASSERT_TRUE(r.config.has_value());
  // The keys come in alphabetical order and in lower case, not as the file has them: nginx_log is
  // first there and last here. check-config is listed because a file cannot set it, which
  // checkConfig below confirms.
  EXPECT_EQ(r.unknownKeys, (std::vector<std::string>{
                               "unknown key 'check-config'",
                               "unknown key 'colour'",
                               "unknown key 'nginx_log' (did you mean 'nginx-log'?)",
                           }));
  // Reporting them is the entry point's business: loading says nothing and goes on.
  EXPECT_EQ(r.standardError, "");
  EXPECT_EQ(r.config->NatsURL, "nats://a:4222");
  EXPECT_FALSE(r.checkConfig);
}

TEST(CheckConfigOption, IsReadFromTheCommandLineOnlyAndKeepsConversionErrorsApart) {
  LoadFixture f;
  f.write("cwd/dro-kiv.yaml", "snapshot-length: 8k\n");
  // "8k" is no integer. Without the option on the command line the complaint goes to
  // standardError, and the environment variable does not change that.
  const LoadResult start = f.load({}, {{"KIV_CHECK_CONFIG", "true"}});
  EXPECT_FALSE(start.checkConfig);
  EXPECT_NE(start.standardError.find("* cannot parse 'snapshot-length' as int"), std::string::npos);

  const LoadResult check = f.load({"--check-config"}, {{"KIV_LIVE", "maybe"}});
  EXPECT_TRUE(check.checkConfig);
  EXPECT_EQ(check.standardError, "");
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(check.conversionErrors.size(), 2u);
  EXPECT_EQ(check.conversionErrors[0].text,
            "cannot parse 'Live' as bool: strconv.ParseBool: parsing \"maybe\": invalid syntax");
  EXPECT_EQ(check.conversionErrors[0].origin, "KIV_LIVE");
  EXPECT_EQ(check.conversionErrors[1].origin, "the configuration file");
}

}  // namespace
}  // namespace kiv::config
