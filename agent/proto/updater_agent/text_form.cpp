/*
 * Writes each flat message as a single chain on a temporary Writer, ending with Take, which hands
 * over the finished text. Call order is output order. Values go in without a presence flag, so
 * empty strings and zeros are left out.
 */
#include "agent/proto/updater_agent/text_form.h"

#include "agent/pkg/prototext/prototext.h"

namespace updater_agent {

using agent::prototext::Writer;

std::string TextForm(const SoftwareInfo& m) {
  return Writer()
      .String("name", m.name())
      .String("path", m.path())
      .String("log_path", m.log_path())
      .String("version", m.version())
      .Take();
}

std::string TextForm(const OTAConnectionSettings& m) {
  return Writer()
      .String("address", m.address())
      .Uint("port", m.port())
      .String("login", m.login())
      .String("password", m.password())
      .Take();
}

std::string TextForm(const Error& m) {
  return Writer().Uint("code", m.code()).String("message", m.message()).String("module", m.module()).Take();
}

}  // namespace updater_agent
