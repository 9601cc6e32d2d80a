/*
 * Runs thread bodies behind a catch-all, so that an escaping exception reaches a handler or
 * standard error instead of ending the process. Go and Spawn both start a thread on RunGuarded,
 * which hands the exception on as an exception_ptr; CrashText and CrashStack rethrow that pointer
 * to find out what was thrown. Panic records its stack in the constructor, before unwinding
 * destroys it.
 */
#include "agent/pkg/runtime/task.h"

#include "agent/pkg/runtime/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace agent::runtime {

Panic::Panic(const std::string& what) : std::runtime_error(what), stack_(CurrentStack()) {}

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc block holding both the array and its strings, so a single
  // free releases everything. It can be null, and lines then read "?".
  std::unique_ptr<char*, decltype(&free)> syms(backtrace_symbols(frames, n), &free);
  std::string out;
  // Starts at 1 to leave out CurrentStack's own frame.
  for (int i = 1; i < n; ++i) {
    std::string line = syms ? syms.get()[i] : "?";
    // Demangle "binary(mangled+0x12) [0x...]" when possible.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      line = line.substr(0, open + 1) + Demangle(line.substr(open + 1, plus - open - 1).c_str()) + line.substr(plus);
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&free)> dem(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &free);
  return status == 0 && dem ? std::string(dem.get()) : std::string(mangled);
}

std::string CrashText(const std::exception_ptr& crash) {
  // rethrow_exception must not be given a null pointer.
  if (!crash) return "<nil>";
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown crash";
  }
}

std::string CrashStack(const std::exception_ptr& crash) {
  try {
    if (crash) std::rethrow_exception(crash);
  } catch (const Panic& p) {
    return p.Stack();
  } catch (...) {
  }
  return CurrentStack();
}

void RunGuarded(const std::function<void()>& body, const CrashHandler& onCrash) {
  try {
    body();
  } catch (...) {
    auto crash = std::current_exception();
    if (onCrash) {
      try {
        onCrash(crash);
      } catch (...) {
        // An exception leaving a thread's function would call std::terminate, so a failing handler
        // is reported here and goes no further.
        std::fprintf(stderr, "crash handler failed: %s\n", CrashText(std::current_exception()).c_str());
      }
    } else {
      std::fprintf(stderr, "unhandled crash: %s\n", CrashText(crash).c_str());
    }
  }
}

void Go(std::function<void()> body, CrashHandler onCrash) {
  Spawn(std::move(body), std::move(onCrash)).detach();
}

std::thread Spawn(std::function<void()> body, CrashHandler onCrash) {
  return std::thread([body = std::move(body), onCrash = std::move(onCrash)] { RunGuarded(body, onCrash); });
}

}  // namespace agent::runtime
