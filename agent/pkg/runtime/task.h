#pragma once
// Tasks: threads whose body runs inside a launcher that catches whatever escapes it and hands
// it to a crash handler (which reports it and decides whether the service must end).

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace agent::runtime {

// A crash raised on purpose (the logger's panic level). Carries the stack where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// The current thread's stack as text, one frame a line.
std::string CurrentStack();
// A C++ symbol or type name in its readable form; the name itself when it cannot be demangled.
std::string Demangle(const char* mangled);

// The crash value's natural text: what() of an exception, or a fixed text for other values.
std::string CrashText(const std::exception_ptr& crash);
// The stack recorded by a Panic, otherwise the handler's own stack.
std::string CrashStack(const std::exception_ptr& crash);

using CrashHandler = std::function<void(const std::exception_ptr&)>;

// Runs body on the calling thread, catching any crash and passing it to onCrash.
void RunGuarded(const std::function<void()>& body, const CrashHandler& onCrash);

// Starts a detached task.
void Go(std::function<void()> body, CrashHandler onCrash);
// Starts a task that the caller joins.
std::thread Spawn(std::function<void()> body, CrashHandler onCrash);

}  // namespace agent::runtime
