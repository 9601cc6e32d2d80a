/*
 * Checks the exact text of task requests and responses, table by table: each block builds a
 * message, pushes it with the wanted text, and a final loop compares them all. The rows
 * concentrate on what is left out, what prints empty and what is escaped.
 */
#include "agent/proto/software_agent/text_form.h"

#include <gtest/gtest.h>

namespace software_agent {
namespace {

TEST(SoftwareAgentTextForm, TaskRequest) {
  struct Case {
    const char* what;
    TaskRequest msg;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, ""});
  {
    // The first enum value is the zero value and is left out, as an unset id is.
    TaskRequest r;
    r.set_task_type(CONFIGURATION_EXPORT);
    cases.push_back({"zero enum", r, ""});
    // The earlier row holds its own copy of r, so changing r here leaves that row's message
    // without an id.
    r.set_task_id("");
    cases.push_back({"set empty id", r, R"(task_id:"")"});
  }
  {
    TaskRequest r;
    r.set_task_id("t-7");
    r.set_task_type(CONFIGURATION_IMPORT);
    // Quotes and the newline come out escaped, while the Cyrillic letter stays as it is.
    r.mutable_configuration()->set_configuration("{\"a\":\"б\"}\n");
    cases.push_back(
        {"import", r, R"(task_id:"t-7" task_type:CONFIGURATION_IMPORT configuration:{configuration:"{\"a\":\"б\"}\n"})"});
  }
  {
    TaskRequest r;
    r.set_task_type(static_cast<TaskType>(9));
    // Calling the mutable accessor is enough to select this oneof member, so it prints as empty
    // braces although nothing inside it was set.
    r.mutable_configuration();
    cases.push_back({"unknown enum, empty oneof message", r, "task_type:9 configuration:{}"});
  }
  for (const auto& c : cases) EXPECT_EQ(TextForm(c.msg), c.want) << c.what;
}

TEST(SoftwareAgentTextForm, TaskResponse) {
  struct Case {
    const char* what;
    TaskResponse msg;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, ""});
  {
    TaskResponse r;
    r.set_task_id("t-1");
    // RECEIVED is the zero value, so the status disappears, but the submessage itself is present
    // and leaves task_status:{}.
    r.mutable_task_status()->set_status(RECEIVED);
    cases.push_back({"received", r, R"(task_id:"t-1" task_status:{})"});
    r.mutable_task_status()->set_status(PENDING);
    cases.push_back({"pending", r, R"(task_id:"t-1" task_status:{status:PENDING})"});
  }
  {
    TaskResponse r;
    r.set_task_id("t-2");
    auto* st = r.mutable_task_status();
    st->set_status(ERROR);
    st->mutable_error()->set_code(3);
    st->mutable_error()->set_message("нет файла");
    st->mutable_error()->set_module("cfg");
    cases.push_back({"error", r,
                     R"(task_id:"t-2" task_status:{status:ERROR error:{code:3 message:"нет файла" module:"cfg"}})"});
  }
  {
    TaskResponse r;
    r.mutable_task_status()->set_status(DONE);
    // The JSON holds a backslash followed by t, not a tab, so the text form doubles that
    // backslash.
    r.mutable_configuration_template()->set_template_("{\"k\":\"\\t\"}");
    cases.push_back({"template", r, R"(task_status:{status:DONE} configuration_template:{template:"{\"k\":\"\\t\"}"})"});
    r.mutable_configuration()->set_configuration("x");  // the other member of the oneof replaces it
    cases.push_back({"configuration", r, R"(task_status:{status:DONE} configuration:{configuration:"x"})"});
  }
  // The row's name is added to a failure, since all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(TextForm(c.msg), c.want) << c.what;
}

}  // namespace
}  // namespace software_agent
