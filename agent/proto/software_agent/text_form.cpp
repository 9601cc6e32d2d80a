/*
 * Builds each task message's log line with one Writer per call. The top-level fields are written
 * directly, and each submessage goes through a describe overload that receives its own nested
 * Writer. The order of the calls is the order of the printed fields, so it must follow the message
 * definition.
 */
#include "agent/proto/software_agent/text_form.h"

#include "agent/pkg/prototext/prototext.h"

namespace software_agent {

using agent::prototext::Writer;

namespace {

void describe(Writer& w, const Configuration& m) { w.String("configuration", m.configuration()); }

void describe(Writer& w, const ConfigurationTemplate& m) { w.String("template", m.template_()); }

void describe(Writer& w, const Error& m) {
  w.Uint("code", m.code()).String("message", m.message()).String("module", m.module());
}

void describe(Writer& w, const TaskStatus& m) {
  // The number goes along with the name because Status_Name returns an empty string for a value
  // outside the enum.
  w.Enum("status", m.status(), Status_Name(m.status()));
  w.Message("error", m.has_error(), [&](Writer& e) { describe(e, m.error()); });
}

}  // namespace

std::string TextForm(const TaskRequest& m) {
  Writer w;
  // Presence is passed separately, so an id set to "" still prints as task_id:"", while an unset
  // one prints nothing.
  w.String("task_id", m.has_task_id(), m.task_id());
  w.Enum("task_type", m.task_type(), TaskType_Name(m.task_type()));
  w.Message("configuration", m.has_configuration(), [&](Writer& c) { describe(c, m.configuration()); });
  return w.Take();
}

std::string TextForm(const TaskResponse& m) {
  Writer w;
  w.String("task_id", m.has_task_id(), m.task_id());
  w.Message("task_status", m.has_task_status(), [&](Writer& s) { describe(s, m.task_status()); });
  w.Message("configuration", m.has_configuration(), [&](Writer& c) { describe(c, m.configuration()); });
  w.Message("configuration_template", m.has_configuration_template(),
            [&](Writer& c) { describe(c, m.configuration_template()); });
  return w.Take();
}

}  // namespace software_agent
