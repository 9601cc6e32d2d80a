/*
 * Compares the text of the three updater messages with exact strings, covering omitted fields,
 * field order and escaping.
 */
#include "agent/proto/updater_agent/text_form.h"

#include <gtest/gtest.h>

namespace updater_agent {
namespace {

TEST(UpdaterAgentTextForm, ListsSetFieldsInDeclarationOrder) {
  SoftwareInfo info;
  EXPECT_EQ(TextForm(info), "");
  info.set_name("qor-agent");
  info.set_version("1.2.3");
  EXPECT_EQ(TextForm(info), R"(name:"qor-agent" version:"1.2.3")");
  // Both paths are set after the version yet must print before it: the order of the setters has no
  // influence.
  info.set_path("/opt/qor/bin/qor-agent");
  info.set_log_path("/var/log/qor");
  EXPECT_EQ(TextForm(info),
            R"(name:"qor-agent" path:"/opt/qor/bin/qor-agent" log_path:"/var/log/qor" version:"1.2.3")");

  OTAConnectionSettings ota;
  ota.set_address("https://ota.example");
  ota.set_port(8443);
  ota.set_login("******");
  EXPECT_EQ(TextForm(ota), R"(address:"https://ota.example" port:8443 login:"******")");

  Error err;
  err.set_code(1001);
  // The newline and quotes are escaped, the Cyrillic letters are not.
  err.set_message("Агент\n\"занят\"");
  err.set_module("updater");
  EXPECT_EQ(TextForm(err), R"(code:1001 message:"Агент\n\"занят\"" module:"updater")");
}

}  // namespace
}  // namespace updater_agent
