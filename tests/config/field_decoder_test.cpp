/*
 * Tests the conversion of a loosely typed Value into one typed field of Config, and the error
 * texts given when a value does not fit. The first test runs a table of rows through DecodeField
 * and reads the field back through the same FieldRef, as text, so that a single expected string
 * serves all field types. The second checks that a failed conversion writes nothing to the record.
 */
#include "config/field_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "base/duration.h"

namespace kiv::config {
namespace {

// The field's value after decoding, as text: true, 16, x, 1m0s.
std::string render(const Config& config, const FieldRef& field) {
  // A FieldRef holds a pointer to a member of Config, so get_if first finds the field's type and
  // .* then reads that member from the given record.
  if (const auto* f = std::get_if<bool Config::*>(&field)) return config.*(*f) ? "true" : "false";
  if (const auto* f = std::get_if<std::int64_t Config::*>(&field)) {
    return std::to_string(config.*(*f));
  }
  if (const auto* f = std::get_if<std::string Config::*>(&field)) return config.*(*f);
  if (const auto* f = std::get_if<base::Duration Config::*>(&field)) {
    return base::FormatDuration(config.*(*f));
  }
  // Reached when the reference holds none of the four types above. No row expects "?", so such a
  // field would fail its row.
  return "?";
}

// One row of the table. The member fails stands last and has a default, so rows that must succeed
// leave it out.
struct DecodeCase {
  std::string name;
  FieldRef field;
  std::string key;
  Value input;
  std::string expected;  // the field as text, or the error text
  // Also decides how expected is read: as the error text when true, as the rendered field when
  // false.
  bool fails = false;
};

TEST(DecodeField, ConvertsEachKindOfValue) {
  // One field stands for each type. They are declared as FieldRef so that rows of different field
  // types share one struct.
  const FieldRef live = &Config::Live;
  const FieldRef snap = &Config::SnapshotLen;
  const FieldRef text = &Config::Interface;
  const FieldRef sleep = &Config::SleepFor;
  // Some rows by their numbers: "-0b11" is binary 3 with a sign, so -3; "0o17" and "017" are both
  // octal, 1 * 8 + 7 = 15; a fraction is cut toward zero, so -7.9 gives -7. A bare 1500 for a
  // duration counts nanoseconds and prints as 1.5 microseconds, with the micro sign spelled as its
  // two UTF-8 bytes.
  const DecodeCase cases[] = {
      {"bool from bool", live, "live", true, "true"},
      {"bool from zero", live, "live", 0, "false"},
      {"bool from number", live, "live", 2, "true"},
      {"bool from fraction", live, "live", 0.5, "true"},
      {"bool from text", live, "live", "T", "true"},
      {"bool from empty text", live, "live", "", "false"},
      {"bool from wrong text", live, "live", "yes",
       "cannot parse 'live' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax", true},
      {"bool from list", live, "live", ValueList{true},
       "'live' expected type 'bool', got unconvertible type '[]interface {}'", true},

      {"int from int", snap, "snapshot-length", 5, "5"},
      {"int from bool", snap, "snapshot-length", true, "1"},
      {"int from float drops the fraction", snap, "snapshot-length", 7.9, "7"},
      {"int from negative float", snap, "snapshot-length", -7.9, "-7"},
      {"int from hex text", snap, "snapshot-length", "0x10", "16"},
      {"int from binary text", snap, "snapshot-length", "-0b11", "-3"},
      {"int from octal text", snap, "snapshot-length", "0o17", "15"},
      {"int from leading-zero text", snap, "snapshot-length", "017", "15"},
      {"int with separators", snap, "snapshot-length", "1_000", "1000"},
      {"int from empty text", snap, "snapshot-length", "", "0"},
      {"int at its lower limit", snap, "snapshot-length", "-9223372036854775808",
       "-9223372036854775808"},
      {"int from exponent text", snap, "snapshot-length", "1e3",
       "cannot parse 'snapshot-length' as int: strconv.ParseInt: parsing \"1e3\": invalid "
       "syntax",
       true},
      {"int beyond its upper limit", snap, "snapshot-length", "9223372036854775808",
       "cannot parse 'snapshot-length' as int: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range",
       true},
      {"int from misplaced separator", snap, "snapshot-length", "1__0",
       "cannot parse 'snapshot-length' as int: strconv.ParseInt: parsing \"1__0\": invalid "
       "syntax",
       true},
      {"int from huge float", snap, "snapshot-length", 1e30,
       "cannot parse 'snapshot-length' as int: strconv.ParseInt: parsing "
       "\"1000000000000000019884624838656\": value out of range",
       true},
      {"int from table", snap, "snapshot-length", ValueTable{},
       "'snapshot-length' expected type 'int64', got unconvertible type "
       "'map[string]interface {}'",
       true},

      {"text from text", text, "interface", "lo", "lo"},
      {"text from bool", text, "interface", true, "1"},
      {"text from int", text, "interface", 42, "42"},
      {"text from float", text, "interface", 1.5, "1.5"},
      {"text from large float has no exponent", text, "interface", 1e21, "1000000000000000000000"},
      {"text from list", text, "interface", ValueList{},
       "'interface' expected type 'string', got unconvertible type '[]interface {}'", true},

      {"duration from text", sleep, "sleep", "1m", "1m0s"},
      {"duration from bare number is nanoseconds", sleep, "sleep", 1500, "1.5\xC2\xB5s"},
      {"duration from float", sleep, "sleep", 2e9, "2s"},
      {"duration from bool", sleep, "sleep", true, "1ns"},
      {"duration from number text", sleep, "sleep", "5",
       "error decoding 'sleep': time: missing unit in duration \"5\"", true},
      {"duration from empty text", sleep, "sleep", "",
       "error decoding 'sleep': time: invalid duration \"\"", true},
      {"duration from list", sleep, "sleep", ValueList{},
       "'sleep' expected type 'time.Duration', got unconvertible type '[]interface {}'", true},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps a value decoded by one row from satisfying the next.
    Config config;
    const auto status = DecodeField(config, c.field, c.input, c.key);
    if (c.fails) {
      // ASSERT ends the test here if the conversion succeeded, so error() below is read only when
      // there is an error.
      ASSERT_FALSE(status.has_value()) << c.name << " gave " << render(config, c.field);
      EXPECT_EQ(status.error().Text(), c.expected) << c.name;
    } else {
      // The message is built only when the check fails, which is when there is an error to read.
      ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().Text();
      EXPECT_EQ(render(config, c.field), c.expected) << c.name;
    }
  }
}

// The starting values 99 and 3 s are neither zero nor anything "x" could give, so a field that was
// cleared before the failure would show up.
TEST(DecodeField, FailureLeavesTheFieldAsItWas) {
  Config config;
  config.SnapshotLen = 99;
  config.SleepFor = std::chrono::seconds(3);
  EXPECT_FALSE(DecodeField(config, &Config::SnapshotLen, Value("x"), "snapshot-length"));
  EXPECT_FALSE(DecodeField(config, &Config::SleepFor, Value("x"), "sleep"));
  EXPECT_EQ(config.SnapshotLen, 99);
  EXPECT_EQ(config.SleepFor, std::chrono::seconds(3));
}

}  // namespace
}  // namespace kiv::config
