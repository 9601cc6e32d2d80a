/*
 * Runs ParseCommandLine on argument lists and checks what it returns and what it leaves in the
 * command. Each list goes through parse, which builds an argv from it and hands back both results
 * together. One test keeps the value fixed and varies the flag's spelling; the other varies values
 * and mistakes. The printed usage and error texts are dropped, not compared.
 */
#include "agent/pkg/service/command_line.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::service {
namespace {

struct Parsed {
  std::optional<int> status;
  std::string command;
};

// Takes the list by value because it puts argv[0] in front, which ParseCommandLine skips.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qor-test");
  std::vector<char*> argv;
  // Pointers are taken only after the insert, which can move the strings.
  for (auto& a : args) argv.push_back(a.data());
  // The closing null is not counted in argc: {"-s", "start"} gives argc 3 and four pointers.
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.status = ParseCommandLine(static_cast<int>(args.size()), argv.data(), "QOR: Test", p.command);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return p;
}

TEST(CommandLineTest, EverySpellingOfTheServiceFlag) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-service", "start"},
           {"--service", "start"},
           {"-s", "start"},
           {"--s", "start"},
           {"-service=start"},
           {"--service=start"},
           {"-s=start"},
           {"--s=start"},
       }) {
    SCOPED_TRACE(args[0]);
    auto p = parse(args);
    EXPECT_EQ(p.status, std::nullopt);
    EXPECT_EQ(p.command, "start");
  }
}

TEST(CommandLineTest, ValuesAndMistakes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string command;
  } cases[] = {
      {{}, std::nullopt, ""},
      // The next argument is the value, whatever it looks like, as Go's flag package takes it.
      {{"-s", "-x"}, std::nullopt, "-x"},
      {{"-service=a=b"}, std::nullopt, "a=b"},
      {{"--service="}, std::nullopt, ""},
      // The last one given wins.
      {{"-s", "stop", "--service=start"}, std::nullopt, "start"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"-s"}, 2, ""},
      {{"--bogus"}, 2, ""},
      {{"-bogus"}, 2, ""},
      {{"---service", "start"}, 2, ""},
      {{"start"}, 2, ""},
      {{"-s", "start", "extra"}, 2, "start"},
  };
  for (const auto& tc : cases) {
    std::string trace;
    for (const auto& a : tc.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto p = parse(tc.args);
    EXPECT_EQ(p.status, tc.status);
    // With an exit status the program ends, so the command is compared only when parsing lets it
    // go on.
    if (!tc.status) {
      EXPECT_EQ(p.command, tc.command);
    }
  }
}

}  // namespace
}  // namespace agent::service
