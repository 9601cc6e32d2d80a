#include "agent/pkg/service/command_line.h"

#include <iostream>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace agent::service {

namespace {

// Operators and scripts call both programs the way Go's flag package reads a command line: a
// flag with one hyphen or two, its value after "=" or in the next argument, "-h" and "-help"
// for the usage. CLI11 knows only "-s value" and "--service value", so every other spelling of
// ours is rewritten before it parses; what is not ours stays as it is, for CLI11 to report.
std::vector<std::string> goStyleArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {  // ends the flags, as in Go
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view rest(a);
    if (rest.starts_with("--")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("-")) {
      rest.remove_prefix(1);
    }
    if (rest.size() == a.size() || rest.empty() || rest.starts_with("-") || rest.starts_with("=")) {
      out.push_back(a);  // not a flag, or bad syntax
      continue;
    }
    const auto eq = rest.find('=');
    const std::string_view name = rest.substr(0, eq);
    if (name == "h" || name == "help") {
      out.push_back("--help");
    } else if (name == "s" || name == "service") {
      if (eq == std::string_view::npos && i + 1 >= args.size()) {
        out.push_back("--service");  // CLI11 reports the missing value
        continue;
      }
      // The next argument is the value, even one that starts with a hyphen; CLI11 takes such a
      // value only after "=", and an empty one only as an argument of its own.
      const std::string value = eq != std::string_view::npos ? std::string(rest.substr(eq + 1)) : args[++i];
      if (value.empty()) {
        out.insert(out.end(), {"-s", ""});
      } else {
        out.push_back("--service=" + value);
      }
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, const std::string& title, std::string& command) {
  CLI::App cli{title};
  cli.add_option("-s,--service", command,
                 "Выполнить сервисную команду. Возможные команды: start|stop|restart|install|uninstall")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given wins, as in Go
  std::vector<std::string> args = goStyleArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  std::vector<char*> rewritten{argc > 0 ? argv[0] : const_cast<char*>("")};
  for (auto& a : args) rewritten.push_back(a.data());
  rewritten.push_back(nullptr);
  try {
    cli.parse(static_cast<int>(rewritten.size() - 1), rewritten.data());
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << cli.help();
    return 2;
  }
  return std::nullopt;
}

}  // namespace agent::service
