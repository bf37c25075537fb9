// A small JSON writer for the --json report: objects and arrays nest,
// members are written in the order given, strings are escaped.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tool {

// Appends indented JSON to a string owned by the caller, which must outlive the writer. Keys,
// values and opening brackets all pass through Separate, which decides on comma and line break
// from two pieces of state: a stack with one "still empty" flag per open container, and a mark
// that a key awaits its value. Inside an object each value needs a Key first, and each Begin needs
// its matching End; neither is checked.
class JsonWriter {
 public:
  explicit JsonWriter(std::string &out) : out_(out) {}

  JsonWriter &Key(const char *name) {
    Separate();
    String(name);
    out_ += ": ";
    pendingValue_ = true;
    return *this;
  }
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Value(const std::string &text) {
    Separate();
    String(text);
  }
  // Without this overload a string literal would pick Value(bool), as pointer to bool beats a
  // conversion to std::string.
  void Value(const char *text) { Value(std::string(text)); }
  void Value(bool value) {
    Separate();
    out_ += value ? "true" : "false";
  }
  void Value(uint64_t value) {
    Separate();
    out_ += std::to_string(value);
  }
  void Value(unsigned value) { Value((uint64_t)value); }
  void Value(int value) {
    Separate();
    out_ += std::to_string(value);
  }
  void Null() {
    Separate();
    out_ += "null";
  }
  // Member helpers.
  template <typename T> void Member(const char *name, const T &value) {
    Key(name);
    Value(value);
  }
  // Written as a quoted string, because JSON numbers have no hexadecimal form.
  void Hex(const char *name, uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", (unsigned long long)value);
    Member(name, text);
  }

 private:
  void Open(char bracket) {
    Separate();
    out_ += bracket;
    first_.push_back(true);
  }
  void Close(char bracket) {
    const bool empty = first_.back();
    // Popped before the line break, so the bracket is indented like its parent. An empty container
    // stays on one line, as {}.
    first_.pop_back();
    if (!empty)
      Newline();
    out_ += bracket;
    if (first_.empty())
      out_ += '\n';
  }
  void Newline() {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }
  // Before a value or key: a comma unless it is the first in its container;
  // nothing right after a key.
  void Separate() {
    if (pendingValue_) {
      pendingValue_ = false;
      return;
    }
    if (first_.empty())
      return;
    if (!first_.back())
      out_ += ',';
    first_.back() = false;
    Newline();
  }
  void String(const std::string &text) {
    out_ += '"';
    for (const unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += (char)c;
      } else if (c < 0x20 || c >= 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
        out_ += escaped;
      } else {
        out_ += (char)c;
      }
    }
    out_ += '"';
  }

  std::string &out_;
  std::vector<bool> first_;
  bool pendingValue_ = false;
};

}  // namespace tool
