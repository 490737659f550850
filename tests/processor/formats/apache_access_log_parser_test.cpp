/*
 * Checks how access log lines become AccessLogEntry records, at two levels. The first test gives
 * an AccessLogParser its format and compares the entry, or the exact error text, with a table. The
 * other two go through ParseAccessLogLine, which takes an optional parser that starts out empty
 * and holds one once a line has fitted a format. Expected entries are built by chaining calls on
 * Want, and the table compares them through show, so that a mismatch prints both as text. The
 * levels differ for an unusable time: Parse leaves Time empty, while ParseAccessLogLine puts in
 * the moment of reading.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "processor/formats/access_log_parser.h"

namespace kiv::processor {
namespace {

using Format = AccessLogParser::Format;

constexpr std::int64_t kTime = 1572950408'000'000'000;  // 05/Nov/2019:11:40:08 +0100
// The same moment as kTime, so the two must change together. The brackets belong to the text:
// Apache lines need them, and the LTSV cases show that a time value is accepted with or without
// them.
const std::string T = "[05/Nov/2019:11:40:08 +0100]";
// A std::string and not a literal, because the lines are put together with + and two string
// literals cannot be added.
const std::string kTab = "\t";

// The entry a line gives: the fields set here, every other one empty, the time kTime.
struct Want {
  AccessLogEntry e;
  // Since the time is preset, a case whose time is missing or unusable has to say so with
  // time(std::nullopt); otherwise it expects kTime.
  Want() { e.Time = kTime; }
  // The comma operator runs the assignment and then yields *this, which lets the setters be
  // chained in one expression.
  Want& vhost(std::string v) { return e.VirtualHost = std::move(v), *this; }
  Want& host(std::string v) { return e.Host = std::move(v), *this; }
  Want& logname(std::string v) { return e.RemoteLogname = std::move(v), *this; }
  Want& user(std::string v) { return e.User = std::move(v), *this; }
  // The whole request and its three parts are given separately because they need not agree. In
  // LTSV the labels method, uri and protocol win over req: with POST, /u and HTTP/2.0 given,
  // "req:junk" is kept as the request and is no error. With only "method:PUT" given, URI and
  // protocol are taken from req.
  Want& request(std::string v, std::string method, std::string uri, std::string protocol) {
    e.Request = std::move(v);
    e.Method = std::move(method);
    e.RequestURI = std::move(uri);
    e.Protocol = std::move(protocol);
    return *this;
  }
  Want& status(std::int64_t v) { return e.Status = v, *this; }
  // A size of "-" is expected as 0 in both formats, so an entry does not tell it from a logged 0.
  Want& size(std::uint64_t v) { return e.Size = v, *this; }
  Want& referer(std::string v) { return e.Referer = std::move(v), *this; }
  Want& ua(std::string v) { return e.UserAgent = std::move(v), *this; }
  Want& forwarded(std::string v) { return e.ForwardedFor = std::move(v), *this; }
  Want& reqtime(double v) { return e.ReqTime = v, *this; }
  // Takes an optional so that a case can remove the preset time as well as move it, for example to
  // kTime + 250'000'000 for a fraction of .25 seconds.
  Want& time(std::optional<std::int64_t> v) { return e.Time = v, *this; }
};

// Turns an entry into one line of text for comparison. Only what is written here is compared, so a
// field left out of this string could differ without any case failing. An empty time reads "zero",
// which keeps it apart from the number 0, the start of 1970.
std::string show(const AccessLogEntry& e) {
  // std::to_string writes six decimals, so 0.25 becomes "0.250000" and smaller differences do not
  // show. An absent number becomes "-", distinct from a value of zero.
  auto opt = [](const std::optional<double>& d) { return d ? std::to_string(*d) : "-"; };
  return "vhost=[" + e.VirtualHost + "] host=[" + e.Host + "] logname=[" + e.RemoteLogname +
         "] user=[" + e.User + "] time=" + (e.Time ? std::to_string(*e.Time) : "zero") +
         " request=[" + e.Request + "] method=[" + e.Method + "] uri=[" + e.RequestURI +
         "] protocol=[" + e.Protocol + "] status=" + std::to_string(e.Status) +
         " size=" + std::to_string(e.Size) + " referer=[" + e.Referer + "] ua=[" + e.UserAgent +
         "] forwarded=[" + e.ForwardedFor + "] reqtime=" + opt(e.ReqTime) +
         " microsec=" + opt(e.ReqTimeMicroSec) + " apptime=" + opt(e.AppTime) +
         " taken=" + opt(e.TakenSec);
}

TEST(AccessLogParserTest, Lines) {
  const std::string get = "GET /index.html HTTP/1.1";
  // The line is reused as a prefix and a suffix: adding referer and user agent makes the combined
  // format, and a name with a port in front makes the virtual-host form.
  const std::string common = "127.0.0.1 - frank " + T + " \"" + get + "\" 200 2326";
  // The entry of the common line.
  const auto frank = [&] {
    // The setters return a reference to the temporary Want, but the lambda's deduced return type
    // is a plain Want, so a copy is made before the temporary ends. A declared reference return
    // type would leave it dangling.
    return Want()
        .host("127.0.0.1")
        .logname("-")
        .user("frank")
        .request(get, "GET", "/index.html", "HTTP/1.1")
        .status(200)
        .size(2326);
  };
  // The entry of "h - - [time] \"GET /index.html HTTP/1.1\" ..."
  const auto hGet = [&] {
    // Status and size are left for the cases to set, as these are what most users of this helper
    // vary.
    return Want().host("h").logname("-").user("-").request(get, "GET", "/index.html", "HTTP/1.1");
  };
  struct Case {
    const char* name;
    Format format;
    // An LTSV line is split at tabs and each piece at its first colon, so "ua:agent: 1" gives
    // "agent: 1". Blanks around a label and its value are dropped, as in " vhost : v.example ". An
    // unknown label such as "other" is ignored, the last of a repeated label counts, and a piece
    // without a colon fails the whole line.
    std::string line;
    std::optional<Want> want;  // else error
    // The full message, compared exactly. Apache errors give the kind of failure in parentheses
    // and then repeat the line; the LTSV error for an invalid request names just the request. LTSV
    // numbers that do not convert are collected instead of stopping at the first: "status:abc",
    // "size:-1" and "apptime:1.5x" give three reports joined by newlines.
    std::string error;
  } cases[] = {
      {"common format", Format::kApache, common, frank(), ""},
      {"combined format", Format::kApache,
       common + " \"http://example.com/start\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"",
       frank().referer("http://example.com/start").ua("Mozilla/4.08 [en] (Win98; I ;Nav)"), ""},
      {"virtual host with port", Format::kApache, "www.example.com:8080 " + common,
       frank().vhost("www.example.com:8080"), ""},
      {"virtual-host list: its first member with the comma", Format::kApache,
       "10.1.1.1, www.example.com 127.0.0.1 - - " + T + " \"" + get + "\" 200 1",
       Want()
           .vhost("10.1.1.1,")
           .host("www.example.com")
           .logname("127.0.0.1")
           .user("- -")
           .request(get, "GET", "/index.html", "HTTP/1.1")
           .status(200)
           .size(1),
       ""},
      {"user with a blank", Format::kApache, "127.0.0.1 - John Doe " + T + " \"" + get + "\" 200 1",
       Want()
           .host("127.0.0.1")
           .logname("-")
           .user("John Doe")
           .request(get, "GET", "/index.html", "HTTP/1.1")
           .status(200)
           .size(1),
       ""},
      {"escapes in quoted fields", Format::kApache,
       "h - - " + T + R"( "GET /a\"b HTTP/1.1" 200 1 "-" "say \"hi\"\\ \t\n\x")",
       Want()
           .host("h")
           .logname("-")
           .user("-")
           .request("GET /a\"b HTTP/1.1", "GET", "/a\"b", "HTTP/1.1")
           .status(200)
           .size(1)
           .referer("-")
           .ua("say \"hi\"\\ \t\nx"),
       ""},
      {"runs of white space in the request", Format::kApache,
       "h - - " + T + " \" GET \t /x  HTTP/1.0 \" 200 1",
       Want()
           .host("h")
           .logname("-")
           .user("-")
           .request(" GET \t /x  HTTP/1.0 ", "GET", "/x", "HTTP/1.0")
           .status(200)
           .size(1),
       ""},
      {"size -", Format::kApache, "h - - " + T + " \"" + get + "\" 304 -",
       hGet().status(304).size(0), ""},
      {"lowest status", Format::kApache, "h - - " + T + " \"" + get + "\" 100 1",
       hGet().status(100).size(1), ""},
      {"highest status", Format::kApache, "h - - " + T + " \"" + get + "\" 599 1",
       hGet().status(599).size(1), ""},
      {"line cut in the user agent", Format::kApache,
       "h - - " + T + " \"" + get + "\" 200 1 \"ref\" \"Mozilla/5.0 (cut",
       hGet().status(200).size(1).referer("ref").ua("Mozilla/5.0 (cut"), ""},
      {"status below 100",
       Format::kApache,
       "h - - " + T + " \"" + get + "\" 99 1",
       {},
       "failed to parse apachelog (invalid status: 99): h - - " + T + " \"" + get + "\" 99 1"},
      {"status above 599",
       Format::kApache,
       "h - - " + T + " \"" + get + "\" 600 1",
       {},
       "failed to parse apachelog (invalid status: 600): h - - " + T + " \"" + get + "\" 600 1"},
      {"status -",
       Format::kApache,
       "h - - " + T + " \"" + get + "\" - 1",
       {},
       "failed to parse apachelog (invalid status: -): h - - " + T + " \"" + get + "\" - 1"},
      {"request of four words",
       Format::kApache,
       "h - - " + T + " \"GET / HTTP/1.1 x\" 200 1",
       {},
       "failed to parse apachelog (invalid request): h - - " + T +
           " \"GET / HTTP/1.1 x\" 200 1: invalid request: GET / HTTP/1.1 x"},
      {"request -",
       Format::kApache,
       "h - - " + T + " \"-\" 408 0",
       {},
       "failed to parse apachelog (invalid request): h - - " + T +
           " \"-\" 408 0: invalid request: -"},
      {"line cut in the request",
       Format::kApache,
       "h - - " + T + " \"GET /cut",
       {},
       "failed to parse apachelog (invalid request): h - - " + T +
           " \"GET /cut: invalid request: GET /cut"},
      {"line cut after the request",
       Format::kApache,
       "h - - " + T + " \"" + get,
       {},
       "failed to parse apachelog (invalid status or size): h - - " + T + " \"" + get},
      {"no size",
       Format::kApache,
       "h - - " + T + " \"" + get + "\" 200",
       {},
       "failed to parse apachelog (invalid status or size): h - - " + T + " \"" + get + "\" 200"},
      {"no match",
       Format::kApache,
       "hello world",
       {},
       "failed to parse apachelog (not matched): hello world"},
      {"no valid date: no time", Format::kApache,
       "h - - [31/Feb/2019:11:40:08 +0100] \"" + get + "\" 200 1",
       hGet().status(200).size(1).time(std::nullopt), ""},
      {"a date beyond the range of nanoseconds: no time", Format::kApache,
       "h - - [05/Nov/2300:11:40:08 +0100] \"" + get + "\" 200 1",
       hGet().status(200).size(1).time(std::nullopt), ""},

      {"LTSV with forwarded-for", Format::kLtsv,
       "host:10.0.0.1" + kTab + "time:" + T + kTab + "req:" + get + kTab + "status:200" + kTab +
           "size:-" + kTab + "forwardedfor:1.2.3.4, 5.6.7.8" + kTab + "other:x",
       Want()
           .host("10.0.0.1")
           .request(get, "GET", "/index.html", "HTTP/1.1")
           .status(200)
           .forwarded("1.2.3.4, 5.6.7.8"),
       ""},
      {"LTSV every label", Format::kLtsv,
       " vhost : v.example " + kTab + "host:h" + kTab + "ident:i" + kTab + "user:u" + kTab +
           "time:05/Nov/2019:11:40:08 +0100" + kTab + "req:" + get + kTab + "status:404" + kTab +
           "size:12" + kTab + "referer:http://r/" + kTab + "ua:agent: 1" + kTab + "reqtime:0.25" +
           kTab + "reqtime_microsec:-" + kTab + "apptime:" + kTab + "taken_sec:-",
       Want()
           .vhost("v.example")
           .host("h")
           .logname("i")
           .user("u")
           .request(get, "GET", "/index.html", "HTTP/1.1")
           .status(404)
           .size(12)
           .referer("http://r/")
           .ua("agent: 1")
           .reqtime(0.25),
       ""},
      {"LTSV request labels win", Format::kLtsv,
       "host:h" + kTab + "time:" + T + kTab + "method:POST" + kTab + "uri:/u" + kTab +
           "protocol:HTTP/2.0" + kTab + "req:junk",
       Want().host("h").request("junk", "POST", "/u", "HTTP/2.0"), ""},
      {"LTSV request fills what is missing", Format::kLtsv,
       "host:h" + kTab + "time:" + T + kTab + "method:PUT" + kTab + "req:" + get,
       Want().host("h").request(get, "PUT", "/index.html", "HTTP/1.1"), ""},
      {"LTSV last of a repeated label", Format::kLtsv,
       "host:a" + kTab + "host:b" + kTab + "time:" + T + kTab + "req:" + get,
       Want().host("b").request(get, "GET", "/index.html", "HTTP/1.1"), ""},
      {"LTSV numbers that do not convert",
       Format::kLtsv,
       "host:h" + kTab + "time:" + T + kTab + "req:" + get + kTab + "status:abc" + kTab +
           "size:-1" + kTab + "apptime:1.5x",
       {},
       "failed to parse ltsvlog (not a ltsv): host:h" + kTab + "time:" + T + kTab + "req:" + get +
           kTab + "status:abc" + kTab + "size:-1" + kTab + "apptime:1.5x" +
           ": field \"status\": strconv.ParseInt: parsing \"abc\": invalid syntax\n"
           "field \"size\": strconv.ParseUint: parsing \"-1\": invalid syntax\n"
           "field \"apptime\": strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
      {"LTSV status out of range",
       Format::kLtsv,
       "host:h" + kTab + "status:99999999999999999999",
       {},
       "failed to parse ltsvlog (not a ltsv): host:h" + kTab +
           "status:99999999999999999999: field \"status\": strconv.ParseInt: parsing "
           "\"99999999999999999999\": value out of range"},
      {"LTSV piece without colon",
       Format::kLtsv,
       "host:h" + kTab + "garbage",
       {},
       "failed to parse ltsvlog (not a ltsv): host:h" + kTab + "garbage: not a ltsv: host:h" +
           kTab + "garbage"},
      {"LTSV invalid request",
       Format::kLtsv,
       "host:h" + kTab + "time:" + T + kTab + "req:GET /",
       {},
       "failed to parse ltsvlog (invalid request): invalid request: GET /"},
      {"LTSV without time", Format::kLtsv, "host:h" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1").time(std::nullopt), ""},
      {"LTSV time that does not parse", Format::kLtsv,
       "host:h" + kTab + "time:[yesterday]" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1").time(std::nullopt), ""},
      {"LTSV time that is no valid date", Format::kLtsv,
       "host:h" + kTab + "time:31/Feb/2019:11:40:08 +0100" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1").time(std::nullopt), ""},
      {"LTSV ISO time with offset", Format::kLtsv,
       "host:h" + kTab + "time:2019-11-05T11:40:08+01:00" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1"), ""},
      {"LTSV ISO time in brackets with Z", Format::kLtsv,
       "host:h" + kTab + "time:[2019-11-05T10:40:08Z]" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1"), ""},
      {"LTSV ISO time with fraction and Z", Format::kLtsv,
       "host:h" + kTab + "time:2019-11-05T10:40:08.25Z" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1").time(kTime + 250'000'000),
       ""},
      {"LTSV ISO time with nanoseconds and basic offset", Format::kLtsv,
       "host:h" + kTab + "time:2019-11-05T05:40:08.123456789-0500" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1").time(kTime + 123'456'789),
       ""},
      {"LTSV ISO time without zone: no time", Format::kLtsv,
       "host:h" + kTab + "time:2019-11-05T11:40:08" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1").time(std::nullopt), ""},
      {"LTSV ISO time that is no valid date: no time", Format::kLtsv,
       "host:h" + kTab + "time:2019-02-29T10:40:08Z" + kTab + "req:" + get,
       Want().host("h").request(get, "GET", "/index.html", "HTTP/1.1").time(std::nullopt), ""},
  };
  for (const auto& c : cases) {
    // A new parser with a fixed format for each case, so no guessing takes place and nothing
    // carries over from the case before.
    auto got = AccessLogParser(c.format).Parse(c.line);
    // Whether want is set decides which outcome is required, so a case that expects an entry
    // leaves error empty and one that expects an error leaves want empty.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(show(*got), show(c.want->e)) << c.name;
    } else {
      // The ASSERT ends the test before error() is called on a result that holds an entry; the
      // entry is shown in the message instead.
      ASSERT_FALSE(got.has_value()) << c.name << ": " << show(*got);
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
}

// The first line that fits a format settles it for every later line.
TEST(AccessLogParserTest, GuessingTheFormat) {
  // Once LTSV is settled, this line has no tab and is one piece whose label ends at the first
  // colon, "h - - [05/Nov/2019". That label is unknown, so no request is found and the error ends
  // in an empty one.
  const std::string apache = "h - - " + T + " \"GET / HTTP/1.1\" 200 1";
  const std::string ltsv = "host:h" + kTab + "time:" + T + kTab + "req:GET / HTTP/1.1";
  // The date does not exist, yet the line settles LTSV: an unusable time is not a parse error, so
  // it does not keep a line from fitting.
  const std::string ltsvBadTime =
      "host:h" + kTab + "time:31/Feb/2019:11:40:08 +0100" + kTab + "req:GET / HTTP/1.1";
  struct Step {
    std::string line;
    std::string error;  // empty: parsed
    // The format the parser must hold after this step. It stays empty while no line has fitted,
    // and from then on a line of the other format is an error and does not change it.
    std::optional<Format> settled;
  };
  struct Case {
    const char* name;
    // The steps run in order against one parser, so each expectation depends on the lines before
    // it: the same LTSV line parses in one case and is "not matched" in another, where an Apache
    // line came first.
    std::vector<Step> steps;
  } cases[] = {
      {"banners before an Apache log",
       {{"#Fields: banner", "failed to parse apachelog (not matched): #Fields: banner", {}},
        {"", "failed to parse apachelog (not matched): ", {}},
        // Looks like LTSV, but is not: the Apache parser's error is the one reported.
        {"host:h" + kTab + "x", "failed to parse apachelog (not matched): host:h" + kTab + "x", {}},
        {apache, "", Format::kApache},
        {ltsv, "failed to parse apachelog (not matched): " + ltsv, Format::kApache},
        {apache, "", Format::kApache}}},
      {"an LTSV log, settled by a line with an invalid time",
       {{ltsvBadTime, "", Format::kLtsv},
        {ltsv, "", Format::kLtsv},
        {apache, "failed to parse ltsvlog (invalid request): invalid request: ", Format::kLtsv}}},
      {"an Apache line with tab and time: label is still Apache",
       {{"h - - " + T + " \"GET / HTTP/1.1\" 200 1 \"a" + kTab + "time:x\"", "", Format::kApache}}},
  };
  for (const auto& c : cases) {
    // Declared outside the loop over the steps because it carries the settled format from line to
    // line, and inside the loop over the cases so that each starts with nothing settled.
    std::optional<AccessLogParser> parser;
    for (const auto& step : c.steps) {
      auto got = ParseAccessLogLine(parser, step.line);
      // EXPECT and not ASSERT: neither check dereferences got without testing it, so the remaining
      // steps can still run and report.
      EXPECT_EQ(got ? "" : got.error().text, step.error) << c.name << ": " << step.line;
      // The explicit std::optional<Format> is needed because a Format and std::nullopt have no
      // common type for the conditional operator.
      EXPECT_EQ(parser ? std::optional<Format>(parser->format()) : std::nullopt, step.settled)
          << c.name << ": " << step.line;
    }
  }
}

// For a line just read, an entry without a usable time carries the moment it was read.
TEST(AccessLogParserTest, ALineWithoutTimeGetsTheTimeItWasRead) {
  // Nanoseconds since 1970 by the system clock, the same unit and origin as AccessLogEntry::Time,
  // so the two can be compared directly.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::int64_t> logged;  // else the time of reading
  } cases[] = {
      {"LTSV without time", "req:GET / HTTP/1.1" + kTab + "host:h", std::nullopt},
      {"LTSV time that does not parse", "host:h" + kTab + "time:-" + kTab + "req:GET / HTTP/1.1",
       std::nullopt},
      {"LTSV ISO time",
       "host:h" + kTab + "time:2019-11-05T11:40:08+01:00" + kTab + "req:GET / HTTP/1.1", kTime},
      {"Apache time that is no date", "h - - [30/Feb/2019:11:40:08 +0100] \"GET / HTTP/1.1\" 200 1",
       std::nullopt},
      {"Apache time", "h - - " + T + " \"GET / HTTP/1.1\" 200 1", kTime},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so the format is guessed from this single line, which must fit
    // one.
    std::optional<AccessLogParser> parser;
    // The clock is read on both sides of the call because the exact moment of reading is unknown;
    // the entry's time has to lie between the two, ends included.
    const std::int64_t before = now();
    auto got = ParseAccessLogLine(parser, c.line);
    const std::int64_t after = now();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    // Time must be set whatever the line held, including for "time:-" and 30 February, and it is
    // dereferenced below.
    ASSERT_TRUE(got->Time.has_value()) << c.name;
    if (c.logged) {
      // A usable logged time must come through unchanged, so the time of reading may only fill a
      // gap and never replace kTime.
      EXPECT_EQ(*got->Time, *c.logged) << c.name;
    } else {
      EXPECT_GE(*got->Time, before) << c.name;
      EXPECT_LE(*got->Time, after) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::processor
