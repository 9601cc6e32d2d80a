#pragma once
// Every topic of the agent's bus. Each name carries exactly one record type; a name spelled
// differently reaches nobody, a record of another type is ignored by the receivers.

#include <optional>
#include <string_view>
#include <vector>

#include "agent/internal/bus/any.h"
#include "agent/internal/bus/event_bus.h"
#include "agent/internal/bus/records.h"

namespace agent::bus {

// Requests to the data service and its answers.
inline constexpr Topic<Param> kAppAppParamRequest{"app.app.param.request"};
inline constexpr Topic<Param> kAppAppParamResponse{"app.app.param.response"};
inline constexpr Topic<Param> kAnyAppParamWrite{"any.app.param.write"};  // synchronous subscriber
inline constexpr Topic<InnerConfig> kAppAppCnfRequest{"app.app.cnf.request"};  // empty record
inline constexpr Topic<InnerConfig> kAppAppCngResponse{"app.app.cng.response"};
inline constexpr Topic<IDRequest> kAppAgentSessionRequest{"app.agent.session.request"};  // session identifier
inline constexpr Topic<Session> kAppAgentSessionResponse{"app.agent.session.response"};  // empty when not found
inline constexpr Topic<Session> kAppAgentSessionWrite{"app.agent.session.write"};  // answered on agent.app.app.done
inline constexpr Topic<IDRequest> kAppAgentSessionDel{"app.agent.session.del"};  // session identifier
inline constexpr Topic<IDRequest> kAppAgentAppRequest{"app.agent.app.request"};  // record identifier
inline constexpr Topic<IDRequest> kAppAgentAppByIDRequest{"app.agent.appByID.request"};  // application identifier (AppUID)
inline constexpr Topic<BusinessApp> kAgentAppAppResponse{"agent.app.app.response"};  // empty when not found
inline constexpr Topic<BusinessApp> kAppAgentAppWrite{"app.agent.app.write"};  // answered (twice) on agent.app.app.done
inline constexpr Topic<bool> kAgentAppAppDone{"agent.app.app.done"};  // true: written
inline constexpr Topic<CommonRequest> kAppAgentConnectedVerifiedRequest{"app.agent.connectedVerified.request"};  // empty record
inline constexpr Topic<std::vector<BusinessApp>> kAppAgentConnectedVerifiedResponse{"app.agent.connectedVerified.response"};
inline constexpr Topic<Task> kAppAppTaskWrite{"app.app.task.write"};
inline constexpr Topic<TaskStatusInternal> kAppAppTaskStatusWrite{"app.app.taskStatus.write"};  // synchronous subscriber
inline constexpr Topic<IDRequest> kAppAppTaskStatusRequest{"app.app.taskStatus.request"};  // task identifier
inline constexpr Topic<std::optional<Task>> kAppAppTaskStatusResponse{"app.app.taskStatus.response"};  // empty when not found
inline constexpr Topic<IDRequest> kAppAppTaskDel{"app.app.task.del"};  // task identifier
inline constexpr Topic<PendingTask> kAppAppPendingTaskWrite{"app.app.pendingTask.write"};
inline constexpr Topic<Any> kAppAppPendingTaskRequest{"app.app.pendingTask.request"};  // any value (an empty record)
inline constexpr Topic<std::optional<PendingTask>> kAppAppPendingTaskResponse{"app.app.pendingTask.response"};  // empty when none
inline constexpr Topic<Update> kAppAppUpdateWrite{"app.app.update.write"};

// Platform commands handled by the data service and their results.
inline constexpr Topic<Config> kCloudAgentConfigRequest{"cloud.agent.config.request"};
inline constexpr Topic<Config> kAgentCloudConfigResponse{"agent.cloud.config.response"};  // export in Config
inline constexpr Topic<Config> kCloudAgentConfigWrite{"cloud.agent.config.write"};  // document in Config
inline constexpr Topic<ConfigTemplate> kCloudAgentTemplateRequest{"cloud.agent.template.request"};
inline constexpr Topic<ConfigTemplate> kAgentCloudTemplateResponse{"agent.cloud.template.response"};  // template in Template
inline constexpr Topic<StartResponse> kCloudAgentConfigReportRequest{"cloud.agent.config.report.request"};
inline constexpr Topic<StartResponse> kAgentCloudConfigReportResponse{"agent.cloud.config.report.response"};
inline constexpr Topic<StartResponse> kAgentCloudConfigTemplateReportResponse{"agent.cloud.config.template.report.response"};  // no publisher in the agent
inline constexpr Topic<TaskStatus> kAppCloudTaskResponse{"app.cloud.task.response"};  // synchronous subscriber
inline constexpr Topic<Config> kCloudAppConfigWrite{"cloud.app.config.write"};

// Application registration, verification and presence.
inline constexpr Topic<BusinessApp> kAppCloudRegRegisterRequest{"app.cloudReg.register.request"};
inline constexpr Topic<BusinessApp> kCloudRegAppRegisterResponse{"cloudReg.app.register.response"};
inline constexpr Topic<BusinessApp> kAppCloudRegRegisterRetryRequest{"app.cloudReg.registerRetry.request"};
inline constexpr Topic<BusinessApp> kAppCloudVerifyRequest{"app.cloud.verify.request"};
inline constexpr Topic<BusinessApp> kCloudAppVerifyResponse{"cloud.app.verify.response"};
inline constexpr Topic<BusinessApp> kAppCloudVerifyRetryRequest{"app.cloud.verifyRetry.request"};
inline constexpr Topic<BusinessApp> kCloudAppVerifyError{"cloud.app.verify.error"};
inline constexpr Topic<std::vector<BusinessApp>> kAppCloudConnInitRequest{"app.cloud.connInit.request"};
inline constexpr Topic<std::vector<BusinessApp>> kAppCloudConnCloseRequest{"app.cloud.connClose.request"};
inline constexpr Topic<bool> kCloudAppConnCloseResponse{"cloud.app.connClose.response"};  // always true
inline constexpr Topic<IDRequest> kAppAppStatisticsWrite{"app.app.statistics.write"};
inline constexpr Topic<IDRequest> kAgentAppStatisticsAck{"agent.app.statistics.ack"};

// All topic names, for checks over the whole catalogue.
inline constexpr std::string_view kAllTopicNames[] = {
    kAppAppParamRequest.Name,
    kAppAppParamResponse.Name,
    kAnyAppParamWrite.Name,
    kAppAppCnfRequest.Name,
    kAppAppCngResponse.Name,
    kAppAgentSessionRequest.Name,
    kAppAgentSessionResponse.Name,
    kAppAgentSessionWrite.Name,
    kAppAgentSessionDel.Name,
    kAppAgentAppRequest.Name,
    kAppAgentAppByIDRequest.Name,
    kAgentAppAppResponse.Name,
    kAppAgentAppWrite.Name,
    kAgentAppAppDone.Name,
    kAppAgentConnectedVerifiedRequest.Name,
    kAppAgentConnectedVerifiedResponse.Name,
    kAppAppTaskWrite.Name,
    kAppAppTaskStatusWrite.Name,
    kAppAppTaskStatusRequest.Name,
    kAppAppTaskStatusResponse.Name,
    kAppAppTaskDel.Name,
    kAppAppPendingTaskWrite.Name,
    kAppAppPendingTaskRequest.Name,
    kAppAppPendingTaskResponse.Name,
    kAppAppUpdateWrite.Name,
    kCloudAgentConfigRequest.Name,
    kAgentCloudConfigResponse.Name,
    kCloudAgentConfigWrite.Name,
    kCloudAgentTemplateRequest.Name,
    kAgentCloudTemplateResponse.Name,
    kCloudAgentConfigReportRequest.Name,
    kAgentCloudConfigReportResponse.Name,
    kAgentCloudConfigTemplateReportResponse.Name,
    kAppCloudTaskResponse.Name,
    kCloudAppConfigWrite.Name,
    kAppCloudRegRegisterRequest.Name,
    kCloudRegAppRegisterResponse.Name,
    kAppCloudRegRegisterRetryRequest.Name,
    kAppCloudVerifyRequest.Name,
    kCloudAppVerifyResponse.Name,
    kAppCloudVerifyRetryRequest.Name,
    kCloudAppVerifyError.Name,
    kAppCloudConnInitRequest.Name,
    kAppCloudConnCloseRequest.Name,
    kCloudAppConnCloseResponse.Name,
    kAppAppStatisticsWrite.Name,
    kAgentAppStatisticsAck.Name,
};

}  // namespace agent::bus
