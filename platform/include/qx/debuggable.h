#pragma once
// Base of classes that write their own debug lines into the process log,
// each line beginning with the object's debug prefix.

#include <string>

class TDebuggable {
 public:
  TDebuggable() {}
  virtual ~TDebuggable() {}

  // Writes one line "<prefix>: <message>" (just the message without a
  // prefix) through the process log writer when `level` is admitted.
  virtual void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  void setDebugPrefix(const char* prefix) { m_debugPrefix = prefix != nullptr ? prefix : ""; }
  const std::string& getDebugPrefix() const { return m_debugPrefix; }

 private:
  std::string m_debugPrefix;
};
