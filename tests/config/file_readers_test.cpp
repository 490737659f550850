/*
 * Tests the readers that turn the text of a configuration file into Settings, a map from key to
 * typed value. The first test goes the whole way: it writes equivalent settings in eight files,
 * loads each through LoadFixture and compares the print-outs of the resulting records. The other
 * tests call one reader directly, where the type of a value is still visible, and check either the
 * complete map or the error text.
 */
#include "config/file_readers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config_dump.h"
#include "config_test_helpers.h"

namespace kiv::config {
namespace {

// The same settings written in each format: natively typed where the format allows, as text
// elsewhere. Every one must give the same record.
struct FormatCase {
  // Placed below cwd, one of the two searched folders. The rows differ in the extension alone.
  std::string fileName;
  std::string content;
};

TEST(ConfigFile, EveryFormatReadsTheSameKeys) {
  const FormatCase cases[] = {
      {"dro-kiv.json", R"({
  "live": false,
  "promiscuous": "true",
  "snapshot-length": 100,
  "NATS-QUEUE": "q",
  "sleep": "1.5s",
  "reconnect-to-nats-after": 2000,
  "reset-live-capture-after": "1h",
  "nginx-format": "$remote_addr [$time_local] \"$request\"",
  "trace": "1"
})"},
      {"dro-kiv.toml", R"(live = false
promiscuous = "true"
snapshot-length = 100
NATS-QUEUE = "q"
sleep = "1.5s"
reconnect-to-nats-after = 2000
reset-live-capture-after = "1h"
nginx-format = '$remote_addr [$time_local] "$request"'
trace = "1"
)"},
      {"dro-kiv.yaml", R"(live: false
promiscuous: "true"
snapshot-length: "0x64"
NATS-QUEUE: q
sleep: 1.5s
reconnect-to-nats-after: 2000
reset-live-capture-after: 1h
nginx-format: '$remote_addr [$time_local] "$request"'
trace: "1"
)"},
      {"dro-kiv.yml",
       "live: false\npromiscuous: true\nsnapshot-length: 100\nNats-Queue: q\n"
       "sleep: 1500ms\nreconnect-to-nats-after: 2000\n"
       "reset-live-capture-after: 60m\n"
       "nginx-format: $remote_addr [$time_local] \"$request\"\ntrace: 1\n"},
      {"dro-kiv.properties", R"(# properties hold text only
live = false
promiscuous: true
snapshot-length 100
NATS-QUEUE = q
! a comment of the other kind
sleep = 1.5s
reconnect-to-nats-after = 2us
reset-live-capture-after = 1h
nginx-format = $remote_addr [$time_local] "$request"
trace = 1
)"},
      {"dro-kiv.props",
       "live=false\npromiscuous=true\nsnapshot-length=0x64\nnats-queue=q\n"
       "sleep=1.5s\nreconnect-to-nats-after=2\\u00b5s\n"
       "reset-live-capture-after=1h\n"
       "nginx-format=$remote_addr [$time_local] \"$request\"\ntrace=t\n"},
      {"dro-kiv.prop",
       "live false\npromiscuous true\nsnapshot-length 100\nnats-queue q\n"
       "sleep 1.5s\nreconnect-to-nats-after 2us\nreset-live-capture-after 1h\n"
       "nginx-format $remote_addr [$time_local] \"$request\"\ntrace 1\n"},
      {"dro-kiv.hcl", R"(live = false
promiscuous = "true"
snapshot-length = 100
"NATS-QUEUE" = "q"
sleep = "1.5s" # a comment
reconnect-to-nats-after = 2000
/* a block
   comment */
reset-live-capture-after = "1h"
nginx-format = "$remote_addr [$time_local] \"$request\""
// another comment
trace = "1"
)"},
  };

  Config expected;
  expected.Live = false;
  expected.Promiscuous = true;
  expected.SnapshotLen = 100;
  expected.NatsQueue = "q";
  expected.SleepFor = std::chrono::milliseconds(1500);
  expected.ReconnectToNatsAfter = std::chrono::microseconds(2);
  expected.ResetLiveCaptureAfter = std::chrono::hours(1);
  expected.NginxLogFormat = R"($remote_addr [$time_local] "$request")";
  expected.Trace = true;
  // None of the files names the fields from here on, so they show what Load gives a field that no
  // source sets. A changed default has to be changed here as well.
  expected.Interface = "eth0";
  expected.Filter = "tcp";
  expected.NatsURL = "nats://127.0.0.1:4222";
  expected.NatsCA = "/etc/dro-kiv/ca-chain.cert.pem";
  expected.Protocol = "http";
  expected.SyslogUDPBufferSize = 8388608;
  expected.SyslogMaxConnections = 10000;
  expected.CaptureBufferSize = 16777216;
  // Comes from LoadFixture, which passes this text as the version; the two must agree.
  expected.Version = "0.2.8";

  for (const auto& c : cases) {
    // A fixture for each row, so that the file of one format does not lie beside that of the next.
    LoadFixture f;
    f.write("cwd/" + c.fileName, c.content);
    // Comparing print-outs makes a failure readable, but it covers only what Dump shows.
    // loadConfig itself also fails the test if loading printed any message.
    EXPECT_EQ(Dump(f.loadConfig()), Dump(expected)) << c.fileName;
  }
}

// A text that must be read, shared by the properties and HCL tests. The whole map is compared, so
// a surplus key fails a row just as a missing one does.
struct ReaderCase {
  std::string name;
  std::string input;
  Settings expected;
};

// A text that must be refused, with the complete message expected, position included.
struct ReaderErrorCase {
  std::string input;
  std::string message;
};

TEST(PropertiesReader, ReadsKeysValuesAndEscapes) {
  // In a continued line the blank before the backslash stays and the indentation of the next line
  // goes: "one " and "two" give "one two". A backslash before a character with no special meaning
  // just disappears, so \q gives q. The pair d83d de00 is joined into one code point, 0x10000 +
  // 0x3D * 0x400 + 0x200 = 0x1F600, and written as four UTF-8 bytes.
  const ReaderCase cases[] = {
      {"three separators and a bare key",
       "a=1\nb: 2\nc 3\nd\n",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", ""}}},
      {"blanks around the separator go, trailing blanks stay", "  a  =  x y  \n", {{"a", "x y  "}}},
      {"only the first separator counts", "a = b = c\n", {{"a", "b = c"}}},
      {"comment lines",
       "# a = 1\n  ! b = 2\nc = 3 # not a comment\n",
       {{"c", "3 # not a comment"}}},
      {"continued line", "a = one \\\n    two\nb = 3\n", {{"a", "one two"}, {"b", "3"}}},
      {"escaped backslash does not continue", "a = x\\\\\nb = y\n", {{"a", "x\\"}, {"b", "y"}}},
      {"escapes", "a = x\\ty\\u00e9\\=\\q\n", {{"a", "x\ty\xC3\xA9=q"}}},
      {"surrogate pair", "a = \\ud83d\\ude00\n", {{"a", "\xF0\x9F\x98\x80"}}},
      {"escaped separator in the key", "a\\:b = c\n", {{"a:b", "c"}}},
      {"CRLF and CR line ends", "a = 1\r\nb = 2\rc = 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"later line wins", "a = 1\na = 2\n", {{"a", "2"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    const auto got = ReadPropertiesSettings(c.input);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(*got == c.expected) << c.name;
  }
  // G is no hexadecimal digit. The bad escape rejects the whole text, the valid first line
  // included, and lines are counted from 1.
  const auto bad = ReadPropertiesSettings("a = 1\nb = \\u12G4\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "line 2: malformed \\uxxxx encoding");
}

TEST(HclReader, ReadsFlatKeysWithNativeValues) {
  // The notation decides the type of a number: 0x10 is the integer 16, while 1e3 is the
  // floating-point 1000.0. A block and an assigned object both become a ValueTable, and a list may
  // end in a comma. A heredoc keeps its indentation and the line break before the end marker, and
  // reading goes on with the next key.
  const ReaderCase cases[] = {
      {"scalars",
       "s = \"x\\ty\"\ni = 42\nn = -7\nf = 1.5\ne = 1e3\nt = true\nh = 0x10\n",
       {{"s", "x\ty"}, {"i", 42}, {"n", -7}, {"f", 1.5}, {"e", 1000.0}, {"t", true}, {"h", 16}}},
      {"comments",
       "# one\n// two\n/* three\nfour */ a = 1 // five\nb = false # six\n",
       {{"a", 1}, {"b", false}}},
      {"lists and blocks",
       "l = [1, \"a\", true,]\nblock {\n  k = \"v\"\n}\nobj = { k = 2 }\n",
       {{"l", ValueList{1, "a", true}},
        {"block", ValueTable{{"k", "v"}}},
        {"obj", ValueTable{{"k", 2}}}}},
      {"quoted key and comma separators",
       "\"Nats-Url\" = \"x\", b = 2\n",
       {{"Nats-Url", "x"}, {"b", 2}}},
      {"heredoc", "f = <<EOF\nline1\n  line2\nEOF\ng = 1\n", {{"f", "line1\n  line2\n"}, {"g", 1}}},
      {"unicode escape", "u = \"\\u00e9\"\n", {{"u", "\xC3\xA9"}}},
      {"empty file", "\n\n", {}},
  };
  for (const auto& c : cases) {
    const auto got = ReadHclSettings(c.input);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(*got == c.expected) << c.name;
  }

  // Lines and columns count from 1. An unterminated string is reported where it breaks off: in the
  // first row the quote is at column 5 and x at 6, hence 7. An unknown word is reported just past
  // its end, "yes" filling columns 5 to 7, whereas an unknown escape is reported at its backslash.
  const ReaderErrorCase errors[] = {
      {"a = \"x", "At 1:7: literal not terminated"},
      {"a = \"x\ny\"", "At 1:7: literal not terminated"},
      {"a 1", "At 1:3: expected '=' or '{' after key \"a\""},
      {"a = 1 2", "At 1:7: unexpected character '2' after a value"},
      {"a = yes", "At 1:8: unknown value \"yes\""},
      {"\n\nb = [1 2]", "At 3:8: expected ',' or ']' in a list"},
      {"c = \"\\q\"", "At 1:6: unknown escape sequence '\\q'"},
      {"d { e = 1", "At 1:10: unexpected end of file, expected '}'"},
  };
  for (const auto& e : errors) {
    const auto got = ReadHclSettings(e.input);
    ASSERT_FALSE(got.has_value()) << e.input;
    EXPECT_EQ(got.error().Text(), e.message) << e.input;
  }
}

TEST(YamlReader, PlainScalarsTakeTheirTypeQuotedOnesStayText) {
  const auto got = ReadYamlSettings(
      "a: 8192\nb: '8192'\nc: true\nd: ~\ne: 1.5\nf: 0x10\ng: yes\nh: \"true\"\ni:\n"
      "j: [1, x]\nk: {m: 1}\nl: 1h\nm: -3\nn: 1e3\no: 08\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // A plain "yes" is text, not a boolean, and 1h is text too, left for the field's conversion to
  // interpret. 08 cannot be octal, as 8 is no octal digit, and is expected as the floating-point
  // 8.0. Both ~ and a key with nothing after it give an empty Value, so the key is still present
  // in the map.
  const Settings expected = {
      {"a", 8192},
      {"b", "8192"},
      {"c", true},
      {"d", Value()},
      {"e", 1.5},
      {"f", 16},
      {"g", "yes"},
      {"h", "true"},
      {"i", Value()},
      {"j", ValueList{1, "x"}},
      {"k", ValueTable{{"m", 1}}},
      {"l", "1h"},
      {"m", -3},
      {"n", 1000.0},
      {"o", 8.0},
  };
  EXPECT_TRUE(*got == expected);
}

TEST(YamlReader, EmptyDocumentAndWrongShapes) {
  // A text with nothing but a comment is a valid file without settings, not an error.
  const auto empty = ReadYamlSettings("# nothing here\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Well-formed YAML, but a list has no keys to look up, so it is refused with a message that
  // carries no line.
  const auto list = ReadYamlSettings("- a\n- b\n");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "the top level of the file is not a mapping of settings");

  // Only the beginning is compared, which leaves the line number and the rest of the wording open.
  const auto broken = ReadYamlSettings("a: 1\nb: [1\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("yaml: line ")) << broken.error().Text();
}

TEST(JsonReader, KeepsNumbersAsWrittenAndNeedsAnObject) {
  const auto got = ReadJsonSettings(
      R"({"a": 1, "b": 1.5, "c": null, "d": [true], "e": {"f": "g"}, "h": 18446744073709551615})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // h is 2^64 - 1, more than a signed 64-bit integer can hold, so it is expected as a double. The
  // nearest double is 2^64, and the literal here rounds to it as well.
  const Settings expected = {{"a", 1},
                             {"b", 1.5},
                             {"c", Value()},
                             {"d", ValueList{true}},
                             {"e", ValueTable{{"f", "g"}}},
                             {"h", 18446744073709551615.0}};
  EXPECT_TRUE(*got == expected);

  const auto list = ReadJsonSettings("[1]");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "the top level of the file is not an object of settings");

  const auto broken = ReadJsonSettings("{\"a\": }");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("parse error at line 1")) << broken.error().Text();
}

TEST(TomlReader, KeepsTypesAndWritesDatesAsText) {
  const auto got =
      ReadTomlSettings("a = 1\nb = 1.5\nc = 'x'\nd = 1979-05-27\ne = [1, 2]\n[t]\nk = true\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // An unquoted date is a type of its own in TOML, and it arrives as the text it was written with.
  // In TOML, a key after [t] belongs to that table, so k is found inside t and not at the top
  // level.
  const Settings expected = {{"a", 1},
                             {"b", 1.5},
                             {"c", "x"},
                             {"d", "1979-05-27"},
                             {"e", ValueList{1, 2}},
                             {"t", ValueTable{{"k", true}}}};
  EXPECT_TRUE(*got == expected);

  const auto broken = ReadTomlSettings("a = \n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("toml: line 1, column ")) << broken.error().Text();
}

}  // namespace
}  // namespace kiv::config
