/*
 * Parses one service option with CLI11 and turns the outcome into an optional exit status.
 */
#include "agent/pkg/service/command_line.h"

#include <iostream>

#include <CLI/CLI.hpp>

namespace agent::service {

std::optional<int> ParseCommandLine(int argc, char** argv, const std::string& title, std::string& command) {
  CLI::App cli{title};
  cli.add_option("-s,--service", command,
                 "Выполнить сервисную команду. Возможные команды: start|stop|restart|install|uninstall");
  // CallForHelp derives from ParseError, so its handler must come first or a help request would
  // return 2.
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << cli.help();
    return 2;
  }
  return std::nullopt;
}

}  // namespace agent::service
