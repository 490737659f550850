#pragma once
// Value: one setting as a configuration file or the environment gives it, before it is
// converted to its field's type. Files keep their native scalars (a YAML 8192 is an integer,
// "8192" a text) because conversion depends on them: a bare number is nanoseconds for a
// duration, while a text must be in the duration syntax. Lists and tables are kept only so
// that a key holding one reports an unconvertible type.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kiv::config {

struct Value;
using ValueList = std::vector<Value>;
using ValueTable = std::map<std::string, Value>;

struct Value {
  // Null stands for a key written without a value; it counts as not given.
  struct Null {
    bool operator==(const Null&) const = default;
  };
  std::variant<Null, bool, std::int64_t, double, std::string, std::shared_ptr<ValueList>,
               std::shared_ptr<ValueTable>>
      data;

  Value() = default;
  Value(bool b) : data(b) {}
  Value(std::int64_t i) : data(i) {}
  Value(int i) : data(std::int64_t{i}) {}
  Value(double d) : data(d) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(ValueList l) : data(std::make_shared<ValueList>(std::move(l))) {}
  Value(ValueTable t) : data(std::make_shared<ValueTable>(std::move(t))) {}

  bool isNull() const { return std::holds_alternative<Null>(data); }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&data);
  }

  // Deep comparison: two lists or tables are equal when their contents are.
  friend bool operator==(const Value& a, const Value& b) {
    if (a.data.index() != b.data.index()) return false;
    if (const auto* l = a.get<std::shared_ptr<ValueList>>()) {
      return **l == **b.get<std::shared_ptr<ValueList>>();
    }
    if (const auto* t = a.get<std::shared_ptr<ValueTable>>()) {
      return **t == **b.get<std::shared_ptr<ValueTable>>();
    }
    return a.data == b.data;
  }
};

// The top level of a configuration file: keys in lower case, because keys match without
// regard to letter case.
using Settings = std::map<std::string, Value>;

}  // namespace kiv::config
