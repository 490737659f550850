// The regexp-log source: compiling the operator's pattern, Parse with the field-name rules,
// the entry's typed lookups, and Process over a followed file in a temp dir.

#include "processor/follow/regexp_log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "nginx_source_harness.h"
#include "record_lines.h"
#include "temp_dir.h"

namespace kiv::processor {
namespace {

using kiv::testing::TempDir;
using CapturedFields = std::map<std::string, std::string, std::less<>>;

// Tests the regexp-log source from the inside out: Make compiles the pattern or returns an error,
// Parse pairs the parts of a match with the field names, the resulting entry converts single
// fields on request, and Process does all of this for a followed file. The tests of Process share
// capture(), which runs the source on its own thread and must see the file followed before it
// appends lines. kLinePattern, kNames and regexpLine describe one line layout and have to stay in
// step, group by group.
TEST(RegexpLogCaptureTest, PatternThatDoesNotCompile) {
  auto source = RegexpLogCapture::Make("/var/log/x.log", "(", ",a");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().text, "Failed to compile regexp \"(\": missing ): (");
}

// Parts and names are paired by index, and part 0 is the whole match. Four groups therefore make
// five parts: with "a,b,c,d" one part has no name and the line fails, while ",a,b,c,d" drops part
// 0 and gives a the value 1. Surplus names are ignored.
TEST(RegexpLogCaptureTest, ParseNamesTheParts) {
  struct Case {
    std::string name, pattern, fieldNames, line;
    CapturedFields fields;  // expected entry
    std::string error;      // or the expected error
  };
  const std::string four = R"(^(\S+) (\S+) (\S+) (\S+)$)";
  // Parts are stored from left to right, so for ",a,a,c,d" the value 2 overwrites 1 under a. The
  // byte \xe9 alone is not valid UTF-8; it has to match and come out unchanged.
  const std::vector<Case> cases = {
      {"four groups need five names",
       four,
       "a,b,c,d",
       "1 2 3 4",
       {},
       "too many matches for fieldnames"},
      {"leading empty name skips the whole match",
       four,
       ",a,b,c,d",
       "1 2 3 4",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}},
       ""},
      {"names are trimmed",
       four,
       " , a ,\tb,c ,d ",
       "1 2 3 4",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}},
       ""},
      {"whole match named, extra names ignored",
       four,
       "all,a,b,c,d,e,f",
       "1 2 3 4",
       {{"all", "1 2 3 4"}, {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}},
       ""},
      {"empty name drops its part",
       four,
       ",a,,c,d",
       "1 2 3 4",
       {{"a", "1"}, {"c", "3"}, {"d", "4"}},
       ""},
      {"a name given twice keeps the later part",
       four,
       ",a,a,c,d",
       "1 2 3 4",
       {{"a", "2"}, {"c", "3"}, {"d", "4"}},
       ""},
      {"optional group that took no part is empty",
       R"(^(\S+)(?: host=(\S+))?$)",
       ",a,host",
       "1",
       {{"a", "1"}, {"host", ""}},
       ""},
      {"leftmost match anywhere in the line", R"((\d+))", ",n", "ab 12 34", {{"n", "12"}}, ""},
      {"line that is not valid UTF-8",
       R"x(^(\S+) "([^"]*)"$)x",
       ",a,ua",
       "1 \"caf\xe9\"",
       {{"a", "1"}, {"ua", "caf\xe9"}},
       ""},
      {"no match", four, ",a,b,c,d", "1 2 3", {}, "no matches found in '1 2 3'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parse works on the text it is given, so x.log need not exist.
    auto source = RegexpLogCapture::Make("x.log", c.pattern, c.fieldNames);
    ASSERT_TRUE(source) << source.error().text;
    auto entry = (*source)->Parse(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(entry) << entry.error().text;
      // Compares the whole map, so a dropped name must be absent altogether, whereas an optional
      // group that took no part must be there with an empty value.
      EXPECT_EQ(entry->Fields(), c.fields);
    } else {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().text, c.error);
    }
  }
}

// An entry stores text; IntField and TimeField convert at the time of the lookup, so a malformed
// value does no harm until it is asked for in that type.
TEST(RegexpLogEntryTest, TypedLookups) {
  RegexpLogEntry entry;
  for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"n", "42"},
           {"neg", "-7"},
           {"plus", "+7"},
           {"word", "x"},
           {"big", "99999999999999999999"},
           {"empty", ""},
           {"sign", "+-1"},
           {"t", "05/Nov/2019:11:40:08 +0100"},
           {"iso", "2019-11-05T10:40:08.25Z"},
           {"local", "2019-11-05 10:40:08"},
           {"bad", "2019-13-05"}}) {
    entry.Set(name, value);
  }
  // The entry as error texts print it: sorted by name, with an empty value leaving nothing after
  // its colon. Every missing-key message ends with it, so a field added above must be added here
  // in its sorted place.
  const std::string all =
      "map[bad:2019-13-05 big:99999999999999999999 empty: iso:2019-11-05T10:40:08.25Z "
      "local:2019-11-05 10:40:08 n:42 neg:-7 plus:+7 sign:+-1 t:05/Nov/2019:11:40:08 +0100 "
      "word:x]";
  EXPECT_EQ(entry.Field("missing").error().text, "no key 'missing' available: " + all);
  // A missing key is reported before any conversion, with the same text as from Field.
  EXPECT_EQ(entry.IntField("missing").error().text, "no key 'missing' available: " + all);

  struct IntCase {
    std::string name;
    std::int64_t value;
    std::string error;
  };
  // One leading sign is accepted, so "+7" gives 7 and "+-1" is a syntax error. The twenty nines
  // are well formed but exceed the 64-bit maximum of 9223372036854775807, so they get the range
  // message instead.
  for (const auto& c : std::vector<IntCase>{
           {"n", 42, ""},
           {"neg", -7, ""},
           {"plus", 7, ""},
           {"word", 0, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
           {"empty", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
           {"sign", 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
           {"big", 0, R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"}}) {
    SCOPED_TRACE(c.name);
    auto v = entry.IntField(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(v.value(), c.value);
    } else {
      EXPECT_EQ(v.error().text, c.error);
    }
  }

  constexpr std::int64_t kAt = 1572950408LL * 1'000'000'000;  // 2019-11-05 10:40:08 UTC
  struct TimeCase {
    // Layouts are written as Go does it, by showing how the moment 2006-01-02 15:04:05 would look.
    std::string name, layout;
    std::int64_t ns;
    std::string error;
  };
  // The zone is applied, so 11:40:08 +0100 equals kAt, and a time without a zone is taken as UTC.
  // A fraction after the seconds is read even where the layout has none: .25 adds 250,000,000 ns
  // with both iso layouts. Text left over after the layout is an error, as is a month 13.
  for (const auto& c : std::vector<TimeCase>{
           {"t", "02/Jan/2006:15:04:05 -0700", kAt, ""},
           {"iso", "2006-01-02T15:04:05Z07:00", kAt + 250'000'000, ""},
           {"iso", "2006-01-02T15:04:05.999Z07:00", kAt + 250'000'000, ""},
           {"local", "2006-01-02 15:04:05", kAt, ""},
           {"local", "2006-01-02", 0,
            R"(parsing time "2019-11-05 10:40:08": extra text: " 10:40:08")"},
           {"bad", "2006-01-02", 0, R"(parsing time "2019-13-05": month out of range)"},
           {"word", "2006", 0, R"(parsing time "x" as "2006": cannot parse "x" as "2006")"},
           {"missing", "2006", 0, "no key 'missing' available: " + all}}) {
    // The layout is part of the trace because iso and local occur more than once.
    SCOPED_TRACE(c.name + " " + c.layout);
    auto t = entry.TimeField(c.name, c.layout);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().text;
      EXPECT_EQ(t->time_since_epoch().count(), c.ns);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text, c.error);
    }
  }
}

// Ten groups, the last two optional and in fixed order, host before xff. The URL group is lazy but
// may contain spaces: in "GET /a b HTTP/1.1" it grows until a protocol and the closing quote can
// follow, which gives "/a b". The remote group needs at least one character, so a line with an
// empty remote does not match at all.
constexpr const char* kLinePattern =
    R"x(^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) (.+?) (\w+)/([\d.]+)" \d+ \S+ "([^"]*)" "([^"]*)")x"
    R"x((?: host=(\S*))?(?: xff="([^"]*)")?$)x";
// Eleven names for the ten groups plus the whole match, which the empty first name drops. Protocol
// and version are separate fields that the source joins again, "HTTP" and "1.1" to "HTTP/1.1".
constexpr const char* kNames =
    ",remote_addr,time_local,method,url,protocol,protocol_version,http_referer,http_user_agent,"
    "host,http_x_forwarded_for";
constexpr std::int64_t kLoggedNs = 1572950408LL * 1'000'000'000;

// extra is appended as it stands, so it has to begin with the space that the pattern expects
// before host= or xff=.
std::string regexpLine(const std::string& remote, const std::string& extra = "",
                       const std::string& request = "GET /index.html HTTP/1.1",
                       const std::string& time = "05/Nov/2019:11:40:08 +0100") {
  return remote + " - - [" + time + "] \"" + request + "\" 200 512 \"http://ref/\" \"UA/1\"" +
         extra;
}

// The default host is the placeholder expected both when the line has no host= and when its value
// is empty. CreatedAt is the logged time, as lines are followed and not replayed.
data::Request capturedRecord(const std::string& source, const std::string& host = "[not available]",
                             const std::string& url = "/index.html") {
  data::Request r;
  r.Url = url;
  r.Method = "GET";
  r.Protocol = "HTTP/1.1";
  r.IpSrc = r.Origin = r.Source = source;
  r.CreatedAt = kLoggedNs;
  r.Host = host;
  r.Referer = "http://ref/";
  r.UserAgent = "UA/1";
  return r;
}

struct CaptureRun {
  std::vector<data::Request> records;
  std::vector<std::string> errors, infos;
  std::vector<std::string> recordLines;  // where each record says its line is (RecordLines)
};

// Follows a log in a temp dir with the given names and configuration, writes lines to it
// once it is followed, and collects what the source sends until counts are reached.
CaptureRun capture(const std::string& names, const config::Config& config,
                   const std::vector<std::string>& lines, std::size_t records, std::size_t errors,
                   std::size_t infos) {
  TempDir dir;
  const std::string path = dir.Write("app.log", "");
  // Two paths separated by a comma with blanks around it. The second matches no file, which must
  // not keep the first from being followed.
  auto source = RegexpLogCapture::Make(dir.File("app.log") + " , " + dir.File("none-*.log"),
                                       kLinePattern, names);
  EXPECT_TRUE(source);
  // An ASSERT cannot be used in a function that returns a value, so failure is recorded above and
  // the source is left untouched here.
  if (!source) return {};
  Channels channels;
  SourceHarness harness(channels);
  base::Status status;
  std::jthread run([&] { status = (*source)->Process(config, channels); });
  // The probes are rejected because they do not match, before the names are applied, so this works
  // even with the faulty name lists used further down.
  EXPECT_TRUE(harness.WaitUntilFollowed(path));
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  SourceHarness::Append(path, text);
  // Stopping before the counts are reached could cut off lines that are not read yet.
  EXPECT_TRUE(harness.WaitForCounts(records, errors, infos));
  channels.Stop.request_stop();
  // After the join, status can be read without a race.
  run.join();
  EXPECT_TRUE(status);
  harness.Finish();
  // The positions are turned into lines here because that reads the file, which has to happen
  // while dir still exists.
  return {harness.Records(), harness.Errors(), harness.Infos(),
          testing::RecordLines(harness.Records(), path)};
}

// Thirteen lines give eight records and five errors. The two lists are compared separately, each
// in the order of its lines.
TEST(RegexpLogCaptureTest, FollowedLinesGiveRecordsOrErrors) {
  // The length 9 keeps the NUL byte, which a plain literal would lose: eight characters of address
  // and the NUL. Such a remote must be refused, although it looks like an address up to the NUL.
  const std::vector<std::string> lines = {
      regexpLine("10.1.2.3"),
      regexpLine("10.1.2.3", " host=www.example.com"),
      regexpLine("10.1.2.3", " host="),
      regexpLine("10.1.2.3", " xff=\"203.0.113.7, 10.0.0.1\""),
      regexpLine("10.1.2.3", " xff=\"-\""),
      regexpLine("-"),
      regexpLine(""),
      regexpLine("10.0.0.9,10.0.0.8"),
      regexpLine("2001:db8::1"),
      // An address followed by a NUL byte is not an address.
      regexpLine(std::string("10.1.2.3\0", 9)),
      regexpLine("10.1.2.3", "", "GET /a b HTTP/1.1"),
      regexpLine("10.1.2.3", "", "GET / HTTP/1.1", "32/Nov/2019:11:40:08 +0100"),
      "garbage",
  };
  const CaptureRun run = capture(kNames, {}, lines, 8, 5, 0);
  EXPECT_EQ(
      run.records,
      (std::vector<data::Request>{
          capturedRecord("10.1.2.3"), capturedRecord("10.1.2.3", "www.example.com"),
          capturedRecord("10.1.2.3"), capturedRecord("203.0.113.7"), capturedRecord("10.1.2.3"),
          capturedRecord("10.0.0.9"), capturedRecord("2001:db8::1"),
          capturedRecord("10.1.2.3", "[not available]", "/a b")}));
  // The indexes left out, 5, 6, 9, 11 and 12, are the rejected lines.
  EXPECT_EQ(run.recordLines, (std::vector<std::string>{lines[0], lines[1], lines[2], lines[3],
                                                       lines[4], lines[7], lines[8], lines[10]}));
  // A dash matches the remote group and is refused as an address, while an empty remote already
  // fails the match. The 45 bytes of the third text include the NUL.
  EXPECT_EQ(run.errors, (std::vector<std::string>{
                            "remote (-) is empty: ignoring request",
                            "no matches found in '" + regexpLine("") + "'",
                            std::string("remote (10.1.2.3\0) is empty: ignoring request", 45),
                            "parsing time \"32/Nov/2019:11:40:08 +0100\": day out of range",
                            "no matches found in 'garbage'"}));
  EXPECT_TRUE(run.infos.empty());
}

// The line has no host=, so the configured name fills Host, while the traced map still shows the
// host field empty. Tracing sends three lines for the one request, hence the count of 3.
TEST(RegexpLogCaptureTest, HostNameAndTrace) {
  config::Config config;
  config.HostName = "web01";
  config.Trace = true;
  const CaptureRun run =
      capture(kNames, config, {regexpLine("10.1.2.3", " xff=\"203.0.113.7, 10.0.0.1\"")}, 1, 0, 3);
  EXPECT_EQ(run.records, (std::vector<data::Request>{capturedRecord("203.0.113.7", "web01")}));
  EXPECT_EQ(run.infos,
            (std::vector<std::string>{
                "map[host: http_referer:http://ref/ http_user_agent:UA/1 "
                "http_x_forwarded_for:203.0.113.7, 10.0.0.1 method:GET protocol:HTTP "
                "protocol_version:1.1 remote_addr:10.1.2.3 time_local:05/Nov/2019:11:40:08 +0100 "
                "url:/index.html]",
                "Using XFF: 203.0.113.7, 10.0.0.1\n", "[203.0.113.7] /index.html\n"}));
}

TEST(RegexpLogCaptureTest, FieldListsThatDropEveryLine) {
  struct Case {
    std::string name, names, error;
  };
  const std::string l = regexpLine("10.1.2.3");
  // In the second case every part moves one name to the left, so remote_addr holds the whole line,
  // which the error then quotes; the extra x keeps the number of names at eleven, so the count
  // check passes. The third case has seven names for eleven parts.
  const std::vector<Case> cases = {
      {"without protocol_version",
       ",remote_addr,time_local,method,url,protocol,,http_referer,http_user_agent,host,"
       "http_x_forwarded_for",
       "no key 'protocol_version' available: map[host: http_referer:http://ref/ "
       "http_user_agent:UA/1 http_x_forwarded_for: method:GET protocol:HTTP remote_addr:10.1.2.3 "
       "time_local:05/Nov/2019:11:40:08 +0100 url:/index.html]"},
      {"without the leading empty name",
       "remote_addr,time_local,method,url,protocol,protocol_version,http_referer,"
       "http_user_agent,host,http_x_forwarded_for,x",
       "remote (" + l + ") is empty: ignoring request"},
      {"one name too few", ",remote_addr,time_local,method,url,protocol,protocol_version",
       "too many matches for fieldnames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for a single error per case: the first problem found drops the line.
    const CaptureRun run = capture(c.names, {}, {l}, 0, 1, 0);
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(run.errors, std::vector<std::string>{c.error});
  }
}

}  // namespace
}  // namespace kiv::processor
